/*
 * Tests Tpacket, the fixed-size record sent and received as a datagram: a kind byte, a
 * little-endian textlen in bytes 1 and 2, a sender name field and a text field. makeNameBuf,
 * makePresence, makeChat and makeMail build records, and they cut names and text without splitting
 * a UTF-8 character, cutting non-UTF-8 bytes by plain count. decodeReceived forces terminators
 * into a received record and reads both fields up to their first NUL, and decodeDatagram accepts
 * only a datagram of exactly kWireSize bytes. actionFor maps a kind byte to what the receiver
 * does. Several tests read the record's raw storage to check byte positions.
 */
#include "core/Tpacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Views the record's storage as bytes, so tests can read fields at their byte offsets.
const unsigned char* rawBytes(const Tpacket& p)
{
    return reinterpret_cast<const unsigned char*>(&p);
}

// True when every byte in [from, to) is NUL, and also for an empty range.
bool allZero(const char* bytes, int from, int to)
{
    for (int i = from; i < to; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

} // namespace

TEST(Tpacket, NameBufKeepsAtMost29BytesAndPadsWithNul)
{
    struct Case {
        const char* name;
        QByteArray pcname;
        int copied;
    };
    // At most 29 bytes are copied and the rest of kNameSize is NUL-padded, so a name always ends
    // in a terminator. High bytes are copied unchanged.
    const Case cases[] = {
        {"empty", "", 0},
        {"short", "alpha", 5},
        {"29 bytes", QByteArray(29, 'x'), 29},
        {"30 bytes", QByteArray(30, 'y'), 29},
        {"long", QByteArray(200, 'z'), 29},
        {"high bytes", "\xe9t\xe9", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NameBuf buf = makeNameBuf(c.pcname);
        EXPECT_EQ(0, std::memcmp(buf.data(), c.pcname.constData(), static_cast<std::size_t>(c.copied)));
        EXPECT_TRUE(allZero(buf.data(), c.copied, kNameSize));
    }
}

TEST(Tpacket, TextlenIsLittleEndianInTheRawRecord)
{
    // Values whose low and high bytes differ, so a swapped order would show at byte 1 or 2.
    const std::uint16_t values[] = {0, 1, 0x00FF, 0x0100, 500, 0xABCD, 0xFFFF};
    for (const std::uint16_t v : values) {
        SCOPED_TRACE(v);
        Tpacket p;
        setTextlen(p, v);
        EXPECT_EQ(v & 0xFF, rawBytes(p)[1]);
        EXPECT_EQ(v >> 8, rawBytes(p)[2]);
        EXPECT_EQ(v, textlenOf(p));
    }
    Tpacket raw;
    // Bytes 0x34 then 0x12 must read as 0x1234, whatever the host's byte order.
    std::memcpy(reinterpret_cast<unsigned char*>(&raw) + 1, "\x34\x12", 2);
    EXPECT_EQ(0x1234, textlenOf(raw));
}

TEST(Tpacket, PresenceRecordsCarryOnlyKindAndName)
{
    const NameBuf name = makeNameBuf("pc-kitchen");
    // Every presence kind carries textlen 0 and an all-zero text, and only kind and sender are
    // set.
    for (const MessageKind kind : {mkJoin, mkEnum, mkHere, mkLeave}) {
        SCOPED_TRACE(int(kind));
        const Tpacket p = makePresence(kind, name);
        EXPECT_EQ(kind, rawBytes(p)[0]);
        EXPECT_EQ(0, textlenOf(p));
        EXPECT_EQ(0, std::memcmp(p.sender, name.data(), kNameSize));
        EXPECT_TRUE(allZero(p.text, 0, kTextCap));
    }
}

TEST(Tpacket, SenderByte29IsForcedToNulEvenFromAFullNameBuffer)
{
    NameBuf full;
    // All name bytes are 'n' with no terminator, so the builders themselves must write NUL at
    // sender[29].
    full.fill('n');
    for (const Tpacket& p : {makePresence(mkJoin, full), makeChat(full, "hi"), makeMail(full, "hi")}) {
        EXPECT_EQ(0, p.sender[29]);
        EXPECT_EQ(std::string(29, 'n'), std::string(p.sender));
    }
}

TEST(Tpacket, ChatRecordsCountTheTerminatorAndCapAt500)
{
    struct Case {
        const char* name;
        int entryLength;
        int textlen;
        int textBytes; // bytes of the entry that arrive
    };
    // textlen is the entry length plus one for the terminator, capped at 500, and at most 499
    // bytes are copied. For example, an entry of 500 bytes sends 499 bytes with textlen 500.
    const Case cases[] = {
        {"empty", 0, 1, 0},     {"one", 1, 2, 1},       {"498", 498, 499, 498},
        {"499", 499, 500, 499}, {"500", 500, 500, 499}, {"600", 600, 500, 499},
    };
    const NameBuf name = makeNameBuf("me");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray entry(c.entryLength, '\0');
        for (int i = 0; i < c.entryLength; ++i)
            entry[i] = char('a' + i % 26);
        const Tpacket p = makeChat(name, entry);
        EXPECT_EQ(mkChat, p.kind);
        EXPECT_EQ(c.textlen, textlenOf(p));
        EXPECT_EQ(0, std::memcmp(p.text, entry.constData(), static_cast<std::size_t>(c.textBytes)));
        EXPECT_TRUE(allZero(p.text, c.textBytes, kTextCap));
        EXPECT_EQ(0, std::memcmp(p.sender, name.data(), kNameSize));
    }
}

TEST(Tpacket, CutsNeverSplitAUtf8Character)
{
    // "é" is two bytes in UTF-8: an odd budget would end inside one.
    const QByteArray accents = QByteArray("\xc3\xa9").repeated(300);
    const Tpacket chat = makeChat(makeNameBuf("me"), accents);
    // 300 é make 600 bytes. A cut at 499 would end inside an é, so 498 bytes are kept, while
    // textlen still shows the cap of 500.
    EXPECT_EQ(500, textlenOf(chat));
    EXPECT_EQ(QByteArray(chat.text), accents.left(498));
    EXPECT_TRUE(allZero(chat.text, 498, kTextCap));

    const NameBuf name = makeNameBuf(QByteArray("\xc3\xa9").repeated(20));
    // 20 é make 40 bytes. A cut at 29 would split an é, so 28 bytes, or 14 é, remain.
    EXPECT_EQ(QByteArray(name.data()), QByteArray("\xc3\xa9").repeated(14));

    // Bytes that are not UTF-8 are cut by count, as peers on other platforms expect.
    const Tpacket latin = makeChat(makeNameBuf("me"), QByteArray(600, '\xe9'));
    EXPECT_EQ(QByteArray(latin.text), QByteArray(499, '\xe9'));
    EXPECT_EQ(QByteArray(makeNameBuf(QByteArray(40, '\xe9')).data()), QByteArray(29, '\xe9'));
}

TEST(Tpacket, MailRecordsCarryTheTextWithoutCountingATerminator)
{
    struct Case {
        const char* name;
        int length;
        int textlen;
    };
    // Mail counts no terminator: textlen equals the copied length, capped at 500.
    const Case cases[] = {{"empty", 0, 0}, {"short", 5, 5}, {"450", 450, 450}, {"500", 500, 500}, {"600", 600, 500}};
    const NameBuf name = makeNameBuf("me");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray text(c.length, 'm');
        const Tpacket p = makeMail(name, text);
        EXPECT_EQ(mkMail, p.kind);
        EXPECT_EQ(c.textlen, textlenOf(p));
        EXPECT_EQ(0, std::memcmp(p.text, text.constData(), static_cast<std::size_t>(c.textlen)));
        EXPECT_TRUE(allZero(p.text, c.textlen, kTextCap));
    }
    const Tpacket withBreaks = makeMail(name, "line 1\r\nline 2");
    // Line breaks in mail text pass through unchanged.
    EXPECT_STREQ("line 1\r\nline 2", withBreaks.text);
}

TEST(Tpacket, ReceiveForcesTerminatorsAndReadsUpToTheFirstNul)
{
    struct Case {
        const char* name;
        QByteArray sender; // first bytes of the field, rest zero
        QByteArray text;
        QByteArray expectedName;
        QByteArray expectedText;
    };
    // Each case copies the given bytes into a zeroed record. decodeReceived then writes NUL into
    // sender[29] and text[499] of that record, and each field is read only up to its first NUL,
    // with high bytes kept as they are.
    const Case cases[] = {
        {"ordinary", "alpha", "hello", "alpha", "hello"},
        {"empty", "", "", "", ""},
        {"no NUL in sender", QByteArray(30, 'S'), "x", QByteArray(29, 'S'), "x"},
        {"no NUL in text", "b", QByteArray(500, 'T'), "b", QByteArray(499, 'T')},
        {"stops at first NUL", QByteArray("ab\0cd", 5), QByteArray("one\0two", 7), "ab", "one"},
        {"high bytes kept", "\xe9\xff", "\x80\x9f", "\xe9\xff", "\x80\x9f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tpacket p;
        p.kind = mkChat;
        std::memcpy(p.sender, c.sender.constData(), static_cast<std::size_t>(c.sender.size()));
        std::memcpy(p.text, c.text.constData(), static_cast<std::size_t>(c.text.size()));
        const ReceivedMessage m = decodeReceived(p);
        EXPECT_EQ(c.expectedName, m.name);
        EXPECT_EQ(c.expectedText, m.text);
        EXPECT_EQ(0, p.sender[29]);
        EXPECT_EQ(0, p.text[499]);
    }
}

TEST(Tpacket, ReceiveIgnoresTextlen)
{
    // The text is found by its NUL, so any textlen, zero or far too large, yields the same
    // "hello".
    for (const std::uint16_t textlen :
         {std::uint16_t(0), std::uint16_t(2), std::uint16_t(500), std::uint16_t(0xFFFF)}) {
        SCOPED_TRACE(textlen);
        Tpacket p = makeChat(makeNameBuf("x"), "hello");
        setTextlen(p, textlen);
        const ReceivedMessage m = decodeReceived(p);
        EXPECT_EQ("hello", m.text);
        EXPECT_EQ(mkChat, m.kind);
    }
}

TEST(Tpacket, OnlyTheSixKindsHaveActions)
{
    // Only kinds 0, 3, 4, 7, 8 and 255 have an action, with 7 and 8 both adding a peer; every
    // other byte is ignored.
    for (int kind = 0; kind <= 255; ++kind) {
        SCOPED_TRACE(kind);
        ReceiveAction expected = ReceiveAction::Ignore;
        switch (kind) {
        case 0: expected = ReceiveAction::StoreMail; break;
        case 3: expected = ReceiveAction::AppendChat; break;
        case 4: expected = ReceiveAction::RemovePeer; break;
        case 7:
        case 8: expected = ReceiveAction::AddPeer; break;
        case 255: expected = ReceiveAction::AnswerEnum; break;
        default: break;
        }
        EXPECT_EQ(expected, actionFor(static_cast<std::uint8_t>(kind)));
    }
}

TEST(Tpacket, KindIsReadAsAnUnsignedByteFromTheRecord)
{
    Tpacket p;
    const unsigned char all = 0xFF;
    // A raw 0xFF must read as 255 rather than a negative char, so that it maps to AnswerEnum.
    std::memcpy(reinterpret_cast<unsigned char*>(&p), &all, 1);
    const ReceivedMessage m = decodeReceived(p);
    EXPECT_EQ(255, m.kind);
    EXPECT_EQ(ReceiveAction::AnswerEnum, actionFor(m.kind));
}

TEST(Tpacket, OnlyAWholeRecordOf532BytesIsReceived)
{
    // The receive's length after ReceiveBuffer with capacity 533: a failed
    // receive (also a datagram over 532 bytes) leaves it at 533.
    struct Case {
        const char* name;
        int received;
        bool dispatched;
    };
    // Only a length exactly equal to kWireSize yields a message. Shorter lengths, the failure
    // length kRecordSize and -1 all give an empty optional.
    const Case cases[] = {
        {"empty datagram", 0, false},        {"one-byte who-is-there", 1, false},
        {"kind and textlen only", 3, false}, {"one byte short", kWireSize - 1, false},
        {"whole record", kWireSize, true},   {"failed receive", kRecordSize, false},
        {"error value", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tpacket p = makePresence(mkEnum, makeNameBuf("asker"));
        const auto m = decodeDatagram(p, c.received);
        ASSERT_EQ(c.dispatched, m.has_value());
        if (m) {
            EXPECT_EQ(mkEnum, m->kind);
            EXPECT_EQ("asker", m->name);
        }
    }
}

TEST(Tpacket, AWindows1252NameOrLineKeepsEveryByteUpToTheCut)
{
    // Bytes 0x80..0xBF in a Windows-1252 text are whole characters.
    const QByteArray pounds(40, '\xa3');
    // Forty 0xA3 bytes are not valid UTF-8, so the name is cut by count at 29.
    EXPECT_EQ(QByteArray(makeNameBuf(pounds).data()), QByteArray(29, '\xa3'));
    const QByteArray name = QByteArray(26, 'n') + "\xa3\xe9\xa0\xa0";
    // The 30 bytes are not valid UTF-8, so the cut at 29 keeps 0xE9 0xA0 even though they look
    // like the start of a UTF-8 character.
    EXPECT_EQ(QByteArray(makeNameBuf(name).data()), name.left(29));
    const Tpacket chat = makeChat(makeNameBuf("me"), QByteArray(498, 'x') + "\x93\x94\x94");
    // 498 'x' plus three quote bytes are not valid UTF-8, so the 499-byte text keeps the first
    // quote byte.
    EXPECT_EQ(QByteArray(chat.text), QByteArray(498, 'x') + "\x93");
}
