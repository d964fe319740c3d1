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

// Text from the subnet, made safe to show on one line among other text:
// - a line break (CR LF, CR, LF, NEL, U+2028, U+2029) becomes the visible
//   mark U+21B5, so one datagram can never show as two lines;
// - other C0 controls become their Control Pictures (ESC shows as U+241B),
//   DEL U+2421 and C1 controls U+FFFD, so none reaches a terminal or a file raw.
QString visibleControls(const QString& text);
// Wrapped in FIRST STRONG ISOLATE ... POP DIRECTIONAL ISOLATE, with the
// isolates inside balanced first, so nothing in it can reorder what follows.
QString isolated(const QString& text);
// Both, over displayText(): how every name and text from the subnet is shown.
QString shownText(const QByteArray& bytes);
