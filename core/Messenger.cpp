/*
 * Builds the texts shown for chat, mail and socket status, and the mailbox entry bytes, from raw
 * peer names and texts, decoding name and text each on its own through the TextCodec functions.
 */
#include "core/Messenger.h"

#include "core/TextCodec.h"

QString chatLine(const QByteArray& name, const QByteArray& text)
{
    return QLatin1Char('<') + shownText(name) + QLatin1String("> ") + shownText(text);
}

QString chatHistoryLine(const QByteArray& name, const QByteArray& text)
{
    return QLatin1Char('<') + visibleControls(displayText(name)) + QLatin1String("> ")
        + visibleControls(displayText(text));
}

QByteArray mailEntry(const QByteArray& name, const QByteArray& text)
{
    QByteArray entry;
    // The fixed framing is 34 bytes (7, 2, 8, 2, 2, 9 and 4), so 40 extra leaves the entry a
    // single allocation.
    entry.reserve(name.size() + text.size() + 40);
    entry += "FROM : ";
    entry += name;
    entry += "\r\n";
    entry += "--------";
    entry += "\r\n";
    entry += text;
    entry += "\r\n";
    entry += "---------";
    entry += "\r\n\r\n";
    return entry;
}

QString newMailNotice(const QByteArray& name)
{
    return QStringLiteral("You have new mail from ") + shownText(name);
}

QString socketErrorStatus(const QByteArray& msg, int num)
{
    // The message is decoded by displayText; the number follows a space in decimal.
    return QStringLiteral("winsock UDP error :") + displayText(msg) + QLatin1Char(' ') + QString::number(num);
}

QString rosterFullStatus(int maxRows)
{
    return QStringLiteral("The list is full (%1 computers); further computers are not listed.").arg(maxRows);
}

QString socketClosedStatus()
{
    return QStringLiteral("UDP socket released");
}
