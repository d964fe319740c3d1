#pragma once

#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// The one record every instance sends and receives on UDP port 260.
//
//   offset  size  field
//   0       1     kind      message kind, an unsigned byte
//   1       2     textlen   little-endian; set by senders, never read by receivers
//   3       30    sender    NUL-terminated name, NUL-padded
//   33      500   text      NUL-terminated text, NUL-padded
//
// 533 bytes in memory; only the first 532 travel, so on the wire `text`
// holds 499 bytes and the record's last byte never leaves the machine.

enum MessageKind : std::uint8_t {
    mkMail = 0,
    mkChat = 3,
    mkLeave = 4,
    mkHere = 7,
    mkJoin = 8,
    mkEnum = 255,
};

#pragma pack(push, 1)
struct Tpacket {
    std::uint8_t kind = 0;
    std::uint8_t textlen[2] = {0, 0};
    char sender[30] = {};
    char text[500] = {};
};
#pragma pack(pop)

inline constexpr int kRecordSize = 533;
inline constexpr int kWireSize = 532;
inline constexpr int kNameSize = 30;
inline constexpr int kTextCap = 500;

static_assert(sizeof(Tpacket) == kRecordSize);
static_assert(offsetof(Tpacket, kind) == 0);
static_assert(offsetof(Tpacket, textlen) == 1);
static_assert(offsetof(Tpacket, sender) == 3);
static_assert(offsetof(Tpacket, text) == 33);

// The sender name fixed at first activation: at most 29 bytes, NUL-padded.
using NameBuf = std::array<char, kNameSize>;

NameBuf makeNameBuf(const QByteArray& pcname);

std::uint16_t textlenOf(const Tpacket& packet);
void setTextlen(Tpacket& packet, std::uint16_t value);

// Builders: every byte a kind leaves empty is zero.
Tpacket makePresence(MessageKind kind, const NameBuf& namebuf); // mkJoin, mkEnum, mkHere, mkLeave
Tpacket makeChat(const NameBuf& namebuf, const QByteArray& entryText);
Tpacket makeMail(const NameBuf& namebuf, const QByteArray& mailText);

// What a receiver takes from one record.
struct ReceivedMessage {
    std::uint8_t kind = 0;
    QByteArray name; // up to the first NUL, at most 29 bytes
    QByteArray text; // up to the first NUL, at most 499 bytes
};

// Forces the terminators (sender byte 29, text byte 499) and reads name and text.
ReceivedMessage decodeReceived(Tpacket& packet);

// A received datagram of `received` bytes (the receive's length) as a record,
// or nothing unless it is exactly 532 bytes: instances never send anything
// else, a failed receive leaves no datagram, and a short one would answer a
// one-byte who-is-there with a whole record.
std::optional<ReceivedMessage> decodeDatagram(Tpacket& packet, int received);

// What the receive handler does for a kind; unknown kinds do nothing.
enum class ReceiveAction { Ignore, StoreMail, AppendChat, RemovePeer, AddPeer, AnswerEnum };
ReceiveAction actionFor(std::uint8_t kind);
