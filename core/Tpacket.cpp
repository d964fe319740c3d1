/*
 * Builds the outgoing records and reads the incoming ones. Every builder starts from packetFrom,
 * which gives a zeroed record with the kind and a sender field whose byte 29 is forced to NUL.
 * makeChat and makeMail then copy the text and set textlen. On receipt, decodeDatagram checks the
 * length before decodeReceived forces both terminators and reads up to them. actionFor maps a kind
 * byte to what the receive handler does.
 */
#include "core/Tpacket.h"

#include "core/TextCodec.h"

#include <algorithm>
#include <cstring>

NameBuf makeNameBuf(const QByteArray& pcname)
{
    NameBuf buf{};
    // Keeps at most 29 bytes, cut at a character boundary, so byte 29 stays zero.
    const auto n = characterPrefixLength(pcname, kNameSize - 1);
    std::memcpy(buf.data(), pcname.constData(), static_cast<std::size_t>(n));
    return buf;
}

std::uint16_t textlenOf(const Tpacket& packet)
{
    // Little-endian: 500 (0x01F4) is stored as F4 01.
    return static_cast<std::uint16_t>(packet.textlen[0] | (packet.textlen[1] << 8));
}

void setTextlen(Tpacket& packet, std::uint16_t value)
{
    packet.textlen[0] = static_cast<std::uint8_t>(value & 0xFF);
    packet.textlen[1] = static_cast<std::uint8_t>(value >> 8);
}

static Tpacket packetFrom(MessageKind kind, const NameBuf& namebuf)
{
    Tpacket packet;
    packet.kind = kind;
    std::memcpy(packet.sender, namebuf.data(), kNameSize);
    packet.sender[kNameSize - 1] = 0;
    return packet;
}

Tpacket makePresence(MessageKind kind, const NameBuf& namebuf)
{
    return packetFrom(kind, namebuf);
}

Tpacket makeChat(const NameBuf& namebuf, const QByteArray& entryText)
{
    Tpacket packet = packetFrom(mkChat, namebuf);
    // The "*" stands in for the terminator, so a short line keeps all of its text.
    const QByteArray extended = entryText + '*';
    const auto len = std::min<qsizetype>(extended.size(), kTextCap);
    std::memcpy(packet.text, extended.constData(), static_cast<std::size_t>(len));
    // With 10 bytes of text, len is 11 and byte 10, the star, becomes NUL. With 600 bytes, len is
    // 500 and byte 499 is cleared.
    packet.text[len - 1] = 0;
    // A line cut at 499 bytes loses the rest of a character it cut into, so
    // receivers never see a broken one; textlen keeps counting the full cut.
    const auto kept = characterPrefixLength(entryText, len - 1);
    std::memset(packet.text + kept, 0, static_cast<std::size_t>(len - 1 - kept));
    // textlen counts the terminator: an empty line gives 1, a cut one gives 500.
    setTextlen(packet, static_cast<std::uint16_t>(len));
    return packet;
}

Tpacket makeMail(const NameBuf& namebuf, const QByteArray& mailText)
{
    Tpacket packet = packetFrom(mkMail, namebuf);
    // Up to 500 bytes are copied with no terminator added; an empty mail has textlen 0.
    const auto len = std::min<qsizetype>(mailText.size(), kTextCap);
    std::memcpy(packet.text, mailText.constData(), static_cast<std::size_t>(len));
    setTextlen(packet, static_cast<std::uint16_t>(len));
    return packet;
}

ReceivedMessage decodeReceived(Tpacket& packet)
{
    packet.sender[kNameSize - 1] = 0;
    // These forced NULs keep strlen inside each field whatever arrived.
    packet.text[kTextCap - 1] = 0;
    ReceivedMessage message;
    message.kind = packet.kind;
    message.name = QByteArray(packet.sender, static_cast<qsizetype>(std::strlen(packet.sender)));
    message.text = QByteArray(packet.text, static_cast<qsizetype>(std::strlen(packet.text)));
    return message;
}

std::optional<ReceivedMessage> decodeDatagram(Tpacket& packet, int received)
{
    // `packet` must be the buffer the datagram was read into.
    if (received != kWireSize)
        return std::nullopt;
    return decodeReceived(packet);
}

ReceiveAction actionFor(std::uint8_t kind)
{
    switch (kind) {
    case mkMail: return ReceiveAction::StoreMail;
    case mkChat: return ReceiveAction::AppendChat;
    case mkLeave: return ReceiveAction::RemovePeer;
    case mkHere:
    // A here and a join both add the sender to the peer list.
    case mkJoin: return ReceiveAction::AddPeer;
    case mkEnum: return ReceiveAction::AnswerEnum;
    default: return ReceiveAction::Ignore;
    }
}
