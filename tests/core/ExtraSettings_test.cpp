/*
 * Tests the [extra] section of the profile ini. The tests cover reading it with readExtraSettings,
 * writing it with writeExtraSettings and writeTrayTold, and the address-list helpers
 * broadcastTargets and addedAddresses. Reading falls back to the defaults for keys that are
 * missing, empty or not parsable. Writing changes only the keys of [extra] that the settings own.
 * It appends any of them that are missing and keeps every other byte of the file, line endings
 * included. A list too long for one profile value is cut between whole addresses.
 */
#include "core/ExtraSettings.h"

#include "core/ProfileFile.h"
#include "tests/core/TestFiles.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class ExtraSettingsTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // The file lives in the temporary directory. It exists only after a test writes it.
    QString file() const { return dir.filePath(QStringLiteral("Kestro.ini")); }
    QTemporaryDir dir;
};

using Addresses = QList<QByteArray>;

} // namespace

TEST_F(ExtraSettingsTest, DefaultsWithoutFileOrSection)
{
    // With no file at all, the settings read equal a default-built ExtraSettings. A file with only
    // [main] reads the same: notifications on, no extra addresses, history off.
    const ExtraSettings defaults;
    EXPECT_EQ(defaults, readExtraSettings(file()));
    ASSERT_TRUE(writeBytes(file(), "[main]\r\npcname=a\r\n"));
    const ExtraSettings read = readExtraSettings(file());
    EXPECT_TRUE(read.desktopNotifications);
    EXPECT_TRUE(read.extraAddresses.isEmpty());
    EXPECT_FALSE(read.chatHistory);
}

TEST_F(ExtraSettingsTest, ValuesAsWrittenByHand)
{
    struct Case {
        const char* name;
        QByteArray section;
        bool notify;
        Addresses addresses;
        bool history;
    };
    // Flags follow the profile's integer rule: "$0" reads as 0 and "0x10" as 16, and any nonzero
    // value is on. Words and empty values keep the defaults. Addresses split on spaces, commas,
    // semicolons and tabs. Empty pieces are dropped, and a repeat is kept once, at its first
    // place.
    const Case cases[] = {
        {"all set", "notify=0\r\naddresses=10.1.2.255 vpn-gw\r\nhistory=1\r\n", false, {"10.1.2.255", "vpn-gw"}, true},
        {"flags by the profile's integer rule", "notify=$0\r\nhistory=0x10\r\n", false, {}, true},
        {"words are no integers: defaults", "notify=no\r\nhistory=yes\r\n", true, {}, false},
        {"empty values: defaults", "notify=\r\naddresses=\r\nhistory=\r\n", true, {}, false},
        {"separators mixed, repeats once", "addresses= a,b;;c\t a ,\r\n", true, {"a", "b", "c"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // [extra] comes after another section, so the reader has to find it rather than take the
        // first one.
        ASSERT_TRUE(writeBytes(file(), "[main]\r\npcname=x\r\n[extra]\r\n" + c.section));
        const ExtraSettings read = readExtraSettings(file());
        EXPECT_EQ(c.notify, read.desktopNotifications);
        EXPECT_EQ(c.addresses, read.extraAddresses);
        EXPECT_EQ(c.history, read.chatHistory);
    }
}

// The link is on unless turned off; its port is an unprivileged one, and
// anything else keeps the default rather than some other port.
TEST_F(ExtraSettingsTest, LinkAndItsPort)
{
    struct Case {
        const char* name;
        QByteArray section;
        bool link;
        int port;
    };
    // linkport accepts 1024 to 65535, and the spaces around the value are trimmed. 443, 65536,
    // trailing letters and an empty value all keep 26260 rather than some other port. An empty
    // link= leaves the link on.
    const Case cases[] = {
        {"absent: on, the default port", "", true, 26260},
        {"off", "link=0\r\n", false, 26260},
        {"another port", "linkport=40000\r\n", true, 40000},
        {"lowest and highest", "linkport= 1024 \r\n", true, 1024},
        {"highest", "linkport=65535\r\n", true, 65535},
        {"privileged port refused", "linkport=443\r\n", true, 26260},
        {"beyond the range refused", "linkport=65536\r\n", true, 26260},
        {"not a number", "linkport=26260x\r\n", true, 26260},
        {"empty", "link=\r\nlinkport=\r\n", true, 26260},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeBytes(file(), "[extra]\r\n" + c.section));
        const ExtraSettings read = readExtraSettings(file());
        EXPECT_EQ(c.link, read.link);
        EXPECT_EQ(c.port, read.linkPort);
    }
}

// Received files go to the user's folder only when it is a whole path; the
// folder's name is kept as the file system's bytes, whatever they are.
TEST_F(ExtraSettingsTest, DownloadFolderAndAcceptingFromVerifiedComputers)
{
    struct Case {
        const char* name;
        QByteArray section;
        QString folder; // empty: the default
        bool acceptVerified;
    };
    // A downloads path that is not absolute gives the default. An absolute one is cleaned: doubled
    // slashes, "." parts and the trailing slash are removed. acceptverified is on only for a
    // number.
    const Case cases[] = {
        {"nothing set", "", {}, false},
        {"a folder of the user's", "downloads=/srv/in box\r\nacceptverified=1\r\n", "/srv/in box", true},
        {"UTF-8 name",
         "downloads=/home/a/T\xc3\xa9"
         "l\xc3\xa9"
         "chargements\r\n",
         "/home/a/T\u00e9l\u00e9chargements", false},
        {"cleaned", "downloads=/home/a//in/./x/\r\n", "/home/a/in/x", false},
        {"relative: the default", "downloads=Downloads\r\n", {}, false},
        {"not a number: off", "acceptverified=yes\r\n", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeBytes(file(), "[extra]\r\n" + c.section));
        const ExtraSettings read = readExtraSettings(file());
        // downloadFolderOf gives the default folder when no folder is set, and the set folder
        // otherwise.
        EXPECT_EQ(c.folder.isEmpty() ? defaultDownloadFolder() : c.folder, downloadFolderOf(read));
        EXPECT_EQ(c.acceptVerified, read.acceptVerified);
    }
    EXPECT_TRUE(defaultDownloadFolder().endsWith(QStringLiteral("/Kestro")));

    ASSERT_TRUE(writeBytes(file(), "[extra]\r\n"));
    ExtraSettings settings;
    // On the write side, the folder name goes out as its UTF-8 bytes and reads back equal.
    settings.downloadFolder = QString::fromUtf8("/home/a/T\xc3\xa9"
                                                "l\xc3\xa9"
                                                "chargements");
    settings.acceptVerified = true;
    ASSERT_TRUE(writeExtraSettings(file(), settings));
    EXPECT_TRUE(readBytes(file()).contains("downloads=/home/a/T\xc3\xa9"
                                           "l\xc3\xa9"
                                           "chargements\r\nacceptverified=1\r\n"))
        << "the file system's bytes, as they are";
    EXPECT_EQ(settings, readExtraSettings(file()));
}

TEST_F(ExtraSettingsTest, WritingKeepsEveryOtherLineByteForByte)
{
    // The file holds a comment line, Latin-1 bytes, a line ending in LF alone, a line ending in CR
    // alone, and an unknown key inside [extra]. All of these must survive unchanged.
    const QByteArray before = "; kept\r\n[main]\r\npcname=\xe9t\xe9\r\nsystray=0\r\n  broadcast = 10.0.0.255 \n"
                              "[other]\rkey=value\r\n[extra]\r\nnotify=1\r\nmine=keep\r\n";
    ASSERT_TRUE(writeBytes(file(), before));
    ExtraSettings settings;
    settings.desktopNotifications = false;
    settings.extraAddresses = {"10.9.0.255", "host.example"};
    settings.chatHistory = true;
    ASSERT_TRUE(writeExtraSettings(file(), settings));
    // notify is rewritten in place and mine=keep stays where it was. Keys missing from the file
    // are appended at the end of [extra] in a fixed order: addresses, history, poollines,
    // hidetext, downloads, acceptverified. Keys left unset are written with their default values,
    // such as poollines=10000 and an empty downloads.
    EXPECT_EQ(QByteArray("; kept\r\n[main]\r\npcname=\xe9t\xe9\r\nsystray=0\r\n  broadcast = 10.0.0.255 \n"
                         "[other]\rkey=value\r\n[extra]\r\nnotify=0\r\nmine=keep\r\n"
                         "addresses=10.9.0.255 host.example\r\nhistory=1\r\npoollines=10000\r\nhidetext=0\r\n"
                         "downloads=\r\nacceptverified=0\r\n"),
              readBytes(file()));
    EXPECT_EQ(settings, readExtraSettings(file()));

    // And the other way round: the three keys of [main] leave [extra] alone.
    const QByteArray extra = readBytes(file()).sliced(readBytes(file()).indexOf("[extra]"));
    // Writing two keys of [main] leaves the [extra] part at the file's end unchanged, byte for
    // byte.
    ASSERT_TRUE(profileWriteString(file(), "main", "broadcast", "10.1.1.255"));
    ASSERT_TRUE(profileWriteString(file(), "main", "pcname", "new"));
    EXPECT_TRUE(readBytes(file()).endsWith(extra));
}

TEST_F(ExtraSettingsTest, HideTextIsASettingAndTrayToldTheProgramsOwnRecord)
{
    ASSERT_TRUE(writeBytes(file(), "[extra]\r\nhidetext=1\r\n"));
    ExtraSettings read = readExtraSettings(file());
    EXPECT_TRUE(read.hideMailText);
    EXPECT_FALSE(read.trayTold);

    // The settings' own write leaves the record alone, whatever it holds...
    ASSERT_TRUE(writeTrayTold(file()));
    EXPECT_EQ(QByteArray("[extra]\r\nhidetext=1\r\ntraytold=1\r\n"), readBytes(file()));
    read.hideMailText = false;
    read.trayTold = false;
    // The settings are written with trayTold false, yet that write leaves traytold alone, so the
    // record still reads as set.
    ASSERT_TRUE(writeExtraSettings(file(), read));
    read = readExtraSettings(file());
    EXPECT_FALSE(read.hideMailText);
    EXPECT_TRUE(read.trayTold) << "a window that shows settings cannot undo the record";
    EXPECT_TRUE(readBytes(file()).contains("\r\ntraytold=1\r\n"));
}

TEST_F(ExtraSettingsTest, WhatIsWrittenIsWhatIsReadEvenForALongList)
{
    ExtraSettings settings;
    // This builds 200 addresses of up to 13 characters each, joined by spaces. That is longer than
    // one profile value can hold, so fewer are read back.
    for (int i = 0; i < 200; ++i)
        settings.extraAddresses.append("10.20." + QByteArray::number(i) + ".255");
    ASSERT_TRUE(writeExtraSettings(file(), settings));
    const ExtraSettings read = readExtraSettings(file());
    ASSERT_FALSE(read.extraAddresses.isEmpty());
    ASSERT_LT(read.extraAddresses.size(), settings.extraAddresses.size());
    // Whole addresses only: the kept ones are the first ones, none cut.
    EXPECT_EQ(settings.extraAddresses.first(read.extraAddresses.size()), read.extraAddresses);
    // addressListText already keeps the joined text within kProfileValueMax.
    EXPECT_LE(addressListText(settings.extraAddresses).size(), kProfileValueMax);
}

TEST_F(ExtraSettingsTest, AFileThatCannotBeWrittenIsReported)
{
    // A folder where the ini file should be makes the write fail, and the failure is reported.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("Kestro.ini"))); // a folder where the file should be
    EXPECT_FALSE(writeExtraSettings(file(), ExtraSettings{}));
}

TEST(ExtraAddresses, BroadcastTargets)
{
    struct Case {
        const char* name;
        QByteArray broadcast;
        Addresses extras;
        Addresses expected;
    };
    // The broadcast address comes first, then the extras in their order. An extra equal to the
    // broadcast is dropped. An empty broadcast still takes the first place.
    const Case cases[] = {
        {"no extras: the broadcast alone", "10.0.0.255", {}, {"10.0.0.255"}},
        {"extras after the broadcast, in order",
         "10.0.0.255",
         {"10.1.0.255", "10.2.0.7"},
         {"10.0.0.255", "10.1.0.255", "10.2.0.7"}},
        {"an extra equal to the broadcast is not sent twice", "10.0.0.255", {"10.0.0.255", "b"}, {"10.0.0.255", "b"}},
        {"an empty broadcast stays first", "", {"a"}, {"", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, broadcastTargets(c.broadcast, c.extras));
    }
}

TEST(ExtraAddresses, AddedAddresses)
{
    // addedAddresses gives the entries of the second list that are not in the first, in the second
    // list's order. For example, {a, b} against {b, c, a, d} gives {c, d}.
    EXPECT_EQ(Addresses({"c", "d"}), addedAddresses({"a", "b"}, {"b", "c", "a", "d"}));
    EXPECT_EQ(Addresses(), addedAddresses({"a", "b"}, {"b"}));
    EXPECT_EQ(Addresses({"a"}), addedAddresses({}, {"a"}));
}
