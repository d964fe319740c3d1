/*
 * Tests the byte layout of every transfer message, with round trips, size limits and decoder
 * refusals. Multi-byte integers travel most significant byte first, as the `big` helper writes
 * them. The helpers raw* build messages by hand, so the decoder can be fed offers the encoder
 * refuses. The other helpers build valid offers that sit exactly on the path, depth and size
 * limits.
 */
#include "transfer/TransferMessages.h"

#include "tests/support/Printers.h"
#include "transfer/Sha256.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// A 16-byte transfer id. A 15-byte id is refused by encodeAccept.
const QByteArray kId = QByteArray::fromHex("00112233445566778899aabbccddeeff");
const QByteArray kHash = Sha256::of("hello");
constexpr qint64 kLargest = std::numeric_limits<qint64>::max();

// Writes the low `bytes` bytes of `value`, most significant first. For example, big(300, 8) gives
// six zero bytes, then 0x01 and 0x2C.
QByteArray big(quint64 value, int bytes)
{
    QByteArray out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.append(static_cast<char>((value >> shift) & 0xFF));
    return out;
}

// An entry as it travels, built by hand so that offers the encoder would
// refuse can be decoded.
QByteArray rawFile(const QByteArray& path, quint64 size = 5, const QByteArray& hash = kHash)
{
    // File entry: kind byte 1, a 2-byte path length, the path, an 8-byte size, then the hash.
    return QByteArray(1, '\x01') + big(static_cast<quint64>(path.size()), 2) + path + big(size, 8) + hash;
}

QByteArray rawFolder(const QByteArray& path)
{
    // Folder entry: kind byte 2 and the length-prefixed path, with no size or hash.
    return QByteArray(1, '\x02') + big(static_cast<quint64>(path.size()), 2) + path;
}

QByteArray rawOffer(const QList<QByteArray>& entries, quint64 count = 0)
{
    // A nonzero `count` overrides the real entry count, so tests can claim more entries than the
    // bytes hold.
    QByteArray out = kId + big(count != 0 ? count : static_cast<quint64>(entries.size()), 4);
    for (const QByteArray& entry : entries)
        out += entry;
    return out;
}

OfferEntry file(const QByteArray& path, qint64 size = 5, const QByteArray& hash = kHash)
{
    return {EntryKind::File, path, size, hash};
}

OfferEntry folder(const QByteArray& path)
{
    return {EntryKind::Folder, path, 0, {}};
}

TransferOffer offerOf(QList<OfferEntry> entries)
{
    return {kId, std::move(entries)};
}

QByteArray component(qsizetype size, char c = 'n')
{
    return QByteArray(size, c);
}

// "d/d/.../d" with `depth` components, each folder listed before its child.
QList<OfferEntry> nested(int depth)
{
    // Every folder comes before its child. depth 64 gives 63 folders and one file, and depth 1
    // gives just the file.
    QList<OfferEntry> entries;
    QByteArray path = "d";
    for (int i = 1; i < depth; ++i) {
        entries.append(folder(path));
        path += "/d";
    }
    entries.append(file(path));
    return entries;
}

// A file whose path holds exactly `bytes` bytes, below the folders it needs.
QList<OfferEntry> pathOfBytes(qsizetype bytes)
{
    QList<OfferEntry> entries;
    QByteArray path;
    // 200-byte components are added while more than 256 bytes remain, so the last component never
    // exceeds 255. For 4096: 20 components take 4019 bytes, and the slash plus a 76-byte name make
    // 4096.
    while (bytes - path.size() > 256) {
        path += (path.isEmpty() ? QByteArray() : QByteArray("/")) + component(200, 'p');
        entries.append(folder(path));
    }
    const qsizetype last = bytes - path.size() - (path.isEmpty() ? 0 : 1);
    entries.append(file((path.isEmpty() ? QByteArray() : path + '/') + component(last)));
    return entries;
}

// A valid offer of exactly `size` bytes: files with 255-byte names, then
// three folders to make up the rest.
TransferOffer offerOfSize(qsizetype size)
{
    // A file with a 255-byte name takes 1 + 2 + 255 + 8 + 32 = 298 bytes. A folder adds 3 bytes to
    // its name.
    constexpr qsizetype kFileEntry = 1 + 2 + 255 + 8 + 32;
    constexpr qsizetype kFolderOverhead = 1 + 2;
    TransferOffer offer = offerOf({});
    // The id and the 4-byte count come off first.
    qsizetype left = size - kTransferIdSize - 4;
    // Files are added while the rest would not fit in three folders of 255-byte names. The 8-digit
    // index keeps the names distinct.
    for (int i = 0; left > 3 * (kFolderOverhead + 255); ++i) {
        QByteArray name = QByteArray::number(i).rightJustified(8, '0');
        offer.entries.append(file(name + component(255 - name.size())));
        left -= kFileEntry;
    }
    for (int i = 3; i > 0; --i) {
        // The remainder is split over three folders, and the last takes what is left. Each name is
        // a digit plus filler, so the entry totals exactly `entry` bytes.
        const qsizetype entry = left / i;
        offer.entries.append(folder(QByteArray::number(i) + component(entry - kFolderOverhead - 1, 'f')));
        left -= entry;
    }
    return offer;
}

} // namespace

// Built by hand, the layout is spelled out once. Agreement with rawOffer shows the raw helpers
// write the same format the encoder does.
TEST(TransferMessages, OfferHasItsLayout)
{
    const TransferOffer offer = offerOf({folder("Fotos"), file("Fotos/a.jpg", 0x0102030405060708, kHash)});
    // count 2; folder, length 5, "Fotos"; file, length 11, "Fotos/a.jpg", size, hash
    const QByteArray expected = kId + QByteArray::fromHex("00000002") + QByteArray::fromHex("020005") + "Fotos"
        + QByteArray::fromHex("01000b") + "Fotos/a.jpg" + QByteArray::fromHex("0102030405060708") + kHash;
    EXPECT_EQ(expected, encodeOffer(offer));
    EXPECT_EQ(expected, rawOffer({rawFolder("Fotos"), rawFile("Fotos/a.jpg", 0x0102030405060708)}));
}

// DATA is the header plus the bytes, and encodeDataHeader is that header alone. CANCEL carries its
// reason as one byte, 4 for WriteFailed.
TEST(TransferMessages, SmallMessagesHaveTheirLayout)
{
    EXPECT_EQ(kId, encodeAccept(kId));
    EXPECT_EQ(kId, encodeDecline(kId));
    EXPECT_EQ(kId + big(7, 4) + big(300, 8) + kHash, encodeResume({kId, 7, 300, kHash}));
    EXPECT_EQ(kId + big(7, 4) + big(300, 8) + "abc", encodeData(kId, 7, 300, "abc"));
    EXPECT_EQ(kId + big(7, 4) + big(300, 8), encodeDataHeader(kId, 7, 300));
    EXPECT_EQ(kId + big(99999, 4), encodeEntryDone({kId, 99999}));
    EXPECT_EQ(kId + QByteArray(1, '\x04'), encodeCancel({kId, CancelReason::WriteFailed}));
    EXPECT_EQ(kId, encodeDone(kId));
}

// Each offer sits at an edge the encoder still accepts, and decoding must give back an equal
// offer.
TEST(TransferMessages, OffersRoundTrip)
{
    const struct Case {
        const char* name;
        TransferOffer offer;
    } cases[] = {
        {"one file", offerOf({file("report.pdf")})},
        {"an empty file", offerOf({file("empty", 0, Sha256::of(""))})},
        {"the largest size", offerOf({file("huge", kLargest)})},
        {"an empty folder", offerOf({folder("Empty")})},
        {"a tree", offerOf({folder("A"), folder("A/B"), file("A/B/c.txt"), file("A/d"), file("e")})},
        {"names in any script", offerOf({folder("Фото"), file("Фото/日本 😀.jpg"), file(".hidden")})},
        {"a name of 255 bytes", offerOf({file(component(255))})},
        {"a path of 4096 bytes", offerOf(pathOfBytes(4096))},
        {"64 levels", offerOf(nested(64))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const QByteArray bytes = encodeOffer(c.offer, &error);
        ASSERT_FALSE(bytes.isEmpty()) << error.toStdString();
        const std::optional<TransferOffer> decoded = decodeOffer(bytes, &error);
        ASSERT_TRUE(decoded) << error.toStdString();
        EXPECT_EQ(c.offer, *decoded);
    }
}

TEST(TransferMessages, OfferTotalsItsFiles)
{
    const TransferOffer offer = offerOf({folder("A"), file("A/b", 10), file("c", 32), file("d", 0)});
    // Only files count: 10 + 32 + 0 = 42, and the folder adds neither size nor count.
    EXPECT_EQ(42, offer.totalSize());
    EXPECT_EQ(3, offer.fileCount());
}

// For each limit, the "inside" offer must encode and decode. The "beyond" one must be refused both
// by the encoder and by the decoder when hand-built.
TEST(TransferMessages, OfferLimitsHoldJustInsideAndRefuseJustBeyond)
{
    QList<OfferEntry> mostEntries;
    // Single-digit and longer numbers keep all kMaxOfferEntries folder names distinct.
    for (int i = 0; i < kMaxOfferEntries; ++i)
        mostEntries.append(folder(QByteArray::number(i)));
    QList<OfferEntry> tooManyEntries = mostEntries;
    tooManyEntries.append(folder("extra"));

    const struct Case {
        const char* name;
        TransferOffer inside;
        TransferOffer beyond;
    } cases[] = {
        {"entries", offerOf(mostEntries), offerOf(tooManyEntries)},
        {"path bytes", offerOf(pathOfBytes(4096)), offerOf(pathOfBytes(4097))},
        {"component bytes", offerOf({file(component(255))}), offerOf({file(component(256))})},
        {"depth", offerOf(nested(64)), offerOf(nested(65))},
        {"offer bytes", offerOfSize(kMaxOfferSize), offerOfSize(kMaxOfferSize + 1)},
        {"entries at all", offerOf({file("one")}), offerOf({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const QByteArray inside = encodeOffer(c.inside, &error);
        ASSERT_FALSE(inside.isEmpty()) << error.toStdString();
        EXPECT_TRUE(decodeOffer(inside, &error)) << error.toStdString();

        EXPECT_TRUE(encodeOffer(c.beyond).isEmpty());
        // The encoder refuses it, so the peer's bytes are made by hand.
        QList<QByteArray> raw;
        for (const OfferEntry& entry : c.beyond.entries)
            raw.append(entry.kind == EntryKind::File ? rawFile(entry.path, static_cast<quint64>(entry.size))
                                                     : rawFolder(entry.path));
        error.clear();
        EXPECT_FALSE(decodeOffer(rawOffer(raw), &error));
        EXPECT_FALSE(error.isEmpty());
    }
    // offerOfSize must land exactly on the limit, or the "offer bytes" row would test nothing.
    EXPECT_EQ(kMaxOfferSize, encodeOffer(offerOfSize(kMaxOfferSize)).size());
}

TEST(TransferMessages, OffersThatBreakTheRulesAreRefused)
{
    // One byte short of a full hash.
    const QByteArray wrongHash = kHash.left(31);
    // Each row breaks one rule an offer must keep: a consistent count, no trailing bytes, safe
    // unique paths, a parent folder listed earlier and never a file, known kinds, sizes and their
    // sum within a signed 64-bit range, and a full hash and id. Dropping the id's first byte
    // shifts every later field.
    const struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"no entries", rawOffer({})},
        {"a count beyond the limit", rawOffer({rawFile("a")}, kMaxOfferEntries + 1)},
        {"a count the bytes cannot hold", rawOffer({rawFile("a")}, 2)},
        {"bytes after the last entry", rawOffer({rawFile("a")}) + "x"},
        {"a path climbing out", rawOffer({rawFile("../x")})},
        {"an absolute path", rawOffer({rawFile("/etc/passwd")})},
        {"a control character",
         rawOffer({rawFile("a\x01"
                           "b")})},
        {"an empty path", rawOffer({rawFile("")})},
        {"a path longer than the limit", rawOffer({rawFile(component(4097))})},
        {"the same path twice", rawOffer({rawFile("a"), rawFile("a")})},
        {"a file and a folder of one name", rawOffer({rawFolder("a"), rawFile("a")})},
        {"an entry before its folder", rawOffer({rawFile("a/b"), rawFolder("a")})},
        {"an entry in no folder", rawOffer({rawFile("a/b")})},
        {"an entry below a file", rawOffer({rawFile("a"), rawFile("a/b")})},
        {"an unknown kind", rawOffer({QByteArray(1, '\x03') + big(1, 2) + "a"})},
        {"kind zero", rawOffer({QByteArray(1, '\x00') + big(1, 2) + "a"})},
        {"a size beyond 2^63 - 1", rawOffer({rawFile("a", quint64(1) << 63)})},
        {"sizes that add up beyond 2^63 - 1", rawOffer({rawFile("a", kLargest), rawFile("b", 1)})},
        {"a short hash", rawOffer({rawFile("a", 5, wrongHash)})},
        {"an id too short", rawOffer({rawFile("a")}).sliced(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(decodeOffer(c.bytes, &error));
        EXPECT_FALSE(error.isEmpty());
    }
}

// Every proper prefix of each message must be refused, and so must one extra byte, except for
// DATA, whose trailing bytes are its payload.
TEST(TransferMessages, EveryCutMessageIsRefused)
{
    const struct Case {
        const char* name;
        QByteArray bytes;
        bool (*decodes)(QByteArrayView);
        bool takesMore = false; // DATA takes any number of bytes
    } cases[] = {
        {"offer", encodeOffer(offerOf({folder("A"), file("A/b", 9), file("c", 0)})),
         [](QByteArrayView b) { return decodeOffer(b).has_value(); }},
        {"accept", encodeAccept(kId), [](QByteArrayView b) { return decodeAccept(b).has_value(); }},
        {"decline", encodeDecline(kId), [](QByteArrayView b) { return decodeDecline(b).has_value(); }},
        {"resume", encodeResume({kId, 3, 1000, kHash}), [](QByteArrayView b) { return decodeResume(b).has_value(); }},
        {"data", encodeData(kId, 3, 1000, "x"), [](QByteArrayView b) { return decodeData(b).has_value(); }, true},
        {"entry done", encodeEntryDone({kId, 3}), [](QByteArrayView b) { return decodeEntryDone(b).has_value(); }},
        {"cancel", encodeCancel({kId, CancelReason::UserCancelled}),
         [](QByteArrayView b) { return decodeCancel(b).has_value(); }},
        {"done", encodeDone(kId), [](QByteArrayView b) { return decodeDone(b).has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.isEmpty());
        EXPECT_TRUE(c.decodes(c.bytes));
        for (qsizetype size = 0; size < c.bytes.size(); ++size)
            EXPECT_FALSE(c.decodes(c.bytes.first(size))) << size << " bytes";
        if (!c.takesMore) {
            EXPECT_FALSE(c.decodes(c.bytes + "x"));
        }
    }
}

TEST(TransferMessages, SmallMessagesRoundTrip)
{
    EXPECT_EQ(kId, decodeAccept(encodeAccept(kId)));
    EXPECT_EQ(kId, decodeDecline(encodeDecline(kId)));
    EXPECT_EQ(kId, decodeDone(encodeDone(kId)));
    // The largest index and offset the resume message allows.
    const TransferResume resume{kId, kMaxOfferEntries - 1, kLargest, kHash};
    EXPECT_EQ(resume, decodeResume(encodeResume(resume)));
    const TransferEntryDone done{kId, 0};
    EXPECT_EQ(done, decodeEntryDone(encodeEntryDone(done)));
    for (const auto reason : {CancelReason::UserCancelled, CancelReason::HashMismatch, CancelReason::ShuttingDown}) {
        const TransferCancel cancel{kId, reason};
        EXPECT_EQ(cancel, decodeCancel(encodeCancel(cancel)));
    }
    const QByteArray bytes = QByteArray(kMaxDataBytes, 'z');
    // The offset is chosen so that offset plus length reaches exactly the largest qint64.
    const QByteArray payload = encodeData(kId, 5, kLargest - kMaxDataBytes, bytes);
    const std::optional<TransferData> data = decodeData(payload);
    ASSERT_TRUE(data);
    EXPECT_EQ(kId, data->id);
    EXPECT_EQ(5u, data->entry);
    EXPECT_EQ(kLargest - kMaxDataBytes, data->offset);
    EXPECT_EQ(bytes, data->bytes);
}

TEST(TransferMessages, SmallMessageLimitsHoldJustInsideAndRefuseJustBeyond)
{
    const struct Case {
        const char* name;
        QByteArray inside;
        QByteArray beyond;
        bool (*decodes)(QByteArrayView);
    } cases[] = {
        {"data bytes", kId + big(0, 4) + big(0, 8) + QByteArray(kMaxDataBytes, 'd'),
         kId + big(0, 4) + big(0, 8) + QByteArray(kMaxDataBytes + 1, 'd'),
         [](QByteArrayView b) { return decodeData(b).has_value(); }},
        {"data at all", kId + big(0, 4) + big(0, 8) + "d", kId + big(0, 4) + big(0, 8),
         [](QByteArrayView b) { return decodeData(b).has_value(); }},
        {"data end", kId + big(0, 4) + big(quint64(kLargest) - 1, 8) + "d",
         kId + big(0, 4) + big(quint64(kLargest), 8) + "d", [](QByteArrayView b) { return decodeData(b).has_value(); }},
        {"data index", kId + big(kMaxOfferEntries - 1, 4) + big(0, 8) + "d",
         kId + big(kMaxOfferEntries, 4) + big(0, 8) + "d", [](QByteArrayView b) { return decodeData(b).has_value(); }},
        {"resume offset", kId + big(0, 4) + big(quint64(kLargest), 8) + kHash,
         kId + big(0, 4) + big(quint64(kLargest) + 1, 8) + kHash,
         [](QByteArrayView b) { return decodeResume(b).has_value(); }},
        {"resume index", kId + big(kMaxOfferEntries - 1, 4) + big(0, 8) + kHash,
         kId + big(kMaxOfferEntries, 4) + big(0, 8) + kHash,
         [](QByteArrayView b) { return decodeResume(b).has_value(); }},
        {"entry-done index", kId + big(kMaxOfferEntries - 1, 4), kId + big(0xFFFFFFFF, 4),
         [](QByteArrayView b) { return decodeEntryDone(b).has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.decodes(c.inside));
        EXPECT_FALSE(c.decodes(c.beyond));
    }
    // The encoders refuse the same edges: too many or no bytes, an end beyond range, a negative
    // offset, an index at the limit, and a short id.
    EXPECT_TRUE(encodeData(kId, 0, 0, QByteArray(kMaxDataBytes + 1, 'd')).isEmpty());
    EXPECT_TRUE(encodeData(kId, 0, 0, QByteArray()).isEmpty());
    EXPECT_TRUE(encodeData(kId, 0, kLargest, "d").isEmpty());
    EXPECT_TRUE(encodeResume({kId, 0, -1, kHash}).isEmpty());
    EXPECT_TRUE(encodeResume({kId, kMaxOfferEntries, 0, kHash}).isEmpty());
    EXPECT_TRUE(encodeAccept(kId.left(15)).isEmpty());
}

TEST(TransferMessages, AnUnknownCancelReasonIsKeptAndToldAsSuch)
{
    // The reason is kept as its raw number instead of causing a refusal. Its text says it is not
    // known, and known reasons each get their own text.
    const std::optional<TransferCancel> cancel = decodeCancel(kId + QByteArray(1, '\xc8'));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(200, static_cast<int>(cancel->reason));
    EXPECT_TRUE(cancelReasonText(cancel->reason).contains(QStringLiteral("does not know")));
    EXPECT_NE(cancelReasonText(CancelReason::WriteFailed), cancelReasonText(CancelReason::HashMismatch));
}
