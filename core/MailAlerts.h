#pragma once

#include <QByteArray>
#include <QString>

// Texts that tell the user about mail beyond the notice: the tray icon's tip
// and the desktop notification.

// "Kestro" with no new mail, else "Kestro - 1 new mail", "Kestro - 3 new mails".
QString trayTip(int newMails);

struct MailNotificationText {
    QString summary; // plain text: "New mail from " and the sender's name
    QString body;    // empty for one mail; the count for more
};

// newMails counts the mails since the Messages window was last opened,
// this one included.
MailNotificationText mailNotificationText(const QByteArray& sender, int newMails);
