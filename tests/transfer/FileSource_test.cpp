/*
 * Tests FileSource: scan() turns chosen files and folders into an ordered list of offered entries
 * and counts what it leaves out. hashFiles() then fills in the digests that offer() puts into a
 * TransferOffer. read() and prefixSha256() serve an entry's bytes by its index in that list. The
 * fixture builds each tree in a temporary folder through raw byte paths, so names that are not
 * UTF-8 can be made, and hands scan() the decoded QStrings. The last test runs a whole offer
 * through ReceiveFolder and PartFile to show that these steps fit together.
 */
#include "transfer/FileSource.h"

#include "transfer/SafeNames.h"

#include "tests/transfer/TransferTestFiles.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// Only what scanning decides, so results can be compared before any hash exists.
struct Seen {
    EntryKind kind;
    QByteArray path;
    qint64 size;

    friend bool operator==(const Seen&, const Seen&) = default;
};

// Lets gtest print a Seen when a list comparison fails.
void PrintTo(const Seen& seen, std::ostream* os)
{
    *os << (seen.kind == EntryKind::File ? "file " : "folder ") << seen.path.toStdString() << " " << seen.size;
}

// Keeps the order of entries(), which is the order the tests expect in the offer.
QList<Seen> seenOf(const FileSource& source)
{
    QList<Seen> seen;
    for (const SourceEntry& entry : source.entries())
        seen.append({entry.offered.kind, entry.offered.path, entry.offered.size});
    return seen;
}

class FileSourceTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    // QDir cannot name a file whose name is not UTF-8, so the temporary
    // folder could not remove it.
    void TearDown() override
    {
        for (const QByteArray& name : m_undecodable)
            ::unlink(at(name).constData());
    }

    // Raw bytes reach the file system unchanged; path() decodes them only because scan() takes
    // QStrings.
    QByteArray at(const QByteArray& relative) const { return nativeOf(m_dir.path()) + '/' + relative; }
    QString path(const QByteArray& relative) const { return QFile::decodeName(at(relative)); }
    // An ASSERT here ends only this helper, but gtest still marks the test as failed.
    void folder(const QByteArray& relative) const { ASSERT_EQ(0, ::mkdir(at(relative).constData(), 0755)); }
    void file(const QByteArray& relative, const QByteArray& content) const
    {
        ASSERT_TRUE(writeFileBytes(at(relative), content));
    }

    // EXPECT rather than ASSERT because this returns a value; callers assert on the optional
    // themselves.
    std::optional<FileSource> scanned(const QStringList& chosen)
    {
        QString error;
        std::optional<FileSource> source = FileSource::scan(chosen, &error);
        EXPECT_TRUE(source) << error.toStdString();
        return source;
    }

    QTemporaryDir m_dir;
    QList<QByteArray> m_undecodable;
};

} // namespace

TEST_F(FileSourceTest, AChosenTreeIsWalkedFoldersFirstNamesInOrder)
{
    folder("Trip");
    file("Trip/b.jpg", "bb");
    file("Trip/a.jpg", "a");
    folder("Trip/Day 2");
    file("Trip/Day 2/c.txt", "ccc");
    folder("Trip/Empty");
    file("notes.txt", "notes");

    // The trailing slash in "Trip/" still yields an entry named "Trip".
    std::optional<FileSource> source = scanned({path("notes.txt"), path("Trip/")});
    ASSERT_TRUE(source);
    // Chosen items come in the order chosen; inside a folder its subfolders come first, then its
    // files, each group sorted by name, so "Empty" follows "Day 2" and all folders precede a.jpg.
    const QList<Seen> expected = {
        {EntryKind::File, "notes.txt", 5},    {EntryKind::Folder, "Trip", 0},
        {EntryKind::Folder, "Trip/Day 2", 0}, {EntryKind::File, "Trip/Day 2/c.txt", 3},
        {EntryKind::Folder, "Trip/Empty", 0}, {EntryKind::File, "Trip/a.jpg", 1},
        {EntryKind::File, "Trip/b.jpg", 2},
    };
    EXPECT_EQ(expected, seenOf(*source));
    // 11 = 5 (notes.txt) + 3 (c.txt) + 1 (a.jpg) + 2 (b.jpg); folders add nothing.
    EXPECT_EQ(11, source->totalSize());
    EXPECT_EQ(0, source->leftOut().total());
}

TEST_F(FileSourceTest, LinksAndSpecialFilesAreLeftOutAndCounted)
{
    folder("Docs");
    file("Docs/real.txt", "real");
    file("outside.txt", "never sent");
    // Three links inside Docs (to a file, back to Docs, dangling) plus the chosen link make the 4
    // symlinks; none is followed, not even the chosen one.
    ASSERT_EQ(0, ::symlink(at("outside.txt").constData(), at("Docs/to-file").constData()));
    ASSERT_EQ(0, ::symlink(at("Docs").constData(), at("Docs/loop").constData()));
    ASSERT_EQ(0, ::symlink("/nonexistent", at("Docs/dangling").constData()));
    ASSERT_EQ(0, ::mkfifo(at("Docs/fifo").constData(), 0600));
    // Binding a Unix socket to the path leaves a socket file there, which stays after close; with
    // the FIFO it makes the 2 special entries.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = at("Docs/socket");
    // sun_path must keep room for the terminating zero that address = {} supplies.
    ASSERT_LT(socketPath.size(), static_cast<qsizetype>(sizeof address.sun_path));
    std::memcpy(address.sun_path, socketPath.constData(), static_cast<size_t>(socketPath.size()));
    ASSERT_EQ(0, ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    ::close(sock);
    ASSERT_EQ(0, ::symlink(at("outside.txt").constData(), at("chosen-link").constData()));

    std::optional<FileSource> source = scanned({path("Docs"), path("chosen-link")});
    ASSERT_TRUE(source);
    EXPECT_EQ((QList<Seen>{{EntryKind::Folder, "Docs", 0}, {EntryKind::File, "Docs/real.txt", 4}}), seenOf(*source));
    EXPECT_EQ(4, source->leftOut().symlinks);
    EXPECT_EQ(2, source->leftOut().special);
    EXPECT_EQ(6, source->leftOut().total());
}

TEST_F(FileSourceTest, NamesAReceiverWouldRefuseAreLeftOut)
{
    folder("Mixed");
    file("Mixed/ok.txt", "ok");
    file("Mixed/caf\xe9.txt", "latin-1 name");
    // Recorded so TearDown can unlink it by raw bytes.
    m_undecodable.append("Mixed/caf\xe9.txt");
    file("Mixed/line\nbreak", "newline");
    file("Mixed/back\\slash", "backslash");
    file("\x01start", "control");

    // 4 bad names: the Latin-1 byte, the newline and the backslash inside Mixed, and the control
    // character in a chosen name.
    std::optional<FileSource> source = scanned({path("Mixed"), path("\x01start")});
    ASSERT_TRUE(source);
    EXPECT_EQ((QList<Seen>{{EntryKind::Folder, "Mixed", 0}, {EntryKind::File, "Mixed/ok.txt", 2}}), seenOf(*source));
    EXPECT_EQ(4, source->leftOut().badNames);
}

TEST_F(FileSourceTest, FoldersDeeperThanAnOfferHoldsAreLeftOut)
{
    QByteArray relative = "d";
    folder(relative);
    // Folders reach kMaxOfferedDepth + 2 components; each round also puts a file f beside the new
    // folder.
    for (int depth = 2; depth <= kMaxOfferedDepth + 2; ++depth) {
        relative += "/d";
        folder(relative);
        // Dropping the trailing "/d" gives the parent, so round 2 makes d/d and d/f.
        file(relative.first(relative.size() - 2) + "/f", "f");
    }
    std::optional<FileSource> source = scanned({path("d")});
    ASSERT_TRUE(source);
    // Folders and files down to 64 components; what lies below is counted.
    int deepest = 0;
    for (const SourceEntry& entry : source->entries()) {
        EXPECT_EQ(NameProblem::None, offeredPathProblem(entry.offered.path));
        // Components are slashes plus one: "d/d/f" has 3.
        deepest = std::max(deepest, static_cast<int>(entry.offered.path.count('/')) + 1);
    }
    EXPECT_EQ(kMaxOfferedDepth, deepest);
    // Only the first folder and file past the limit are counted; the deeper pair sits inside that
    // folder, which is never walked.
    EXPECT_EQ(2, source->leftOut().tooDeep); // the folder and the file at 65
}

TEST_F(FileSourceTest, ChosenThingsOfOneNameAreOfferedUnderTwo)
{
    folder("a");
    folder("b");
    file("a/x.txt", "from a");
    file("b/x.txt", "from b");
    folder("a/Photos");
    folder("b/Photos");
    std::optional<FileSource> source = scanned({path("a/x.txt"), path("b/x.txt"), path("a/Photos"), path("b/Photos")});
    ASSERT_TRUE(source);
    // A repeated name gets " (1)" before a file's extension and at the end of a folder's name.
    EXPECT_EQ((QList<Seen>{{EntryKind::File, "x.txt", 6},
                           {EntryKind::File, "x (1).txt", 6},
                           {EntryKind::Folder, "Photos", 0},
                           {EntryKind::Folder, "Photos (1)", 0}}),
              seenOf(*source));
}

TEST_F(FileSourceTest, NothingOfferableIsAnError)
{
    ASSERT_EQ(0, ::symlink("/etc/passwd", at("link").constData()));
    QString error;
    // Only a link and a missing path leave nothing to offer, so scan fails with a message.
    EXPECT_FALSE(FileSource::scan({path("link"), path("missing")}, &error));
    EXPECT_FALSE(error.isEmpty());
    std::atomic_bool stop{true};
    file("f", "x");
    // A stop flag already set makes scan fail even when a file could be offered.
    EXPECT_FALSE(FileSource::scan({path("f")}, &error, &stop));
}

TEST_F(FileSourceTest, HashesMakeAnOfferThatDecodes)
{
    folder("T");
    // 3 MiB + 11 bytes, so hashing reports progress more than once.
    const QByteArray big = patternBytes(3 * 1024 * 1024 + 11);
    file("T/big.bin", big);
    file("T/empty", "");
    file("small", "small");
    std::optional<FileSource> source = scanned({path("T"), path("small")});
    ASSERT_TRUE(source);
    QList<qint64> progress;
    QString error;
    ASSERT_TRUE(source->hashFiles(&error, [&](qint64 done, qint64 total) {
        // total is always the whole size, 3 MiB + 11 + 0 + 5, not the size of one file.
        EXPECT_EQ(source->totalSize(), total);
        progress.append(done);
    })) << error.toStdString();
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(source->totalSize(), progress.back());

    const QByteArray id(kTransferIdSize, '\x07');
    const std::optional<TransferOffer> offer = decodeOffer(encodeOffer(source->offer(id)), &error);
    ASSERT_TRUE(offer) << error.toStdString();
    // Entries are T, T/big.bin, T/empty, small, hence indexes 1 to 3 for the files.
    ASSERT_EQ(4, offer->entries.size());
    EXPECT_EQ(Sha256::of(big), offer->entries[1].sha256);
    EXPECT_EQ(Sha256::of(""), offer->entries[2].sha256);
    EXPECT_EQ(Sha256::of("small"), offer->entries[3].sha256);
}

TEST_F(FileSourceTest, AStopEndsTheHashingEarly)
{
    file("big", patternBytes(qsizetype(3) << 20)); // three chunks of the hash pass
    std::optional<FileSource> source = scanned({path("big")});
    ASSERT_TRUE(source);
    std::atomic_bool stop{false};
    int calls = 0;
    QString error;
    EXPECT_FALSE(source->hashFiles(
        &error,
        [&](qint64, qint64) {
            ++calls;
            stop = true;
        },
        &stop));
    // Setting stop in the first callback ends hashing before a second report, and the file keeps
    // no digest.
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(source->entries().front().offered.sha256.isEmpty());
}

TEST_F(FileSourceTest, AFileGoneBeforeHashingIsLeftOut)
{
    file("stays", "stays");
    file("goes", "goes");
    std::optional<FileSource> source = scanned({path("goes"), path("stays")});
    ASSERT_TRUE(source);
    // Removed after scanning but before hashing: hashFiles still succeeds, drops the entry and
    // counts it unreadable.
    ASSERT_EQ(0, ::unlink(at("goes").constData()));
    QString error;
    ASSERT_TRUE(source->hashFiles(&error)) << error.toStdString();
    EXPECT_EQ((QList<Seen>{{EntryKind::File, "stays", 5}}), seenOf(*source));
    EXPECT_EQ(1, source->leftOut().unreadable);
}

TEST_F(FileSourceTest, ChunksReadBackTheFileAtAnyOffset)
{
    const QByteArray content = patternBytes(1000000);
    file("f", content);
    std::optional<FileSource> source = scanned({path("f")});
    ASSERT_TRUE(source);
    QString error;
    ASSERT_TRUE(source->hashFiles(&error));
    // read() appends to the buffer: "the tail" gets the last 10 of 1000000 bytes, and "the end" is
    // Ok with 0 bytes, while one past the end fails.
    const struct Case {
        const char* name;
        qint64 offset;
        qsizetype maxBytes;
        qsizetype expected;
    } cases[] = {
        {"the start", 0, kMaxDataBytes, kMaxDataBytes},
        {"the middle", 300001, 7, 7},
        {"the tail", 999990, kMaxDataBytes, 10},
        {"the end", 1000000, kMaxDataBytes, 0},
    };
    QByteArray buffer = "kept";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the "kept" prefix before each case.
        buffer.truncate(4);
        qsizetype got = -1;
        ASSERT_EQ(SourceRead::Ok, source->read(0, c.offset, c.maxBytes, buffer, &got, &error)) << error.toStdString();
        EXPECT_EQ(c.expected, got);
        EXPECT_EQ("kept" + content.sliced(c.offset, c.expected), buffer);
    }
    qsizetype got = 0;
    EXPECT_EQ(SourceRead::Failed, source->read(0, 1000001, 1, buffer, &got, &error));

    QByteArray whole;
    // Each round moves on by what the previous read delivered.
    for (qint64 at = 0; at < content.size(); at += got)
        ASSERT_EQ(SourceRead::Ok, source->read(0, at, 65536, whole, &got, &error));
    EXPECT_EQ(content, whole);

    QByteArray digest;
    ASSERT_EQ(SourceRead::Ok, source->prefixSha256(0, 123457, &digest, &error));
    EXPECT_EQ(Sha256::of(content.first(123457)), digest);
    // A zero-length prefix hashes like the empty string.
    ASSERT_EQ(SourceRead::Ok, source->prefixSha256(0, 0, &digest, &error));
    EXPECT_EQ(Sha256::of(""), digest);
}

TEST_F(FileSourceTest, AFileChangedAfterTheOfferIsNotSentAsIt)
{
    const struct Case {
        const char* name;
        void (*change)(const QByteArray& path);
    } cases[] = {
        {"rewritten", [](const QByteArray& p) { ASSERT_TRUE(writeFileBytes(p, "other content!")); }},
        {"shortened", [](const QByteArray& p) { ASSERT_EQ(0, ::truncate(p.constData(), 3)); }},
        {"replaced by a link",
         [](const QByteArray& p) {
             ASSERT_EQ(0, ::unlink(p.constData()));
             ASSERT_EQ(0, ::symlink("/etc/passwd", p.constData()));
         }},
        {"removed", [](const QByteArray& p) { ASSERT_EQ(0, ::unlink(p.constData())); }},
    };
    // Each case remakes f, scans and hashes it, then changes it; read() must answer Changed with a
    // message and append nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(at("f").constData());
        file("f", "original bytes");
        std::optional<FileSource> source = scanned({path("f")});
        ASSERT_TRUE(source);
        QString error;
        ASSERT_TRUE(source->hashFiles(&error));
        // The file's time must move on for a rewrite of the same size to show.
        struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
        // The return is ignored since in the "removed" case there is no file to touch.
        c.change(at("f"));
        ::utimensat(AT_FDCWD, at("f").constData(), later, AT_SYMLINK_NOFOLLOW);
        QByteArray buffer;
        qsizetype got = 0;
        EXPECT_EQ(SourceRead::Changed, source->read(0, 0, 100, buffer, &got, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(buffer.isEmpty());
    }
}

TEST_F(FileSourceTest, ATreeArrivesByteForByte)
{
    folder("Album");
    folder("Album/Raw");
    file("Album/Raw/1.raw", patternBytes(700001, 1));
    // Exactly one full chunk of data.
    file("Album/Raw/2.raw", patternBytes(kMaxDataBytes, 2));
    file("Album/cover.png", patternBytes(1234, 3));
    folder("Album/Empty");
    file("Album/zero", "");
    file("single.txt", "one file");
    // An existing in/Album makes the received folder arrive as "Album (1)".
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath(QStringLiteral("in/Album"))));

    std::optional<FileSource> source = scanned({path("Album"), path("single.txt")});
    ASSERT_TRUE(source);
    QString error;
    ASSERT_TRUE(source->hashFiles(&error));
    const QByteArray id(kTransferIdSize, '\x01');
    const std::optional<TransferOffer> offer = decodeOffer(encodeOffer(source->offer(id)), &error);
    ASSERT_TRUE(offer) << error.toStdString();

    std::unique_ptr<ReceiveFolder> folder = ReceiveFolder::open(m_dir.filePath(QStringLiteral("in")), &error);
    ASSERT_TRUE(folder);
    QByteArray chunk;
    for (int i = 0; i < offer->entries.size(); ++i) {
        const OfferEntry& entry = offer->entries[i];
        if (entry.kind == EntryKind::Folder) {
            ASSERT_TRUE(folder->placeFolder(entry.path, &error)) << error.toStdString();
            continue;
        }
        std::optional<PartFile> part = folder->placeFile(entry.path, entry.size, entry.sha256, &error);
        ASSERT_TRUE(part) << error.toStdString();
        for (qint64 at = 0; at < entry.size;) {
            // read() appends the file bytes after this header, so the whole chunk decodes as one
            // data message.
            chunk = encodeDataHeader(id, static_cast<quint32>(i), at);
            qsizetype got = 0;
            ASSERT_EQ(SourceRead::Ok, source->read(i, at, kMaxDataBytes, chunk, &got, &error));
            const std::optional<TransferData> data = decodeData(chunk);
            ASSERT_TRUE(data);
            ASSERT_TRUE(part->write(data->offset, data->bytes)) << part->error().toStdString();
            // got can be short of kMaxDataBytes only on the last chunk of an entry.
            at += got;
        }
        ASSERT_TRUE(part->finish(false)) << part->error().toStdString();
    }
    QMap<QByteArray, QByteArray> expected;
    const QMap<QByteArray, QByteArray> album = treeOf(path("Album"));
    // The source tree, moved under "Album (1)/", is what must arrive; the pre-made "Album" stays
    // empty.
    for (auto it = album.cbegin(); it != album.cend(); ++it)
        expected.insert("Album (1)/" + it.key(), it.value());
    expected.insert("Album", "dir");
    expected.insert("Album (1)", "dir");
    expected.insert("single.txt", "one file");
    EXPECT_EQ(expected, treeOf(m_dir.filePath(QStringLiteral("in"))));
}
