#include "core/ChatHistory.h"

#include "core/Messenger.h"
#include "tests/core/TestFiles.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class ChatHistoryTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString folder() const { return dir.filePath(QStringLiteral("state/kestro")); }
    QTemporaryDir dir;
};

QDateTime at(int y, int m, int d, int hh, int mm, int ss)
{
    return QDateTime(QDate(y, m, d), QTime(hh, mm, ss));
}

} // namespace

TEST_F(ChatHistoryTest, OneDatedUtf8FilePerDayOneLinePerChatLine)
{
    ChatHistory history(folder());
    ASSERT_TRUE(history.append(at(2026, 12, 14, 9, 5, 7),
                               chatHistoryLine("alice",
                                               "gr\xc3\xbc\xc3\x9f"
                                               "e")));
    ASSERT_TRUE(history.append(at(2026, 12, 14, 23, 59, 59), chatHistoryLine("b\xf6rje", "caf\xe9")));
    ASSERT_TRUE(history.append(at(2026, 12, 15, 0, 0, 0), chatHistoryLine("alice", "")));

    EXPECT_EQ(folder() + "/chat-2026-12-14.txt", history.fileFor(QDate(2026, 12, 14)));
    // Windows-1252 from a peer is written as UTF-8, like everything else.
    EXPECT_EQ(QByteArray("09:05:07 <alice> gr\xc3\xbc\xc3\x9f"
                         "e\n23:59:59 <b\xc3\xb6rje> caf\xc3\xa9\n"),
              readBytes(history.fileFor(QDate(2026, 12, 14))));
    EXPECT_EQ(QByteArray("00:00:00 <alice> \n"), readBytes(history.fileFor(QDate(2026, 12, 15))));
}

TEST_F(ChatHistoryTest, LineBreaksInsideALineStayOnItsLine)
{
    ChatHistory history(folder());
    ASSERT_TRUE(history.append(at(2026, 1, 2, 3, 4, 5),
                               chatHistoryLine("x",
                                               "a\r\nb\rc\nd\xe2\x80\xa8"
                                               "e\xc2\x85"
                                               "f")));
    EXPECT_EQ(QByteArray("03:04:05 <x> a\xe2\x86\xb5"
                         "b\xe2\x86\xb5"
                         "c\xe2\x86\xb5"
                         "d\xe2\x86\xb5"
                         "e\xe2\x86\xb5"
                         "f\n"),
              readBytes(history.fileFor(QDate(2026, 1, 2))));
}

TEST_F(ChatHistoryTest, AppendsToWhatIsThereAndStartsAnewWhenTheFileGoes)
{
    ChatHistory history(folder());
    ASSERT_TRUE(QDir().mkpath(folder()));
    const QString file = history.fileFor(QDate(2026, 3, 1));
    ASSERT_TRUE(writeBytes(file, "earlier\n"));
    ASSERT_TRUE(history.append(at(2026, 3, 1, 10, 0, 0), QStringLiteral("<a> 1")));
    EXPECT_EQ(QByteArray("earlier\n10:00:00 <a> 1\n"), readBytes(file));

    ASSERT_TRUE(QDir(folder()).removeRecursively()); // the user cleans up while running
    ASSERT_TRUE(history.append(at(2026, 3, 1, 10, 0, 1), QStringLiteral("<a> 2")));
    EXPECT_EQ(QByteArray("10:00:01 <a> 2\n"), readBytes(file));
}

TEST_F(ChatHistoryTest, AFolderThatCannotBeMadeIsReported)
{
    ASSERT_TRUE(writeBytes(dir.filePath(QStringLiteral("state")), "a file, not a folder"));
    EXPECT_FALSE(ChatHistory(folder()).append(at(2026, 3, 1, 10, 0, 0), QStringLiteral("<a> 1")));
}

TEST(ChatHistoryFolder, FollowsXdgStateHome)
{
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    struct Case {
        const char* name;
        QByteArray value;
        QString expected;
    };
    const Case cases[] = {
        {"set", "/tmp/st", QStringLiteral("/tmp/st/kestro")},
        {"unset", "", QDir::homePath() + "/.local/state/kestro"},
        {"relative counts as unset", "rel/st", QDir::homePath() + "/.local/state/kestro"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("XDG_STATE_HOME", c.value);
        EXPECT_EQ(c.expected, ChatHistory::defaultFolder());
    }
    qputenv("XDG_STATE_HOME", saved);
}
