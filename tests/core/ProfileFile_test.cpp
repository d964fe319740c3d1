/*
 * Tests profileReadString and profileWriteString, which read and write keys in INI-style sections,
 * together with profileBool. The table tests put given bytes in the profile file through reset,
 * run one read or write, and compare the value or the whole file. Reading matches names without
 * regard to case, strips a set of blank bytes, takes the first section and the first key of a
 * name, removes one pair of quotes and cuts values to 1023 bytes. Writing changes only the one
 * line, or adds a line or section, keeps every other byte, and cuts the value at the first CR, LF
 * or NUL. A file that starts with the UTF-16 little-endian mark is read as text, returned as
 * UTF-8, and written back in UTF-16.
 */
#include "core/ProfileFile.h"
#include "tests/core/TestFiles.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <optional>

namespace {

class ProfileTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString file() const { return dir.filePath(QStringLiteral("Kestro.ini")); }
    // The file is removed first so no earlier case leaks into this one. With nullopt it stays
    // absent.
    void reset(const std::optional<QByteArray>& content)
    {
        QFile::remove(file());
        if (content) {
            ASSERT_TRUE(writeBytes(file(), *content));
        }
    }

    QTemporaryDir dir;
};

// A default no file contains, so a read that found nothing is plain to see.
const QByteArray kDef = "<default>";

} // namespace

TEST_F(ProfileTest, ReadingRules)
{
    struct Case {
        const char* name;
        std::optional<QByteArray> file; // nullopt: no file at all
        QByteArray key;
        QByteArray expected;
    };
    // At 2000 bytes the value is well past the 1023-byte cap that reads apply.
    const QByteArray longValue(2000, 'v');
    // Spaces, tabs, vertical tab, form feed and Ctrl-Z are trimmed, and a line of only them is
    // blank. Only a leading ';' starts a comment. A second section of the same name is never read.
    // A key line without '=' gives the default even though a later line sets the key. "[]" is a
    // section of its own, and "[broken" with no ']' is read as an entry of [main]. Quotes are
    // removed before the cut, so 1023 bytes remain.
    const Case cases[] = {
        {"missing file", std::nullopt, "pcname", kDef},
        {"empty file", "", "pcname", kDef},
        {"CR LF", "[main]\r\npcname=alpha\r\n", "pcname", "alpha"},
        {"LF", "[main]\npcname=alpha\n", "pcname", "alpha"},
        {"lone CR", "[main]\rpcname=alpha\rbroadcast=b", "broadcast", "b"},
        {"no break at the end", "[main]\r\npcname=alpha", "pcname", "alpha"},
        {"names ignore case", "[MaIn]\r\nPCNAME=alpha\r\n", "pcname", "alpha"},
        {"spaces round the section name, text after ]", " \t[  main \t] junk=1\r\npcname=a\r\n", "pcname", "a"},
        {"key and value trimmed of spaces and tabs", "[main]\r\n \t pcname \t= \t x  y \t\r\n", "pcname", "x  y"},
        {"vertical tab, form feed and Ctrl-Z trimmed like spaces",
         "\v[\f main\x1a]\r\n\x1a\fpcname\v\x1a=\v\f x\x1ay \x1a\v\f\r\n", "pcname", "x\x1ay"},
        {"a line of them is blank, and Ctrl-Z ends no file", "[main]\r\n\x1a\v\f\r\npcname=a\x1a\r\nz=1", "pcname",
         "a"},
        {"other control bytes are kept", "[main]\r\npcname=\x1bx\x1c\r\n", "pcname", "\x1bx\x1c"},
        {"blank lines skipped", "\r\n  \r\n[main]\r\n\t\r\n\r\npcname=a\r\n", "pcname", "a"},
        {"semicolon starts a comment", "[main]\r\n;pcname=bad\r\n  ; pcname=bad\r\npcname=good\r\n", "pcname", "good"},
        {"hash is no comment", "[main]\r\n#pcname=x\r\npcname=y\r\n", "#pcname", "x"},
        {"no comment after a value", "[main]\r\npcname=a ; b # c\r\n", "pcname", "a ; b # c"},
        {"only the first section of a name", "[main]\r\nother=1\r\n[x]\r\n[main]\r\npcname=second\r\n", "pcname", kDef},
        {"first matching key wins", "[main]\r\npcname=a\r\nPCName=b\r\n", "pcname", "a"},
        {"key of another section", "[other]\r\npcname=x\r\n[main]\r\n", "pcname", kDef},
        {"key before any section", "pcname=x\r\n[main]\r\n", "pcname", kDef},
        {"split at the first =", "[main]\r\npcname = a=b \r\n", "pcname", "a=b"},
        {"double quotes removed", "[main]\r\npcname=\" x y \"\r\n", "pcname", " x y "},
        {"single quotes removed", "[main]\r\npcname='x'\r\n", "pcname", "x"},
        {"one pair only", "[main]\r\npcname=\"\"x\"\"\r\n", "pcname", "\"x\""},
        {"unmatched quotes kept", "[main]\r\npcname=\"x'\r\n", "pcname", "\"x'"},
        {"lone quote kept", "[main]\r\npcname=\"\r\n", "pcname", "\""},
        {"empty quotes", "[main]\r\npcname=\"\"\r\n", "pcname", ""},
        {"empty value is no default", "[main]\r\npcname=\r\n", "pcname", ""},
        {"blank value is no default", "[main]\r\npcname =  \t\r\n", "pcname", ""},
        {"key without = reads as missing", "[main]\r\npcname\r\npcname=later\r\n", "pcname", kDef},
        {"value cut to 1023 bytes", "[main]\r\npcname=" + longValue + "\r\n", "pcname", longValue.left(1023)},
        {"quotes go before the cut", "[main]\r\npcname=\"" + longValue + "\"\r\n", "pcname", longValue.left(1023)},
        {"1023 bytes whole", "[main]\r\npcname=" + longValue.left(1023) + "\r\n", "pcname", longValue.left(1023)},
        {"high bytes unchanged", "[main]\r\npcname=\x80\xe9\xff\r\n", "pcname", "\x80\xe9\xff"},
        {"open bracket without close is an entry", "[main]\r\n[broken\r\npcname=x\r\n", "pcname", "x"},
        {"empty section name", "[]\r\npcname=x\r\n[main]\r\n", "pcname", kDef},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.file);
        EXPECT_EQ(c.expected, profileReadString(file(), "main", c.key, kDef));
    }
}

TEST_F(ProfileTest, AFolderOrUnreadablePathGivesTheDefault)
{
    // A path that is a folder, and one whose parent folder does not exist, both read as the
    // default.
    EXPECT_EQ(kDef, profileReadString(dir.path(), "main", "pcname", kDef));
    EXPECT_EQ(kDef, profileReadString(dir.filePath(QStringLiteral("no/such.ini")), "main", "pcname", kDef));
}

TEST_F(ProfileTest, WritingRules)
{
    struct Case {
        const char* name;
        std::optional<QByteArray> file;
        QByteArray key;
        QByteArray value;
        QByteArray expected;
    };
    // A replaced line loses its spaces around '=' but keeps the key spelled as in the file and its
    // own line break, such as the LF in the third case. A new key goes right after the section's
    // last entry, before any comment or blank line that follows, and always ends in CR LF, even in
    // an LF file. A missing section is appended at the end, after a CR LF is added to a last line
    // that has none. With two [main] sections the key is added to the first and the second is left
    // alone.
    const Case cases[] = {
        {"missing file", std::nullopt, "pcname", "alpha", "[main]\r\npcname=alpha\r\n"},
        {"empty file", "", "pcname", "alpha", "[main]\r\npcname=alpha\r\n"},
        {"replaced in place, other lines byte for byte",
         "; top \n[Other]\r\npcname=1\r\n[MAIN]  x\r\n  PCNAME = old  \nsystray=1 \r\n\r\n", "pcname", "new",
         "; top \n[Other]\r\npcname=1\r\n[MAIN]  x\r\nPCNAME=new\nsystray=1 \r\n\r\n"},
        {"an existing key keeps its spelling", "[main]\r\nPcName=old\r\n", "pcname", "new", "[main]\r\nPcName=new\r\n"},
        {"a key found past Ctrl-Z and form feed", "[main]\r\n\x1a\fPcName\v=old\r\n", "pcname", "new",
         "[main]\r\nPcName=new\r\n"},
        {"only the first of two keys", "[main]\r\npcname=a\r\npcname=b\r\n", "pcname", "c",
         "[main]\r\npcname=c\r\npcname=b\r\n"},
        {"only the first section of a name", "[main]\r\na=1\r\n[main]\r\npcname=old\r\n", "pcname", "new",
         "[main]\r\na=1\r\npcname=new\r\n[main]\r\npcname=old\r\n"},
        {"last line without a break", "[main]\r\npcname=old", "pcname", "new", "[main]\r\npcname=new"},
        {"lone CR line ends kept", "[main]\rpcname=old\rb=2\r", "pcname", "new", "[main]\rpcname=new\rb=2\r"},
        {"new key after the last entry", "[main]\r\na=1\r\n; note\r\n\r\n[x]\r\nb=2\r\n", "pcname", "v",
         "[main]\r\na=1\r\npcname=v\r\n; note\r\n\r\n[x]\r\nb=2\r\n"},
        {"new key in a section without entries", "[main]\n[x]\n", "pcname", "v", "[main]\npcname=v\r\n[x]\n"},
        {"new key after a last line without a break", "[main]\r\na=1", "pcname", "v", "[main]\r\na=1\r\npcname=v\r\n"},
        {"missing section appended", "[x]\r\nb=2\r\n", "pcname", "v", "[x]\r\nb=2\r\n[main]\r\npcname=v\r\n"},
        {"missing section after a last line without a break", "[x]\r\nb=2", "pcname", "v",
         "[x]\r\nb=2\r\n[main]\r\npcname=v\r\n"},
        {"empty value", "[main]\r\npcname=old\r\n", "pcname", "", "[main]\r\npcname=\r\n"},
        {"high bytes", std::nullopt, "pcname", "\xe9\xff", "[main]\r\npcname=\xe9\xff\r\n"},
        {"a value stops at CR LF", std::nullopt, "pcname", "x\r\nsystray=9", "[main]\r\npcname=x\r\n"},
        {"a value stops at LF", std::nullopt, "pcname", "x\ny", "[main]\r\npcname=x\r\n"},
        {"a value stops at CR", "[main]\r\npcname=old\r\n", "pcname", "x\ry", "[main]\r\npcname=x\r\n"},
        {"a value stops at NUL", std::nullopt, "pcname", QByteArray("x\0y", 3), "[main]\r\npcname=x\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.file);
        EXPECT_TRUE(profileWriteString(file(), "main", c.key, c.value));
        EXPECT_EQ(c.expected, readBytes(file()));
    }
}

TEST_F(ProfileTest, ALineBreakInAValueCannotPlantAKey)
{
    // The value is cut at its first CR LF, so only "x" is stored. The keys hidden after the break
    // are never written, and reading them gives the default.
    ASSERT_TRUE(profileWriteString(file(), "main", "pcname", "x\r\nsystray=9\r\n[main]\r\nbroadcast=1.2.3.4"));
    EXPECT_EQ(QByteArray("x"), profileReadString(file(), "main", "pcname", kDef));
    EXPECT_EQ(kDef, profileReadString(file(), "main", "systray", kDef));
    EXPECT_EQ(kDef, profileReadString(file(), "main", "broadcast", kDef));
}

TEST_F(ProfileTest, WrittenValuesReadBack)
{
    // The last value is exactly 1023 bytes, the read cap, so it must still read back whole.
    const QByteArray values[] = {"alpha", "", "a=b", "\x80\xe9\xff", "with  inner  spaces", QByteArray(1023, 'q')};
    for (const QByteArray& v : values) {
        SCOPED_TRACE(v.left(20).toStdString());
        ASSERT_TRUE(profileWriteString(file(), "main", "pcname", v));
        // Writing a second key between the write and the read checks that adding one key leaves
        // the other intact.
        ASSERT_TRUE(profileWriteString(file(), "main", "broadcast", "127.255.255.255"));
        EXPECT_EQ(v, profileReadString(file(), "main", "pcname", kDef));
        EXPECT_EQ(QByteArray("127.255.255.255"), profileReadString(file(), "main", "broadcast", kDef));
    }
}

namespace {

// Builds UTF-16 little-endian bytes after the FF FE mark, low byte first. QString iterates UTF-16
// units, so a character past U+FFFF comes out as its two surrogates, and a lone surrogate passes
// through unchanged.
QByteArray utf16(const QString& text)
{
    QByteArray bytes("\xff\xfe");
    for (const QChar c : text) {
        bytes += static_cast<char>(c.unicode() & 0xFF);
        bytes += static_cast<char>(c.unicode() >> 8);
    }
    return bytes;
}

} // namespace

TEST_F(ProfileTest, AUtf16FileWithItsByteOrderMarkIsReadAsText)
{
    reset(
        utf16(QStringLiteral("[Main]\r\n PcName = J\u00e9r\u00f4me \u20ac\r\nsystray=0\r\nbroadcast=\U0001F600\r\n")));
    EXPECT_EQ(QByteArray("J\xc3\xa9r\xc3\xb4me \xe2\x82\xac"), profileReadString(file(), "main", "pcname", kDef));
    EXPECT_EQ(QByteArray("0"), profileReadString(file(), "main", "systray", kDef));
    EXPECT_EQ(QByteArray("\xf0\x9f\x98\x80"), profileReadString(file(), "main", "broadcast", kDef));
    EXPECT_EQ(kDef, profileReadString(file(), "main", "missing", kDef));

    // 1023 bytes at most, cut where a character ends.
    reset(utf16(QStringLiteral("[main]\r\npcname=") + QString(600, QChar(0xE9))));
    // Each é takes 2 UTF-8 bytes. 511 of them fill 1022 bytes, and a 512th would need 1024, so the
    // cut falls at 1022 and never inside a character.
    EXPECT_EQ(QByteArray("\xc3\xa9").repeated(511), profileReadString(file(), "main", "pcname", kDef));
    // Without the mark, the same bytes are no text.
    reset(utf16(QStringLiteral("[main]\r\npcname=x\r\n")).sliced(2));
    EXPECT_EQ(kDef, profileReadString(file(), "main", "pcname", kDef));
}

TEST_F(ProfileTest, AUtf16FileStaysUtf16AndKeepsItsOtherLinesUnitForUnit)
{
    // Other lines hold a lone surrogate, a pair, a NUL unit and a character
    // past Latin-1; the file ends in an odd byte.
    QString other = QStringLiteral("; \u20ac x");
    other += QChar(0xD800);
    other += QStringLiteral(" \U0001F600 ");
    other += QChar(0xDC00);
    other += QChar(0);
    // The trailing 0x41 leaves the file one byte short of a whole UTF-16 unit. That odd byte must
    // come back unchanged, as must the surrogates and the NUL unit in the other line.
    const QByteArray before = utf16(other + QStringLiteral("\r\n[main]\r\nPcName=old\r\nz=\u00ff\r\n")) + "\x41";
    reset(before);
    // The UTF-8 value is stored as UTF-16 units, so é becomes the single unit U+00E9.
    ASSERT_TRUE(profileWriteString(file(), "main", "pcname", "new \xc3\xa9"));
    EXPECT_EQ(utf16(other + QStringLiteral("\r\n[main]\r\nPcName=new \u00e9\r\nz=\u00ff\r\n")) + "\x41",
              readBytes(file()));
    // A value that is not UTF-8 goes in as the characters it shows as.
    ASSERT_TRUE(profileWriteString(file(), "main", "pcname", "caf\xe9 \x80"));
    // The bytes E9 and 80 went in as é and the euro sign, and they read back as those characters
    // in UTF-8.
    EXPECT_EQ(QByteArray("caf\xc3\xa9 \xe2\x82\xac"), profileReadString(file(), "main", "pcname", kDef));
    // A new key and a new section are written in UTF-16 too.
    ASSERT_TRUE(profileWriteString(file(), "main", "broadcast", "127.255.255.255"));
    ASSERT_TRUE(profileWriteString(file(), "other", "k", "v"));
    const QByteArray after = readBytes(file());
    // sliced(2) removes the mark from the expected bytes, so contains looks for the line in the
    // file's body.
    EXPECT_TRUE(after.contains(utf16(QStringLiteral("broadcast=127.255.255.255\r\n")).sliced(2)));
    EXPECT_TRUE(after.contains(utf16(QStringLiteral("[other]\r\nk=v\r\n")).sliced(2)));
    EXPECT_EQ(QByteArray("127.255.255.255"), profileReadString(file(), "main", "broadcast", kDef));

    // A file that is only the mark gets the section, in UTF-16.
    reset(QByteArray("\xff\xfe"));
    // A file holding only the mark counts as an empty UTF-16 file, so the new section is written
    // after the mark in UTF-16.
    ASSERT_TRUE(profileWriteString(file(), "main", "pcname", "a"));
    EXPECT_EQ(utf16(QStringLiteral("[main]\r\npcname=a\r\n")), readBytes(file()));
}

TEST_F(ProfileTest, AWriteThatCannotHappenFailsAndChangesNothing)
{
    // A write fails when the path is a folder, when its parent folder is missing, or when its
    // parent is a regular file.
    EXPECT_FALSE(profileWriteString(dir.path(), "main", "pcname", "x"));
    EXPECT_FALSE(profileWriteString(dir.filePath(QStringLiteral("no/such.ini")), "main", "pcname", "x"));
    ASSERT_TRUE(writeBytes(dir.filePath(QStringLiteral("plain")), "x"));
    EXPECT_FALSE(profileWriteString(dir.filePath(QStringLiteral("plain/Kestro.ini")), "main", "pcname", "x"));

    const QByteArray old = "[main]\r\npcname=old\r\n";
    ASSERT_TRUE(writeBytes(file(), old));
    {
        // The write is tried while locked is in scope. If ok() is false the attribute could not be
        // set, so the test is skipped.
        ImmutableFlag locked(file());
        if (!locked.ok())
            GTEST_SKIP() << "the immutable attribute cannot be set here";
        EXPECT_FALSE(profileWriteString(file(), "main", "pcname", "new"));
    }
    EXPECT_EQ(old, readBytes(file()));
    // Besides the profile, only "plain" may remain, so the failed writes left no temporary file.
    EXPECT_TRUE(otherEntries(dir.path(), QStringLiteral("Kestro.ini")).contains(QStringLiteral("plain")));
    EXPECT_EQ(1, otherEntries(dir.path(), QStringLiteral("Kestro.ini")).size());
}

TEST(ProfileBool, FalseExactlyForAnIntegerEqualToZero)
{
    struct Case {
        const char* text;
        bool withTrueDefault;
        bool withFalseDefault;
    };
    // The result is false only for an integer equal to zero. An integer may be decimal with an
    // optional sign, or hex after $, 0x or 0X, with leading spaces but no tab or trailing space.
    // Decimal must fit a signed 32-bit int and hex at most FFFFFFFF, checked by value, so many
    // leading zeros still pass. Anything else, empty text included, gives the default, which is
    // why the two columns differ only there.
    const Case cases[] = {
        // zero, written every way an integer can be
        {"0", false, false},
        {"$0", false, false},
        {"0x00", false, false},
        {"0X0", false, false},
        {" -0", false, false},
        {"+0", false, false},
        {"   000", false, false},
        {"$00000000000000", false, false},
        // integers other than zero
        {"1", true, true},
        {"-1", true, true},
        {"9", true, true},
        {"$a", true, true},
        {"$FFFFFFFF", true, true},
        {"0x10", true, true},
        {"2147483647", true, true},
        {"-2147483648", true, true},
        // not integers: the default
        {"", true, false},
        {"yes", true, false},
        {"true", true, false},
        {"0x", true, false},
        {"0X", true, false},
        {"$", true, false},
        {"-", true, false},
        {" ", true, false},
        {"0 ", true, false},
        {"\t0", true, false},
        {"1.0", true, false},
        {"$g", true, false},
        {"0x0g", true, false},
        {"00x0", true, false},
        {"99999999999", true, false},
        {"2147483648", true, false},
        {"-2147483649", true, false},
        {"$100000000", true, false},
        {"0x100000000", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.withTrueDefault, profileBool(c.text, true));
        EXPECT_EQ(c.withFalseDefault, profileBool(c.text, false));
    }
}
