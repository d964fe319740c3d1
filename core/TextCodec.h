#pragma once

#include <QByteArray>
#include <QString>

// Names and texts are bytes; they become characters only to be shown.
// Valid UTF-8 is shown as such, anything else as Windows-1252, which most
// peers on other platforms send.
QString displayText(const QByteArray& bytes);

// What the user typed goes on the wire as UTF-8.
QByteArray wireText(const QString& typed);

// The longest prefix of at most maxBytes bytes that does not end inside a
// character: a cut UTF-8 text stays valid UTF-8 and shows as such at every
// peer. Bytes that are not UTF-8 are cut at maxBytes.
qsizetype characterPrefixLength(const QByteArray& bytes, qsizetype maxBytes);
