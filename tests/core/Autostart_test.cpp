#include "core/Autostart.h"

#include "tests/core/TestFiles.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class AutostartTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const char* relative) const { return dir.filePath(QString::fromUtf8(relative)); }
    Autostart autostart() const
    {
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
    install("usr", "[Desktop Entry]\nExec=kestro --from-usr\n");
    install("usr-local", "[Desktop Entry]\nExec=kestro --from-local\n");
    const Autostart entry = autostart();
    EXPECT_EQ(path("usr-local") + "/applications/kestro.desktop", entry.installedEntry());
    EXPECT_FALSE(entry.isOn());

    ASSERT_TRUE(entry.set(true)); // the autostart folder does not exist yet
    EXPECT_TRUE(entry.isOn());
    EXPECT_EQ(path("config/autostart/kestro.desktop"), entry.entryPath());
    EXPECT_EQ(QByteArray("[Desktop Entry]\nExec=kestro --from-local\n"), readBytes(entry.entryPath()));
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
    EXPECT_EQ(QByteArray("[Desktop Entry]\nType=Application\nName=Kestro\nExec=\"/opt/k/kestro\"\nIcon=kestro\n"
                         "Terminal=false\n"),
              readBytes(entry.entryPath()));
}

TEST_F(AutostartTest, AFolderThatCannotBeWrittenIsReported)
{
    ASSERT_TRUE(QDir().mkpath(path("config")));
    ASSERT_TRUE(writeBytes(path("config/autostart"), "a file, not a folder"));
    EXPECT_FALSE(autostart().set(true));
    EXPECT_FALSE(autostart().isOn());
}

TEST(AutostartExec, ReservedCharactersAreEscaped)
{
    struct Case {
        const char* name;
        QString path;
        QString expected;
    };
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
