/*
 * Checks the link announcement record: makeLinkAnnouncement fills a Tpacket of kind mkLinkAnnounce
 * from a sender name, port and fingerprint, and decodeLinkAnnouncement reads it back only when the
 * received byte count and every byte of the record match one strict text form. rawRecord builds
 * records by hand, skipping the encoder, so each decoder rule can be broken alone; goodText
 * supplies the accepted text that those rows alter. The base receive path is checked to ignore the
 * kind, and fingerprintFromHex to accept only exact lowercase hex.
 */
#include "core/LinkAnnouncement.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// 64 hex digits, so 32 bytes, the length every fingerprint row and goodText rely on.
const QByteArray kPrint = QByteArray::fromHex("00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978");

// A record of the announcement's kind with the given raw sender and text
// bytes; textlen is the text's length up to its first NUL unless given.
Tpacket rawRecord(const QByteArray& sender, const QByteArray& text, int textlen = -1)
{
    Tpacket record;
    record.kind = mkLinkAnnounce;
    // The sender copy is clipped to the name field, so a long enough sender fills it with no
    // terminator, which one refusal row depends on.
    std::memcpy(record.sender, sender.constData(), static_cast<std::size_t>(qMin<qsizetype>(sender.size(), kNameSize)));
    // Clipped to 499 bytes; the "text without terminator" row passes exactly 499 non-NUL bytes, so
    // no NUL lands in the copied text.
    std::memcpy(record.text, text.constData(), static_cast<std::size_t>(qMin<qsizetype>(text.size(), 499)));
    const qsizetype nul = text.indexOf('\0');
    // textlen is the given value if any, else the offset of the first NUL, else the whole size;
    // goodText() + "\0x" thus gets textlen at the NUL, leaving 'x' as stray bytes after the text.
    setTextlen(record, static_cast<std::uint16_t>(textlen >= 0 ? textlen : nul >= 0 ? nul : text.size()));
    return record;
}

QByteArray goodText(const QByteArray& port = "26260")
{
    // With the default port this yields "link=1 port=26260 sha256=" and 64 lowercase hex digits;
    // the port is raw text so rows can put malformed numbers there.
    return "link=1 port=" + port + " sha256=" + kPrint.toHex();
}

} // namespace

TEST(LinkAnnouncement, RoundTripsNamePortAndFingerprint)
{
    struct Case {
        const char* name;
        QByteArray pcname;
        std::uint16_t port;
        QByteArray fingerprint;
    };
    const Case cases[] = {
        {"default port", "bravo", 26260, kPrint},
        {"lowest port", "a", 1, QByteArray(32, '\0')},
        {"highest port", "z", 65535, QByteArray(32, '\xff')},
        {"29-byte name", QByteArray(29, 'n'), 4000, kPrint},
        {"longer name is cut like every sender", QByteArray(40, 'm'), 4000, kPrint},
        {"8-bit name", "\xe9t\xe9", 26260, kPrint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Encoded and decoded with exactly kWireSize bytes received; the version field must come
        // back as kLinkVersion.
        const Tpacket record = makeLinkAnnouncement(makeNameBuf(c.pcname), c.port, c.fingerprint);
        EXPECT_EQ(mkLinkAnnounce, record.kind);
        const auto decoded = decodeLinkAnnouncement(record, kWireSize);
        ASSERT_TRUE(decoded.has_value());
        // left(29) is the whole name for short names, so one check covers both the round trip and
        // the cut of a 40-byte name.
        EXPECT_EQ(c.pcname.left(29), decoded->name);
        EXPECT_EQ(kLinkVersion, decoded->version);
        EXPECT_EQ(c.port, decoded->port);
        EXPECT_EQ(c.fingerprint, decoded->fingerprint);
    }
}

TEST(LinkAnnouncement, TextIsAsciiWithLowercaseHexAndTheRestIsZero)
{
    const Tpacket record = makeLinkAnnouncement(makeNameBuf("bravo"), 26260, kPrint);
    const QByteArray expected = goodText();
    // QByteArray(const char*) stops at the first NUL, so this also proves that the text is
    // terminated right after its last character.
    EXPECT_EQ(expected, QByteArray(record.text));
    EXPECT_EQ(expected.size(), textlenOf(record));
    // Every byte from the end of the text up to kTextCap must be zero.
    for (int i = static_cast<int>(expected.size()); i < kTextCap; ++i)
        ASSERT_EQ(0, record.text[i]) << i;
}

TEST(LinkAnnouncement, MalformedRecordsAreRefused)
{
    struct Case {
        const char* name;
        Tpacket record;
        // Rows that leave this alone are received at kWireSize; the three that override it show
        // that a shorter count, zero and kRecordSize are all refused.
        int received = kWireSize;
    };
    // Keeps a valid name and text so that only the kind can make the row fail.
    auto withKind = [](std::uint8_t kind) {
        Tpacket r = rawRecord("bravo", goodText());
        r.kind = kind;
        return r;
    };
    // The sender stays "bravo", so only the text can make the row fail.
    auto withText = [](const QByteArray& text) { return rawRecord("bravo", text); };
    const QByteArray hex = kPrint.toHex();
    // Taken together, the accepted text has the form "link=1 port=N sha256=H": version exactly 1,
    // N decimal from 1 to 65535 with no sign or leading zero, H exactly 64 lowercase hex digits,
    // single spaces, fixed field order and nothing before or after; textlen must equal the text's
    // length without its terminator.
    const Case cases[] = {
        {"short datagram", rawRecord("bravo", goodText()), kWireSize - 1},
        {"failed receive", rawRecord("bravo", goodText()), kRecordSize},
        {"nothing received", rawRecord("bravo", goodText()), 0},
        {"kind of a join", withKind(mkJoin)},
        {"kind 76", withKind(76)},
        {"empty name", rawRecord(QByteArray(), goodText())},
        {"name without terminator", rawRecord(QByteArray(30, 'x'), goodText())},
        {"bytes after the name", rawRecord(QByteArray("bravo\0junk", 10), goodText())},
        {"text without terminator", withText(QByteArray(499, 'x'))},
        {"bytes after the text", withText(goodText() + QByteArray("\0x", 2))},
        {"textlen too short", rawRecord("bravo", goodText(), static_cast<int>(goodText().size()) - 1)},
        {"textlen counts the terminator", rawRecord("bravo", goodText(), static_cast<int>(goodText().size()) + 1)},
        {"empty text", withText(QByteArray())},
        {"version 2", withText("link=2 port=26260 sha256=" + hex)},
        {"version 01", withText("link=01 port=26260 sha256=" + hex)},
        {"version missing", withText("link= port=26260 sha256=" + hex)},
        {"port 0", withText(goodText("0"))},
        {"port 65536", withText(goodText("65536"))},
        {"port 99999", withText(goodText("99999"))},
        {"port with leading zero", withText(goodText("08080"))},
        {"port with sign", withText(goodText("+8080"))},
        {"port with six digits", withText(goodText("100000"))},
        {"port empty", withText(goodText(""))},
        {"port in hex", withText(goodText("0x50"))},
        {"uppercase fingerprint", withText("link=1 port=26260 sha256=" + hex.toUpper())},
        {"fingerprint 63 digits", withText("link=1 port=26260 sha256=" + hex.left(63))},
        {"fingerprint 65 digits", withText("link=1 port=26260 sha256=" + hex + "0")},
        {"fingerprint not hex", withText("link=1 port=26260 sha256=" + hex.left(63) + "g")},
        {"fingerprint with colons", withText("link=1 port=26260 sha256=" + kPrint.toHex(':'))},
        {"fields swapped", withText("port=26260 link=1 sha256=" + hex)},
        {"two spaces", withText("link=1  port=26260 sha256=" + hex)},
        {"tab for a space", withText("link=1\tport=26260 sha256=" + hex)},
        {"trailing space", withText(goodText() + " ")},
        {"trailing field", withText(goodText() + " name=x")},
        {"leading space", withText(" " + goodText())},
        {"other hash", withText("link=1 port=26260 sha1=" + hex)},
        {"field missing", withText("link=1 sha256=" + hex)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeLinkAnnouncement(c.record, c.received).has_value());
    }
    // The table's own good record is accepted, so each row fails for its own reason.
    EXPECT_TRUE(decodeLinkAnnouncement(rawRecord("bravo", goodText()), kWireSize).has_value());
}

TEST(LinkAnnouncement, TheBaseReceivePathIgnoresTheKind)
{
    // Every instance that does not route the kind itself drops it.
    EXPECT_EQ(ReceiveAction::Ignore, actionFor(mkLinkAnnounce));
    Tpacket record = makeLinkAnnouncement(makeNameBuf("bravo"), 26260, kPrint);
    // decodeDatagram accepts the record as a valid datagram, so the drop comes from actionFor
    // alone.
    const auto message = decodeDatagram(record, kWireSize);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(ReceiveAction::Ignore, actionFor(message->kind));
}

TEST(LinkAnnouncement, FingerprintHexIsStrict)
{
    // Exactly 64 lowercase digits give the 32 bytes back; uppercase, 62 digits and empty input
    // give no value.
    EXPECT_EQ(kPrint, fingerprintFromHex(kPrint.toHex()));
    EXPECT_FALSE(fingerprintFromHex(kPrint.toHex().toUpper()).has_value());
    EXPECT_FALSE(fingerprintFromHex(kPrint.toHex().left(62)).has_value());
    EXPECT_FALSE(fingerprintFromHex(QByteArray()).has_value());
}
