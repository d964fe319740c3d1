#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

// What travels inside the link's TLS channel: frames, one after another.
//
//   offset  size  field
//   0       1     type     1 MAIL, 2 ACK, 16..23 a file transfer's messages
//   1       4     length   big-endian, the payload's length
//   5       n     payload
//
//   type  frame              payload length
//   1     MAIL               16-byte mail id, then the mail text (0 to 65536 bytes)
//   2     ACK                16: id of a mail that is on the receiver's disk
//   16    TRANSFER OFFER     24 to 16 MiB
//   17    TRANSFER ACCEPT    16
//   18    TRANSFER DECLINE   16
//   19    TRANSFER RESUME    60
//   20    TRANSFER DATA      29 to 262,172 (a 28-byte header, 1 to 256 KiB of a file)
//   21    TRANSFER ENTRY-DONE 20
//   22    TRANSFER CANCEL    17
//   23    TRANSFER DONE      16
//
// The transfer payloads are drawn in transfer/TransferMessages.h; here they
// are bytes of a bounded length. A channel carries mail or one transfer,
// never both.
//
// A frame of an unknown type, or a length its type cannot have, ends the
// channel: the decoder never waits for more than one whole frame, and
// never holds more room than the frame it is reading.

enum class LinkFrameType : std::uint8_t {
    Mail = 1,
    Ack = 2,
    TransferOffer = 16,
    TransferAccept = 17,
    TransferDecline = 18,
    TransferResume = 19,
    TransferData = 20,
    TransferEntryDone = 21,
    TransferCancel = 22,
    TransferDone = 23,
};

inline constexpr int kFrameHeaderSize = 5;
inline constexpr int kMailIdSize = 16;
inline constexpr int kMaxMailText = 64 * 1024;
inline constexpr int kMaxMailPayload = kMailIdSize + kMaxMailText;

inline constexpr std::uint8_t kFirstTransferFrame = 16;
inline constexpr std::uint8_t kLastTransferFrame = 23;
inline constexpr qsizetype kMaxTransferOfferPayload = qsizetype(16) * 1024 * 1024;
inline constexpr qsizetype kTransferDataHeader = 16 + 4 + 8;
inline constexpr qsizetype kMaxTransferDataPayload = kTransferDataHeader + qsizetype(256) * 1024;

// The longest payload of any frame: an offer.
inline constexpr qsizetype kMaxFramePayload = kMaxTransferOfferPayload;
inline constexpr qsizetype kMaxFrameSize = kFrameHeaderSize + kMaxFramePayload;

constexpr bool isTransferFrame(std::uint8_t type)
{
    return type >= kFirstTransferFrame && type <= kLastTransferFrame;
}

// The payload lengths a frame type may have; max < 0 for an unknown type.
struct FramePayloadBounds {
    qsizetype min = 0;
    qsizetype max = -1;
};

constexpr FramePayloadBounds framePayloadBounds(std::uint8_t type)
{
    switch (type) {
    case std::uint8_t(LinkFrameType::Mail): return {kMailIdSize, kMaxMailPayload};
    case std::uint8_t(LinkFrameType::Ack): return {kMailIdSize, kMailIdSize};
    // An id, one entry at least: the smallest is a folder of a one-byte name.
    case std::uint8_t(LinkFrameType::TransferOffer): return {16 + 4 + 1 + 2 + 1, kMaxTransferOfferPayload};
    case std::uint8_t(LinkFrameType::TransferAccept):
    case std::uint8_t(LinkFrameType::TransferDecline):
    case std::uint8_t(LinkFrameType::TransferDone): return {16, 16};
    case std::uint8_t(LinkFrameType::TransferResume): return {16 + 4 + 8 + 32, 16 + 4 + 8 + 32};
    case std::uint8_t(LinkFrameType::TransferData): return {kTransferDataHeader + 1, kMaxTransferDataPayload};
    case std::uint8_t(LinkFrameType::TransferEntryDone): return {16 + 4, 16 + 4};
    case std::uint8_t(LinkFrameType::TransferCancel): return {16 + 1, 16 + 1};
    default: return {};
    }
}

struct LinkFrame {
    LinkFrameType type = LinkFrameType::Mail;
    QByteArray payload;
};

struct LinkMail {
    QByteArray id; // 16 bytes
    QByteArray text;
};

// Empty when the id is not 16 bytes or the text is longer than kMaxMailText.
QByteArray encodeMailFrame(const QByteArray& id, const QByteArray& text);
QByteArray encodeAckFrame(const QByteArray& id);
// Empty when type is not a transfer frame or the payload's length is not
// one that type may have.
QByteArray encodeTransferFrame(std::uint8_t type, QByteArrayView payload);

// The decoder only lets through frames whose payload fits their type, so
// these never fail on a frame it gave.
LinkMail mailOf(const LinkFrame& frame);
QByteArray ackOf(const LinkFrame& frame);

// Takes the stream in chunks of any size and gives whole frames.
//
//   while (!data.isEmpty() && !decoder.failed()) {
//       data = data.sliced(decoder.feed(data));
//       if (auto frame = decoder.take()) ...
//   }
class LinkFrameDecoder {
public:
    // Consumes bytes from the front of data, up to the end of the next
    // frame at most; returns how many. Consumes nothing once failed or while
    // a whole frame waits to be taken.
    qsizetype feed(QByteArrayView data);
    std::optional<LinkFrame> take();
    bool failed() const { return m_failed; }
    // Bytes of an unfinished frame held now; never more than kMaxFrameSize.
    qsizetype buffered() const { return m_header.size() + m_payload.size(); }
    // Bytes still missing before the decoder can say more (the rest of the
    // header, or of the payload); 0 once failed or while a frame waits. A
    // reader that reads no more than this never takes a byte of the next
    // frame out of the stream.
    qsizetype wanted() const;

private:
    QByteArray m_header;
    QByteArray m_payload;
    qsizetype m_expected = -1; // payload length, once the header is whole
    bool m_ready = false;
    bool m_failed = false;
};
