#pragma once

#include <QByteArray>
#include <QString>

// Names and texts are bytes; they become characters only to be shown.
// Valid UTF-8 is shown as such, anything else as Windows-1252, which most
// peers on other platforms send.
QString displayText(const QByteArray& bytes);

// What the user typed goes on the wire as UTF-8.
QByteArray wireText(const QString& typed);
