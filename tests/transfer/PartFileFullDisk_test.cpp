// Received files on a disk that fills up: a small tmpfs of the test's own.
// It needs a mount namespace of its own (CTest runs this file's tests under
// `unshare --mount` with KESTRO_PRIVATE_MOUNTS=1); anywhere else they skip.

#include "transfer/PartFile.h"
#include "transfer/SafeNames.h"

#include "tests/transfer/TransferTestFiles.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace {

class PartFileOnAFullDisk : public testing::Test {
protected:
    // Larger than the margin kept free, so that a small offer fits.
    static constexpr qint64 kDiskSize = kFreeSpaceMargin + (qint64(4) << 20);

    void SetUp() override
    {
        if (qgetenv("KESTRO_PRIVATE_MOUNTS") != "1")
            GTEST_SKIP() << "needs a mount namespace of its own (see tests/CMakeLists.txt)";
        ASSERT_TRUE(m_dir.isValid());
        m_mount = nativeOf(m_dir.path());
        const QByteArray options = "size=" + QByteArray::number(kDiskSize) + ",mode=0755";
        ASSERT_EQ(0, ::mount("tmpfs", m_mount.constData(), "tmpfs", 0, options.constData())) << std::strerror(errno);
        m_mounted = true;
        ASSERT_EQ(0, ::mkdir((m_mount + "/in").constData(), 0755));
        QString error;
        m_folder = ReceiveFolder::open(QFile::decodeName(m_mount + "/in"), &error);
        ASSERT_TRUE(m_folder) << error.toStdString();
    }
    void TearDown() override
    {
        m_folder.reset();
        if (m_mounted)
            ::umount2(m_mount.constData(), MNT_DETACH);
    }

    qint64 freeBytes() const
    {
        struct statvfs fs = {};
        return ::statvfs(m_mount.constData(), &fs) == 0 ? static_cast<qint64>(fs.f_bavail * fs.f_frsize) : -1;
    }

    QTemporaryDir m_dir;
    QByteArray m_mount;
    bool m_mounted = false;
    std::unique_ptr<ReceiveFolder> m_folder;
};

} // namespace

TEST_F(PartFileOnAFullDisk, AnOfferLargerThanTheRoomIsRefusedBeforeAccepting)
{
    const qint64 room = freeBytes() - kFreeSpaceMargin;
    ASSERT_GT(room, 1024 * 1024);
    EXPECT_TRUE(checkFreeSpace(m_folder->fd(), room).enough);
    const FreeSpace tooMuch = checkFreeSpace(m_folder->fd(), room + 1);
    EXPECT_FALSE(tooMuch.enough);
    EXPECT_TRUE(tooMuch.sentence.contains(QStringLiteral("not enough room"))) << tooMuch.sentence.toStdString();
}

TEST_F(PartFileOnAFullDisk, ADiskFilledDuringTheTransferLeavesNoBrokenFile)
{
    ASSERT_TRUE(writeFileBytes(m_mount + "/in/user.txt", "the user's own file"));
    // Someone else fills the disk while the file arrives.
    ASSERT_TRUE(writeFileBytes(m_mount + "/filler", QByteArray(freeBytes() - (qint64(256) << 10), 'f')));

    const QByteArray content = patternBytes(qsizetype(1) << 20);
    QString error;
    std::optional<PartFile> part = m_folder->placeFile("big.bin", content.size(), Sha256::of(content), &error);
    ASSERT_TRUE(part) << error.toStdString();
    qint64 at = 0;
    for (; at < content.size(); at += 65536)
        if (!part->write(at, QByteArrayView(content).sliced(at, 65536)))
            break;
    ASSERT_LT(at, content.size()) << "the disk never filled";
    EXPECT_TRUE(part->error().startsWith(QStringLiteral("The disk is full"))) << part->error().toStdString();
    EXPECT_TRUE(part->error().contains(QStringLiteral("big.bin")));
    // What the part holds is exactly what was counted: a later try goes on from there.
    EXPECT_EQ(at, part->length());
    EXPECT_EQ(content.first(at), readFileBytes(m_mount + "/in/big.bin.part"));
    EXPECT_FALSE(part->finish());
    EXPECT_FALSE(exists(m_mount + "/in/big.bin"));
    EXPECT_EQ("the user's own file", readFileBytes(m_mount + "/in/user.txt"));

    // Room again: the same part goes on and the file arrives whole.
    ASSERT_EQ(0, ::unlink((m_mount + "/filler").constData()));
    for (; at < content.size(); at += 65536)
        ASSERT_TRUE(part->write(at, QByteArrayView(content).sliced(at, 65536))) << part->error().toStdString();
    ASSERT_TRUE(part->finish()) << part->error().toStdString();
    EXPECT_EQ(content, readFileBytes(m_mount + "/in/big.bin"));
}
