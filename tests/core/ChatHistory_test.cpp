/*
 * Tests ChatHistory, which appends chat lines to one UTF-8 file per day, named
 * chat-YYYY-MM-DD.txt. Each line starts with the time as HH:MM:SS. The tests cover encoding and
 * how line breaks and control characters are shown. They also cover file modes and the refusal to
 * write into planted files, linked folders or another user's folder. Further tests cover starting
 * afresh after the folder is deleted and the default folder under XDG_STATE_HOME.
 */
#include "core/ChatHistory.h"

#include "core/Messenger.h"
#include "tests/core/PlantedFiles.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class ChatHistoryTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // The folder lies two levels below the temporary directory and does not exist yet, so append
    // must make it.
    QString folder() const { return dir.filePath(QStringLiteral("state/kestro")); }
    QTemporaryDir dir;
};

// Builds a local date and time. The date picks the file and the time becomes the line's prefix.
QDateTime at(int y, int m, int d, int hh, int mm, int ss)
{
    return QDateTime(QDate(y, m, d), QTime(hh, mm, ss));
}

} // namespace

TEST_F(ChatHistoryTest, OneDatedUtf8FilePerDayOneLinePerChatLine)
{
    ChatHistory history(folder());
    // chatHistoryLine takes the sender and the text as bytes. Here the text is given as UTF-8.
    ASSERT_TRUE(history.append(at(2026, 12, 14, 9, 5, 7),
                               chatHistoryLine("alice",
                                               "gr\xc3\xbc\xc3\x9f"
                                               "e")));
    ASSERT_TRUE(history.append(at(2026, 12, 14, 23, 59, 59), chatHistoryLine("b\xf6rje", "caf\xe9")));
    // Midnight falls in the next day's file. An empty text still writes the sender followed by one
    // space.
    ASSERT_TRUE(history.append(at(2026, 12, 15, 0, 0, 0), chatHistoryLine("alice", "")));

    EXPECT_EQ(folder() + "/chat-2026-12-14.txt", history.fileFor(QDate(2026, 12, 14)));
    // Windows-1252 from a peer is written as UTF-8, like everything else.
    EXPECT_EQ(QByteArray("09:05:07 <alice> gr\xc3\xbc\xc3\x9f"
                         "e\n23:59:59 <b\xc3\xb6rje> caf\xc3\xa9\n"),
              readBytes(history.fileFor(QDate(2026, 12, 14))));
    EXPECT_EQ(QByteArray("00:00:00 <alice> \n"), readBytes(history.fileFor(QDate(2026, 12, 15))));
}

TEST_F(ChatHistoryTest, LineBreaksAndControlsInsideALineStayVisibleOnItsLine)
{
    struct Case {
        const char* name;
        QString text;
        QString written;
    };
    // Every line break becomes U+21B5: CR LF, CR, LF, U+2028, U+2029 and U+0085, with CR LF
    // counting as one. ESC, BEL, BS and DEL become their Control Pictures. The C1 control U+009B
    // becomes U+FFFD.
    const Case cases[] = {
        {"every kind of line break is one mark", QStringLiteral("a\r\nb\rc\nd\u2028e\u2029f\u0085g"),
         QStringLiteral("a\u21B5b\u21B5c\u21B5d\u21B5e\u21B5f\u21B5g")},
        {"escape, bell and backspace never raw", QStringLiteral("\u001B[2J\u0007x\u0008"),
         QStringLiteral("\u241B[2J\u2407x\u2408")},
        {"delete and a C1 control", QStringLiteral("a\u007Fb\u009Bc"), QStringLiteral("a\u2421b\uFFFDc")},
    };
    // All cases append to the same day, and the expected text grows with each case. Every check
    // therefore also proves that the earlier lines were kept unchanged.
    ChatHistory history(folder());
    QString expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(history.append(at(2026, 1, 2, 3, 4, 5), QStringLiteral("<x> ") + c.text));
        expected += QStringLiteral("03:04:05 <x> ") + c.written + QLatin1Char('\n');
        EXPECT_EQ(expected, QString::fromUtf8(readBytes(history.fileFor(QDate(2026, 1, 2)))));
    }
}

TEST_F(ChatHistoryTest, TheFolderAndTheFilesAreTheUsersAlone)
{
    ChatHistory history(folder());
    ASSERT_TRUE(history.append(at(2026, 5, 6, 7, 8, 9), QStringLiteral("<a> 1")));
    // The folder made by append gets mode 0700 and the day's file gets 0600.
    EXPECT_EQ(0700u, modeOf(folder()));
    EXPECT_EQ(0600u, modeOf(history.fileFor(QDate(2026, 5, 6))));
}

// Whatever stands where the day's file should be is never written to, and
// nothing waits on a FIFO.
TEST_F(ChatHistoryTest, WhatIsNotTheUsersOwnFileIsNeverWritten)
{
    const QString victim = dir.filePath(QStringLiteral("bashrc"));
    ASSERT_TRUE(writeBytes(victim, "# the user's own\n"));
    // The folder is made first, so the planted thing can stand inside it.
    ASSERT_TRUE(makeOwnFolder(folder()));
    // The day's path is taken from a separate ChatHistory: fileFor depends only on the folder and
    // the date.
    const QString day = ChatHistory(folder()).fileFor(QDate(2026, 3, 1));
    for (const PlantedCase& c : kPlantedCases) {
        if (c.kind == Planted::TooLarge)
            continue; // a long history is the user's own
        SCOPED_TRACE(c.name);
        QFile::remove(day);
        QDir().rmdir(day);
        if (!plant(c.kind, day, victim)) {
            ASSERT_EQ(c.kind, Planted::OtherUsersFile) << "only a chown may need root";
            continue;
        }
        const FileState planted = stateOf(day);
        const FileState victimBefore = stateOf(victim);
        FifoWatchdog watchdog(day);
        // A fresh ChatHistory is made for each case.
        ChatHistory history(folder());
        // The text carries a terminal title sequence. append must report false whatever the text
        // holds.
        EXPECT_FALSE(history.append(at(2026, 3, 1, 10, 0, 0), QStringLiteral("<a> \x1b]0;pwned\x07")));
        EXPECT_FALSE(watchdog.fired()) << "an open waited on the FIFO";
        EXPECT_EQ(planted, stateOf(day));
        EXPECT_EQ(victimBefore, stateOf(victim));
    }
}

// The folder itself: a link to a folder elsewhere, or a folder of another
// user (who could swap the files in it), is not written into.
TEST_F(ChatHistoryTest, AFolderThatIsALinkOrAnotherUsersIsNotUsed)
{
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("state"))));
    // The folder's path becomes a symlink to another folder. append must fail and write nothing
    // into the folder the link points to.
    ASSERT_EQ(0, ::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(folder()).constData()));
    EXPECT_FALSE(ChatHistory(folder()).append(at(2026, 3, 1, 10, 0, 0), QStringLiteral("<a> 1")));
    EXPECT_TRUE(QDir(elsewhere).isEmpty());

    // The rest hands a folder to another user with chown, which needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder away needs root";
    ASSERT_TRUE(QFile::remove(folder()));
    ASSERT_TRUE(QDir().mkpath(folder()));
    // The folder is open to everyone and owned by another user. append must still refuse it,
    // although the folder could be written.
    ASSERT_TRUE(setMode(folder(), 0777));
    ASSERT_TRUE(giveToNobody(folder()));
    EXPECT_FALSE(ChatHistory(folder()).append(at(2026, 3, 1, 10, 0, 0), QStringLiteral("<a> 1")));
    EXPECT_TRUE(QDir(folder()).isEmpty());
}

TEST_F(ChatHistoryTest, AppendsToWhatIsThereAndStartsAnewWhenTheFileGoes)
{
    ChatHistory history(folder());
    ASSERT_TRUE(QDir().mkpath(folder()));
    const QString file = history.fileFor(QDate(2026, 3, 1));
    // An existing file is appended to, and its earlier content is kept in front.
    ASSERT_TRUE(writeBytes(file, "earlier\n"));
    ASSERT_TRUE(history.append(at(2026, 3, 1, 10, 0, 0), QStringLiteral("<a> 1")));
    EXPECT_EQ(QByteArray("earlier\n10:00:00 <a> 1\n"), readBytes(file));

    // The whole folder is removed while the history is in use. The next append makes the folder
    // and the file again, holding only the new line.
    ASSERT_TRUE(QDir(folder()).removeRecursively()); // the user cleans up while running
    ASSERT_TRUE(history.append(at(2026, 3, 1, 10, 0, 1), QStringLiteral("<a> 2")));
    EXPECT_EQ(QByteArray("10:00:01 <a> 2\n"), readBytes(file));
}

TEST_F(ChatHistoryTest, AFolderThatCannotBeMadeIsReported)
{
    // A plain file where the parent folder should be stops the folder from being made, and append
    // reports false.
    ASSERT_TRUE(writeBytes(dir.filePath(QStringLiteral("state")), "a file, not a folder"));
    EXPECT_FALSE(ChatHistory(folder()).append(at(2026, 3, 1, 10, 0, 0), QStringLiteral("<a> 1")));
}

TEST(ChatHistoryFolder, FollowsXdgStateHome)
{
    // The variable is saved here and restored at the end, so other tests see the value they
    // started with.
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    struct Case {
        const char* name;
        QByteArray value;
        QString expected;
    };
    // An empty value and a relative path both fall back to ~/.local/state/kestro.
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
    // If the saved value was empty, this sets an empty one. The "unset" case shows that an empty
    // value reads like an unset one.
    qputenv("XDG_STATE_HOME", saved);
}
