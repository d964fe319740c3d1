#pragma once

#include "core/Tpacket.h"

#include <QByteArray>

#include <cstdint>
#include <optional>

// A Kestro that speaks the link says so with a record of its own kind on UDP
// port 260, beside the kinds every instance knows. Receivers that do not know
// the kind drop it without reacting, as they drop every unknown kind.
//
//   offset  size  field
//   0       1     kind      75
//   1       2     textlen   little-endian, the length of the text below
//   3       30    sender    the sender's name, NUL-terminated, NUL-padded (not empty)
//   33      499   text      "link=1 port=26260 sha256=<64 lowercase hex digits>",
//                           NUL-terminated, the rest NUL bytes
//
// The text is ASCII: the link version, the TCP port the sender's link
// listens on (1-65535, decimal, no leading zeros) and the SHA-256 of its
// certificate (DER) in lowercase hex. Decoding is strict: a record that this
// encoder would not have produced, byte for byte, is refused.

inline constexpr std::uint8_t mkLinkAnnounce = 75;
inline constexpr int kLinkVersion = 1;
inline constexpr int kFingerprintSize = 32; // SHA-256

struct LinkAnnouncement {
    QByteArray name; // 1 to 29 bytes, no NUL
    int version = kLinkVersion;
    std::uint16_t port = 0; // never 0 in a valid record
    QByteArray fingerprint; // 32 raw bytes

    friend bool operator==(const LinkAnnouncement&, const LinkAnnouncement&) = default;
};

// The record for namebuf's name; the port must not be 0 and the fingerprint
// must hold 32 bytes.
Tpacket makeLinkAnnouncement(const NameBuf& namebuf, std::uint16_t port, const QByteArray& fingerprint);

// The announcement in a received datagram of `received` bytes, or nothing
// when the datagram is not a whole, well-formed record of this kind.
std::optional<LinkAnnouncement> decodeLinkAnnouncement(const Tpacket& record, int received);

// 64 lowercase hex digits, and back (nothing unless exactly that form).
QByteArray fingerprintHex(const QByteArray& fingerprint);
std::optional<QByteArray> fingerprintFromHex(QByteArrayView hex);
