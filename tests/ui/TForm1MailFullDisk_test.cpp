// Arriving mail on a disk below the free-space floor: a small tmpfs of the
// test's own. It needs a mount namespace of its own (CTest runs these tests
// under `unshare --mount` with KESTRO_PRIVATE_MOUNTS=1); anywhere else they skip.

#include "tests/ui/TForm1Support.h"

#include "core/MailLimits.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

using namespace form1test;

namespace {

class MainWindowOnASmallDisk : public MainWindowTest {
protected:
    void SetUp() override
    {
        if (qgetenv("KESTRO_PRIVATE_MOUNTS") != "1")
            GTEST_SKIP() << "needs a mount namespace of its own (see tests/CMakeLists.txt)";
        ASSERT_TRUE(m_dir.isValid());
        m_mount = QFile::encodeName(m_dir.path());
        // Far below the floor; the settings and the mailbox go on it.
        ASSERT_EQ(0, ::mount("tmpfs", m_mount.constData(), "tmpfs", 0, "size=1m,mode=0755")) << std::strerror(errno);
        MainWindowTest::SetUp();
    }
    void TearDown() override
    {
        MainWindowTest::TearDown();
        if (!m_mount.isEmpty())
            ::umount2(m_mount.constData(), MNT_DETACH);
    }

    QByteArray m_mount;
};

TEST_F(MainWindowOnASmallDisk, MailIsNotStoredAndThatIsToldOnceAndCounted)
{
    startForm();
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Alpha", "one"), datagram(mkMail, "Alpha", "two"), datagram(mkMail, "Beta", "three")});

    EXPECT_EQ(readFile(QStringLiteral("messages.txt")), QByteArray());
    const QString told = QStringLiteral("error: ") + MailLimits::lowDiskText(QStringLiteral("messages.txt")) + ".";
    const QString refused = QStringLiteral("notice: 1 mail was refused and not stored, from 127.0.0.2");
    EXPECT_EQ(events, (std::vector<QString>{told, refused, refused, refused}))
        << "no beep, no notice of its own; the recorder confirms each notice at once, so each refusal shows";
}

} // namespace
