/*
 * Composes the user-facing texts about new mail: the tray tip from a count, and a notification
 * summary and body built line by line from MailNotificationFacts. textStart cuts the mail's text
 * by whole characters.
 */
#include "core/MailAlerts.h"

#include "core/TextCodec.h"

#include <QStringList>

QString trayTip(int newMails)
{
    if (newMails <= 0)
        return QStringLiteral("Kestro");
    return QStringLiteral("Kestro - %1 new mail%2").arg(newMails).arg(newMails == 1 ? "" : "s");
}

QString textStart(const QByteArray& text, int maxChars)
{
    const QString shown = visibleControls(displayText(text)).trimmed();
    // Characters, not UTF-16 units: a pair is never split.
    qsizetype end = 0;
    int count = 0;
    // Each step counts one character, which is two UTF-16 units for a surrogate pair. With
    // maxChars 3 and "ab", a character outside the BMP, then "c", end goes 1, 2, 4 and stops with
    // "c" left out, so the ellipsis follows.
    for (; count < maxChars && end < shown.size(); ++count)
        end += (shown.at(end).isHighSurrogate() && end + 1 < shown.size() && shown.at(end + 1).isLowSurrogate()) ? 2
                                                                                                                 : 1;
    if (end >= shown.size())
        return isolated(shown);
    return isolated(shown.left(end)) + QChar(0x2026);
}

MailNotificationText mailNotificationText(const MailNotificationFacts& facts)
{
    MailNotificationText text;
    text.summary = QStringLiteral("New mail from ") + shownText(facts.sender);
    QStringList lines;
    if (facts.unverified) {
        text.summary += QStringLiteral(" (not verified)");
        lines += QStringLiteral("Not verified: it did not come over %1's Kestro link; anyone on the network can send "
                                "mail under this name.")
                     .arg(shownText(facts.sender));
    }
    if (!facts.hideText)
        lines += facts.text.isEmpty() ? QStringLiteral("(no text)") : textStart(facts.text, kNotifiedTextChars);
    if (!facts.address.isEmpty())
        lines += QStringLiteral("Sent from ") + displayText(facts.address);
    if (facts.newMails > 1)
        lines += QStringLiteral("%1 new mails since Messages was last opened").arg(facts.newMails);
    text.body = lines.join(QLatin1Char('\n'));
    return text;
}
