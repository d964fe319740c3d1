/*
 * Tests TextCodec's free functions for turning bytes into screen text and back. displayText
 * decodes bytes as UTF-8 only when the whole text is valid UTF-8, and otherwise maps each byte
 * through Windows-1252. wireText encodes typed text as UTF-8. characterPrefixLength picks a byte
 * cut that avoids splitting a character, but only in valid UTF-8. visibleControls swaps line
 * breaks and controls for visible symbols, isolated wraps text in FSI and PDI, and shownText
 * applies decoding, visible controls and isolation together.
 */
#include "core/TextCodec.h"

#include <gtest/gtest.h>

TEST(TextCodec, ValidUtf8IsShownAsUtf8AndAnythingElseAsWindows1252)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        QString shown;
    };
    // Decoding is all or nothing. A single invalid sequence, such as a lead byte cut off at the
    // end, an overlong form or an encoded surrogate, sends the whole text to Windows-1252. Bytes
    // undefined in 1252 map to the C1 code point of the same value, and a byte order mark stays as
    // U+FEFF.
    const Case cases[] = {
        {"ASCII", "hello", QStringLiteral("hello")},
        {"empty", "", QString()},
        {"UTF-8 accents", "J\xc3\xa9r\xc3\xb4me", QStringLiteral("J\u00e9r\u00f4me")},
        {"UTF-8 euro", "\xe2\x82\xac", QStringLiteral("\u20ac")},
        {"Latin-1 accents", "J\xe9r\xf4me", QStringLiteral("J\u00e9r\u00f4me")},
        {"1252 euro and quotes", "\x80 \x93q\x94", QStringLiteral("\u20ac \u201cq\u201d")},
        {"1252 specials", "\x8a\x9c\x9f\x85", QStringLiteral("\u0160\u0153\u0178\u2026")},
        {"1252 undefined bytes", "\x81\x8d\x8f\x90\x9d", QStringLiteral("\u0081\u008d\u008f\u0090\u009d")},
        {"UTF-8 cut short at the end", "ab\xc3", QStringLiteral("ab\u00c3")},
        {"overlong UTF-8", "\xc0\xaf", QStringLiteral("\u00c0\u00af")},
        {"encoded surrogate", "\xed\xa0\x80", QStringLiteral("\u00ed\u00a0\u20ac")},
        {"byte order mark kept", "\xef\xbb\xbfx", QStringLiteral("\ufeffx")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shown, displayText(c.bytes));
    }
}

TEST(TextCodec, EveryByteDecodesToOneCharacterWhenNotUtf8)
{
    // No byte in 0x80..0xFF is valid UTF-8 on its own, so each one decodes to exactly one
    // Windows-1252 character. For example, 0xFF becomes U+00FF.
    for (int b = 0x80; b <= 0xFF; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(1, displayText(QByteArray(1, char(b))).size());
    }
    EXPECT_EQ(QString(QChar(0xFF)), displayText("\xff"));
}

TEST(TextCodec, TypedTextGoesOutAsUtf8)
{
    EXPECT_EQ(QByteArray("J\xc3\xa9r\xc3\xb4me \xe2\x82\xac"), wireText(QStringLiteral("J\u00e9r\u00f4me \u20ac")));
    // Empty text encodes to an empty byte array.
    EXPECT_EQ(QByteArray(), wireText(QString()));
}

TEST(TextCodec, ACutStepsBackIntoACharacterOnlyInUtf8)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        qsizetype maxBytes;
        qsizetype kept;
    };
    // In valid UTF-8 the cut steps back to the start of the character it would split. For example,
    // "ab" plus two é with a budget of 3 keeps 2 bytes, and with 4 it keeps all 4. In text that is
    // not UTF-8, 0x80..0xBF bytes are cut at exactly maxBytes, and a zero budget keeps nothing.
    const Case cases[] = {
        {"fits", "abc", 5, 3},
        {"ASCII cut", "abcdef", 4, 4},
        {"UTF-8 cut inside a character", "ab\xc3\xa9\xc3\xa9", 3, 2},
        {"UTF-8 cut between characters", "ab\xc3\xa9\xc3\xa9", 4, 4},
        {"UTF-8 cut inside a 3-byte character", "\xe2\x82\xac\xe2\x82\xac", 5, 3},
        // Windows-1252 bytes in 0x80..0xBF look like UTF-8 continuation bytes.
        {"1252 cut on a continuation-like byte", "caf\xe9 \xa3\xa3\xa3", 6, 6},
        {"1252 of such bytes only", QByteArray(40, '\xa0'), 29, 29},
        {"1252 quotes",
         "\x93quoted\x94\x93"
         "again\x94",
         9, 9},
        {"nothing allowed", "\xa0\xa0", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.kept, characterPrefixLength(c.bytes, c.maxBytes));
    }
}

// One datagram is one line with no control reaching the screen or a file:
// each case is a way a sender tried to forge a line or hide a byte.
TEST(TextCodec, ControlsAndLineBreaksBecomeVisible)
{
    struct Case {
        const char* name;
        QString text;
        QString shown;
    };
    // CR LF counts as one break, LF CR as two, and NEL, LS and PS are breaks too. Other C0
    // controls and DEL become Control Pictures symbols, C1 controls become U+FFFD, and printable
    // Latin-1, including the no-break space, is unchanged.
    const Case cases[] = {
        {"plain", QStringLiteral("hi there"), QStringLiteral("hi there")},
        {"CR LF is one mark", QStringLiteral("a\r\n<boss> b"), QStringLiteral("a\u21b5<boss> b")},
        {"lone CR, LF", QStringLiteral("a\rb\nc"), QStringLiteral("a\u21b5b\u21b5c")},
        {"LF CR is two", QStringLiteral("a\n\rb"), QStringLiteral("a\u21b5\u21b5b")},
        {"NEL, LS, PS", QStringLiteral("a\u0085b\u2028c\u2029d"), QStringLiteral("a\u21b5b\u21b5c\u21b5d")},
        {"ESC BEL BS", QStringLiteral("\x1b[2J\a\b"), QStringLiteral("\u241b[2J\u2407\u2408")},
        {"NUL and TAB", QString(QChar(0)) + QStringLiteral("\t"), QStringLiteral("\u2400\u2409")},
        {"DEL", QStringLiteral("x\x7f"), QStringLiteral("x\u2421")},
        {"C1", QStringLiteral("\u0081\u009b\u009f"), QStringLiteral("\ufffd\ufffd\ufffd")},
        {"printable Latin-1 kept", QStringLiteral("\u00a0\u00e9"), QStringLiteral("\u00a0\u00e9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shown, visibleControls(c.text));
    }
}

// Whatever the text holds, everything after its closing PDI lies outside it.
TEST(TextCodec, IsolatedTextCannotReorderWhatFollows)
{
    const QString fsi(QChar(0x2068));
    const QString pdi(QChar(0x2069));
    struct Case {
        const char* name;
        QString text;
        QString isolatedText;
    };
    // Stray PDIs that would close the outer isolate early are dropped. One PDI is appended for
    // each isolate left open, before the outer PDI, balanced isolates are kept, and even empty
    // text gets FSI and PDI.
    const Case cases[] = {
        {"plain", QStringLiteral("abc"), fsi + QStringLiteral("abc") + pdi},
        {"right-to-left override stays inside", QStringLiteral("gnp\u202e.exe"),
         fsi + QStringLiteral("gnp\u202e.exe") + pdi},
        {"stray PDI dropped", QStringLiteral("a\u2069\u202eb"), fsi + QStringLiteral("a\u202eb") + pdi},
        {"open isolate closed", QStringLiteral("a\u2067b"), fsi + QStringLiteral("a\u2067b") + pdi + pdi},
        {"balanced isolate kept", QStringLiteral("\u2066x\u2069"), fsi + QStringLiteral("\u2066x\u2069") + pdi},
        {"empty", QString(), fsi + pdi},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.isolatedText, isolated(c.text));
    }
    // The CR LF pair becomes one ↵ and ESC becomes its symbol. The second text is not valid UTF-8,
    // so its accents decode as Windows-1252.
    EXPECT_EQ(fsi + QStringLiteral("a\u21b5\u241b") + pdi, shownText("a\r\n\x1b"));
    EXPECT_EQ(fsi + QStringLiteral("J\u00e9r\u00f4me\u21b5") + pdi, shownText("J\xe9r\xf4me\n"));
}
