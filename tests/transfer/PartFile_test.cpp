/*
 * Tests PartFile, which receives an offered file as "<name>.part" in a folder given by descriptor.
 * It takes bytes only in order, and on finish checks length and SHA-256 against the offer before
 * giving the file its name. The fixture opens the temporary folder with O_DIRECTORY and passes
 * that descriptor to create() and resume(), so every name is relative to it. The cases cover a
 * good arrival, a wrong hash, out-of-order writes, taken and swapped names, resuming, restarting,
 * refused resumes and the free-space check.
 */
#include "transfer/PartFile.h"

#include "tests/transfer/TransferTestFiles.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <limits>

namespace {

class PartFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_fd = OwnFd(::open(nativeOf(m_dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(m_fd.ok());
    }

    QByteArray at(const QByteArray& name) const { return nativeOf(m_dir.path()) + '/' + name; }
    QMap<QByteArray, QByteArray> tree() const { return treeOf(m_dir.path()); }

    std::optional<PartFile> create(const QByteArray& name, const QByteArray& content)
    {
        return createWith(name, content.size(), Sha256::of(content));
    }
    std::optional<PartFile> createWith(const QByteArray& name, qint64 size, const QByteArray& hash)
    {
        PartOpen outcome = PartOpen::Failed;
        QString error;
        std::optional<PartFile> part = PartFile::create(m_fd.get(), name, size, hash, &outcome, &error);
        // A part must come back exactly when the outcome says Created, and never otherwise.
        EXPECT_EQ(part.has_value(), outcome == PartOpen::Created) << error.toStdString();
        return part;
    }

    // Writes content in pieces of `piece` bytes.
    static bool writeAll(PartFile& part, const QByteArray& content, qsizetype piece, qint64 from = 0)
    {
        // The last piece is cut to what remains: 1000003 bytes in 65521-byte pieces are 15 full
        // pieces and one of 17188. Empty content writes nothing and succeeds.
        for (qint64 at = from; at < content.size(); at += piece)
            if (!part.write(at, QByteArrayView(content).sliced(at, std::min<qint64>(piece, content.size() - at))))
                return false;
        return true;
    }

    static mode_t umaskNow()
    {
        // umask can only be read by setting it, so the old mask goes straight back.
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return mask;
    }

    QTemporaryDir m_dir;
    OwnFd m_fd;
};

} // namespace

TEST_F(PartFileTest, AWholeFileWithItsHashGetsItsName)
{
    const struct Case {
        const char* name;
        QByteArray content;
        qsizetype piece;
    } cases[] = {
        {"empty", QByteArray(), 1},
        {"one byte", "x", 1},
        {"in uneven pieces", patternBytes(1000003), 65521},
        {"in the largest pieces", patternBytes(3 * kMaxDataBytes + 5), kMaxDataBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PartFile> part = create(c.name, c.content);
        ASSERT_TRUE(part);
        // The part is private while it arrives; only the finished file gets 0666 minus the umask,
        // 0644 under umask 022.
        EXPECT_EQ(kPrivateFileMode, modeOf(at(c.name + QByteArray(".part"))));
        EXPECT_FALSE(exists(at(c.name)));
        ASSERT_TRUE(writeAll(*part, c.content, c.piece)) << part->error().toStdString();
        EXPECT_FALSE(exists(at(c.name))); // not before it is checked
        ASSERT_TRUE(part->finish()) << part->error().toStdString();
        EXPECT_TRUE(part->finished());
        EXPECT_EQ(c.content, readFileBytes(at(c.name)));
        EXPECT_EQ(0666 & ~umaskNow(), modeOf(at(c.name)));
        EXPECT_FALSE(exists(at(c.name + QByteArray(".part"))));
    }
}

TEST_F(PartFileTest, AFileNotAsOfferedNeverAppears)
{
    const QByteArray sent = patternBytes(5000);
    QByteArray arrived = sent;
    // Flipping one bit keeps the size, so only the hash can tell.
    arrived[4000] = static_cast<char>(arrived[4000] ^ 1);
    std::optional<PartFile> part = createWith("photo.jpg", sent.size(), Sha256::of(sent));
    ASSERT_TRUE(part);
    ASSERT_TRUE(writeAll(*part, arrived, 1000));
    EXPECT_FALSE(part->finish());
    EXPECT_TRUE(part->error().contains(QStringLiteral("did not arrive as it was sent"))) << part->error().toStdString();
    EXPECT_TRUE(part->error().contains(QStringLiteral("photo.jpg")));
    // A failed check removes the part as well.
    EXPECT_TRUE(tree().isEmpty()); // neither the file nor its part
}

TEST_F(PartFileTest, BytesOutOfPlaceAreRefusedAndChangeNothing)
{
    const QByteArray content = patternBytes(100);
    std::optional<PartFile> part = create("f", content);
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->write(0, content.first(40)));
    // After 40 bytes: a gap at 41, a rewrite at 0, an overlap at 39, and 61 bytes at 40 that would
    // reach 101 of 100; each is refused and nothing moves.
    const struct Case {
        const char* name;
        qint64 offset;
        QByteArray bytes;
    } cases[] = {
        {"a gap", 41, content.sliced(41, 10)},
        {"a rewrite", 0, content.first(10)},
        {"a step back", 39, content.sliced(39, 10)},
        {"more than offered", 40, content.sliced(40) + "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(part->write(c.offset, c.bytes));
        EXPECT_FALSE(part->error().isEmpty());
        EXPECT_EQ(40, part->length());
        EXPECT_EQ(content.first(40), readFileBytes(at("f.part")));
    }
    // Incomplete at 40 of 100, so the part is kept and can go on at 40.
    EXPECT_FALSE(part->finish()); // not complete: the part stays for a later try
    EXPECT_TRUE(part->error().contains(QStringLiteral("40 of 100"))) << part->error().toStdString();
    EXPECT_TRUE(exists(at("f.part")));
    ASSERT_TRUE(part->write(40, content.sliced(40)));
    EXPECT_TRUE(part->finish());
    EXPECT_EQ(content, readFileBytes(at("f")));
}

TEST_F(PartFileTest, ATakenNameIsReportedSoAnotherIsTried)
{
    ASSERT_TRUE(writeFileBytes(at("a"), "user's a"));
    ASSERT_TRUE(writeFileBytes(at("b.part"), "someone's part"));
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        PartOpen outcome = PartOpen::Created;
        QString error;
        // Both a taken final name and a taken part name report Taken, and neither file is touched.
        EXPECT_FALSE(PartFile::create(m_fd.get(), name, 1, Sha256::of("x"), &outcome, &error));
        EXPECT_EQ(PartOpen::Taken, outcome);
    }
    EXPECT_EQ(fileTree({{"a", "user's a"}, {"b.part", "someone's part"}}), tree());
}

TEST_F(PartFileTest, ANameTakenMeanwhileIsNotReplaced)
{
    std::optional<PartFile> part = create("report.pdf", "new");
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->write(0, "new"));
    ASSERT_TRUE(writeFileBytes(at("report.pdf"), "made meanwhile"));
    // A dangling link still takes its name, so finish goes on to "report (2).pdf".
    ASSERT_EQ(0, ::symlink("/nonexistent", at("report (1).pdf").constData()));
    ASSERT_TRUE(part->finish()) << part->error().toStdString();
    EXPECT_EQ("report (2).pdf", part->finalName());
    EXPECT_EQ(
        fileTree(
            {{"report.pdf", "made meanwhile"}, {"report (1).pdf", "link -> /nonexistent"}, {"report (2).pdf", "new"}}),
        tree());
}

TEST_F(PartFileTest, APartSwappedWhileItArrivedIsNotNamed)
{
    std::optional<PartFile> part = create("f", "abc");
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->write(0, "abc"));
    ASSERT_EQ(0, ::unlink(at("f.part").constData()));
    // Same name and content but a different file: finish refuses it, and discard leaves it in
    // place.
    ASSERT_TRUE(writeFileBytes(at("f.part"), "abc"));
    EXPECT_FALSE(part->finish());
    EXPECT_FALSE(exists(at("f")));
    part->discard(); // not ours any more: it stays
    EXPECT_EQ(fileTree({{"f.part", "abc"}}), tree());
}

TEST_F(PartFileTest, ALaterTryResumesFromWhatThePartHolds)
{
    const QByteArray content = patternBytes(3 * 1024 * 1024 + 17);
    const QByteArray hash = Sha256::of(content);
    {
        std::optional<PartFile> first = createWith("big.bin", content.size(), hash);
        ASSERT_TRUE(first);
        ASSERT_TRUE(writeAll(*first, content.first(2 * 1024 * 1024 + 5), 100000));
    } // killed: nothing removed

    QString error;
    std::optional<PartFile> again = PartFile::resume(m_fd.get(), "big.bin", content.size(), hash, &error);
    ASSERT_TRUE(again) << error.toStdString();
    // resume takes the length and prefix hash from what the part holds, so writing goes on from
    // there.
    EXPECT_EQ(2 * 1024 * 1024 + 5, again->length());
    EXPECT_EQ(Sha256::of(content.first(again->length())), again->prefixSha256());
    ASSERT_TRUE(writeAll(*again, content, 262144, again->length()));
    ASSERT_TRUE(again->finish());
    EXPECT_EQ(content, readFileBytes(at("big.bin")));
}

TEST_F(PartFileTest, ARefusedPrefixStartsTheFileAgain)
{
    ASSERT_TRUE(writeFileBytes(at("f.part"), "XXXX"));
    QString error;
    // A 4-byte part within the offered 6 is accepted although its bytes are wrong; restart()
    // empties it.
    std::optional<PartFile> part = PartFile::resume(m_fd.get(), "f", 6, Sha256::of("abcdef"), &error);
    ASSERT_TRUE(part) << error.toStdString();
    EXPECT_EQ(4, part->length());
    ASSERT_TRUE(part->restart());
    EXPECT_EQ(0, part->length());
    EXPECT_EQ(Sha256::of(""), part->prefixSha256());
    ASSERT_TRUE(part->write(0, "abcdef"));
    ASSERT_TRUE(part->finish());
    EXPECT_EQ(fileTree({{"f", "abcdef"}}), tree());
}

TEST_F(PartFileTest, OnlyAPartThatCanBeOursIsResumed)
{
    ASSERT_TRUE(writeFileBytes(at("secret"), "not for you"));
    ASSERT_EQ(0, ::symlink(at("secret").constData(), at("linked.part").constData()));
    ASSERT_EQ(0, ::mkfifo(at("fifo.part").constData(), 0600));
    ASSERT_TRUE(writeFileBytes(at("long.part"), "more than offered"));
    // A link, a FIFO, a part of 17 bytes against an offer of 5, and a missing part are all
    // refused; the secret left intact shows the link was not written through.
    const struct Case {
        const char* name;
        QByteArray finalName;
    } cases[] = {
        {"a link", "linked"},
        {"a FIFO", "fifo"},
        {"longer than the file", "long"},
        {"missing", "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(PartFile::resume(m_fd.get(), c.finalName, 5, Sha256::of("12345"), &error));
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_EQ("not for you", readFileBytes(at("secret")));
}

TEST_F(PartFileTest, FreeSpaceIsCheckedAgainstTheOfferAndAMargin)
{
    const FreeSpace small = checkFreeSpace(m_fd.get(), 1);
    ASSERT_GT(small.available, 0);
    const qint64 room = small.available - kFreeSpaceMargin;
    // The check runs only with more than 1 MiB of room, since a fuller shared disk could turn the
    // verdict.
    if (room > qint64(1) << 20) {
        EXPECT_TRUE(small.enough);
        EXPECT_TRUE(small.sentence.isEmpty());
    }
    // The largest qint64 can never fit.
    const FreeSpace huge = checkFreeSpace(m_fd.get(), std::numeric_limits<qint64>::max());
    EXPECT_FALSE(huge.enough);
    EXPECT_TRUE(huge.sentence.contains(QStringLiteral("not enough room"))) << huge.sentence.toStdString();
    // Within the margin is not enough: it is left for everything else. The
    // disk is shared with other tests, so each verdict is judged against
    // the free space of its own reading.
    for (const qint64 offset : {qint64(0), qint64(1)}) {
        // Offsets 0 and 1 straddle the boundary: enough exactly when asked <= available - margin.
        const qint64 asked = std::max<qint64>(room + offset, 0);
        const FreeSpace edge = checkFreeSpace(m_fd.get(), asked);
        EXPECT_EQ(asked <= edge.available - kFreeSpaceMargin, edge.enough) << asked << " of " << edge.available;
    }
}
