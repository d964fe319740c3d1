#include "link/LinkFrame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const QByteArray kId = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");

struct Decoded {
    std::vector<LinkFrame> frames;
    bool failed = false;
    qsizetype maxBuffered = 0;
};

// Feeds the stream in chunks of `chunk` bytes (0: all at once).
Decoded decode(const QByteArray& stream, qsizetype chunk)
{
    Decoded out;
    LinkFrameDecoder decoder;
    QByteArrayView rest(stream);
    while (!rest.isEmpty() && !decoder.failed()) {
        QByteArrayView piece = chunk > 0 ? rest.first(std::min(chunk, rest.size())) : rest;
        rest = rest.sliced(piece.size());
        while (!piece.isEmpty() && !decoder.failed()) {
            piece = piece.sliced(decoder.feed(piece));
            out.maxBuffered = std::max(out.maxBuffered, decoder.buffered());
            if (auto frame = decoder.take())
                out.frames.push_back(std::move(*frame));
        }
    }
    out.failed = decoder.failed();
    return out;
}

QByteArray header(std::uint8_t type, std::uint32_t length)
{
    QByteArray bytes(1, static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(static_cast<char>((length >> shift) & 0xFF));
    return bytes;
}

} // namespace

TEST(LinkFrame, MailAndAckHaveTheirLayout)
{
    EXPECT_EQ(header(1, 21) + kId + "hello", encodeMailFrame(kId, "hello"));
    EXPECT_EQ(header(2, 16) + kId, encodeAckFrame(kId));
    EXPECT_TRUE(encodeMailFrame(kId.left(15), "x").isEmpty());
    EXPECT_TRUE(encodeMailFrame(kId, QByteArray(kMaxMailText + 1, 'x')).isEmpty());
    EXPECT_TRUE(encodeAckFrame(kId + "x").isEmpty());
}

TEST(LinkFrame, StreamsDecodeTheSameInAnyChunks)
{
    const QByteArray longest(kMaxMailText, '\xff');
    struct Case {
        const char* name;
        QByteArray stream;
        std::vector<std::pair<LinkFrameType, QByteArray>> frames;
    };
    const Case cases[] = {
        {"one mail", encodeMailFrame(kId, "hello"), {{LinkFrameType::Mail, "hello"}}},
        {"empty mail", encodeMailFrame(kId, ""), {{LinkFrameType::Mail, ""}}},
        {"longest mail", encodeMailFrame(kId, longest), {{LinkFrameType::Mail, longest}}},
        {"mail with NUL and line breaks",
         encodeMailFrame(kId, QByteArray("a\0b\r\nc", 6)),
         {{LinkFrameType::Mail, QByteArray("a\0b\r\nc", 6)}}},
        {"ack", encodeAckFrame(kId), {{LinkFrameType::Ack, QByteArray()}}},
        {"mail then ack",
         encodeMailFrame(kId, "x") + encodeAckFrame(kId),
         {{LinkFrameType::Mail, "x"}, {LinkFrameType::Ack, QByteArray()}}},
    };
    for (const Case& c : cases) {
        for (const qsizetype chunk : {qsizetype(0), qsizetype(1), qsizetype(3), qsizetype(4096)}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            const Decoded out = decode(c.stream, chunk);
            EXPECT_FALSE(out.failed);
            EXPECT_LE(out.maxBuffered, kMaxFrameSize);
            ASSERT_EQ(c.frames.size(), out.frames.size());
            for (std::size_t i = 0; i < c.frames.size(); ++i) {
                EXPECT_EQ(c.frames[i].first, out.frames[i].type);
                if (out.frames[i].type == LinkFrameType::Mail) {
                    EXPECT_EQ(kId, mailOf(out.frames[i]).id);
                    EXPECT_EQ(c.frames[i].second, mailOf(out.frames[i]).text);
                } else {
                    EXPECT_EQ(kId, ackOf(out.frames[i]));
                }
            }
        }
    }
}

TEST(LinkFrame, GarbageAndOversizeAreRefusedAtTheHeader)
{
    struct Case {
        const char* name;
        QByteArray stream;
        int framesBefore = 0;
    };
    const Case cases[] = {
        {"type 0", header(0, 16) + kId},
        {"type 3", header(3, 16) + kId},
        {"type 255", header(255, 16) + kId},
        {"plain text", "GET / HTTP/1.1\r\n\r\n"},
        {"a TLS hello inside the channel", QByteArray::fromHex("160301020001")},
        {"ack too short", header(2, 15) + kId.left(15)},
        {"ack too long", header(2, 17) + kId + "x"},
        {"mail without a whole id", header(1, 15) + kId.left(15)},
        {"mail one byte too long", header(1, kMaxMailPayload + 1)},
        {"type 15", header(15, 16) + kId},
        {"type 24", header(24, 16) + kId},
        {"offer one byte too long", header(16, kMaxFramePayload + 1)},
        {"length of 4 GiB", header(1, 0xFFFFFFFF)},
        {"garbage after a good frame", encodeAckFrame(kId) + "\x7f", 1},
    };
    for (const Case& c : cases) {
        for (const qsizetype chunk : {qsizetype(0), qsizetype(1)}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            const Decoded out = decode(c.stream, chunk);
            EXPECT_TRUE(out.failed);
            EXPECT_EQ(std::size_t(c.framesBefore), out.frames.size());
            EXPECT_LE(out.maxBuffered, kFrameHeaderSize + kMailIdSize);
        }
    }
    // Once failed, the decoder takes nothing more.
    LinkFrameDecoder decoder;
    EXPECT_EQ(1, decoder.feed("\x09"));
    EXPECT_TRUE(decoder.failed());
    EXPECT_EQ(0, decoder.feed(encodeAckFrame(kId)));
    EXPECT_FALSE(decoder.take().has_value());
}

TEST(LinkFrame, AWholeFrameWaitsToBeTakenBeforeMoreIsRead)
{
    LinkFrameDecoder decoder;
    const QByteArray two = encodeAckFrame(kId) + encodeAckFrame(kId);
    EXPECT_EQ(kFrameHeaderSize + kMailIdSize, decoder.feed(two));
    EXPECT_EQ(0, decoder.feed(QByteArrayView(two).sliced(kFrameHeaderSize + kMailIdSize)));
    EXPECT_TRUE(decoder.take().has_value());
    EXPECT_FALSE(decoder.take().has_value());
}

// Every type's longest and shortest payload pass; one byte beyond either
// ends the channel, at the header, before any payload is held.
TEST(LinkFrame, EachTypeHasItsOwnPayloadLengths)
{
    struct Case {
        const char* name;
        std::uint8_t type;
        qsizetype min;
        qsizetype max;
    };
    const Case cases[] = {
        {"mail", 1, 16, 16 + 65536},
        {"ack", 2, 16, 16},
        {"transfer offer", 16, 24, qsizetype{16} * 1024 * 1024},
        {"transfer accept", 17, 16, 16},
        {"transfer decline", 18, 16, 16},
        {"transfer resume", 19, 60, 60},
        {"transfer data", 20, 29, 28 + 256 * 1024},
        {"transfer entry done", 21, 20, 20},
        {"transfer cancel", 22, 17, 17},
        {"transfer done", 23, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const qsizetype length : {c.min, c.max}) {
            const QByteArray payload(length, '\x5a');
            const QByteArray stream = header(c.type, static_cast<std::uint32_t>(length)) + payload;
            const Decoded out = decode(stream, 65536);
            EXPECT_FALSE(out.failed) << length;
            ASSERT_EQ(1u, out.frames.size()) << length;
            EXPECT_EQ(c.type, static_cast<std::uint8_t>(out.frames[0].type));
            EXPECT_EQ(payload, out.frames[0].payload);
            EXPECT_LE(out.maxBuffered, kFrameHeaderSize + length);
            if (c.type >= 16) {
                EXPECT_EQ(stream, encodeTransferFrame(c.type, payload));
            }
        }
        for (const qsizetype length : {c.min - 1, c.max + 1}) {
            const Decoded out = decode(header(c.type, static_cast<std::uint32_t>(length)) + QByteArray(64, 'x'), 0);
            EXPECT_TRUE(out.failed) << length;
            EXPECT_TRUE(out.frames.empty()) << length;
            EXPECT_LE(out.maxBuffered, kFrameHeaderSize) << length;
            EXPECT_TRUE(encodeTransferFrame(c.type, QByteArray(length, 'x')).isEmpty()) << length;
        }
    }
    EXPECT_TRUE(encodeTransferFrame(1, QByteArray(20, 'x')).isEmpty());
    EXPECT_TRUE(encodeTransferFrame(24, QByteArray(20, 'x')).isEmpty());
}

// A reader that takes no more than the decoder wants stops exactly at the
// end of a frame, so the next one stays unread.
TEST(LinkFrame, TheDecoderWantsNoByteOfTheNextFrame)
{
    const QByteArray first = encodeTransferFrame(20, QByteArray(100, 'd'));
    const QByteArray stream = first + encodeTransferFrame(22, QByteArray(17, 'c'));
    LinkFrameDecoder decoder;
    qsizetype at = 0;
    while (!decoder.take()) {
        const qsizetype want = decoder.wanted();
        ASSERT_GT(want, 0);
        at += decoder.feed(QByteArrayView(stream).sliced(at, want));
    }
    EXPECT_EQ(first.size(), at);
}
