/*
 * Measures text by the UTF-8 bytes it takes when sent, optionally counting each line break as two
 * bytes, and finds the longest prefix that fits a byte budget without cutting a character as
 * shown. characterCost is the per-character rule shared by wireSize and fittingPrefix; the rest
 * produces the messages about space left or excess.
 */
#include "core/TextFit.h"

#include <QTextBoundaryFinder>

namespace TextFit {

namespace {

bool isBreak(char16_t u)
{
    return u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029;
}

// UTF-8 bytes of the character starting at text[i]; `units` gets its UTF-16 length.
int characterCost(QStringView text, qsizetype i, Breaks breaks, qsizetype& units)
{
    const char16_t u = text.at(i).unicode();
    units = 1;
    // With CrLf, a lone LF or CR costs 2 in one unit and CR LF costs 2 over two units.
    if (breaks == Breaks::CrLf && isBreak(u)) {
        if (u == u'\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
            units = 2;
        return 2;
    }
    if (u < 0x80)
        return 1;
    if (u < 0x800)
        return 2;
    // A valid surrogate pair is one character of four bytes over two units.
    if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        units = 2;
        return 4;
    }
    if (QChar::isSurrogate(u))
        return 1; // a lone one travels as "?"
    return 3;
}

} // namespace

qsizetype wireSize(QStringView text, Breaks breaks)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size();) {
        qsizetype units = 1;
        bytes += characterCost(text, i, breaks, units);
        i += units;
    }
    return bytes;
}

qsizetype fittingPrefix(const QString& text, qsizetype budget, Breaks breaks)
{
    // The last place the text may end at, by bytes, then back to the
    // nearest boundary between characters as shown.
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        qsizetype units = 1;
        const int cost = characterCost(text, end, breaks, units);
        // For budget 3 and "aé€": a costs 1, é costs 2 for a total of 3, and € would reach 6, so
        // end stops at 2.
        if (bytes + cost > budget)
            break;
        bytes += cost;
        end += units;
    }
    if (end == text.size())
        return end;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(end);
    // An end inside a grapheme, such as between a letter and its combining mark, moves back to
    // that grapheme's start; a result of -1 means there is no earlier boundary, which is clamped
    // to 0.
    if (graphemes.isAtBoundary())
        return end;
    const qsizetype previous = graphemes.toPreviousBoundary();
    return previous < 0 ? 0 : previous;
}

QString withoutNul(QString text)
{
    text.remove(QChar(u'\0'));
    return text;
}

QString bytesLeftText(qsizetype left)
{
    // Zero and negative amounts both read as Full.
    if (left <= 0)
        return QStringLiteral("Full");
    if (left == 1)
        return QStringLiteral("1 byte left");
    return QStringLiteral("%1 bytes left").arg(left);
}

QString refusedText(qsizetype over)
{
    return over == 1 ? QStringLiteral("1 byte too long: nothing was added.")
                     : QStringLiteral("%1 bytes too long: nothing was added.").arg(over);
}

} // namespace TextFit
