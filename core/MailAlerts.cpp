#include "core/MailAlerts.h"

#include "core/TextCodec.h"

QString trayTip(int newMails)
{
    if (newMails <= 0)
        return QStringLiteral("Kestro");
    return QStringLiteral("Kestro - %1 new mail%2").arg(newMails).arg(newMails == 1 ? "" : "s");
}

MailNotificationText mailNotificationText(const QByteArray& sender, int newMails)
{
    MailNotificationText text;
    text.summary = QStringLiteral("New mail from ") + shownText(sender);
    if (newMails > 1)
        text.body = QStringLiteral("%1 new mails since Messages was last opened").arg(newMails);
    return text;
}
