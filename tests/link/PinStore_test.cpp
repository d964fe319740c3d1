/*
 * Checks PinStore, a file of peer names each pinned to one certificate fingerprint with a verified
 * flag. The tests cover how decide classifies a name and fingerprint, that pin never overwrites
 * while accept replaces and clears verified, and that the file is private. They also cover the
 * strict text format through serialize and parse, the kMaxPins cap, and the shortCode two users
 * compare aloud.
 */
#include "link/PinStore.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// A 32-byte fingerprint made of one repeated byte; hex gives its 64 lowercase hex characters.
QByteArray print(char fill)
{
    return QByteArray(32, fill);
}

QByteArray hex(char fill)
{
    return print(fill).toHex();
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // Gives empty bytes when the file cannot be opened.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(PinStore, DecidesByNameAndFingerprint)
{
    QTemporaryDir dir;
    PinStore pins(dir.filePath(QStringLiteral("pins")));
    ASSERT_TRUE(pins.load());
    ASSERT_TRUE(pins.pin("bravo", print('a')));

    struct Case {
        const char* name;
        QByteArray peer;
        QByteArray fingerprint;
        PinDecision expected;
    };
    const Case cases[] = {
        {"pinned name, same certificate", "bravo", print('a'), PinDecision::Match},
        {"pinned name, other certificate", "bravo", print('b'), PinDecision::Changed},
        {"unknown name", "charlie", print('a'), PinDecision::Unknown},
        {"names compare byte for byte", "Bravo", print('a'), PinDecision::Unknown},
        {"a longer name is another name", "bravo ", print('a'), PinDecision::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, pins.decide(c.peer, c.fingerprint));
    }
}

TEST(PinStore, ChangedKeyStaysBlockedUntilAcceptedAndVerifiedOnlyForThePinnedKey)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pins"));
    PinStore pins(path);
    ASSERT_TRUE(pins.load());
    // With no pin for the name there is nothing to accept.
    EXPECT_FALSE(pins.accept("bravo", print('b'))); // nothing to accept yet
    ASSERT_TRUE(pins.pin("bravo", print('a')));
    EXPECT_FALSE(pins.pin("bravo", print('b'))); // a pin is never replaced by pinning
    // Only the currently pinned fingerprint can be marked verified.
    EXPECT_FALSE(pins.markVerified("bravo", print('b')));
    ASSERT_TRUE(pins.markVerified("bravo", print('a')));
    EXPECT_TRUE(pins.find("bravo")->verified);

    EXPECT_EQ(PinDecision::Changed, pins.decide("bravo", print('b')));
    ASSERT_TRUE(pins.accept("bravo", print('b')));
    EXPECT_EQ(PinDecision::Match, pins.decide("bravo", print('b')));
    // Once accepted, the old key is the one that counts as changed.
    EXPECT_EQ(PinDecision::Changed, pins.decide("bravo", print('a')));
    EXPECT_FALSE(pins.find("bravo")->verified); // a new key is verified anew

    // What was decided is on disk, the user's alone.
    PinStore again(path);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(PinDecision::Match, again.decide("bravo", print('b')));
    struct stat st = {};
    ASSERT_EQ(0, ::stat(QFile::encodeName(path).constData(), &st));
    // Only the owner may read or write the file.
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(PinStore, FileRoundTripsAnyName)
{
    const QList<Pin> pins = {
        {"bravo", print('a'), true},
        {"two words", print('b'), false},
        {"\xe9t\xe9%41\x01", print('c'), false},
        {QByteArray(29, '~'), print('d'), true},
    };
    const QByteArray bytes = PinStore::serialize(pins);
    // A header line, then one line per pin with the escaped name, the hex fingerprint and the
    // flag, separated by single spaces; the space inside a name becomes %20.
    EXPECT_TRUE(bytes.startsWith("kestro-link-pins 1\nbravo " + hex('a') + " verified\ntwo%20words "));
    EXPECT_EQ(pins, PinStore::parse(bytes));
}

TEST(PinStore, DamagedFilesAreRefusedWhole)
{
    const QByteArray head = "kestro-link-pins 1\n";
    const QByteArray good = "bravo " + hex('a') + " verified\n";
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // Each case breaks exactly one rule, and any single break rejects the whole file. The rules:
    // the exact version-1 header, an LF after every line and no CR, no blank lines, exactly three
    // single-space fields, a verified or unverified flag, and 64 lowercase hex characters. The
    // name must be non-empty, at most 29 bytes, free of NUL, escaped only where needed with
    // uppercase hex, and not repeated.
    const Case cases[] = {
        {"no header", good},
        {"other version", "kestro-link-pins 2\n" + good},
        {"no final line feed", head + good.chopped(1)},
        {"CR LF", head + good.chopped(1) + "\r\n"},
        {"empty line", head + good + "\n"},
        {"two fields", head + "bravo " + hex('a') + "\n"},
        {"four fields", head + good.chopped(1) + " x\n"},
        {"two spaces", head + "bravo  " + hex('a') + " verified\n"},
        {"unknown flag", head + "bravo " + hex('a') + " yes\n"},
        {"uppercase fingerprint", head + "bravo " + hex(char(0xab)).toUpper() + " verified\n"},
        {"short fingerprint", head + "bravo " + hex('a').left(62) + " verified\n"},
        {"empty name", head + " " + hex('a') + " verified\n"},
        {"name not in its one form", head + "br%61vo " + hex('a') + " verified\n"},
        {"lowercase escape", head + "a%e9 " + hex('a') + " verified\n"},
        {"NUL in the name", head + "a%00 " + hex('a') + " verified\n"},
        {"name of 30 bytes", head + QByteArray(30, 'n') + " " + hex('a') + " verified\n"},
        {"the same name twice", head + good + "bravo " + hex('b') + " unverified\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(PinStore::parse(c.bytes).has_value());
    }
    EXPECT_TRUE(PinStore::parse(head + good).has_value());
    // A header with no lines is a valid, empty store.
    EXPECT_TRUE(PinStore::parse(head).has_value());

    // A damaged file is left alone, and nothing is pinned over it.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pins"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(head + "bravo x verified\n");
    file.close();
    PinStore pins(path);
    QString error;
    EXPECT_FALSE(pins.load(&error));
    EXPECT_FALSE(error.isEmpty());
    // After a failed load the store refuses to pin, so the damaged file is never overwritten.
    EXPECT_FALSE(pins.pin("charlie", print('c')));
    EXPECT_EQ(head + "bravo x verified\n", fileBytes(path));
}

TEST(PinStore, AFullStorePinsNoMore)
{
    QList<Pin> many;
    // Exactly kMaxPins entries are written directly to the file, bypassing pin.
    for (int i = 0; i < PinStore::kMaxPins; ++i)
        many.append({"peer" + QByteArray::number(i), print('a'), false});
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pins"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(PinStore::serialize(many));
    file.close();
    PinStore pins(path);
    ASSERT_TRUE(pins.load());
    EXPECT_EQ(PinStore::kMaxPins, pins.size());
    EXPECT_FALSE(pins.pin("one more", print('b')));
    // The refused pin left no entry behind.
    EXPECT_EQ(PinDecision::Unknown, pins.decide("one more", print('b')));
}

TEST(PinStore, ShortCodeIsTheSameOnBothSidesAndTellsKeysApart)
{
    const QString code = shortCode(print('a'), print('b'));
    // Six groups of five digits, separated by single spaces.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{5}( \\d{5}){5}$")).match(code).hasMatch())
        << code.toStdString();
    // The argument order does not matter, so each side can put its own key first and still read
    // the same code.
    EXPECT_EQ(code, shortCode(print('b'), print('a')));
    EXPECT_NE(code, shortCode(print('a'), print('c')));
    EXPECT_NE(code, shortCode(print('c'), print('b')));
    // Fixed for all time (worked out apart from the code): two versions of
    // Kestro must read the same code.
    EXPECT_EQ(QStringLiteral("79649 76620 19196 07812 30889 76682"), code);
}
