// The mailbox on a disk that fills up: a small tmpfs of the test's own. It
// needs a mount namespace of its own (CTest runs this file's tests under
// `unshare --mount` with KESTRO_PRIVATE_MOUNTS=1); anywhere else they skip.

#include "core/KestroError.h"
#include "core/Mailbox.h"
#include "tests/core/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

const QByteArray kEntry = "FROM : a\r\n--------\r\n" + QByteArray(500, 't') + "\r\n---------\r\n\r\n";

QByteArray errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KestroError& e) {
        return e.what();
    }
    return "no error";
}

class MailboxOnAFullDisk : public testing::Test {
protected:
    void SetUp() override
    {
        if (qgetenv("KESTRO_PRIVATE_MOUNTS") != "1")
            GTEST_SKIP() << "needs a mount namespace of its own (see tests/CMakeLists.txt)";
        ASSERT_TRUE(m_dir.isValid());
        m_mount = QFile::encodeName(m_dir.path());
        ASSERT_EQ(0, ::mount("tmpfs", m_mount.constData(), "tmpfs", 0, "size=64k,mode=0755")) << std::strerror(errno);
        m_mounted = true;
    }
    void TearDown() override
    {
        if (m_mounted)
            ::umount2(m_mount.constData(), MNT_DETACH);
    }

    QString file() const { return m_dir.filePath(QStringLiteral("messages.txt")); }
    QString filler() const { return m_dir.filePath(QStringLiteral("filler")); }

    // Fills the disk up to `leave` bytes (rounded to pages).
    void fillLeaving(qint64 leave)
    {
        struct statvfs fs = {};
        ASSERT_EQ(0, ::statvfs(m_mount.constData(), &fs));
        const qint64 free = static_cast<qint64>(fs.f_bavail) * static_cast<qint64>(fs.f_frsize);
        ASSERT_GT(free, leave);
        ASSERT_TRUE(writeBytes(filler(), QByteArray(free - leave, 'f')));
    }

    QTemporaryDir m_dir;
    QByteArray m_mount;
    bool m_mounted = false;
};

TEST_F(MailboxOnAFullDisk, AnAppendThatFillsTheDiskLeavesOnlyWholeEntries)
{
    const QByteArray old = "old mail\r\n" + QByteArray(20000, 'o') + "\r\n";
    ASSERT_TRUE(writeBytes(file(), old));
    Mailbox box(file());
    box.load();
    fillLeaving(8192);
    int failures = 0;
    for (int i = 0; i < 40; ++i) {
        const QByteArray error = errorOf([&] { box.appendReceived(kEntry); });
        if (error != "no error") {
            EXPECT_EQ(QByteArray("Stream write error"), error);
            ++failures;
        }
    }
    EXPECT_EQ(1, failures) << "one error for the whole flood";
    const QByteArray onDisk = readBytes(file());
    ASSERT_TRUE(onDisk.startsWith(old)) << "what was there is untouched";
    const QByteArray appended = onDisk.mid(old.size());
    const qsizetype whole = appended.size() / (kEntry.size() + 2);
    EXPECT_GT(whole, 0);
    EXPECT_EQ(appended, (kEntry + "\r\n").repeated(whole)) << "no torn entry";
    EXPECT_EQ(40 - whole, box.unwrittenCount());

    ASSERT_TRUE(QFile::remove(filler()));
    box.appendReceived(kEntry);
    EXPECT_EQ(old + (kEntry + "\r\n").repeated(41), readBytes(file())) << "the rest follows, in order";
}

TEST_F(MailboxOnAFullDisk, ARewriteThatFillsTheDiskLeavesTheOldFile)
{
    const QByteArray old = QByteArray(30000, 'o') + "\r\n";
    ASSERT_TRUE(writeBytes(file(), old));
    Mailbox box(file());
    box.load();
    fillLeaving(16384);
    box.replace(QList<QByteArray>(40, QByteArray(1000, 'n')));
    EXPECT_EQ(QByteArray("Stream write error"), errorOf([&] { box.save(); }));
    EXPECT_EQ(old, readBytes(file()));
    EXPECT_EQ((QStringList{QStringLiteral("filler"), QStringLiteral("messages.txt")}),
              QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name))
        << "no temporary file left behind";
    // The end of the run tries again, and fails the same way.
    EXPECT_EQ(QByteArray("Stream write error"), errorOf([&] { box.commit(); }));
    EXPECT_EQ(old, readBytes(file()));
}

TEST_F(MailboxOnAFullDisk, APlainRewriteThatCannotFitChangesNothing)
{
    const QByteArray old = QByteArray(20000, 'o') + "\r\n";
    ASSERT_TRUE(writeBytes(file(), old));
    ASSERT_TRUE(giveToNobody(file()));
    fillLeaving(8192);
    AsOrdinaryUser user(m_dir.path());
    ASSERT_TRUE(user.ok());
    ASSERT_TRUE(setMode(m_dir.path(), 0555)); // no new file beside it: the rewrite is in place
    Mailbox box(file());
    box.load();
    box.replace(QList<QByteArray>(40, QByteArray(1000, 'n')));
    EXPECT_EQ(QByteArray("Stream write error"), errorOf([&] { box.save(); }));
    EXPECT_EQ(old, readBytes(file()));
    ASSERT_TRUE(setMode(m_dir.path(), 0755));
}

} // namespace

// A mail whose sender waits for the acknowledgement is stored whole or not
// at all: refused on a full disk it leaves nothing behind, so the sender's
// repeat stores it exactly once.
TEST_F(MailboxOnAFullDisk, AMailThatCannotBeStoredLeavesNoCopyBehind)
{
    ASSERT_TRUE(writeBytes(file(), QByteArray()));
    Mailbox box(file());
    box.load();
    fillLeaving(0);
    for (int repeat = 0; repeat < 3; ++repeat)
        EXPECT_FALSE(box.storeReceived(kEntry));
    EXPECT_EQ(0, box.unwrittenCount());
    box.commit();
    EXPECT_EQ(QByteArray(), readBytes(file()));

    ASSERT_TRUE(QFile::remove(filler()));
    EXPECT_TRUE(box.storeReceived(kEntry));
    box.commit();
    EXPECT_EQ(kEntry + "\r\n", readBytes(file()));
}
