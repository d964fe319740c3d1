/*
 * Tests readconfig and writeconfig, which load the global Tconfig record from Kestro.ini in the
 * user's config folder and store it back. Each test works in a temporary folder. The fixture saves
 * HOME and Tconfig first and restores them afterwards, so a test may change both. Writing keeps
 * unknown lines and sections and reports failure with a KestroError. A planted settings file is
 * neither read nor written, and the user is told about it once.
 */
#include "ui/Tconfig.h"

#include "core/KestroError.h"
#include "tests/core/PlantedFiles.h"
#include "tests/support/NoticeRecorder.h"
#include "tests/support/ScopedConfigHome.h"
#include "ui/ExtraConfig.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <optional>
#include <string>

namespace {

// Points XDG_CONFIG_HOME at a folder of the test and puts everything back.
class TconfigTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        savedHome = qgetenv("HOME");
        // Saved by value, so a test may overwrite Tconfig and TearDown puts the old record back.
        savedRecord = Tconfig;
        useConfigFolder(dir.path());
    }
    void TearDown() override
    {
        qputenv("HOME", savedHome);
        Tconfig = savedRecord;
    }
    // Repoints the config folder in the middle of a test, as the tests for a new folder and for a
    // folder that is a plain file do.
    void useConfigFolder(const QString& folder) { testsupport::ScopedConfigHome::pointAt(folder); }
    QString iniPath() const { return dir.filePath(QStringLiteral("Kestro.ini")); }
    // Passes only if writeconfig throws a KestroError with exactly this message. If writeconfig
    // returns, the test fails, and other exception types are not caught here.
    void expectUnableToWrite()
    {
        try {
            writeconfig();
            ADD_FAILURE() << "writeconfig did not fail";
        } catch (const KestroError& e) {
            EXPECT_EQ(std::string("Unable to write to Kestro.ini"), e.what());
        }
    }

    QTemporaryDir dir;
    // Declared after dir, so it is built after dir, whose path it needs.
    testsupport::ScopedConfigHome configHome{dir.path()};
    QByteArray savedHome;
    TconfigRecord savedRecord;
};

} // namespace

TEST(TconfigRecord, HoldsFalseAndTwoEmptyStringsBeforeTheFirstRead)
{
    // A default-constructed record, as it is before any readconfig.
    const TconfigRecord fresh;
    EXPECT_FALSE(fresh.systray);
    EXPECT_TRUE(fresh.pcname.isEmpty());
    EXPECT_TRUE(fresh.broadcast.isEmpty());
}

TEST_F(TconfigTest, TheFileLivesInTheUsersConfigFolder)
{
    // With the fixture's folder, the file is Kestro.ini inside it. An empty XDG_CONFIG_HOME is
    // treated like an unset one, and both fall back to HOME/.config.
    EXPECT_EQ(iniPath(), configFilePath());
    qputenv("HOME", "/home/someone");
    qputenv("XDG_CONFIG_HOME", "");
    EXPECT_EQ(QStringLiteral("/home/someone/.config/Kestro.ini"), configFilePath());
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(QStringLiteral("/home/someone/.config/Kestro.ini"), configFilePath());
}

TEST_F(TconfigTest, NoFileGivesTheDefaults)
{
    // Stale values go in first, so the defaults must come from readconfig itself.
    Tconfig = TconfigRecord{false, "stale", "stale"};
    readconfig();
    EXPECT_EQ(QByteArray("setup"), Tconfig.pcname);
    EXPECT_TRUE(Tconfig.systray);
    EXPECT_EQ(QByteArray("192.168.0.255"), Tconfig.broadcast);
    EXPECT_FALSE(QFile::exists(iniPath())) << "reading must not create the file";
}

TEST_F(TconfigTest, ReadsTheThreeKeysOfSectionMain)
{
    struct Case {
        const char* name;
        QByteArray file;
        TconfigRecord expected;
    };
    // Each read gives every key missing from the file its default again: the first case sets
    // broadcast, and the next one still expects 192.168.0.255. An empty pcname stays empty.
    // systray reads as false for 0, $0 and 0x00, but stays true for 1, yes, a bare 0x and an empty
    // value. A longer name is cut to its first 1023 bytes.
    const Case cases[] = {
        {"all set",
         "[main]\r\npcname=alpha\r\nsystray=0\r\nbroadcast=127.255.255.255\r\n",
         {false, "alpha", "127.255.255.255"}},
        {"empty name is no default", "[main]\r\npcname=\r\n", {true, "", "192.168.0.255"}},
        {"other section ignored", "[other]\r\npcname=x\r\nsystray=0\r\n", {true, "setup", "192.168.0.255"}},
        {"systray $0", "[main]\r\nsystray=$0\r\n", {false, "setup", "192.168.0.255"}},
        {"systray 0x00", "[main]\r\nsystray=0x00\r\n", {false, "setup", "192.168.0.255"}},
        {"systray 1", "[main]\r\nsystray=1\r\n", {true, "setup", "192.168.0.255"}},
        {"systray yes", "[main]\r\nsystray=yes\r\n", {true, "setup", "192.168.0.255"}},
        {"systray 0x", "[main]\r\nsystray=0x\r\n", {true, "setup", "192.168.0.255"}},
        {"systray empty", "[main]\r\nsystray=\r\n", {true, "setup", "192.168.0.255"}},
        {"long name cut to 1023 bytes",
         "[main]\r\npcname=" + QByteArray(1500, 'n') + "\r\n",
         {true, QByteArray(1023, 'n'), "192.168.0.255"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the whole file before reading it.
        ASSERT_TRUE(writeBytes(iniPath(), c.file));
        readconfig();
        EXPECT_EQ(c.expected.pcname, Tconfig.pcname);
        EXPECT_EQ(c.expected.systray, Tconfig.systray);
        EXPECT_EQ(c.expected.broadcast, Tconfig.broadcast);
    }
}

TEST_F(TconfigTest, WritesTheKeysInOrderAndCreatesTheFolder)
{
    // Two folder levels that do not exist yet; writeconfig must create both.
    const QString folder = dir.filePath(QStringLiteral("new/config"));
    useConfigFolder(folder);
    Tconfig = TconfigRecord{false, "alpha", "127.255.255.255"};
    writeconfig();
    EXPECT_EQ(QByteArray("[main]\r\npcname=alpha\r\nsystray=0\r\nbroadcast=127.255.255.255\r\n"),
              readBytes(folder + QStringLiteral("/Kestro.ini")));
    // The user's alone: the folders made for it and the file.
    EXPECT_EQ(0700u, modeOf(dir.filePath(QStringLiteral("new"))));
    EXPECT_EQ(0700u, modeOf(folder));
    EXPECT_EQ(0600u, modeOf(folder + QStringLiteral("/Kestro.ini")));
    // A second write replaces the systray value in place instead of adding a second key.
    Tconfig.systray = true;
    writeconfig();
    EXPECT_EQ(QByteArray("[main]\r\npcname=alpha\r\nsystray=1\r\nbroadcast=127.255.255.255\r\n"),
              readBytes(folder + QStringLiteral("/Kestro.ini")));
}

TEST_F(TconfigTest, WriteKeepsTheRestOfTheFileAndReadsBack)
{
    ASSERT_TRUE(writeBytes(iniPath(), "; mine\r\n[main]\r\nsystray=1\r\nextra=keep\r\n[other]\r\nx=1\r\n"));
    // The name holds a raw 0xe9 byte, not UTF-8, and must come back unchanged.
    Tconfig = TconfigRecord{false, "b\xe9ta", "127.0.0.1"};
    writeconfig();
    // systray is updated where it stood, the missing pcname and broadcast are added after the last
    // line of [main] and before [other], and the comment and the extra key stay.
    EXPECT_EQ(QByteArray("; mine\r\n[main]\r\nsystray=0\r\nextra=keep\r\npcname=b\xe9ta\r\nbroadcast=127.0.0.1\r\n"
                         "[other]\r\nx=1\r\n"),
              readBytes(iniPath()));
    Tconfig = TconfigRecord{};
    readconfig();
    EXPECT_EQ(QByteArray("b\xe9ta"), Tconfig.pcname);
    EXPECT_FALSE(Tconfig.systray);
    EXPECT_EQ(QByteArray("127.0.0.1"), Tconfig.broadcast);
}

TEST_F(TconfigTest, ANameWithALineBreakCannotPlantSettings)
{
    // The name tries to end its own line and start a broadcast key.
    Tconfig = TconfigRecord{false, "x\r\nbroadcast=10.0.0.255", "127.255.255.255"};
    writeconfig();
    Tconfig = TconfigRecord{};
    readconfig();
    // Read back, the name is only the part before the line break, and broadcast keeps the written
    // value, so the embedded line did not become a key.
    EXPECT_EQ(QByteArray("x"), Tconfig.pcname);
    EXPECT_EQ(QByteArray("127.255.255.255"), Tconfig.broadcast);
}

TEST_F(TconfigTest, AFileThatCannotBeWrittenFails)
{
    Tconfig = TconfigRecord{true, "alpha", "127.255.255.255"};
    {
        SCOPED_TRACE("Kestro.ini is a folder");
        // A folder sits where the file belongs: the write fails and the folder is left as it was.
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("Kestro.ini")));
        expectUnableToWrite();
        EXPECT_TRUE(QFileInfo(iniPath()).isDir());
    }
    {
        SCOPED_TRACE("the config folder is a file");
        const QString plain = dir.filePath(QStringLiteral("plain"));
        ASSERT_TRUE(writeBytes(plain, "x"));
        // The config folder path now names a plain file, so nothing can be created under it, and
        // the file's content must survive.
        useConfigFolder(plain);
        expectUnableToWrite();
        EXPECT_EQ(QByteArray("x"), readBytes(plain));
    }
}

TEST_F(TconfigTest, KeysAfterTheFailingOneAreNotWritten)
{
    // pcname rewrites the file at its old size, systray would grow it past
    // the limit and fails; broadcast would shrink it, so it could be written
    // if writeconfig went on.
    const QByteArray old = "[main]\r\npcname=a\r\nbroadcast=127.255.255.255.padding.padding\r\n";
    ASSERT_TRUE(writeBytes(iniPath(), old));
    Tconfig = TconfigRecord{true, "b", "127.0.0.1"};
    {
        // Caps the file size at the old file's length, for this block only.
        FileSizeLimit limit(static_cast<rlim_t>(old.size()));
        ASSERT_TRUE(limit.ok());
        expectUnableToWrite();
    }
    // pcname was rewritten to b, no systray line appears, and broadcast keeps its old padded
    // value, so writing stopped at the failing key.
    EXPECT_EQ(QByteArray("[main]\r\npcname=b\r\nbroadcast=127.255.255.255.padding.padding\r\n"), readBytes(iniPath()));
}

// A settings file that is there but not the user's own small regular file:
// Kestro runs on the defaults, tells the user once (naming the file and
// why), and neither the Configuration dialog nor More settings writes it.
TEST_F(TconfigTest, ARefusedFileIsToldOnceGivesTheDefaultsAndIsNeverWritten)
{
    // A file holding settings of its own; if any of them were read, the defaults checked below
    // would not hold.
    const QString victim = dir.filePath(QStringLiteral("bashrc"));
    ASSERT_TRUE(writeBytes(victim, "[main]\r\npcname=victim\r\nsystray=0\r\nbroadcast=10.9.9.9\r\n"));
    for (const PlantedCase& c : kPlantedCases) {
        SCOPED_TRACE(c.name);
        // A file and a folder left by the previous case are both removed, so each plant starts
        // from nothing.
        QFile::remove(iniPath());
        QDir().rmdir(iniPath());
        {
            // readconfig with no file must show no error box before the case plants anything.
            testsupport::NoticeRecorder settledFirst;
            readconfig(); // no file: nothing to tell
            EXPECT_TRUE(settledFirst.errorBoxes.empty());
        }
        // plant may fail only where the case needs root, which is allowed only for another user's
        // file.
        if (!plant(c.kind, iniPath(), victim)) {
            ASSERT_EQ(c.kind, Planted::OtherUsersFile) << "only a chown may need root";
            continue;
        }
        const FileState planted = stateOf(iniPath());
        const FileState victimBefore = stateOf(victim);
        // Watches the path for an open that blocks on a FIFO, which fired() reports below.
        FifoWatchdog watchdog(iniPath());
        testsupport::NoticeRecorder recorder;

        Tconfig = TconfigRecord{false, "stale", "stale"};
        readconfig();
        EXPECT_EQ(QByteArray("setup"), Tconfig.pcname);
        EXPECT_TRUE(Tconfig.systray);
        EXPECT_EQ(QByteArray("192.168.0.255"), Tconfig.broadcast);
        readExtraConfig();
        EXPECT_EQ(ExtraSettings(), extraConfig);
        // A second read, as when the Configuration dialog opens, must not tell the user again.
        readconfig(); // the Configuration dialog opens
        ASSERT_EQ(1u, recorder.errorBoxes.size()) << "told once";
        EXPECT_EQ(QStringLiteral("The settings file %1 is not used: %2. Kestro runs on the default settings and "
                                 "does not write to that file.")
                      .arg(iniPath(), QString::fromUtf8(c.reason)),
                  recorder.errorBoxes.front());

        // Both writers must refuse: writeconfig with its usual error, and writeExtraConfig with a
        // KestroError.
        Tconfig = TconfigRecord{false, "mine", "127.255.255.255"};
        expectUnableToWrite();
        extraConfig = ExtraSettings{false, {"10.0.0.1"}, true};
        EXPECT_THROW(writeExtraConfig(), KestroError);

        EXPECT_FALSE(watchdog.fired()) << "an open waited on the FIFO";
        // Neither the planted file nor the file it may point at changed in any way that stateOf
        // can see.
        EXPECT_EQ(planted, stateOf(iniPath()));
        EXPECT_EQ(victimBefore, stateOf(victim));
        EXPECT_EQ(1u, recorder.errorBoxes.size());
    }
    // Resets the global extra settings so that later tests start from the defaults.
    extraConfig = ExtraSettings();
}
