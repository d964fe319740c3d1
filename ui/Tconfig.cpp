/*
 * Reads and writes the global Tconfig settings in one INI file under the user's config folder.
 * readSettingsFile loads the file and tells of a refusal only when its text differs from the last
 * one told. readconfig fills Tconfig with defaults where keys are missing. writeconfig makes the
 * folder first, then writes each key in turn and throws at the first write that fails.
 */
#include "ui/Tconfig.h"

#include "core/KestroError.h"
#include "core/Notices.h"
#include "core/OwnFile.h"
#include "core/ProfileFile.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

TconfigRecord Tconfig;

namespace {
const QByteArray kSection = QByteArrayLiteral("main");

// The refusal told last; empty once the file is read again.
QString& toldRefusal()
{
    // A function-local static, created on first use, that holds the text of the last refusal
    // shown.
    static QString told;
    return told;
}
} // namespace

QString configFilePath()
{
    QString folder = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/.config");
    return folder + QStringLiteral("/Kestro.ini");
}

bool settingsFileMissing()
{
    const QFileInfo file(configFilePath());
    // A symbolic link whose target is missing fails exists() but still counts as present.
    return !file.exists() && !file.isSymLink();
}

ProfileFile readSettingsFile()
{
    const QString path = configFilePath();
    ProfileFile profile = ProfileFile::load(path);
    const QString text = profile.refused()
        ? QStringLiteral("The settings file %1 is not used: %2. Kestro runs on the default settings and does not "
                         "write to that file")
              .arg(QDir::toNativeSeparators(path), profile.refusalReason())
        : QString();
    // A file that is accepted resets the remembered text to empty, so the same refusal coming back
    // later is shown again.
    if (text != toldRefusal()) {
        toldRefusal() = text;
        if (!text.isEmpty()) {
            qWarning().noquote() << QStringLiteral("kestro: %1.").arg(text); // for a start from a terminal
            showErrorBox(text + QLatin1Char('.'));
        }
    }
    return profile;
}

void makeSettingsFolder()
{
    const QString folder = QFileInfo(configFilePath()).absolutePath();
    // A failure here shows up as the first key that cannot be written.
    if (!QFileInfo::exists(folder))
        makeOwnFolder(folder);
}

void readconfig()
{
    const ProfileFile profile = readSettingsFile();
    Tconfig.pcname = profile.readString(kSection, "pcname", "setup");
    Tconfig.systray = profileBool(profile.readString(kSection, "systray", QByteArray()), true);
    Tconfig.broadcast = profile.readString(kSection, "broadcast", "192.168.0.255");
}

void writeconfig()
{
    const QString path = configFilePath();
    makeSettingsFolder();
    // Each key is written separately through profileWriteString, so keys written before a failure
    // stay written.
    const auto write = [&path](const char* key, const QByteArray& value) {
        if (!profileWriteString(path, kSection, key, value))
            throw KestroError("Unable to write to Kestro.ini");
    };
    write("pcname", Tconfig.pcname);
    write("systray", Tconfig.systray ? QByteArrayLiteral("1") : QByteArrayLiteral("0"));
    write("broadcast", Tconfig.broadcast);
}
