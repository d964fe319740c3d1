#include "core/ChatHistory.h"

#include <QDir>
#include <QFile>

ChatHistory::ChatHistory(QString folder) : m_folder(std::move(folder)) {}

QString ChatHistory::fileFor(const QDate& day) const
{
    return m_folder + QStringLiteral("/chat-") + day.toString(QStringLiteral("yyyy-MM-dd"))
           + QStringLiteral(".txt");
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

bool ChatHistory::append(const QDateTime& when, const QString& line) const
{
    if (!QDir().mkpath(m_folder))
        return false;
    QFile file(fileFor(when.date()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray bytes =
        (when.time().toString(QStringLiteral("HH:mm:ss")) + QLatin1Char(' ') + oneLine(line)).toUtf8() + '\n';
    return file.write(bytes) == bytes.size() && file.flush();
}

QString ChatHistory::defaultFolder()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/kestro");
}
