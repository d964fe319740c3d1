#pragma once

#include <QString>
#include <QStringView>

// What typed text costs on the wire, so a text box can say how much still
// fits and refuse what does not: nothing that leaves is ever shorter than
// what the user saw. Texts go out as UTF-8 (wireText); a mail's line breaks
// go out as CR LF.
namespace TextFit {

// Bytes of the chat text one record carries: the text field's 499 bytes
// before the terminator.
inline constexpr int kChatBytes = 499;

enum class Breaks {
    AsTyped, // each character as UTF-8, a line break included (a chat line)
    CrLf,    // every line break (CR LF, CR, LF, U+2028, U+2029) travels as CR LF (a mail)
};

// The bytes `text` takes on the wire. A lone surrogate costs what the
// encoder makes of it ("?", 1 byte).
qsizetype wireSize(QStringView text, Breaks breaks);

// The longest start of `text`, in UTF-16 units, that costs at most `budget`
// bytes and ends between two characters as the user sees them (never inside
// a surrogate pair, never between a letter and its combining mark).
qsizetype fittingPrefix(const QString& text, qsizetype budget, Breaks breaks);

// The text with NUL characters taken out: a receiver reads a text up to its
// first NUL, so one would cut off everything after it.
QString withoutNul(QString text);

// "312 bytes left", "1 byte left", "Full".
QString bytesLeftText(qsizetype left);
// Why an edit was refused: it would have gone `over` bytes beyond the limit.
QString refusedText(qsizetype over);

} // namespace TextFit
