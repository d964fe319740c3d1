#include "core/KestroError.h"
#include "core/Mailbox.h"
#include "tests/core/TestFiles.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <string>

using Items = QList<QByteArray>;

namespace {

// Runs f, expecting a KestroError with exactly this text.
template <typename F>
void expectError(const char* text, F&& f)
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
