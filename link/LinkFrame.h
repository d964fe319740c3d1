#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

// What travels inside the link's TLS channel: frames, one after another.
//
//   offset  size  field
//   0       1     type     1 MAIL, 2 ACK
//   1       4     length   big-endian, the payload's length
//   5       n     payload
//
//   MAIL  16-byte mail id, then the mail text (0 to 65536 bytes)
//   ACK   16-byte id of a mail that is on the receiver's disk
//
// A frame of an unknown type, or a length its type cannot have, ends the
// channel: the decoder never waits for more than one whole frame.

enum class LinkFrameType : std::uint8_t {
    Mail = 1,
    Ack = 2,
};

inline constexpr int kFrameHeaderSize = 5;
inline constexpr int kMailIdSize = 16;
inline constexpr int kMaxMailText = 64 * 1024;
inline constexpr int kMaxFramePayload = kMailIdSize + kMaxMailText;
inline constexpr int kMaxFrameSize = kFrameHeaderSize + kMaxFramePayload;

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

private:
    QByteArray m_header;
    QByteArray m_payload;
    qsizetype m_expected = -1; // payload length, once the header is whole
    bool m_ready = false;
    bool m_failed = false;
};
