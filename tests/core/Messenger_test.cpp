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
    const Case cases[] = {
        {"ordinary", "alpha", "hi all", QStringLiteral("<alpha> hi all")},
        {"empty text", "alpha", "", QStringLiteral("<alpha> ")},
        {"empty name", "", "x", QStringLiteral("<> x")},
        {"Windows-1252", "\xe9", "\x80", QStringLiteral("<é> €")},
        // Each part is decoded by itself: one peer's name, another's text.
        {"1252 name, UTF-8 text", "Jos\xe9", "caf\xc3\xa9", QStringLiteral("<José> café")},
        {"UTF-8 name, 1252 text", "Jos\xc3\xa9", "caf\xe9", QStringLiteral("<José> café")},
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
    EXPECT_EQ(QStringLiteral("You have new mail from bob"), newMailNotice("bob"));
    EXPECT_EQ(QStringLiteral("You have new mail from J\u00e9r\u00f4me"), newMailNotice("J\xc3\xa9r\xc3\xb4me"));
    EXPECT_EQ(QStringLiteral("You have new mail from J\u00e9r\u00f4me"), newMailNotice("J\xe9r\xf4me"));
}

TEST(Messenger, StatusTexts)
{
    EXPECT_EQ(QStringLiteral("winsock UDP error :Connection refused 10061"),
              socketErrorStatus("Connection refused", 10061));
    EXPECT_EQ(QStringLiteral("winsock UDP error : -5"), socketErrorStatus("", -5));
    EXPECT_EQ(QStringLiteral("winsock UDP error :x -2147483648"), socketErrorStatus("x", -2147483647 - 1));
    EXPECT_EQ(QStringLiteral("UDP socket released"), socketClosedStatus());
}
