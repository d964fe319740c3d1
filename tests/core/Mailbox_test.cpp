#include "core/KestroError.h"
#include "core/Mailbox.h"
#include "tests/core/TestFiles.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <string>

using Items = QList<QByteArray>;

namespace {

// Runs f, expecting a KestroError with exactly this text.
template <typename F> void expectError(const char* text, F&& f)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const KestroError& e) {
        EXPECT_EQ(std::string(text), e.what());
    }
}

class MailboxFileTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString file() const { return dir.filePath(QStringLiteral("messages.txt")); }

    QTemporaryDir dir;
};

} // namespace

TEST(MailboxText, LineBreakRules)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        Items items;
    };
    const Case cases[] = {
        {"empty file", "", {}},
        {"one line, no break", "a", {"a"}},
        {"final break adds nothing", "a\r\n", {"a"}},
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"lone CR", "a\rb\r", {"a", "b"}},
        {"lone LF", "a\nb\n", {"a", "b"}},
        {"LF CR is two breaks", "a\n\rb", {"a", "", "b"}},
        {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
        {"only a break", "\r\n", {""}},
        {"empty lines kept", "\r\n\r\nx\r\n\r\n", {"", "", "x", ""}},
        {"mixed", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"NUL kept as a byte", QByteArray("a\0b\r\nc", 6), {QByteArray("a\0b", 3), "c"}},
        {"NUL alone", QByteArray("\0", 1), {QByteArray("\0", 1)}},
        {"high bytes", "\xe9\xff\r\n", {"\xe9\xff"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.items, parseMailboxText(c.bytes));
    }
}

TEST(MailboxText, EachItemIsFollowedByCrLf)
{
    EXPECT_EQ(QByteArray(), serializeMailbox({}));
    EXPECT_EQ(QByteArray("\r\n"), serializeMailbox({""}));
    EXPECT_EQ(QByteArray("a\r\nb\r\n"), serializeMailbox({"a", "b"}));
    // A received entry is one item that holds breaks of its own.
    EXPECT_EQ(QByteArray("FROM : x\r\n--------\r\nt\r\n---------\r\n\r\n\r\n"),
              serializeMailbox({"FROM : x\r\n--------\r\nt\r\n---------\r\n\r\n"}));
}

TEST(MailboxText, OtherLineEndsBecomeCrLf)
{
    struct Case {
        const char* name;
        QByteArray in;
        QByteArray out;
    };
    const Case cases[] = {
        {"lone LF", "a\nb\n", "a\r\nb\r\n"},
        {"lone CR", "a\rb\r", "a\r\nb\r\n"},
        {"no final break", "a\r\nb", "a\r\nb\r\n"},
        {"CR LF stays", "a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out, serializeMailbox(parseMailboxText(c.in)));
    }
}

TEST_F(MailboxFileTest, ACrLfFileIsWrittenBackUnchanged)
{
    const QByteArray original = readBytes(QStringLiteral(KESTRO_TEST_DATA "/messages-crlf.txt"));
    ASSERT_TRUE(original.endsWith("\r\n"));
    ASSERT_TRUE(writeBytes(file(), original));
    Mailbox box(file());
    box.load();
    EXPECT_EQ(14, box.items().size());
    box.save();
    EXPECT_EQ(original, readBytes(file()));
}

TEST_F(MailboxFileTest, ANulByteNoLongerCutsTheFile)
{
    const QByteArray bytes("before\r\nbad\0byte\r\nafter\r\n", 25);
    ASSERT_TRUE(writeBytes(file(), bytes));
    Mailbox box(file());
    box.load();
    EXPECT_EQ((Items{"before", QByteArray("bad\0byte", 8), "after"}), box.items());
    box.save();
    EXPECT_EQ(bytes, readBytes(file()));
}

TEST_F(MailboxFileTest, AMissingFileFailsToOpenAndLeavesTheBoxEmpty)
{
    ASSERT_TRUE(writeBytes(file(), "old\r\n"));
    Mailbox box(file());
    box.load();
    ASSERT_EQ(1, box.items().size());
    QFile::remove(file());
    expectError("Cannot open file messages.txt", [&] { box.load(); });
    EXPECT_TRUE(box.items().isEmpty());
}

TEST_F(MailboxFileTest, AFolderInPlaceOfTheFileCannotBeOpenedOrCreated)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("messages.txt")));
    expectError("Cannot open file messages.txt", [&] { loadMailboxFile(file()); });
    expectError("Cannot create file messages.txt", [&] { saveMailboxFile(file(), {"x"}); });
    EXPECT_TRUE(QFileInfo(file()).isDir());
}

TEST_F(MailboxFileTest, ErrorsNameTheFileWithoutItsFolder)
{
    const QString inMissingFolder = dir.filePath(QStringLiteral("no/such/messages.txt"));
    expectError("Cannot open file messages.txt", [&] { loadMailboxFile(inMissingFolder); });
    expectError("Cannot create file messages.txt", [&] { saveMailboxFile(inMissingFolder, {"x"}); });
    ASSERT_TRUE(writeBytes(dir.filePath(QStringLiteral("plain")), "x"));
    expectError("Cannot create file messages.txt",
                [&] { saveMailboxFile(dir.filePath(QStringLiteral("plain/messages.txt")), {"x"}); });
}

TEST_F(MailboxFileTest, SaveCreatesTheFileAndReplacesAnOldOne)
{
    saveMailboxFile(file(), {"one"});
    EXPECT_EQ(QByteArray("one\r\n"), readBytes(file()));
    saveMailboxFile(file(), {"two", "three"});
    EXPECT_EQ(QByteArray("two\r\nthree\r\n"), readBytes(file()));
    saveMailboxFile(file(), {});
    EXPECT_EQ(QByteArray(), readBytes(file()));
    EXPECT_TRUE(otherEntries(dir.path(), QStringLiteral("messages.txt")).isEmpty());
}

TEST_F(MailboxFileTest, AWriteThatStopsPartwayLeavesTheOldFileWhole)
{
    const QByteArray old = "old mail\r\n";
    // Just past the limit (the cut would come at the final flush) and far past it.
    for (const int itemCount : {5, 64}) {
        SCOPED_TRACE(itemCount);
        ASSERT_TRUE(writeBytes(file(), old));
        const Items big(itemCount, QByteArray(1000, 'm'));
        {
            FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.ok());
            expectError("Stream write error", [&] { saveMailboxFile(file(), big); });
        }
        EXPECT_EQ(old, readBytes(file()));
        EXPECT_TRUE(otherEntries(dir.path(), QStringLiteral("messages.txt")).isEmpty());
    }
}

TEST_F(MailboxFileTest, AFileOrFolderThatCannotBeChangedLeavesTheOldFileWhole)
{
    const QByteArray old = "old mail\r\n";
    ASSERT_TRUE(writeBytes(file(), old));
    {
        ImmutableFlag locked(file());
        if (!locked.ok())
            GTEST_SKIP() << "the immutable attribute cannot be set here";
        expectError("Cannot create file messages.txt", [&] { saveMailboxFile(file(), {"new"}); });
    }
    EXPECT_EQ(old, readBytes(file()));
    EXPECT_TRUE(otherEntries(dir.path(), QStringLiteral("messages.txt")).isEmpty());
}

TEST_F(MailboxFileTest, AFolderThatRefusesNewFilesGetsThePlainRewriteOfTheFile)
{
    ASSERT_TRUE(writeBytes(file(), "old mail, longer than the new\r\n"));
    const ino_t inode = inodeOf(file());
    ImmutableFlag locked(dir.path());
    if (!locked.ok())
        GTEST_SKIP() << "the immutable attribute cannot be set here";
    saveMailboxFile(file(), {"new"});
    EXPECT_EQ(QByteArray("new\r\n"), readBytes(file()));
    EXPECT_EQ(inode, inodeOf(file())) << "the same file, rewritten in place";
    // A full disk stops the rewrite before it changed anything.
    {
        FileSizeLimit limit(64);
        ASSERT_TRUE(limit.ok());
        expectError("Stream write error", [&] { saveMailboxFile(file(), Items(10, QByteArray(100, 'x'))); });
    }
    EXPECT_EQ(QByteArray("new\r\n"), readBytes(file()));
}

TEST(Mailbox, ReceivedEntriesAreCountedAndCanBeFetchedAfterAReplace)
{
    Mailbox box(QStringLiteral("unused"));
    EXPECT_EQ(QStringLiteral("unused"), box.path());
    EXPECT_EQ(0u, box.receivedCount());
    box.appendReceived("e1");
    const std::uint64_t seen = box.receivedCount();
    const Items copy = box.items();
    box.appendReceived("e2");
    box.appendReceived("e3");
    EXPECT_EQ(3u, box.receivedCount());
    EXPECT_EQ((Items{"e2", "e3"}), box.receivedSince(seen));
    EXPECT_EQ((Items{"e1", "e2", "e3"}), box.receivedSince(0));
    EXPECT_TRUE(box.receivedSince(3).isEmpty());
    EXPECT_TRUE(box.receivedSince(99).isEmpty());

    // The Messages window saves its edited copy plus what arrived meanwhile.
    box.replace(copy + box.receivedSince(seen));
    EXPECT_EQ((Items{"e1", "e2", "e3"}), box.items());
    box.appendReceived("e4");
    EXPECT_EQ((Items{"e1", "e2", "e3", "e4"}), box.items());
    EXPECT_EQ(Items{"e4"}, box.receivedSince(3));
}

TEST(Mailbox, DefaultsToMessagesTxtInTheCurrentFolder)
{
    EXPECT_EQ(QStringLiteral("messages.txt"), Mailbox().path());
}

// ---------------------------------------------------------------- the store

namespace {

const QByteArray kEntry = "FROM : a\r\n--------\r\nhi\r\n---------\r\n\r\n";

// Runs the event loop until done() or a second has passed.
template <typename F> bool runUntil(F done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return done();
}

} // namespace

TEST_F(MailboxFileTest, ABurstIsSyncedOnceWithinTheDelay)
{
    ASSERT_TRUE(writeBytes(file(), "old\r\n"));
    Mailbox box(file());
    box.load();
    EXPECT_FALSE(box.syncPending());
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 100; ++i)
        box.appendReceived(kEntry);
    EXPECT_EQ(readBytes(file()).size(), 5 + 100 * (kEntry.size() + 2)) << "each entry in the file at once";
    EXPECT_TRUE(box.syncPending()) << "one sync for the burst, still to come";
    ASSERT_TRUE(runUntil([&] { return !box.syncPending(); }));
    EXPECT_GE(clock.elapsed(), Mailbox::kSyncDelayMs - 5);
}

TEST_F(MailboxFileTest, AFullDiskDuringAnAppendLeavesWhatWasThereAndSaysSoOnce)
{
    const QByteArray old = QByteArray(3000, 'o') + "\r\n";
    ASSERT_TRUE(writeBytes(file(), old));
    Mailbox box(file());
    box.load();
    {
        FileSizeLimit limit(old.size() + kEntry.size()); // room for part of one entry only
        ASSERT_TRUE(limit.ok());
        expectError("Stream write error", [&] { box.appendReceived(kEntry); });
        EXPECT_EQ(old, readBytes(file())) << "no half entry stays behind";
        box.appendReceived(kEntry); // a flood into a full disk: one error, not one per mail
        EXPECT_EQ(2, box.unwrittenCount());
        EXPECT_EQ(3, box.items().size()) << "the mail is kept";
    }
    box.appendReceived(kEntry);
    EXPECT_EQ(old + (kEntry + "\r\n").repeated(3), readBytes(file())) << "in order, once the disk has room";
    EXPECT_EQ(0, box.unwrittenCount());
}

TEST_F(MailboxFileTest, CommitRewritesOnlyWhatMoreThanAppendsChanged)
{
    ASSERT_TRUE(writeBytes(file(), "a\nb\n"));
    const ino_t inode = inodeOf(file());
    Mailbox box(file());
    box.load();
    box.appendReceived(kEntry);
    box.commit();
    EXPECT_EQ("a\nb\n" + kEntry + "\r\n", readBytes(file())) << "appends only: left as it is";
    EXPECT_EQ(inode, inodeOf(file()));
    EXPECT_FALSE(box.syncPending()) << "commit syncs at once";

    box.replace({"edited"});
    box.commit();
    EXPECT_EQ(QByteArray("edited\r\n"), readBytes(file()));
    box.appendReceived(kEntry);
    EXPECT_EQ("edited\r\n" + kEntry + "\r\n", readBytes(file())) << "appends go on after a rewrite";
}

TEST_F(MailboxFileTest, AWholeSaveKeepsModeAndOwner)
{
    ASSERT_TRUE(writeBytes(file(), "old\r\n"));
    ASSERT_TRUE(setMode(file(), 0640));
    ASSERT_TRUE(giveToNobody(file()));
    saveMailboxFile(file(), {"new"});
    struct stat st = {};
    ASSERT_EQ(0, ::stat(QFile::encodeName(file()).constData(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    if (::geteuid() == 0) {
        EXPECT_EQ(AsOrdinaryUser::kNobody, st.st_uid);
    }
    EXPECT_EQ(QByteArray("new\r\n"), readBytes(file()));
}

TEST_F(MailboxFileTest, AReadOnlyFolderGetsAppendsAndThePlainRewrite)
{
    ASSERT_TRUE(writeBytes(file(), "old\r\n"));
    ASSERT_TRUE(giveToNobody(file()));
    AsOrdinaryUser user(dir.path());
    ASSERT_TRUE(user.ok());
    ASSERT_TRUE(setMode(dir.path(), 0555));
    Mailbox box(file());
    box.load();
    box.appendReceived(kEntry);
    EXPECT_EQ("old\r\n" + kEntry + "\r\n", readBytes(file()));
    box.replace({"edited"});
    box.save();
    EXPECT_EQ(QByteArray("edited\r\n"), readBytes(file()));
    EXPECT_TRUE(otherEntries(dir.path(), QStringLiteral("messages.txt")).isEmpty());
    ASSERT_TRUE(setMode(dir.path(), 0755));
}

TEST_F(MailboxFileTest, AFileThatCannotBeReadIsAppendedToAndNeverReplaced)
{
    ASSERT_TRUE(writeBytes(file(), "old mail\r\n"));
    ASSERT_TRUE(giveToNobody(file()));
    ASSERT_TRUE(setMode(file(), 0200));
    {
        AsOrdinaryUser user(dir.path());
        ASSERT_TRUE(user.ok());
        Mailbox box(file());
        expectError("Cannot open file messages.txt", [&] { box.load(); });
        EXPECT_TRUE(box.unreadableAtStart());
        box.appendReceived(kEntry);
        expectError("Cannot create file messages.txt", [&] { box.save(); });
        box.replace({"edited"});
        expectError("Cannot create file messages.txt", [&] { box.commit(); });
    }
    ASSERT_TRUE(setMode(file(), 0600));
    EXPECT_EQ("old mail\r\n" + kEntry + "\r\n", readBytes(file()));
}

TEST_F(MailboxFileTest, AMissingFileIsCreatedByTheFirstMailOrAtTheEnd)
{
    {
        Mailbox box(file());
        expectError("Cannot open file messages.txt", [&] { box.load(); });
        EXPECT_FALSE(box.unreadableAtStart());
        box.commit();
        EXPECT_EQ(QByteArray(), readBytes(file()));
    }
    QFile::remove(file());
    Mailbox box(file());
    expectError("Cannot open file messages.txt", [&] { box.load(); });
    box.appendReceived(kEntry);
    EXPECT_EQ(kEntry + "\r\n", readBytes(file()));
}
