#include "link/LinkFrame.h"

#include <algorithm>

namespace {

QByteArray frame(LinkFrameType type, const QByteArray& payload)
{
    const auto length = static_cast<std::uint32_t>(payload.size());
    QByteArray bytes;
    bytes.reserve(kFrameHeaderSize + payload.size());
    bytes.append(static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(static_cast<char>((length >> shift) & 0xFF));
    bytes.append(payload);
    return bytes;
}

// The payload lengths a type may have, or nothing for an unknown type.
std::optional<std::pair<qsizetype, qsizetype>> lengthsOf(std::uint8_t type)
{
    switch (static_cast<LinkFrameType>(type)) {
    case LinkFrameType::Mail: return std::pair<qsizetype, qsizetype>(kMailIdSize, kMaxFramePayload);
    case LinkFrameType::Ack: return std::pair<qsizetype, qsizetype>(kMailIdSize, kMailIdSize);
    }
    return std::nullopt;
}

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

LinkMail mailOf(const LinkFrame& f)
{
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
            const qsizetype want = std::min<qsizetype>(kFrameHeaderSize - m_header.size(), data.size() - used);
            m_header.append(data.sliced(used, want));
            used += want;
            // An unknown type is refused at its first byte.
            const auto lengths = lengthsOf(static_cast<std::uint8_t>(m_header[0]));
            if (!lengths) {
                m_failed = true;
                break;
            }
            if (m_header.size() < kFrameHeaderSize)
                continue;
            std::uint32_t length = 0;
            for (int i = 1; i < kFrameHeaderSize; ++i)
                length = (length << 8) | static_cast<std::uint8_t>(m_header[i]);
            if (length < static_cast<std::uint32_t>(lengths->first)
                || length > static_cast<std::uint32_t>(lengths->second)) {
                m_failed = true;
                break;
            }
            m_expected = static_cast<qsizetype>(length);
            m_payload.reserve(m_expected);
        } else {
            const qsizetype want = std::min<qsizetype>(m_expected - m_payload.size(), data.size() - used);
            m_payload.append(data.sliced(used, want));
            used += want;
        }
        if (m_expected >= 0 && m_payload.size() == m_expected)
            m_ready = true;
    }
    return used;
}

std::optional<LinkFrame> LinkFrameDecoder::take()
{
    if (!m_ready)
        return std::nullopt;
    LinkFrame f;
    f.type = static_cast<LinkFrameType>(m_header[0]);
    f.payload = std::move(m_payload);
    m_header.clear();
    m_payload = QByteArray();
    m_expected = -1;
    m_ready = false;
    return f;
}
