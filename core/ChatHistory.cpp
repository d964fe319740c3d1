#include "core/ChatHistory.h"

#include "core/OwnFile.h"
#include "core/TextCodec.h"

#include <QDir>

ChatHistory::ChatHistory(QString folder)
    : m_folder(std::move(folder))
{ }

QString ChatHistory::fileFor(const QDate& day) const
{
    return m_folder + QStringLiteral("/chat-") + day.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".txt");
}

bool ChatHistory::openFor(const QDate& day)
{
    const QString path = fileFor(day);
    if (m_file.isOpen() && m_day == day && checkOwnFile(path) == FileRefusal::None)
        return true;
    m_file.close();
    // The folder: a real folder of this user (made 0700), never a link.
    if (!makeOwnFolder(m_folder))
        return false;
    // The day's file: our own regular file (made 0600), never a link, a
    // FIFO or another user's file.
    OwnFileResult opened = openOwnFile(path, OwnOpen::Append, true);
    if (!opened.fd.ok())
        return false;
    m_day = day;
    return m_file.open(opened.fd.release(), QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                       QFileDevice::AutoCloseHandle);
}

bool ChatHistory::append(const QDateTime& when, const QString& line)
{
    if (!openFor(when.date()))
        return false;
    const QByteArray bytes
        = (when.time().toString(QStringLiteral("HH:mm:ss")) + QLatin1Char(' ') + visibleControls(line)).toUtf8() + '\n';
    if (m_file.write(bytes) == bytes.size())
        return true;
    m_file.close(); // the next line tries afresh
    return false;
}

void ChatHistory::close()
{
    m_file.close();
}

QString ChatHistory::defaultFolder()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/kestro");
}
