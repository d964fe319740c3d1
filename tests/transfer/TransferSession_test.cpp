// The two ends of a transfer, back to back through an in-memory link.

#include "transfer/PartFile.h"
#include "transfer/TransferReceiver.h"
#include "transfer/TransferSender.h"
#include "transfer/TransferState.h"

#include "tests/transfer/TransferLink.h"
#include "tests/transfer/TransferTestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

// What an end reported through finished: success and the sentence for the user.
struct Outcome {
    bool ok = false;
    QString sentence;
};

// One sender and one receiver, their link, and what they said.
struct Ends {
    std::unique_ptr<TransferSender> sender;
    std::unique_ptr<TransferReceiver> receiver;
    // Declared after both ends, so the link is destroyed before either of them.
    TransferLink link;
    // Empty until finished fires. bothEnded needs both to be set.
    std::optional<Outcome> sent;
    std::optional<Outcome> received;
    bool offered = false;
    QStringList offeredNames;
    QStringList refusals;
    TransferProgress lastProgress;

    // The sender addresses "bravo" and the receiver hears from "alpha". Each end gets its own
    // state folder.
    Ends(const QString& senderState, const QString& receiverState)
        : sender(std::make_unique<TransferSender>(QStringLiteral("bravo"), senderState))
        , receiver(std::make_unique<TransferReceiver>(QStringLiteral("alpha"), receiverState))
    {
        // The link is attached before the signals are connected, so the ends talk only through it.
        link.attach(sender.get(), receiver.get());
        QObject::connect(sender.get(), &TransferSender::finished, sender.get(), [this](bool ok, const QString& s) {
            sent = Outcome{ok, s};
        });
        QObject::connect(receiver.get(), &TransferReceiver::finished, receiver.get(),
                         [this](bool ok, const QString& s) {
                             received = Outcome{ok, s};
                         });
        QObject::connect(receiver.get(), &TransferReceiver::offered, receiver.get(), [this](const QStringList& names) {
            offered = true;
            offeredNames = names;
        });
        QObject::connect(receiver.get(), &TransferReceiver::entryRefused, receiver.get(),
                         [this](int, const QString& s) { refusals.append(s); });
        // Keeps only the latest report, so after the end it holds the final totals.
        QObject::connect(receiver.get(), &TransferReceiver::progress, receiver.get(),
                         [this](const TransferProgress& p) { lastProgress = p; });
    }

    bool bothEnded() const { return sent.has_value() && received.has_value(); }
};

class TransferSession : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_source = m_dir.filePath(QStringLiteral("source"));
        m_in = m_dir.filePath(QStringLiteral("in"));
        m_senderState = m_dir.filePath(QStringLiteral("sending"));
        m_receiverState = m_dir.filePath(QStringLiteral("receiving"));
        // Only the source and receiving folders are made here. The two state folders are not made.
        ASSERT_TRUE(QDir().mkpath(m_source));
        ASSERT_TRUE(QDir().mkpath(m_in));
    }

    // Native byte paths, as the file helpers take them.
    QByteArray src(const char* relative) const { return nativeOf(m_source) + '/' + relative; }
    QByteArray in(const char* relative) const { return nativeOf(m_in) + '/' + relative; }

    // With accept on, every offer is accepted into m_in as soon as it is shown. With it off,
    // nothing answers the offer, which lets a test decline or check that no question was asked.
    std::unique_ptr<Ends> makeEnds(bool accept = true)
    {
        auto ends = std::make_unique<Ends>(m_senderState, m_receiverState);
        if (accept)
            QObject::connect(ends->receiver.get(), &TransferReceiver::offered, ends->receiver.get(),
                             [r = ends->receiver.get(), this] { r->accept(m_in); });
        return ends;
    }

    // Everything at the top of the source folder, as a user would pick it.
    QStringList chosen() const
    {
        // Sorted by name, so the order of the offered entries does not depend on the file system.
        QStringList paths;
        for (const QString& name : QDir(m_source).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name))
            paths.append(QDir(m_source).filePath(name));
        return paths;
    }

    // What unfinished transfers keep; the marks of transfers that arrived
    // whole are not that.
    QStringList stateFiles() const
    {
        QStringList files = QDir(m_senderState).entryList(QDir::Files) + QDir(m_receiverState).entryList(QDir::Files);
        // ".done" marks stay after a whole transfer, so that a late re-offer can be answered. They
        // are therefore not counted as leftovers.
        files.removeIf([](const QString& name) { return name.endsWith(QStringLiteral(".done")); });
        return files;
    }

    QTemporaryDir m_dir;
    QString m_source;
    QString m_in;
    QString m_senderState;
    QString m_receiverState;
};

// A tree of files of several sizes, as relative path -> bytes ("" a folder).
void makeTree(const QByteArray& root, std::initializer_list<std::pair<const char*, qsizetype>> entries)
{
    // Each file gets the next seed, so no two files share content. A negative size makes a folder
    // instead.
    int seed = 0;
    for (const auto& [path, size] : entries) {
        const QByteArray full = root + '/' + path;
        if (size < 0)
            ASSERT_EQ(0, ::mkdir(full.constData(), 0755)) << path;
        else
            ASSERT_TRUE(writeFileBytes(full, patternBytes(size, ++seed))) << path;
    }
}

// Bytes in the receiving folder: the final files and what the parts hold.
qint64 bytesHeld(const QString& root)
{
    // treeOf gives folders the value "dir", so only file contents add up, parts included.
    qint64 held = 0;
    for (const QByteArray& content : treeOf(root))
        if (content != "dir")
            held += content.size();
    return held;
}

} // namespace

TEST_F(TransferSession, FilesAndFoldersArriveByteForByte)
{
    struct Case {
        const char* name;
        std::initializer_list<std::pair<const char*, qsizetype>> tree;
    };
    // The first size is 20971520 | 12345 = 20983865 bytes, more than one window.
    const Case cases[] = {
        {"one file larger than the window", {{"big.bin", qsizetype(20) << 20 | 12345}}},
        {"a folder tree with empty files and folders",
         {{"docs", -1},
          {"docs/a.txt", 1000},
          {"docs/empty", 0},
          {"docs/sub", -1},
          {"docs/sub/deeper", -1},
          {"docs/sub/deeper/b.bin", 300000},
          {"docs/nothing here", -1},
          {"top.bin", 262144}}},
        {"a name taken in the folder gets a number", {{"taken.txt", 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(m_source).removeRecursively() && QDir().mkpath(m_source));
        ASSERT_TRUE(QDir(m_in).removeRecursively() && QDir().mkpath(m_in));
        makeTree(nativeOf(m_source), c.tree);
        QMap<QByteArray, QByteArray> expected = treeOf(m_source);
        // The user's own file keeps its name, and the arriving one takes the first free numbered
        // name, "taken (1).txt".
        if (expected.contains("taken.txt")) {
            ASSERT_TRUE(writeFileBytes(in("taken.txt"), "the user's own"));
            expected.insert("taken (1).txt", expected.take("taken.txt"));
            expected.insert("taken.txt", "the user's own");
        }

        auto ends = makeEnds();
        ends->sender->start(chosen());
        ASSERT_TRUE(ends->link.runUntil([&] { return ends->bothEnded(); }));
        EXPECT_TRUE(ends->sent->ok) << ends->sent->sentence.toStdString();
        EXPECT_TRUE(ends->received->ok) << ends->received->sentence.toStdString();
        EXPECT_EQ(expected, treeOf(m_in));
        // In the last progress report, the bytes and files done equal their totals.
        EXPECT_EQ(ends->lastProgress.bytesTotal, ends->lastProgress.bytesDone);
        EXPECT_EQ(ends->lastProgress.fileCount, ends->lastProgress.filesDone);
        // The sender never gets more than its window ahead of the link.
        EXPECT_LE(ends->link.peakQueued(), kTransferWindow + kMaxDataPayload);
        // A whole transfer leaves nothing in either state folder apart from done marks.
        EXPECT_EQ(QStringList(), stateFiles());
    }
}

TEST_F(TransferSession, ADeclinedOfferWritesNothing)
{
    makeTree(nativeOf(m_source), {{"docs", -1}, {"docs/a.txt", 1000}});
    auto ends = makeEnds(false);
    // Declines as soon as the offer is shown.
    QObject::connect(ends->receiver.get(), &TransferReceiver::offered, ends->receiver.get(),
                     [r = ends->receiver.get()] { r->decline(); });
    ends->sender->start(chosen());
    ASSERT_TRUE(ends->link.runUntil([&] { return ends->bothEnded(); }));
    // Only the top-level name is offered, not the file inside it.
    EXPECT_EQ(QStringList{QStringLiteral("docs")}, ends->offeredNames);
    EXPECT_FALSE(ends->sent->ok);
    EXPECT_TRUE(ends->sent->sentence.contains(QStringLiteral("declined"))) << ends->sent->sentence.toStdString();
    EXPECT_FALSE(ends->received->ok);
    // No DATA crossed the link, so nothing was read or sent before the answer.
    EXPECT_EQ(0, ends->link.dataBytes);
    EXPECT_TRUE(treeOf(m_in).isEmpty());
    EXPECT_EQ(QStringList(), stateFiles());
}

namespace {

// An offer as a hostile sender would write it, past what our encoder allows.
QByteArray rawOffer(const QList<std::pair<EntryKind, QByteArray>>& entries)
{
    // Builds the payload by hand so that paths the encoder would reject can be sent. The layout is
    // the id, a 4-byte big-endian count, then for each entry a kind byte, a 2-byte length and the
    // path. Files also get an 8-byte size of 5 and the hash of "hello".
    QByteArray payload(kTransferIdSize, '\x5a');
    uchar count[4];
    qToBigEndian(static_cast<quint32>(entries.size()), count);
    payload.append(reinterpret_cast<const char*>(count), 4);
    for (const auto& [kind, path] : entries) {
        payload.append(static_cast<char>(kind));
        uchar length[2];
        qToBigEndian(static_cast<quint16>(path.size()), length);
        payload.append(reinterpret_cast<const char*>(length), 2);
        payload.append(path);
        if (kind == EntryKind::File) {
            uchar size[8];
            qToBigEndian(static_cast<quint64>(5), size);
            payload.append(reinterpret_cast<const char*>(size), 8);
            payload.append(Sha256::of("hello"));
        }
    }
    return payload;
}

} // namespace

TEST_F(TransferSession, AHostileOfferWritesNothingAnywhere)
{
    QByteArray deep;
    QList<std::pair<EntryKind, QByteArray>> nested;
    // Nests folders one level deeper each time ("d", "d/d", ...) until the path reaches 4000
    // bytes. That gives about 2000 levels before the file below the deepest one.
    for (int level = 0; level < 10000 && deep.size() < 4000; ++level) {
        deep += level == 0 ? "d" : "/d";
        nested.append({EntryKind::Folder, deep});
    }
    nested.append({EntryKind::File, deep + "/x"});
    // 10000 levels make 19999 bytes. The case keeps the first 4096 of them.
    QByteArray tooDeep = "d";
    for (int level = 1; level < 10000; ++level)
        tooDeep += "/d";
    const struct {
        const char* name;
        QByteArray offer;
    } cases[] = {
        {"climbs out", rawOffer({{EntryKind::File, "../outside.txt"}})},
        {"climbs out below a folder", rawOffer({{EntryKind::Folder, "a"}, {EntryKind::File, "a/../../outside.txt"}})},
        {"absolute", rawOffer({{EntryKind::File, QByteArray(nativeOf(m_dir.path()) + "/outside.txt")}})},
        {"control character", rawOffer({{EntryKind::File, "evil\nname.txt"}})},
        {"escape sequence", rawOffer({{EntryKind::File, "\x1b]0;title\x07.txt"}})},
        {"backslash", rawOffer({{EntryKind::File, "..\\outside.txt"}})},
        {"nested below the deepest level", rawOffer(nested)},
        {"10,000 levels in one path", rawOffer({{EntryKind::File, tooDeep.left(4096)}})},
        {"a file before its folder", rawOffer({{EntryKind::File, "a/b.txt"}, {EntryKind::Folder, "a"}})},
        {"not an offer at all", QByteArray("\x5a\x5a")},
    };
    // A snapshot of the whole temporary folder, state folders included. After each case it must be
    // unchanged.
    const QMap<QByteArray, QByteArray> before = treeOf(m_dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new receiver for each case. The refusal sentence must name the sender.
        TransferReceiver receiver(QStringLiteral("mallory"), m_receiverState);
        std::optional<Outcome> outcome;
        bool offered = false;
        QList<TransferMessageType> answers;
        QObject::connect(&receiver, &TransferReceiver::finished, &receiver, [&](bool ok, const QString& s) {
            outcome = Outcome{ok, s};
        });
        QObject::connect(&receiver, &TransferReceiver::offered, &receiver, [&] {
            offered = true;
            receiver.accept(m_in);
        });
        QObject::connect(&receiver, &TransferReceiver::send, &receiver,
                         [&](TransferMessageType type) { answers.append(type); });
        receiver.receive(TransferMessageType::Offer, c.offer);
        // Checked right after receive, with no event loop: a bad offer ends the receiver at once.
        ASSERT_TRUE(outcome.has_value());
        EXPECT_FALSE(outcome->ok);
        EXPECT_TRUE(outcome->sentence.contains(QStringLiteral("mallory"))) << outcome->sentence.toStdString();
        EXPECT_FALSE(offered);
        // Only an offer long enough to hold an id gets a Decline back. The two-byte case has no id
        // to answer.
        if (c.offer.size() >= kTransferIdSize) {
            EXPECT_EQ(QList<TransferMessageType>{TransferMessageType::Decline}, answers);
        }
        EXPECT_EQ(before, treeOf(m_dir.path()));
    }
}

TEST_F(TransferSession, ACutTransferGoesOnFromWhatArrived)
{
    struct Case {
        const char* name;
        bool receiverFirst; // which side dies first
        bool receiverCancels;
        bool corruptPart; // the part was changed meanwhile: its file is sent again whole
    };
    const Case cases[] = {
        {"the receiver killed", true, false, false},
        {"the sender killed", false, false, false},
        {"a cancel the user retries", true, true, false},
        {"a part changed meanwhile", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(m_source).removeRecursively() && QDir().mkpath(m_source));
        ASSERT_TRUE(QDir(m_in).removeRecursively() && QDir().mkpath(m_in));
        makeTree(nativeOf(m_source),
                 {{"album", -1},
                  {"album/1.bin", qsizetype(3) << 20},
                  {"album/2.bin", (qsizetype(5) << 20) + 77},
                  {"album/empty", 0},
                  {"album/more", -1},
                  {"album/more/3.bin", qsizetype(4) << 20}});
        const QMap<QByteArray, QByteArray> expected = treeOf(m_source);
        // 3 MiB + (5 MiB + 77) + 0 + 4 MiB = 12 MiB + 77.
        const qint64 total = (qint64(12) << 20) + 77;

        auto first = makeEnds();
        // Cut in the middle of the second file, once what came is written.
        first->link.afterDelivery = [&] { return first->link.dataBytes >= (qint64(5) << 20); };
        first->sender->start(chosen());
        // Waits until the receiver reports 5 MiB written, so the part on disk holds what crossed
        // the link.
        ASSERT_TRUE(first->link.runUntil([&] { return first->lastProgress.bytesDone >= (qint64(5) << 20); }));
        // The link carries messages again, which the cancel below needs to reach the sender.
        first->link.paused = false;
        first->link.afterDelivery = nullptr;
        if (c.receiverCancels) {
            first->receiver->cancel();
            ASSERT_TRUE(first->link.runUntil([&] { return first->bothEnded(); }));
            EXPECT_FALSE(first->sent->ok);
        }
        // No message crosses after this. The case decides which end is destroyed first.
        first->link.cut();
        if (c.receiverFirst)
            first->receiver.reset();
        first->sender.reset();
        first.reset();

        // The second file is only a part. The final name appears only once the whole file is
        // there.
        EXPECT_FALSE(exists(in("album/2.bin")));
        EXPECT_TRUE(exists(in("album/2.bin.part")));
        if (c.corruptPart) {
            QByteArray part = readFileBytes(in("album/2.bin.part"));
            ASSERT_FALSE(part.isEmpty());
            // Flips one bit in the middle of the part, keeping its size.
            part[part.size() / 2] = static_cast<char>(part[part.size() / 2] ^ 1);
            ASSERT_TRUE(writeFileBytes(in("album/2.bin.part"), part));
        }
        // The first file plus what the part holds. At least the first file's 3 MiB must be in
        // place.
        const qint64 held = bytesHeld(m_in);
        const qint64 partHeld = readFileBytes(in("album/2.bin.part")).size();
        ASSERT_GE(held, qint64(3) << 20);

        const QStringList pending = pendingSends(m_senderState);
        ASSERT_EQ(1, pending.size());
        // No accept handler: resuming must go on without showing the offer again.
        auto second = makeEnds(false);
        bool resumed = false;
        QObject::connect(second->receiver.get(), &TransferReceiver::resuming, second->receiver.get(),
                         [&](const QString& folder) { resumed = folder == m_in; });
        QString error;
        ASSERT_TRUE(second->sender->restore(pending.first(), &error)) << error.toStdString();
        ASSERT_TRUE(second->link.runUntil([&] { return second->bothEnded(); }, 10000))
            << second->link.dataBytes << " sent " << second->sent.has_value() << " received "
            << second->received.has_value() << " answers " << second->link.sentBack.size() << " progress "
            << second->lastProgress.bytesDone << " files " << second->lastProgress.filesDone;
        EXPECT_TRUE(second->sent->ok) << second->sent->sentence.toStdString();
        EXPECT_TRUE(second->received->ok) << second->received->sentence.toStdString();
        EXPECT_TRUE(resumed);
        EXPECT_FALSE(second->offered) << "the owner accepted once already";
        EXPECT_EQ(expected, treeOf(m_in));
        // Only what was missing went over the link again.
        const qint64 resent = c.corruptPart ? total - held + partHeld : total - held;
        EXPECT_EQ(resent, second->link.dataBytes) << "held " << held << ", of them in the part " << partHeld;
        EXPECT_EQ(QStringList(), stateFiles());
    }
}

// The sender forgets a transfer only when the receiver says every file is
// in place. Cut off before that word arrives, it offers the transfer again
// and is answered at once: nothing is sent twice, and nothing is asked.
TEST_F(TransferSession, TheSenderKeepsTheTransferUntilTheReceiverHasEveryFile)
{
    makeTree(nativeOf(m_source), {{"a.bin", qsizetype(2) << 20}, {"b.bin", 5}});
    const QMap<QByteArray, QByteArray> expected = treeOf(m_source);
    auto first = makeEnds();
    first->sender->start(chosen());
    // Stops as soon as the receiver ended: its DONE is still on the way.
    ASSERT_TRUE(first->link.runUntil([&] { return first->received.has_value(); }));
    EXPECT_TRUE(first->received->ok);
    EXPECT_FALSE(first->sent.has_value()) << "all bytes written is not all files in place";
    EXPECT_EQ(1, pendingSends(m_senderState).size());
    // Read before the ends are destroyed; it is needed for the done mark below.
    const QByteArray id = first->sender->id();
    first->link.cut();
    first.reset();

    auto second = makeEnds(false);
    QString error;
    ASSERT_TRUE(second->sender->restore(pendingSends(m_senderState).value(0), &error)) << error.toStdString();
    ASSERT_TRUE(second->link.runUntil([&] { return second->bothEnded(); }, 10000));
    EXPECT_TRUE(second->sent->ok) << second->sent->sentence.toStdString();
    EXPECT_FALSE(second->offered) << "answered at once";
    // The receiver answers from its done mark, so no DATA crosses again.
    EXPECT_EQ(0, second->link.dataBytes);
    EXPECT_EQ(expected, treeOf(m_in));
    EXPECT_TRUE(pendingSends(m_senderState).isEmpty());

    // The mark is the sender's: the same id from another name is asked about.
    EXPECT_TRUE(arrivedEarlier(m_receiverState, id, QStringLiteral("alpha")));
    EXPECT_FALSE(arrivedEarlier(m_receiverState, id, QStringLiteral("charlie")));
}

TEST_F(TransferSession, ASenderWhoseFilesChangedDoesNotGoOn)
{
    makeTree(nativeOf(m_source), {{"a.bin", qsizetype(12) << 20}});
    auto first = makeEnds();
    // Pauses the link after 1 MiB has crossed, leaving the transfer unfinished.
    first->link.afterDelivery = [&] { return first->link.dataBytes >= (qint64(1) << 20); };
    first->sender->start(chosen());
    ASSERT_TRUE(first->link.runUntil([&] { return first->lastProgress.bytesDone >= (qint64(1) << 20); }));
    // Destroyed mid-transfer without a cut, which leaves a pending send on disk.
    first.reset();
    // Same size, different content, so only the content tells that the file changed.
    ASSERT_TRUE(writeFileBytes(src("a.bin"), patternBytes(qsizetype(12) << 20, 99)));

    auto second = makeEnds();
    QString error;
    ASSERT_TRUE(second->sender->restore(pendingSends(m_senderState).value(0), &error)) << error.toStdString();
    ASSERT_TRUE(second->link.runUntil([&] { return second->sent.has_value(); }));
    EXPECT_FALSE(second->sent->ok);
    EXPECT_TRUE(second->sent->sentence.contains(QStringLiteral("changed"))) << second->sent->sentence.toStdString();
    // The sender finds the change before sending any DATA, and drops the transfer for good.
    EXPECT_EQ(0, second->link.dataBytes);
    EXPECT_FALSE(exists(in("a.bin")));
    EXPECT_TRUE(pendingSends(m_senderState).isEmpty());
}

TEST_F(TransferSession, RestoringATransferForAnotherPeerIsRefused)
{
    // Kept state for a transfer to "charlie". The sender below is made for "bravo".
    ASSERT_TRUE(saveSenderState(m_senderState, {QByteArray(kTransferIdSize, 'i'), QStringLiteral("charlie"), {}, "x"},
                                nullptr));
    TransferSender sender(QStringLiteral("bravo"), m_senderState);
    QString error;
    EXPECT_FALSE(sender.restore(pendingSends(m_senderState).value(0), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("charlie"))) << error.toStdString();
}

TEST_F(TransferSession, TenThousandSmallFilesGoThrough)
{
    const QByteArray root = nativeOf(m_source);
    // 10 folders of 1000 files. File n has (n * 7) % 2048 bytes, so sizes run from 0 to 2047 and a
    // few files are empty.
    for (int folder = 0; folder < 10; ++folder) {
        const QByteArray dir = root + "/f" + QByteArray::number(folder);
        ASSERT_EQ(0, ::mkdir(dir.constData(), 0755));
        for (int file = 0; file < 1000; ++file)
            ASSERT_TRUE(writeFileBytes(dir + '/' + QByteArray::number(file),
                                       patternBytes((folder * 1000 + file) * 7 % 2048, file)));
    }
    auto ends = makeEnds();
    ends->sender->start(chosen());
    // A limit of 600000 ms for ten thousand files.
    ASSERT_TRUE(ends->link.runUntil([&] { return ends->bothEnded(); }, 600000));
    EXPECT_TRUE(ends->received->ok) << ends->received->sentence.toStdString();
    EXPECT_EQ(10000, ends->lastProgress.filesDone);
    EXPECT_EQ(treeOf(m_source), treeOf(m_in));
}

namespace {

// Received files on a disk that fills up: a small tmpfs of the test's own,
// in a mount namespace of its own (see tests/CMakeLists.txt).
class TransferSessionOnAFullDisk : public TransferSession {
protected:
    // The free-space margin plus 4 MiB, so an offer of 5 MiB cannot fit.
    static constexpr qint64 kDiskSize = kFreeSpaceMargin + (qint64(4) << 20);

    void SetUp() override
    {
        TransferSession::SetUp();
        // Mounting needs a mount namespace of the test's own. Without it, the whole suite is
        // skipped.
        if (qgetenv("KESTRO_PRIVATE_MOUNTS") != "1")
            GTEST_SKIP() << "needs a mount namespace of its own (see tests/CMakeLists.txt)";
        const QByteArray options = "size=" + QByteArray::number(kDiskSize) + ",mode=0755";
        // A size-limited tmpfs is mounted over the receiving folder only.
        ASSERT_EQ(0, ::mount("tmpfs", nativeOf(m_in).constData(), "tmpfs", 0, options.constData()))
            << std::strerror(errno);
        m_mounted = true;
    }
    void TearDown() override
    {
        // A lazy unmount, so an open file does not block it.
        if (m_mounted)
            ::umount2(nativeOf(m_in).constData(), MNT_DETACH);
    }

    qint64 freeBytes() const
    {
        struct statvfs fs = {};
        // Free space as an unprivileged user sees it, or -1 when statvfs fails.
        return ::statvfs(nativeOf(m_in).constData(), &fs) == 0 ? static_cast<qint64>(fs.f_bavail * fs.f_frsize) : -1;
    }

    bool m_mounted = false;
};

} // namespace

TEST_F(TransferSessionOnAFullDisk, AnOfferLargerThanTheRoomIsDeclined)
{
    makeTree(nativeOf(m_source), {{"docs", -1}, {"docs/big.bin", qsizetype(5) << 20}});
    auto ends = makeEnds();
    ends->sender->start(chosen());
    ASSERT_TRUE(ends->link.runUntil([&] { return ends->bothEnded(); }));
    EXPECT_FALSE(ends->received->ok);
    EXPECT_TRUE(ends->received->sentence.contains(QStringLiteral("not enough room")))
        << ends->received->sentence.toStdString();
    EXPECT_TRUE(ends->sent->sentence.contains(QStringLiteral("declined"))) << ends->sent->sentence.toStdString();
    EXPECT_TRUE(treeOf(m_in).isEmpty());
    // A declined offer leaves nothing in the receiver's state folder.
    EXPECT_EQ(QStringList(), QDir(m_receiverState).entryList(QDir::Files));
}

TEST_F(TransferSessionOnAFullDisk, ADiskFilledDuringTheTransferLeavesNoFinalFile)
{
    makeTree(nativeOf(m_source), {{"big.bin", qsizetype(3) << 20}});
    auto ends = makeEnds();
    bool filled = false;
    ends->link.afterDelivery = [&] {
        if (!filled && ends->link.dataBytes >= (qint64(1) << 20)) {
            // Someone else fills the disk while the file arrives.
            filled = writeFileBytes(in("filler"), QByteArray(freeBytes() - (qint64(64) << 10), 'f'));
        }
        // Always false, so the link never pauses and the transfer runs into the full disk.
        return false;
    };
    ends->sender->start(chosen());
    ASSERT_TRUE(ends->link.runUntil([&] { return ends->bothEnded(); }));
    ASSERT_TRUE(filled);
    EXPECT_FALSE(ends->received->ok);
    EXPECT_TRUE(ends->received->sentence.startsWith(QStringLiteral("The disk is full")))
        << ends->received->sentence.toStdString();
    // The sender is told why (it may have handed everything to the link by then).
    ends->link.deliver();
    ASSERT_FALSE(ends->link.sentBack.empty());
    const std::optional<TransferCancel> cancel = decodeCancel(ends->link.sentBack.back().payload);
    ASSERT_TRUE(cancel.has_value());
    EXPECT_EQ(CancelReason::WriteFailed, cancel->reason);
    // No final file is left under the real name.
    EXPECT_FALSE(exists(in("big.bin")));
}
