// A byte stream of any content from a link peer, cut into chunks of any
// sizes, through the frame decoder: it never holds more than one frame,
// each frame it gives is well-formed and encodes back to exactly the bytes
// it was read from, and the chunking changes nothing.

#include "link/LinkFrame.h"
#include "tests/fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

namespace {

struct Outcome {
    QByteArray consumedAsFrames; // the frames given, encoded again
    qsizetype consumed = 0;
    bool failed = false;
};

QByteArray encodeAgain(const LinkFrame& frame)
{
    switch (frame.type) {
    case LinkFrameType::Mail: {
        const LinkMail mail = mailOf(frame);
        FUZZ_CHECK(mail.id.size() == kMailIdSize && mail.text.size() <= kMaxMailText);
        return encodeMailFrame(mail.id, mail.text);
    }
    case LinkFrameType::Ack: FUZZ_CHECK(ackOf(frame).size() == kMailIdSize); return encodeAckFrame(ackOf(frame));
    default: {
        const auto type = static_cast<std::uint8_t>(frame.type);
        FUZZ_CHECK(isTransferFrame(type));
        QByteArray again = encodeTransferFrame(type, frame.payload);
        FUZZ_CHECK(!again.isEmpty());
        return again;
    }
    }
}

Outcome run(const QByteArray& stream, const std::vector<qsizetype>& chunks)
{
    Outcome out;
    LinkFrameDecoder decoder;
    qsizetype at = 0;
    std::size_t next = 0;
    while (at < stream.size() && !decoder.failed()) {
        const qsizetype size = next < chunks.size() ? chunks[next++] : stream.size() - at;
        QByteArrayView piece = QByteArrayView(stream).sliced(at, std::min(size, stream.size() - at));
        at += piece.size();
        while (!piece.isEmpty() && !decoder.failed()) {
            const qsizetype used = decoder.feed(piece);
            FUZZ_CHECK(used >= 0 && used <= piece.size());
            out.consumed += used;
            piece = piece.sliced(used);
            FUZZ_CHECK(decoder.buffered() <= kMaxFrameSize);
            if (auto frame = decoder.take())
                out.consumedAsFrames += encodeAgain(*frame);
            else
                FUZZ_CHECK(used > 0 || decoder.failed());
        }
    }
    out.failed = decoder.failed();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    std::vector<qsizetype> chunks(input.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (qsizetype& chunk : chunks)
        chunk = input.ConsumeIntegralInRange<qsizetype>(1, 70000);
    const std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    const QByteArray stream(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));

    const Outcome chunked = run(stream, chunks);
    const Outcome whole = run(stream, {});
    FUZZ_CHECK(chunked.failed == whole.failed);
    FUZZ_CHECK(chunked.consumedAsFrames == whole.consumedAsFrames);
    // Every frame given is the stream's own bytes, in order.
    FUZZ_CHECK(stream.startsWith(whole.consumedAsFrames));
    if (!whole.failed)
        FUZZ_CHECK(whole.consumed == stream.size());
    return 0;
}
