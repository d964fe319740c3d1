/*
 * Tests TextFit, which measures typed text in the bytes it will take on the wire and trims it to a
 * byte budget. wireSize counts UTF-8 bytes, with line breaks either kept as typed or each counted
 * as CR LF under Breaks::CrLf. fittingPrefix returns a length in UTF-16 units whose wire size fits
 * the budget and that ends only between characters as the user sees them. withoutNul strips NULs,
 * and bytesLeftText and refusedText word the size counter and the refusal message.
 */
#include "core/TextFit.h"

#include "core/TextCodec.h"

#include <gtest/gtest.h>

namespace {

using TextFit::Breaks;

// Six letters of two UTF-8 bytes each, so 12 bytes.
const QString kCyrillic = QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442");     // 6 letters, 2 bytes each
const QString kEmoji = QStringLiteral("\U0001F600");                                  // a surrogate pair, 4 bytes
// Three emoji joined by zero-width joiners: 4+3+4+3+4 = 18 bytes, seen as one character.
const QString kFamily = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one emoji of 18 bytes

TEST(TextFit, WireSizeIsWhatTravels)
{
    const struct {
        const char* name;
        QString text;
        Breaks breaks;
        qsizetype bytes;
    } cases[] = {
        {"empty", QString(), Breaks::AsTyped, 0},
        {"ASCII", QStringLiteral("hello"), Breaks::AsTyped, 5},
        {"Cyrillic", kCyrillic, Breaks::AsTyped, 12},
        {"euro sign", QStringLiteral("\u20ac"), Breaks::AsTyped, 3},
        {"surrogate pair", kEmoji, Breaks::AsTyped, 4},
        {"emoji sequence", kFamily, Breaks::AsTyped, 18},
        {"lone high surrogate", QString(QChar(0xD83D)), Breaks::AsTyped, 1},
        {"LF as typed", QStringLiteral("a\nb"), Breaks::AsTyped, 3},
        {"LF in a mail", QStringLiteral("a\nb"), Breaks::CrLf, 4},
        {"CR LF in a mail", QStringLiteral("a\r\nb"), Breaks::CrLf, 4},
        {"paragraph and line separators in a mail", QStringLiteral("a\u2029b\u2028c"), Breaks::CrLf, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TextFit::wireSize(c.text, c.breaks), c.bytes);
        // For text kept as typed, the count must equal what wireText actually produces.
        if (c.breaks == Breaks::AsTyped) {
            EXPECT_EQ(TextFit::wireSize(c.text, c.breaks), wireText(c.text).size());
        }
    }
}

TEST(TextFit, FittingPrefixEndsBetweenCharactersAsShown)
{
    const struct {
        const char* name;
        QString text;
        qsizetype budget;
        Breaks breaks;
        qsizetype units;
    } cases[] = {
        {"all fits", QStringLiteral("abc"), 3, Breaks::AsTyped, 3},
        {"ASCII cut", QStringLiteral("abcdef"), 4, Breaks::AsTyped, 4},
        {"Cyrillic, odd budget keeps no half letter", kCyrillic, 5, Breaks::AsTyped, 2},
        {"Cyrillic, even budget", kCyrillic, 6, Breaks::AsTyped, 3},
        {"surrogate pair one byte short", QStringLiteral("a") + kEmoji, 4, Breaks::AsTyped, 1},
        {"surrogate pair that fits", QStringLiteral("a") + kEmoji, 5, Breaks::AsTyped, 3},
        {"emoji sequence is not split", QStringLiteral("a") + kFamily, 12, Breaks::AsTyped, 1},
        {"letter and combining accent stay together", QStringLiteral("ae\u0301"), 2, Breaks::AsTyped, 1},
        {"a mail's line break is two bytes", QStringLiteral("ab\ncd"), 3, Breaks::CrLf, 2},
        {"CR LF is never split", QStringLiteral("ab\r\ncd"), 3, Breaks::CrLf, 2},
        {"nothing fits", kCyrillic, 1, Breaks::AsTyped, 0},
        {"no budget", QStringLiteral("a"), 0, Breaks::AsTyped, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype units = TextFit::fittingPrefix(c.text, c.budget, c.breaks);
        EXPECT_EQ(units, c.units);
        // Whatever length is returned, that prefix must fit the budget.
        EXPECT_LE(TextFit::wireSize(QStringView(c.text).left(units), c.breaks), c.budget);
    }
}

TEST(TextFit, ALongCyrillicTextFitsAChatLineWholeOrNotAtAll)
{
    // 1,079 bytes of Cyrillic, as pasted by a user.
    const QString text = QString(539, QChar(0x0436)) + QStringLiteral("!");
    EXPECT_EQ(TextFit::wireSize(text, Breaks::AsTyped), 1079);
    const qsizetype units = TextFit::fittingPrefix(text, TextFit::kChatBytes, Breaks::AsTyped);
    // At 2 bytes a letter, the chat budget admits 249 letters, that is 498 bytes of the 1079.
    EXPECT_EQ(units, 249);
    EXPECT_EQ(wireText(text.left(units)).size(), 498);
}

TEST(TextFit, NulCharactersAreTakenOut)
{
    // Only the NUL is removed; the characters around it stay in order.
    EXPECT_EQ(TextFit::withoutNul(QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b")), QStringLiteral("ab"));
}

TEST(TextFit, TheCounterSaysBytesLeft)
{
    // The counter uses the singular form for 1 and says "Full" at 0.
    EXPECT_EQ(TextFit::bytesLeftText(499), QStringLiteral("499 bytes left"));
    EXPECT_EQ(TextFit::bytesLeftText(1), QStringLiteral("1 byte left"));
    EXPECT_EQ(TextFit::bytesLeftText(0), QStringLiteral("Full"));
    EXPECT_EQ(TextFit::refusedText(580), QStringLiteral("580 bytes too long: nothing was added."));
    EXPECT_EQ(TextFit::refusedText(1), QStringLiteral("1 byte too long: nothing was added."));
}

} // namespace
