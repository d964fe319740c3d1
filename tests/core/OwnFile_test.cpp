/*
 * Tests the calls that open, check, read and create the user's own files and folders, using a
 * fresh QTemporaryDir that is removed with the fixture. The first test plants links, a FIFO and a
 * folder, and each must be refused with its FileRefusal for all four OwnOpen modes, by
 * checkOwnFile and by readOwnFile, without blocking or touching a link's target. The tests that
 * need chown skip unless run as root. The rest check owner-only modes on created files and
 * folders, and the byte limit on whole-file reads.
 */
#include "core/OwnFile.h"
#include "tests/core/TestFiles.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// lstat reports a link's own mode, not its target's. The mask keeps the permission, setuid, setgid
// and sticky bits, and a path that does not exist gives 0.
mode_t modeOf(const QString& path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class OwnFileTest : public ::testing::Test {
protected:
    QString at(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

// Whatever stands where our file should be: each kind is refused for every
// way of opening it, and none of them blocks.
TEST_F(OwnFileTest, RefusesWhatIsNotOurRegularFile)
{
    ASSERT_TRUE(writeBytes(at("target"), "secret\n"));
    ASSERT_EQ(::symlink(QFile::encodeName(at("target")).constData(), QFile::encodeName(at("link")).constData()), 0);
    // Reading through a link to /dev/zero would never end, so it has to be refused as a Link
    // before any read.
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(at("zero")).constData()), 0);
    // A dangling link is refused like any other link. Write and Append must not follow it and
    // create "nowhere", which the check after the loop confirms.
    ASSERT_EQ(::symlink(QFile::encodeName(at("nowhere")).constData(), QFile::encodeName(at("dangling")).constData()),
              0);
    // The FIFO has no writer, so a plain blocking open for reading would wait for ever. Refusing
    // it must not hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(at("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));

    const struct {
        const char* name;
        FileRefusal refusal;
    } cases[] = {
        {"link", FileRefusal::Link},       {"zero", FileRefusal::Link},         {"dangling", FileRefusal::Link},
        {"fifo", FileRefusal::NotRegular}, {"folder", FileRefusal::NotRegular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (OwnOpen how : {OwnOpen::Read, OwnOpen::Write, OwnOpen::Append, OwnOpen::AppendExisting}) {
            const OwnFileResult opened = openOwnFile(at(QString::fromLatin1(c.name)), how);
            EXPECT_FALSE(opened.fd.ok());
            EXPECT_EQ(opened.refusal, c.refusal);
        }
        EXPECT_EQ(checkOwnFile(at(QString::fromLatin1(c.name))), c.refusal);
        // 1 << 20 is the 1 MiB read limit. Even with that much room, no bytes come back from any
        // planted entry.
        EXPECT_FALSE(readOwnFile(at(QString::fromLatin1(c.name)), 1 << 20).bytes.has_value());
    }
    // The link's target was never touched.
    EXPECT_EQ(readBytes(at("target")), "secret\n");
    EXPECT_FALSE(QFileInfo::exists(at("nowhere")));
}

TEST_F(OwnFileTest, RefusesAnotherUsersFileAndFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    ASSERT_TRUE(writeBytes(at("theirs"), "planted\n"));
    ASSERT_TRUE(giveToNobody(at("theirs")));
    EXPECT_EQ(openOwnFile(at("theirs"), OwnOpen::Append).refusal, FileRefusal::OtherOwner);
    EXPECT_EQ(readOwnFile(at("theirs"), 100).refusal, FileRefusal::OtherOwner);
    EXPECT_EQ(readBytes(at("theirs")), "planted\n");

    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("shared")));
    ASSERT_TRUE(giveToNobody(at("shared")));
    const QString inShared = at("shared/mine");
    // The third argument true also requires the containing folder to be the user's. The refusal
    // creates no file, and with false the same path opens.
    EXPECT_EQ(openOwnFile(inShared, OwnOpen::Append, true).refusal, FileRefusal::FolderNotOwned);
    EXPECT_FALSE(QFileInfo::exists(inShared));
    EXPECT_TRUE(openOwnFile(inShared, OwnOpen::Append, false).fd.ok());
}

TEST_F(OwnFileTest, NewFilesAndFoldersAreTheUsersAlone)
{
    const OwnFileResult created = openOwnFile(at("new"), OwnOpen::Append);
    ASSERT_TRUE(created.fd.ok());
    EXPECT_TRUE(created.created);
    // A file created by openOwnFile gets mode 0600, readable and writable by its owner only.
    EXPECT_EQ(modeOf(at("new")), 0600u);
    EXPECT_FALSE(openOwnFile(at("new"), OwnOpen::Append).created);
    // AppendExisting never creates: a missing file gives FileRefusal::Missing and the path stays
    // absent.
    EXPECT_EQ(openOwnFile(at("absent"), OwnOpen::AppendExisting).refusal, FileRefusal::Missing);
    EXPECT_FALSE(QFileInfo::exists(at("absent")));

    // The missing parents a and a/b are made as well, each with mode 0700 like the last one. A
    // second call on an existing folder still succeeds.
    ASSERT_TRUE(makeOwnFolder(at("a/b/c")));
    EXPECT_EQ(modeOf(at("a")), 0700u);
    EXPECT_EQ(modeOf(at("a/b/c")), 0700u);
    EXPECT_TRUE(makeOwnFolder(at("a/b/c"))); // already there
    ASSERT_EQ(::symlink(QFile::encodeName(at("a")).constData(), QFile::encodeName(at("alias")).constData()), 0);
    // A symbolic link to an owned folder is accepted neither by makeOwnFolder nor by isOwnFolder.
    EXPECT_FALSE(makeOwnFolder(at("alias")));
    EXPECT_FALSE(isOwnFolder(at("alias")));
}

TEST_F(OwnFileTest, ReadsWholeFilesUpToTheLimit)
{
    const QByteArray text(5000, 'x');
    ASSERT_TRUE(writeBytes(at("file"), text));
    EXPECT_EQ(readOwnFile(at("file"), 5000).bytes.value_or("<none>"), text);
    EXPECT_EQ(readOwnFile(at("file"), 4999).refusal, FileRefusal::TooLarge);
    ASSERT_TRUE(writeBytes(at("empty"), QByteArray()));
    // An empty file gives present but empty bytes, which differ from the Missing refusal that an
    // absent file gives.
    EXPECT_EQ(readOwnFile(at("empty"), 10).bytes.value_or("<none>"), QByteArray());
    EXPECT_EQ(readOwnFile(at("absent"), 10).refusal, FileRefusal::Missing);
}

} // namespace
