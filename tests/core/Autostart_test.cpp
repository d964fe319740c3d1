/*
 * Tests Autostart, which turns start at login on by putting a desktop entry into an autostart
 * folder, and off by removing it. The fixture builds one over a temporary directory from these
 * parts: the entry's file name, the autostart folder, three data folders searched in order, and
 * the program path used when no installed entry exists. The tests check four things: which entry
 * is copied, the fallback entry, file modes, and the refusal to write over or through anything
 * planted at the entry's path. A last test checks how a program path is quoted for the Exec line.
 */
#include "core/Autostart.h"

#include "tests/core/PlantedFiles.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class AutostartTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const char* relative) const { return dir.filePath(QString::fromUtf8(relative)); }
    Autostart autostart() const
    {
        // The data folders are searched in the listed order: home-data, then usr-local, then usr.
        // The first one that holds applications/kestro.desktop supplies the entry.
        return Autostart(QStringLiteral("kestro.desktop"), path("config/autostart"),
                         {path("home-data"), path("usr-local"), path("usr")}, QStringLiteral("/opt/k/kestro"));
    }
    void install(const char* dataDir, const QByteArray& entry) const
    {
        ASSERT_TRUE(QDir().mkpath(path(dataDir) + "/applications"));
        ASSERT_TRUE(writeBytes(path(dataDir) + "/applications/kestro.desktop", entry));
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(AutostartTest, OnCopiesTheInstalledEntryFoundFirstOffRemovesIt)
{
    // Both usr and usr-local hold an entry. usr-local comes earlier in the search list, so its
    // entry is the one found and copied.
    install("usr", "[Desktop Entry]\nExec=kestro --from-usr\n");
    install("usr-local", "[Desktop Entry]\nExec=kestro --from-local\n");
    const Autostart entry = autostart();
    EXPECT_EQ(path("usr-local") + "/applications/kestro.desktop", entry.installedEntry());
    EXPECT_FALSE(entry.isOn());

    // set(true) makes the missing autostart folder as well as the entry.
    ASSERT_TRUE(entry.set(true)); // the autostart folder does not exist yet
    EXPECT_TRUE(entry.isOn());
    EXPECT_EQ(path("config/autostart/kestro.desktop"), entry.entryPath());
    EXPECT_EQ(QByteArray("[Desktop Entry]\nExec=kestro --from-local\n"), readBytes(entry.entryPath()));
    // Turning it on twice leaves one entry with the same bytes.
    ASSERT_TRUE(entry.set(true)); // again: still one entry, same content
    EXPECT_EQ(QByteArray("[Desktop Entry]\nExec=kestro --from-local\n"), readBytes(entry.entryPath()));

    ASSERT_TRUE(entry.set(false));
    EXPECT_FALSE(entry.isOn());
    EXPECT_FALSE(QFile::exists(entry.entryPath()));
    EXPECT_TRUE(entry.set(false)) << "off when already off is no failure";
    EXPECT_TRUE(QFile::exists(path("usr") + "/applications/kestro.desktop")) << "the installed entry stays";
}

TEST_F(AutostartTest, WithoutAnInstalledEntryAMinimalOneRunsTheProgram)
{
    const Autostart entry = autostart();
    EXPECT_EQ(QString(), entry.installedEntry());
    ASSERT_TRUE(entry.set(true));
    // With no installed entry anywhere, the written entry quotes the program path given to the
    // constructor in Exec and names the icon kestro.
    EXPECT_EQ(QByteArray("[Desktop Entry]\nType=Application\nName=Kestro\nExec=\"/opt/k/kestro\"\nIcon=kestro\n"
                         "Terminal=false\n"),
              readBytes(entry.entryPath()));
}

TEST_F(AutostartTest, AFolderThatCannotBeWrittenIsReported)
{
    ASSERT_TRUE(QDir().mkpath(path("config")));
    // A plain file stands where the folder must be, so the folder cannot be made. set reports
    // false and isOn stays false.
    ASSERT_TRUE(writeBytes(path("config/autostart"), "a file, not a folder"));
    EXPECT_FALSE(autostart().set(true));
    EXPECT_FALSE(autostart().isOn());
}

TEST_F(AutostartTest, TheEntryAndANewFolderAreTheUsersAlone)
{
    const Autostart entry = autostart();
    ASSERT_TRUE(entry.set(true));
    // Both the config folder and the autostart folder are made by set(true), and both get mode
    // 0700.
    EXPECT_EQ(0700u, modeOf(path("config")));
    EXPECT_EQ(0700u, modeOf(path("config/autostart")));
    EXPECT_EQ(0600u, modeOf(entry.entryPath()));
}

// Whatever stands where the entry should be is never written over or
// through; off removes a link (never what it points to) and nothing else
// that is not the user's own entry.
TEST_F(AutostartTest, WhatIsNotTheUsersOwnEntryIsNeverWritten)
{
    // The victim is the file a planted link points at. Its state is compared before and after, so
    // a write through a link would show.
    const QString victim = path("bashrc");
    ASSERT_TRUE(writeBytes(victim, "# the user's own\n"));
    ASSERT_TRUE(QDir().mkpath(path("config/autostart")));
    const Autostart entry = autostart();
    // Each planted case puts something other than the user's own entry at the entry's path.
    // TooLarge is skipped because that file counts as the user's.
    for (const PlantedCase& c : kPlantedCases) {
        if (c.kind == Planted::TooLarge)
            continue; // the user's own file, written over like any entry of theirs
        SCOPED_TRACE(c.name);
        // This clears what the previous case planted, whether a file, a link or an empty folder.
        QFile::remove(entry.entryPath());
        QDir().rmdir(entry.entryPath());
        // Planting may fail only for OtherUsersFile, whose chown needs root. That case is then
        // skipped.
        if (!plant(c.kind, entry.entryPath(), victim)) {
            ASSERT_EQ(c.kind, Planted::OtherUsersFile) << "only a chown may need root";
            continue;
        }
        const FileState planted = stateOf(entry.entryPath());
        const FileState victimBefore = stateOf(victim);
        // The watchdog's fired() tells afterwards whether an open blocked on a FIFO planted at the
        // path.
        FifoWatchdog watchdog(entry.entryPath());
        // set(true) refuses every planted thing and leaves it exactly as it was. set(false)
        // succeeds only for a link, which it removes; every other planted thing stays and makes
        // set(false) report false.
        EXPECT_FALSE(entry.set(true));
        EXPECT_EQ(planted, stateOf(entry.entryPath()));
        const bool isLink = c.refusal == FileRefusal::Link;
        EXPECT_EQ(isLink, entry.set(false));
        EXPECT_EQ(isLink ? FileState() : planted, stateOf(entry.entryPath()));
        EXPECT_FALSE(watchdog.fired()) << "an open waited on the FIFO";
        EXPECT_EQ(victimBefore, stateOf(victim));
        // No file matching .kestro.desktop.* may remain in the folder, hidden and system entries
        // included.
        EXPECT_TRUE(
            QDir(path("config/autostart"))
                .entryList({QStringLiteral(".kestro.desktop.*")}, QDir::AllEntries | QDir::Hidden | QDir::System)
                .isEmpty())
            << "no temporary file left behind";
    }
}

TEST(AutostartExec, ReservedCharactersAreEscaped)
{
    struct Case {
        const char* name;
        QString path;
        QString expected;
    };
    // For quotedExecArgument the path is wrapped in double quotes. A quote, backtick or dollar
    // gets a backslash that is itself doubled, so it shows as two backslashes. A backslash becomes
    // four, and a percent sign is doubled. A line break becomes the two characters backslash and
    // n, so the Exec line stays one line.
    const Case cases[] = {
        {"plain", QStringLiteral("/usr/bin/kestro"), QStringLiteral("\"/usr/bin/kestro\"")},
        {"space", QStringLiteral("/opt/my apps/kestro"), QStringLiteral("\"/opt/my apps/kestro\"")},
        {"quote, backtick, dollar", QStringLiteral("/a\"b`c$d"), QStringLiteral("\"/a\\\\\"b\\\\`c\\\\$d\"")},
        {"backslash takes four", QStringLiteral("/a\\b"), QStringLiteral("\"/a\\\\\\\\b\"")},
        {"percent doubled", QStringLiteral("/100%/k"), QStringLiteral("\"/100%%/k\"")},
        {"a line break cannot start a line", QStringLiteral("/a\nExec=x"), QStringLiteral("\"/a\\nExec=x\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, quotedExecArgument(c.path));
    }
}
