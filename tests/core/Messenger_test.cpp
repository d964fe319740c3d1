/*
 * Checks the exact strings the messenger code builds from raw peer bytes: the chat line, the
 * stored mail entry, the new-mail notice and the socket status lines. Each table feeds sender and
 * text bytes and compares the whole result, and SCOPED_TRACE names the case that failed.
 */
#include "core/Messenger.h"

#include <gtest/gtest.h>

TEST(Messenger, ChatLineIsNameInAnglesThenTextEachShownAsItself)
{
    struct Case {
        const char* name;
        QByteArray sender;
        QByteArray text;
        QString line;
    };
    // Every expected line wraps the name and the text in U+2068 and U+2069, the Unicode
    // first-strong isolate and its closing pop, even when a part is empty. Bytes that are not
    // valid UTF-8 come out as Windows-1252, so 0xE9 shows as é and 0x80 as the euro sign.
    const Case cases[] = {
        {"ordinary", "alpha", "hi all", QStringLiteral("<\u2068alpha\u2069> \u2068hi all\u2069")},
        {"empty text", "alpha", "", QStringLiteral("<\u2068alpha\u2069> \u2068\u2069")},
        {"empty name", "", "x", QStringLiteral("<\u2068\u2069> \u2068x\u2069")},
        {"Windows-1252", "\xe9", "\x80", QStringLiteral("<\u2068é\u2069> \u2068€\u2069")},
        // Each part is decoded by itself: one peer's name, another's text.
        {"1252 name, UTF-8 text", "Jos\xe9", "caf\xc3\xa9", QStringLiteral("<\u2068José\u2069> \u2068café\u2069")},
        {"UTF-8 name, 1252 text", "Jos\xc3\xa9", "caf\xe9", QStringLiteral("<\u2068José\u2069> \u2068café\u2069")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.line, chatLine(c.sender, c.text));
    }
}

TEST(Messenger, MailEntryIsNinePiecesInOrder)
{
    struct Case {
        const char* name;
        QByteArray sender;
        QByteArray text;
        QByteArray entry;
    };
    // The nine pieces are "FROM : ", the sender, CR LF, eight dashes, CR LF, the text with its own
    // breaks kept as they are, CR LF, nine dashes, and a closing double CR LF.
    const Case cases[] = {
        {"ordinary", "bob", "see you", "FROM : bob\r\n--------\r\nsee you\r\n---------\r\n\r\n"},
        {"empty text", "bob", "", "FROM : bob\r\n--------\r\n\r\n---------\r\n\r\n"},
        {"text with breaks", "bob", "a\r\nb\nc", "FROM : bob\r\n--------\r\na\r\nb\nc\r\n---------\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.entry, mailEntry(c.sender, c.text));
    }
}

TEST(Messenger, NewMailNoticeDecodesTheName)
{
    EXPECT_EQ(QStringLiteral("You have new mail from \u2068bob\u2069"), newMailNotice("bob"));
    EXPECT_EQ(QStringLiteral("You have new mail from \u2068J\u00e9r\u00f4me\u2069"),
              newMailNotice("J\xc3\xa9r\xc3\xb4me"));
    // The same name sent as single Latin-1 bytes must give the same notice as its UTF-8 spelling.
    EXPECT_EQ(QStringLiteral("You have new mail from \u2068J\u00e9r\u00f4me\u2069"), newMailNotice("J\xe9r\xf4me"));
}

TEST(Messenger, StatusTexts)
{
    EXPECT_EQ(QStringLiteral("winsock UDP error :Connection refused 10061"),
              socketErrorStatus("Connection refused", 10061));
    EXPECT_EQ(QStringLiteral("winsock UDP error : -5"), socketErrorStatus("", -5));
    // INT_MIN is written as -2147483647 - 1 because 2147483648 alone does not fit an int literal.
    // The status must print it in full.
    EXPECT_EQ(QStringLiteral("winsock UDP error :x -2147483648"), socketErrorStatus("x", -2147483647 - 1));
    EXPECT_EQ(QStringLiteral("UDP socket released"), socketClosedStatus());
}
