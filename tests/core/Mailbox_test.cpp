#include "core/KestroError.h"
#include "core/Mailbox.h"
#include "core/MailboxFile.h"
#include "tests/core/TestFiles.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

using Items = QList<QByteArray>;

namespace {

mode_t modeOf(const QString& path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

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

// Saves the view as it was shown; the save of a small mailbox ends at once.
void saveUnchanged(Mailbox& box)
{
    const Mailbox::View view = box.openView(1 << 20);
    QString error = QStringLiteral("<not ended>");
    box.saveView(parseMailboxText(view.bytes), box.receivedCount(), [&error](const QString& e) { error = e; });
    EXPECT_EQ(QString(), error);
    box.closeView();
}

TEST_F(MailboxFileTest, ACrLfFileIsWrittenBackUnchanged)
{
    const QByteArray original = readBytes(QStringLiteral(KESTRO_TEST_DATA "/messages-crlf.txt"));
    ASSERT_TRUE(original.endsWith("\r\n"));
    ASSERT_TRUE(writeBytes(file(), original));
    Mailbox box(file());
    box.load();
    EXPECT_EQ(14, box.items().size());
    saveUnchanged(box);
    EXPECT_EQ(original, readBytes(file()));
}

TEST_F(MailboxFileTest, ANulByteNoLongerCutsTheFile)
{
    const QByteArray bytes("before\r\nbad\0byte\r\nafter\r\n", 25);
    ASSERT_TRUE(writeBytes(file(), bytes));
    Mailbox box(file());
    box.load();
    EXPECT_EQ((Items{"before", QByteArray("bad\0byte", 8), "after"}), box.items());
    saveUnchanged(box);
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

TEST_F(MailboxFileTest, EntriesReceivedWhileAViewIsOpenAreKeptForItsSaveAndNoLonger)
{
    Mailbox box(file());
    EXPECT_EQ(file(), box.path());
    EXPECT_EQ(0u, box.receivedCount());
    box.appendReceived("e1");
    EXPECT_TRUE(box.receivedSince(0).isEmpty()) << "no view open: the file has it, memory does not";

    const Mailbox::View view = box.openView(1 << 20);
    EXPECT_EQ(QByteArray("e1\r\n"), view.bytes);
    const std::uint64_t seen = box.receivedCount();
    box.appendReceived("e2");
    box.appendReceived("e3");
    EXPECT_EQ(3u, box.receivedCount());
    EXPECT_EQ((Items{"e2", "e3"}), box.receivedSince(seen));
    EXPECT_TRUE(box.receivedSince(3).isEmpty());
    EXPECT_TRUE(box.receivedSince(99).isEmpty());

    // The Messages window saves its edited copy; what arrived meanwhile follows it.
    box.saveView({"edited"}, seen, {});
    EXPECT_EQ(QByteArray("edited\r\ne2\r\ne3\r\n"), readBytes(file()));
    box.appendReceived("e4");
    EXPECT_EQ(Items{"e4"}, box.receivedSince(3));
    box.closeView();
    box.appendReceived("e5");
    EXPECT_TRUE(box.receivedSince(3).isEmpty());
    EXPECT_EQ(QByteArray("edited\r\ne2\r\ne3\r\ne4\r\ne5\r\n"), readBytes(file()));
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
    // Deferred, not at once: a coarse timer may fire up to 5% early.
    EXPECT_GE(clock.elapsed(), Mailbox::kSyncDelayMs / 2);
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
        EXPECT_EQ(2, box.unwrittenCount()) << "the mail is kept";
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

TEST_F(MailboxFileTest, AWholeSaveKeepsTheModeAndANewFileIsTheUsersAlone)
{
    ASSERT_TRUE(writeBytes(file(), "old\r\n"));
    ASSERT_TRUE(setMode(file(), 0640));
    saveMailboxFile(file(), {"new"});
    EXPECT_EQ(0640u, modeOf(file()));
    EXPECT_EQ(QByteArray("new\r\n"), readBytes(file()));

    ASSERT_TRUE(QFile::remove(file()));
    saveMailboxFile(file(), {"new"});
    EXPECT_EQ(0600u, modeOf(file()));
    ASSERT_TRUE(QFile::remove(file()));
    Mailbox box(file());
    box.appendReceived(kEntry);
    EXPECT_EQ(0600u, modeOf(file())) << "made by the first mail";
}

TEST_F(MailboxFileTest, AnotherUsersFileIsNeverReplacedNorAppendedTo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_TRUE(writeBytes(file(), "theirs\r\n"));
    ASSERT_TRUE(giveToNobody(file()));
    expectError("Cannot create file messages.txt", [&] { saveMailboxFile(file(), {"new"}); });
    EXPECT_EQ(FileWriteResult::CannotCreate, appendToFile(file(), "mail\r\n"));
    EXPECT_EQ(QByteArray("theirs\r\n"), readBytes(file()));
    EXPECT_TRUE(otherEntries(dir.path(), QStringLiteral("messages.txt")).isEmpty());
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
        const Mailbox::View view = box.openView(1 << 20);
        EXPECT_TRUE(view.bytes.isEmpty()) << "what cannot be read is not shown";
        expectError("Cannot create file messages.txt", [&] { box.saveView({"edited"}, box.receivedCount(), {}); });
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

// ------------------------------------------------------ files planted on us

namespace {

// A mailbox folder and a per-user folder of the test's own.
class PlantedMailboxTest : public MailboxFileTest {
protected:
    QString userFolder() const { return dir.filePath(QStringLiteral("data/kestro")); }
    QString perUser() const { return userFolder() + QStringLiteral("/messages.txt"); }
    QString victim() const { return dir.filePath(QStringLiteral("victim.bashrc")); }
    QString at(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    static bool link(const QString& target, const QString& path)
    {
        return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0;
    }

    // Loads a mailbox over what stands at `given`; the text of the refusal.
    std::string loadRefused(Mailbox& box)
    {
        try {
            box.load();
        } catch (const KestroError& e) {
            return e.what();
        }
        return "no refusal";
    }
};

} // namespace

TEST_F(PlantedMailboxTest, WhatIsNotTheUsersOwnFileIsRefusedAndMailGoesToThePerUserMailbox)
{
    ASSERT_TRUE(writeBytes(victim(), "export PATH\n"));
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        std::function<bool(const QString& path)> plant;
        const char* reason;
        bool needsRoot;
    } cases[] = {
        {"a link to the victim's file", [&](const QString& p) { return link(victim(), p); }, "it is a symbolic link",
         false},
        {"a link to /dev/zero", [&](const QString& p) { return link(QStringLiteral("/dev/zero"), p); },
         "it is a symbolic link", false},
        {"a FIFO", [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0666) == 0; },
         "it is not a regular file", false},
        {"a folder", [](const QString& p) { return QDir().mkpath(p); }, "it is not a regular file", false},
        {"another user's file",
         [](const QString& p) { return writeBytes(p, "FROM : boss\r\n--------\r\nfake\r\n") && giveToNobody(p); },
         "it belongs to another user", true},
        {"a folder of another user's", [](const QString& p) { return giveToNobody(QFileInfo(p).absolutePath()); },
         "its folder belongs to another user", true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root)
            continue; // giving a file to another user needs root
        const QString folder = dir.filePath(QStringLiteral("shared%1").arg(++round));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString given = folder + QStringLiteral("/messages.txt");
        ASSERT_TRUE(c.plant(given));
        const QByteArray before = QFileInfo(given).isFile() ? readBytes(given) : QByteArray();

        Mailbox box(given, userFolder());
        const std::string refusal = loadRefused(box);
        EXPECT_EQ(refusal,
                  QStringLiteral("%1 is not used as the mailbox: %2. Mail goes to %3 instead.")
                      .arg(given, QString::fromLatin1(c.reason), perUser())
                      .toStdString());
        EXPECT_EQ(box.path(), perUser()) << "decided at start-up";
        box.appendReceived(kEntry);
        box.commit();

        EXPECT_EQ(readBytes(victim()), "export PATH\n");
        if (QFileInfo(given).isFile()) {
            EXPECT_EQ(readBytes(given), before) << "the planted file is never written";
        }
        EXPECT_TRUE(readBytes(perUser()).endsWith(kEntry + "\r\n"));
        EXPECT_EQ(0600u, modeOf(perUser()));
        EXPECT_EQ(0700u, modeOf(userFolder()));
    }
}

TEST_F(PlantedMailboxTest, TheUsersOwnMailboxIsUsedAsItIs)
{
    const struct {
        const char* name;
        bool exists;
        const char* error;
    } cases[] = {
        {"there", true, "no refusal"},
        {"missing: made by the first mail", false, "Cannot open file messages.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(file());
        if (c.exists) {
            ASSERT_TRUE(writeBytes(file(), "old\r\n"));
        }
        Mailbox box(file(), userFolder());
        EXPECT_EQ(loadRefused(box), c.error);
        EXPECT_EQ(box.path(), file());
        EXPECT_EQ(box.refusal(), FileRefusal::None);
        box.appendReceived(kEntry);
        EXPECT_TRUE(readBytes(file()).endsWith(kEntry + "\r\n"));
    }
    EXPECT_FALSE(QFileInfo::exists(userFolder())) << "nothing made in the per-user folder";
}

TEST_F(PlantedMailboxTest, MailTheFileCannotTakeAtTheEndGoesToTheRecoveryFile)
{
    ASSERT_TRUE(writeBytes(file(), "old\r\n"));
    Mailbox box(file(), userFolder());
    box.load();
    // Swapped for a folder during the run: appends fail.
    ASSERT_TRUE(QFile::remove(file()));
    ASSERT_TRUE(QDir().mkdir(file()));
    expectError("Cannot create file messages.txt", [&] { box.appendReceived(kEntry); });
    box.appendReceived(kEntry);
    const QString recovery = userFolder() + QStringLiteral("/recovered-messages.txt");
    expectError(("Cannot create file messages.txt. The mail it lacks is kept in " + recovery).toUtf8().constData(),
                [&] { box.commit(); });
    EXPECT_EQ(readBytes(recovery), (kEntry + "\r\n").repeated(2));
    EXPECT_EQ(0600u, modeOf(recovery));
    EXPECT_EQ(0, box.unwrittenCount());
    box.commit(); // nothing left to recover: no error, no second copy
    EXPECT_EQ(readBytes(recovery), (kEntry + "\r\n").repeated(2));
}

TEST_F(PlantedMailboxTest, AFloodIntoAnUnwritableFileIsNotHeldInMemory)
{
    Mailbox box(file(), userFolder());
    ASSERT_TRUE(QDir().mkdir(file()));
    const QByteArray entry = "FROM : a\r\n--------\r\n" + QByteArray(450, 'x') + "\r\n---------\r\n\r\n";
    int errors = 0;
    const int mails = static_cast<int>(Mailbox::kMaxUnwrittenBytes / entry.size()) + 10;
    for (int i = 0; i < mails; ++i) {
        try {
            box.appendReceived(entry);
        } catch (const KestroError& e) {
            ++errors;
            if (errors == 2) {
                EXPECT_NE(std::string(e.what()).find("recovered-messages.txt"), std::string::npos) << e.what();
            }
        }
    }
    EXPECT_EQ(errors, 2) << "the failure, then once where the mail went";
    EXPECT_LT(box.unwrittenCount(), 20);
    EXPECT_GT(readBytes(userFolder() + QStringLiteral("/recovered-messages.txt")).size(), Mailbox::kMaxUnwrittenBytes);
}

// ------------------------------------------------ large mailboxes, in parts

TEST(MailboxShownPart, StartsAtAnEntryOrALineOfItsOwn)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        qsizetype from;
        qsizetype start;
    };
    const Case cases[] = {
        {"from the start: all", "xFROM : a\r\n", 0, 0},
        {"the first entry after from", "x\r\nline\r\nFROM : a\r\n", 1, 9},
        {"an entry right at from", "\nFROM : a\r\n", 1, 1},
        {"not inside a line", "x\r\nsay FROM : a\r\nFROM : b\r\n", 1, 17},
        {"no entry: the first line", "xyz\r\nline\r\nline\r\n", 1, 5},
        {"a lone CR ends a line", "xy\rline", 1, 3},
        {"CR LF is one break", "x\r\nline", 2, 3},
        {"no break at all: nothing", "xxxxxxxx", 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shownPartStart(c.bytes, c.from), c.start);
    }
}

TEST(MailboxShownPart, IsCutIntoSlicesAfterWholeLineBreaks)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        qsizetype from;
        qsizetype end;
    };
    const Case cases[] = {
        {"after LF", "ab\ncd", 0, 3},
        {"after a lone CR", "ab\rcd", 1, 3},
        {"CR LF is not split", "ab\r\ncd", 2, 4},
        {"from the LF of a CR LF", "ab\r\ncd", 3, 4},
        {"no break: the end", "abcd", 1, 4},
        {"a CR at the very end", "ab\r", 0, 3},
        {"from beyond the end", "ab", 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(endOfLineAt(c.bytes, c.from), c.end);
    }
}

namespace {

QByteArray entryOf(int i)
{
    return "FROM : old" + QByteArray::number(i) + "\r\n--------\r\n" + QByteArray(400, 'x')
        + "\r\n---------\r\n\r\n\r\n";
}

} // namespace

TEST_F(MailboxFileTest, AViewShowsTheNewestPartAndItsSaveKeepsOlderMailByteForByte)
{
    QByteArray old;
    for (int i = 0; i < 200; ++i)
        old += entryOf(i);
    old += "a last line in\nanother\rstyle\n"; // not rewritten, though a save writes CR LF
    ASSERT_TRUE(writeBytes(file(), old));
    Mailbox box(file());
    box.load();
    const qint64 shown = 20 * entryOf(0).size() + 100;
    const Mailbox::View view = box.openView(shown);
    const qsizetype start = old.indexOf("FROM : old180\r\n");
    ASSERT_GT(start, 0);
    EXPECT_EQ(view.olderBytes, start) << "from the first whole entry of the newest part";
    EXPECT_EQ(view.bytes, old.mid(start));

    box.appendReceived(kEntry); // arrives while the window is open
    const std::uint64_t mark = box.receivedCount() - 1;
    QString error = QStringLiteral("<not ended>");
    box.saveView({"my note"}, mark, [&error](const QString& e) { error = e; });
    EXPECT_EQ(error, QString());
    EXPECT_EQ(readBytes(file()), old.left(start) + "my note\r\n" + kEntry + "\r\n");
    box.closeView();
}

TEST_F(MailboxFileTest, OlderMailThatEndsInsideALineKeepsItsBytesAndTheSaveStartsALine)
{
    const QByteArray old = QByteArray(5000, 'y'); // one line, no break: nothing can be shown
    ASSERT_TRUE(writeBytes(file(), old));
    Mailbox box(file());
    box.load();
    const Mailbox::View view = box.openView(1000);
    EXPECT_EQ(view.olderBytes, old.size());
    EXPECT_TRUE(view.bytes.isEmpty());
    box.saveView({"added"}, box.receivedCount(), {});
    EXPECT_EQ(readBytes(file()), old + "\r\nadded\r\n");
}

TEST_F(MailboxFileTest, ALargeSaveRunsOnWhileMailArrivesAndKeepsIt)
{
    QByteArray old;
    for (int i = 0; i < 2000; ++i)
        old += entryOf(i);
    ASSERT_TRUE(writeBytes(file(), old));
    Mailbox box(file());
    box.load();
    box.setInlineSaveLimit(0);
    const Mailbox::View view = box.openView(10000);
    ASSERT_GT(view.olderBytes, 0);
    const std::uint64_t mark = box.receivedCount();
    std::optional<QString> ended;
    box.saveView({"edited"}, mark, [&ended](const QString& e) { ended = e; });
    EXPECT_TRUE(box.saving());
    box.appendReceived(kEntry); // to the old file, and kept for the end of the save
    ASSERT_TRUE(runUntil([&] { return ended.has_value(); }));
    EXPECT_EQ(*ended, QString());
    EXPECT_FALSE(box.saving());
    EXPECT_EQ(readBytes(file()), old.left(view.olderBytes) + "edited\r\n" + kEntry + "\r\n");
    EXPECT_TRUE(otherEntries(dir.path(), QStringLiteral("messages.txt")).isEmpty());
    box.appendReceived(kEntry);
    EXPECT_TRUE(readBytes(file()).endsWith("edited\r\n" + kEntry + "\r\n" + kEntry + "\r\n"));
}

TEST_F(MailboxFileTest, TheEndOfTheRunWaitsForASaveUnderWay)
{
    QByteArray old;
    for (int i = 0; i < 2000; ++i)
        old += entryOf(i);
    ASSERT_TRUE(writeBytes(file(), old));
    Mailbox box(file());
    box.load();
    box.setInlineSaveLimit(0);
    const Mailbox::View view = box.openView(10000);
    bool ended = false;
    box.saveView({"edited"}, box.receivedCount(), [&ended](const QString&) { ended = true; });
    box.commit();
    EXPECT_TRUE(ended);
    EXPECT_EQ(readBytes(file()), old.left(view.olderBytes) + "edited\r\n");
}

TEST_F(MailboxFileTest, AFileReplacedSinceItWasShownIsNotOverwritten)
{
    QByteArray old;
    for (int i = 0; i < 50; ++i)
        old += entryOf(i);
    ASSERT_TRUE(writeBytes(file(), old));
    Mailbox box(file());
    box.load();
    box.openView(2000);
    // Another program writes a new file in its place.
    ASSERT_TRUE(writeBytes(file() + ".new", "someone else's\r\n"));
    ASSERT_EQ(0, ::rename(QFile::encodeName(file() + ".new").constData(), QFile::encodeName(file()).constData()));
    QString error;
    box.saveView({"edited"}, box.receivedCount(), [&error](const QString& e) { error = e; });
    EXPECT_TRUE(error.startsWith(QStringLiteral("messages.txt was replaced on disk"))) << error.toStdString();
    EXPECT_EQ(readBytes(file()), "someone else's\r\n");
    EXPECT_TRUE(otherEntries(dir.path(), QStringLiteral("messages.txt")).isEmpty());
}
