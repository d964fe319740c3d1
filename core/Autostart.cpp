#include "core/Autostart.h"

#include "core/AtomicFile.h"
#include "core/OwnFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
// A desktop entry is a few lines; the installed one is copied only up to this.
constexpr qint64 kEntryMax = qint64{64} << 10;
} // namespace

Autostart::Autostart(QString desktopId, QString autostartFolder, QStringList dataDirs, QString fallbackExec,
                     QStringList fallbackArguments)
    : m_desktopId(std::move(desktopId))
    , m_folder(std::move(autostartFolder))
    , m_dataDirs(std::move(dataDirs))
    , m_fallbackExec(std::move(fallbackExec))
    , m_fallbackArguments(std::move(fallbackArguments))
{ }

QString Autostart::defaultAutostartFolder()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || QDir::isRelativePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart");
}

QStringList Autostart::defaultDataDirs()
{
    QStringList dirs;
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty() || QDir::isRelativePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    dirs.append(dataHome);
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (!QDir::isRelativePath(dir))
            dirs.append(dir);
    return dirs;
}

QString Autostart::entryPath() const
{
    return m_folder + QLatin1Char('/') + m_desktopId;
}

QString Autostart::installedEntry() const
{
    for (const QString& dir : m_dataDirs) {
        QString candidate = dir + QStringLiteral("/applications/") + m_desktopId;
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return {};
}

bool Autostart::isOn() const
{
    return QFileInfo(entryPath()).isFile();
}

QByteArray Autostart::fallbackEntry() const
{
    QString icon = m_desktopId;
    if (icon.endsWith(QStringLiteral(".desktop")))
        icon.chop(QStringLiteral(".desktop").size());
    QString exec = quotedExecArgument(m_fallbackExec);
    for (const QString& argument : m_fallbackArguments)
        exec += QLatin1Char(' ') + argument;
    return QByteArrayLiteral("[Desktop Entry]\nType=Application\nName=Kestro\nExec=") + exec.toUtf8()
        + QByteArrayLiteral("\nIcon=") + icon.toUtf8() + QByteArrayLiteral("\nTerminal=false\n");
}

bool Autostart::set(bool on) const
{
    const QString path = entryPath();
    if (!on) {
        // Our own entry goes, and so does a symbolic link (removing a link
        // never touches what it points to); a folder, a FIFO, a device or
        // another user's file is not ours to remove.
        const FileRefusal standing = checkOwnFile(path);
        if (standing == FileRefusal::Missing)
            return true;
        return (standing == FileRefusal::None || standing == FileRefusal::Link) && QFile::remove(path);
    }
    QByteArray entry = fallbackEntry();
    const QString installed = installedEntry();
    if (!installed.isEmpty()) {
        QFile file(installed);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        entry = file.read(kEntryMax + 1);
        if (entry.size() > kEntryMax || file.error() != QFileDevice::NoError)
            return false;
    }
    // A new folder is the user's alone; one that is there (a link to a
    // folder the user keeps elsewhere too) is used as it is.
    if (!QFileInfo::exists(m_folder) && !makeOwnFolder(m_folder))
        return false;
    // Written only over our own regular file, never through a link: 0600.
    return writeFileAtomically(path, entry) == AtomicWriteResult::Ok;
}

QString quotedExecArgument(const QString& path)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // The entry format first unescapes "\\" to "\", then reads the quoted
    // argument; a "%" is a field code unless doubled.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // Line breaks and tabs in a value are written as escapes.
    quoted.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    quoted.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    quoted.replace(QLatin1Char('\t'), QStringLiteral("\\t"));
    return quoted;
}
