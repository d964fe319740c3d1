/*
 * Puts each kPlantedCases entry at the profile path and checks that ProfileFile::load,
 * profileReadString, readExtraSettings, profileWriteString and writeExtraSettings all refuse it.
 * Reads must give defaults and writes must fail, while the planted entry and the victim it may
 * point to keep their bytes, mode, inode and link target. A FifoWatchdog frees any open that waits
 * on the FIFO and reports that it had to. Two more tests check the 1 MiB limit on reading and
 * writing, and that a write replaces the file by rename while keeping its mode.
 */
#include "core/ExtraSettings.h"
#include "core/ProfileFile.h"
#include "tests/core/PlantedFiles.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class ProfilePlantedTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The victim stands for a file of the user's that a planted link points to. Its state is
        // compared before and after every case.
        ASSERT_TRUE(writeBytes(victim(), "# the user's own\nexport PATH\n"));
    }
    QString file() const { return dir.filePath(QStringLiteral("Kestro.ini")); }
    QString victim() const { return dir.filePath(QStringLiteral("bashrc")); }
    QTemporaryDir dir;
};

// A default that no file holds, so a read that found nothing is plain to see.
const QByteArray kDef = "<default>";

} // namespace

// Whatever stands where "Kestro.ini" should be is neither read nor written:
// every key reads as its default, every write fails, nothing blocks, and the
// planted thing and what it points to stay exactly as they were.
TEST_F(ProfilePlantedTest, WhatIsNotTheUsersOwnSmallFileIsNeitherReadNorWritten)
{
    for (const PlantedCase& c : kPlantedCases) {
        SCOPED_TRACE(c.name);
        // These two lines clear the previous case's plant: remove handles a file, link or FIFO,
        // and rmdir handles a folder.
        QFile::remove(file());
        QDir().rmdir(file());
        // Only the chown case may fail to plant, when not root. Any other failure is a broken
        // setup, not a skipped case.
        if (!plant(c.kind, file(), victim())) {
            ASSERT_EQ(c.kind, Planted::OtherUsersFile) << "only a chown may need root";
            continue;
        }
        const FileState planted = stateOf(file());
        const FileState victimBefore = stateOf(victim());
        // The watchdog starts after both states are taken and is joined when it goes out of scope
        // at the end of each pass.
        FifoWatchdog watchdog(file());

        const ProfileFile profile = ProfileFile::load(file());
        EXPECT_EQ(profile.refusal(), c.refusal);
        EXPECT_TRUE(profile.refused());
        EXPECT_EQ(QString::fromUtf8(c.reason), profile.refusalReason());
        EXPECT_EQ(kDef, profile.readString("main", "pcname", kDef));
        EXPECT_EQ(kDef, profileReadString(file(), "main", "pcname", kDef));
        // A refused file yields default-constructed settings, so a planted history=1 is not taken.
        EXPECT_EQ(ExtraSettings(), readExtraSettings(file())) << "another user's history=1 is not taken";

        EXPECT_FALSE(profileWriteString(file(), "main", "pcname", "mine"));
        EXPECT_FALSE(writeExtraSettings(file(), ExtraSettings{false, {"10.0.0.1"}, true}));

        EXPECT_FALSE(watchdog.fired()) << "an open waited on the FIFO";
        EXPECT_EQ(planted, stateOf(file()));
        EXPECT_EQ(victimBefore, stateOf(victim()));
        // Only the victim may stand beside the profile path, so a failed write left no temporary
        // file behind.
        EXPECT_EQ(otherEntries(dir.path(), QStringLiteral("Kestro.ini")), QStringList{QStringLiteral("bashrc")})
            << "no temporary file left behind";
    }
}

TEST_F(ProfilePlantedTest, TheLimitIsOneMebibyteReadAndWritten)
{
    QByteArray text = "[main]\r\npcname=alpha\r\n";
    // The semicolon padding makes a comment line that brings the file to exactly kOneMiB bytes.
    // That is still within the limit, so pcname reads.
    text += QByteArray(kOneMiB - text.size(), ';');
    ASSERT_TRUE(writeBytes(file(), text));
    EXPECT_EQ(QByteArray("alpha"), profileReadString(file(), "main", "pcname", kDef));
    // Shorter is written; a write that would push the file past the limit is refused.
    ASSERT_TRUE(profileWriteString(file(), "main", "pcname", "a"));
    // Shortening "alpha" to "a" removes four bytes, so the file is 1048576 - 4 = 1048572 bytes.
    EXPECT_EQ(kOneMiB - 4, readBytes(file()).size());
    // "a-longer-name" is 12 bytes longer than "a", which would give kOneMiB + 8 bytes. The write
    // is refused and the old value stays.
    EXPECT_FALSE(profileWriteString(file(), "main", "pcname", "a-longer-name"));
    EXPECT_EQ(QByteArray("a"), profileReadString(file(), "main", "pcname", kDef));
}

TEST_F(ProfilePlantedTest, ANewFileIsTheUsersAloneAndAReplacedOneKeepsItsMode)
{
    ASSERT_TRUE(profileWriteString(file(), "main", "pcname", "alpha"));
    EXPECT_EQ(0600u, modeOf(file()));

    // On an existing file, each of these modes must survive a rewrite unchanged instead of being
    // reset to 0600.
    for (const mode_t mode : {0600u, 0640u, 0644u}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(setMode(file(), mode));
        const ino_t before = inodeOf(file());
        ASSERT_TRUE(profileWriteString(file(), "main", "pcname", "beta"));
        // A new inode shows the content went to a new file that was renamed over the old one.
        EXPECT_NE(before, inodeOf(file())) << "replaced by a rename, not rewritten in place";
        EXPECT_EQ(mode, modeOf(file()));
    }
    EXPECT_EQ(QByteArray("[main]\r\npcname=beta\r\n"), readBytes(file()));
}
