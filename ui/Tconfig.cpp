#include "ui/Tconfig.h"

#include "core/KestroError.h"
#include "core/ProfileFile.h"

#include <QDir>
#include <QFileInfo>

TconfigRecord Tconfig;

namespace {
const QByteArray kSection = QByteArrayLiteral("main");
}

QString configFilePath()
{
    QString folder = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/.config");
    return folder + QStringLiteral("/Kestro.ini");
}

void readconfig()
{
    const QString path = configFilePath();
    Tconfig.pcname = profileReadString(path, kSection, "pcname", "setup");
    Tconfig.systray = profileBool(profileReadString(path, kSection, "systray", QByteArray()), true);
    Tconfig.broadcast = profileReadString(path, kSection, "broadcast", "192.168.0.255");
}

void writeconfig()
{
    const QString path = configFilePath();
    // A failure here shows up as the first key that cannot be written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const auto write = [&path](const char* key, const QByteArray& value) {
        if (!profileWriteString(path, kSection, key, value))
            throw KestroError("Unable to write to Kestro.ini");
    };
    write("pcname", Tconfig.pcname);
    write("systray", Tconfig.systray ? QByteArrayLiteral("1") : QByteArrayLiteral("0"));
    write("broadcast", Tconfig.broadcast);
}
