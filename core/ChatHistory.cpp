#include "core/ChatHistory.h"

#include <QDir>
#include <QFile>

ChatHistory::ChatHistory(QString folder)
    : m_folder(std::move(folder))
{ }

QString ChatHistory::fileFor(const QDate& day) const
{
    return m_folder + QStringLiteral("/chat-") + day.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".txt");
}

namespace {

QString oneLine(QString text)
{
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if (u == u'\r' || u == u'\n' || u == 0x0085 || u == 0x2028 || u == 0x2029)
            c = QLatin1Char(' ');
    }
    return text;
}

} // namespace

bool ChatHistory::openFor(const QDate& day)
{
    const QString path = fileFor(day);
    if (m_file.isOpen() && m_day == day && QFile::exists(path))
        return true;
    m_file.close();
    if (!QDir().mkpath(m_folder))
        return false;
    m_file.setFileName(path);
    m_day = day;
    return m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

bool ChatHistory::append(const QDateTime& when, const QString& line)
{
    if (!openFor(when.date()))
        return false;
    const QByteArray bytes
        = (when.time().toString(QStringLiteral("HH:mm:ss")) + QLatin1Char(' ') + oneLine(line)).toUtf8() + '\n';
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
