/*
 * Builds the link announcement record and parses it strictly. The encoder fills a join presence
 * record, switches its kind and writes the ASCII text. The decoder checks size, kind, NUL padding
 * and textlen before splitting the text into its three fields in a fixed order. The anonymous
 * helpers do the strict parts: decimals without leading zeros, prefix-and-delimiter fields,
 * all-zero padding and exactly lowercase hex, so only the encoder's own byte form is accepted.
 */
#include "core/LinkAnnouncement.h"

#include <algorithm>
#include <cstring>

namespace {

// Everything after the 33-byte head of kind, textlen and sender.
constexpr int kWireText = kWireSize - 33; // text bytes that travel

bool isLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A decimal number without sign or leading zeros, at most maxValue.
std::optional<unsigned> strictDecimal(QByteArrayView digits, unsigned maxValue)
{
    // Six digits or more are refused before the loop, so value cannot overflow. "0" passes; "026"
    // and "+1" do not.
    if (digits.isEmpty() || digits.size() > 5 || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > maxValue)
        return std::nullopt;
    return value;
}

// Consumes `prefix` from the front of text, then the field up to `end`
// (or the rest of text when end is NUL).
std::optional<QByteArrayView> field(QByteArrayView& text, QByteArrayView prefix, char end)
{
    if (!text.startsWith(prefix))
        return std::nullopt;
    // text is advanced in place, so successive calls read successive fields. For "link=1
    // port=26260 sha256=ab" the first call yields "1" and leaves "port=26260 sha256=ab".
    text = text.sliced(prefix.size());
    // With end NUL the field is the whole rest, so any bytes after the hex stay in it and
    // fingerprintFromHex refuses them by length.
    if (end == '\0') {
        const QByteArrayView rest = text;
        text = {};
        return rest;
    }
    const qsizetype at = text.indexOf(end);
    if (at < 0)
        return std::nullopt;
    const QByteArrayView value = text.first(at);
    text = text.sliced(at + 1);
    return value;
}

bool allZero(const char* bytes, std::size_t count)
{
    return std::all_of(bytes, bytes + count, [](char c) { return c == 0; });
}

} // namespace

QByteArray fingerprintHex(const QByteArray& fingerprint)
{
    return fingerprint.toHex();
}

std::optional<QByteArray> fingerprintFromHex(QByteArrayView hex)
{
    // Exactly 64 digits, all from 0-9a-f. Uppercase is refused because toHex never writes it,
    // which keeps encoding and decoding a byte-for-byte round trip.
    if (hex.size() != qsizetype{2} * kFingerprintSize || !std::all_of(hex.begin(), hex.end(), isLowerHex))
        return std::nullopt;
    return QByteArray::fromHex(hex.toByteArray());
}

Tpacket makeLinkAnnouncement(const NameBuf& namebuf, std::uint16_t port, const QByteArray& fingerprint)
{
    // Starts from a join presence record for namebuf and changes only the kind and the text.
    Tpacket packet = makePresence(mkJoin, namebuf);
    packet.kind = mkLinkAnnounce;
    // At most "link=1 port=65535 sha256=" (25 bytes) plus 64 hex digits, 89 bytes in all, far
    // under the text field.
    const QByteArray text = "link=" + QByteArray::number(kLinkVersion) + " port=" + QByteArray::number(port)
        + " sha256=" + fingerprintHex(fingerprint);
    std::memcpy(packet.text, text.constData(), static_cast<std::size_t>(text.size()));
    setTextlen(packet, static_cast<std::uint16_t>(text.size()));
    return packet;
}

std::optional<LinkAnnouncement> decodeLinkAnnouncement(const Tpacket& record, int received)
{
    if (received != kWireSize || record.kind != mkLinkAnnounce)
        return std::nullopt;

    const char* nameEnd = static_cast<const char*>(std::memchr(record.sender, 0, kNameSize));
    // No NUL in the sender field means a name that fills it, and a NUL first means an empty name.
    // Both are refused, so names run from 1 to 29 bytes.
    if (nameEnd == nullptr || nameEnd == record.sender)
        return std::nullopt;
    const auto nameLength = static_cast<std::size_t>(nameEnd - record.sender);
    if (!allZero(nameEnd, kNameSize - nameLength))
        return std::nullopt;

    const char* textEnd = static_cast<const char*>(std::memchr(record.text, 0, kWireText));
    if (textEnd == nullptr)
        return std::nullopt;
    const auto textLength = static_cast<std::size_t>(textEnd - record.text);
    // Every byte after the terminating NUL must be zero, and textlen must equal the length up to
    // that NUL.
    if (!allZero(textEnd, kWireText - textLength) || textlenOf(record) != textLength)
        return std::nullopt;

    QByteArrayView text(record.text, static_cast<qsizetype>(textLength));
    const auto version = field(text, "link=", ' ');
    const auto port = field(text, "port=", ' ');
    const auto hex = field(text, "sha256=", '\0');
    if (!version || !port || !hex)
        return std::nullopt;
    const auto versionValue = strictDecimal(*version, 65535);
    const auto portValue = strictDecimal(*port, 65535);
    auto fingerprint = fingerprintFromHex(*hex);
    // An absent version compares unequal to kLinkVersion and is refused too; port 0 parses but is
    // refused here.
    if (versionValue != unsigned(kLinkVersion) || !portValue || *portValue == 0 || !fingerprint)
        return std::nullopt;

    LinkAnnouncement announcement;
    announcement.name = QByteArray(record.sender, static_cast<qsizetype>(nameLength));
    announcement.version = static_cast<int>(*versionValue);
    announcement.port = static_cast<std::uint16_t>(*portValue);
    announcement.fingerprint = std::move(*fingerprint);
    return announcement;
}
