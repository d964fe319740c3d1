#pragma once

#include <QByteArray>
#include <QString>

// Texts the messenger builds from received names and texts (bytes in, bytes out).

// "<" name "> " text, as the chat pool shows it: name and text are decoded
// each by itself, since a peer's name and its text need not share an encoding.
QString chatLine(const QByteArray& name, const QByteArray& text);

// "FROM : " name CRLF "--------" CRLF text CRLF "---------" CRLF CRLF
QByteArray mailEntry(const QByteArray& name, const QByteArray& text);

// The same line for the chat history file: controls made visible, no
// isolate marks (a text file has no layout to protect).
QString chatHistoryLine(const QByteArray& name, const QByteArray& text);

// "You have new mail from " name, decoded for display.
QString newMailNotice(const QByteArray& name);

// "winsock UDP error :" msg " " num
QString socketErrorStatus(const QByteArray& msg, int num);
QString socketClosedStatus(); // "UDP socket released"
// Said once when joins beyond the peer list's cap are ignored.
QString rosterFullStatus(int maxRows);

// The chat pool's first line.
inline constexpr char kChatPoolHeader[] = "------------------- [subnet chat pool]";
