#pragma once

#include <QStringList>

class QTextDocument;

// The lines of a text box as the user wrote them: one per paragraph, and a
// typed line separator (Shift+Enter) also ends a line. Lines are never split
// where the box wraps them, so nothing here depends on the window's width.
// The last paragraph is always included, even when it is empty.
QStringList memoLines(const QTextDocument& document);

// Bytes one character costs on the wire: a line break travels as CR LF.
int wireCost(QStringView character);
