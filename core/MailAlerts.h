#pragma once

#include <QByteArray>
#include <QString>

// Texts that tell the user about mail beyond the notice: the tray icon's tip
// and the desktop notification.

// "Kestro" with no new mail, else "Kestro - 1 new mail", "Kestro - 3 new mails".
QString trayTip(int newMails);

struct MailNotificationText {
    QString summary; // "New mail from " and the sender's name
    QString body;    // plain text, one item a line: see mailNotificationText
};

// How much of a mail's text the notification shows, in characters.
inline constexpr int kNotifiedTextChars = 160;

struct MailNotificationFacts {
    QByteArray sender;  // the name in the mail
    QByteArray address; // the address it came from, as the socket gives it
    QByteArray text;    // the mail's text
    int newMails = 1;   // since the Messages window was last opened, this one included
    bool hideText = false;
    // The name is pinned to a Kestro link, but this mail did not come over it.
    bool unverified = false;
};

// The summary names the sender. The body says, a line each: the start of
// the text (at most kNotifiedTextChars characters, an ellipsis when there
// is more, on one line with its controls made visible and isolated like
// every text from the subnet), unless hideText; "Sent from " and the
// address; and, from the second new mail on, how many arrived. An
// unverified mail says so in the summary and on a line of its own. Plain text:
// the notifier escapes it for a service that reads markup.
MailNotificationText mailNotificationText(const MailNotificationFacts& facts);

// The start of a text from the subnet shown on one line: at most maxChars
// characters (never half a character), then "\u2026" when cut, isolated.
QString textStart(const QByteArray& text, int maxChars);
