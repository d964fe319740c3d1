/*
 * Builds the link's frames (a type byte, a four-byte big-endian length, then the payload) and
 * rebuilds them from a byte stream. The encoders return an empty array for any id, text or payload
 * whose length framePayloadBounds does not allow, so the decoder on the other side accepts every
 * frame they make. LinkFrameDecoder::feed gathers a header, then its payload, and stops at the
 * frame's end; take() hands the frame out and resets the decoder, so feed and take alternate.
 */
#include "link/LinkFrame.h"

#include <algorithm>

namespace {

QByteArray frame(LinkFrameType type, QByteArrayView payload)
{
    // The cast loses nothing: each caller has already held the payload to its type's bounds, and
    // the largest is 16 MiB.
    const auto length = static_cast<std::uint32_t>(payload.size());
    QByteArray bytes;
    bytes.reserve(kFrameHeaderSize + payload.size());
    bytes.append(static_cast<char>(type));
    // Highest byte first: a 300-byte payload gives the length bytes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(static_cast<char>((length >> shift) & 0xFF));
    bytes.append(payload);
    return bytes;
}

// Room for a payload is taken up front only this far; a longer one (an
// offer) grows as its bytes arrive, so a header alone costs little.
constexpr qsizetype kReservedAhead = qsizetype(1024) * 1024;

} // namespace

QByteArray encodeMailFrame(const QByteArray& id, const QByteArray& text)
{
    if (id.size() != kMailIdSize || text.size() > kMaxMailText)
        return {};
    return frame(LinkFrameType::Mail, id + text);
}

QByteArray encodeAckFrame(const QByteArray& id)
{
    if (id.size() != kMailIdSize)
        return {};
    return frame(LinkFrameType::Ack, id);
}

QByteArray encodeTransferFrame(std::uint8_t type, QByteArrayView payload)
{
    const FramePayloadBounds bounds = framePayloadBounds(type);
    if (!isTransferFrame(type) || payload.size() < bounds.min || payload.size() > bounds.max)
        return {};
    return frame(static_cast<LinkFrameType>(type), payload);
}

LinkMail mailOf(const LinkFrame& f)
{
    // Relies on the decoder's minimum of 16 payload bytes for MAIL; a shorter payload would be out
    // of range for first().
    return {f.payload.first(kMailIdSize), f.payload.sliced(kMailIdSize)};
}

QByteArray ackOf(const LinkFrame& f)
{
    return f.payload;
}

qsizetype LinkFrameDecoder::feed(QByteArrayView data)
{
    qsizetype used = 0;
    while (!m_failed && !m_ready && used < data.size()) {
        if (m_expected < 0) {
            // Takes only what completes the header, so a header split across chunks (say 2 bytes,
            // then 3) is gathered over several calls.
            const qsizetype want = std::min<qsizetype>(kFrameHeaderSize - m_header.size(), data.size() - used);
            m_header.append(data.sliced(used, want));
            used += want;
            // An unknown type is refused at its first byte.
            const FramePayloadBounds bounds = framePayloadBounds(static_cast<std::uint8_t>(m_header[0]));
            if (bounds.max < 0) {
                m_failed = true;
                break;
            }
            if (m_header.size() < kFrameHeaderSize)
                continue;
            std::uint32_t length = 0;
            for (int i = 1; i < kFrameHeaderSize; ++i)
                length = (length << 8) | static_cast<std::uint8_t>(m_header[i]);
            // The length is checked before any room is reserved, so a header claiming close to 4
            // GiB fails at once instead of allocating.
            if (length < static_cast<std::uint32_t>(bounds.min) || length > static_cast<std::uint32_t>(bounds.max)) {
                m_failed = true;
                break;
            }
            m_expected = static_cast<qsizetype>(length);
            // A 16 MiB offer reserves only 1 MiB here; the rest is reserved as its bytes arrive.
            m_payload.reserve(std::min(m_expected, kReservedAhead));
        } else {
            const qsizetype want = std::min<qsizetype>(m_expected - m_payload.size(), data.size() - used);
            // Capacity doubles (1 MiB, 2 MiB, 4 MiB, and so on) but is capped at the announced
            // length, so the buffer never grows past the frame.
            if (m_payload.capacity() < m_payload.size() + want)
                m_payload.reserve(std::min(m_expected, std::max(2 * m_payload.capacity(), m_payload.size() + want)));
            m_payload.append(data.sliced(used, want));
            used += want;
        }
        // Checked on every pass, so the loop stops on the frame's last byte and the next frame's
        // bytes stay in data for the caller.
        if (m_expected >= 0 && m_payload.size() == m_expected)
            m_ready = true;
    }
    return used;
}

qsizetype LinkFrameDecoder::wanted() const
{
    if (m_failed || m_ready)
        return 0;
    if (m_expected < 0)
        return kFrameHeaderSize - m_header.size();
    return m_expected - m_payload.size();
}

std::optional<LinkFrame> LinkFrameDecoder::take()
{
    if (!m_ready)
        return std::nullopt;
    LinkFrame f;
    f.type = static_cast<LinkFrameType>(m_header[0]);
    // m_payload is reassigned after the move so the next frame starts from a known empty array.
    f.payload = std::move(m_payload);
    m_header.clear();
    m_payload = QByteArray();
    m_expected = -1;
    m_ready = false;
    return f;
}
