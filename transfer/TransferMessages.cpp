/*
 * Encodes and decodes the transfer message payloads as fixed big-endian layouts. Encoders append
 * fields with appendBig and return an empty array when an input breaks a limit. Decoders walk the
 * payload with Reader, whose failure sticks once a read runs past the end, so several reads can be
 * checked once. OfferRules keeps the path sets and running size total that make an offer's entries
 * consistent, and both encodeOffer and decodeOffer feed it every entry in order, so an offer is
 * refused for the same reasons on either side.
 */
#include "transfer/TransferMessages.h"

#include "transfer/SafeNames.h"

#include <QSet>

#include <limits>

namespace {

// The largest size or offset a message may carry, 2^63 - 1; sums are checked as value > kMaxSize -
// other so the addition itself never overflows.
constexpr qint64 kMaxSize = std::numeric_limits<qint64>::max();
// The id plus a 4-byte entry index, 20 bytes: the whole ENTRY-DONE payload.
constexpr qsizetype kIdIndexSize = kTransferIdSize + 4;
// 20 + an 8-byte offset + a 32-byte hash = 60 bytes, the exact RESUME payload.
constexpr qsizetype kResumeSize = kIdIndexSize + 8 + kSha256Size;
// The id plus one reason byte, 17 bytes.
constexpr qsizetype kCancelSize = kTransferIdSize + 1;
// kind, path length, path (at least 1 byte)
constexpr qsizetype kMinEntrySize = 1 + 2 + 1;

// Writes the low `bytes` bytes of value, most significant first: value 0x0102 with bytes 4 appends
// 00 00 01 02. Higher bytes are dropped, so callers check the range first.
void appendBig(QByteArray& out, quint64 value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.append(static_cast<char>((value >> shift) & 0xFF));
}

// Reads big-endian integers and byte runs from the front of a payload;
// reading past its end fails every later read too.
class Reader {
public:
    explicit Reader(QByteArrayView bytes)
        : m_bytes(bytes)
    { }

    bool ok() const { return m_ok; }
    bool atEnd() const { return m_at == m_bytes.size(); }
    qsizetype left() const { return m_bytes.size() - m_at; }

    // Folds the taken run into an integer, most significant byte first; a failed take gives an
    // empty run and so 0, which means nothing until ok() is checked.
    quint64 big(int bytes)
    {
        quint64 value = 0;
        const QByteArrayView run = take(bytes);
        for (const char c : run)
            value = (value << 8) | static_cast<std::uint8_t>(c);
        return value;
    }

    QByteArrayView take(qsizetype size)
    {
        // After one failed read every later one returns an empty view too, so a caller can take
        // several fields and check ok() once.
        if (!m_ok || size > left()) {
            m_ok = false;
            return {};
        }
        const QByteArrayView run = m_bytes.sliced(m_at, size);
        m_at += size;
        return run;
    }

    // Everything not yet read; it cannot run past the end while the reader is still ok.
    QByteArrayView rest() { return take(left()); }

private:
    QByteArrayView m_bytes;
    qsizetype m_at = 0;
    bool m_ok = true;
};

// Indexes are 0-based, so 99,999 is the highest accepted.
bool validIndex(quint64 index)
{
    return index < static_cast<quint64>(kMaxOfferEntries);
}

// Always returns false so a check can end with `return setError(...)`; a null error pointer just
// drops the text.
bool setError(QString* error, const QString& text)
{
    if (error != nullptr)
        *error = text;
    return false;
}

QByteArray idOnly(const QByteArray& id)
{
    // ACCEPT and DECLINE are the id alone; an id of any other length encodes to an empty array.
    return id.size() == kTransferIdSize ? id : QByteArray();
}

std::optional<QByteArray> decodeIdOnly(QByteArrayView payload)
{
    if (payload.size() != kTransferIdSize)
        return std::nullopt;
    return payload.toByteArray();
}

// The folder holding an entry, "" at the top level.
QByteArrayView parentOf(QByteArrayView path)
{
    const qsizetype slash = path.lastIndexOf('/');
    // For "a/b/c" the parent is "a/b"; a path without a slash has an empty parent, meaning the top
    // level.
    return slash < 0 ? QByteArrayView() : path.first(slash);
}

// The rules every offer keeps, whether built here or decoded: a safe path
// listed once, each below a folder listed before it, files in range.
class OfferRules {
public:
    // Must be fed the entries in the offer's order: a folder becomes a valid parent only once its
    // own check passed, and m_total accumulates across calls. Path safety is checked first, then
    // duplicates, then the parent, then the kind's fields; only an entry passing every check is
    // recorded.
    bool check(const OfferEntry& entry, QString* error)
    {
        if (const NameProblem problem = offeredPathProblem(entry.path); problem != NameProblem::None)
            return setError(error,
                            QStringLiteral("It names a path that is not allowed: %1.").arg(nameProblemText(problem)));
        if (m_paths.contains(entry.path))
            return setError(error, QStringLiteral("It names the same path twice."));
        const QByteArrayView parent = parentOf(entry.path);
        if (!parent.isEmpty() && !m_folders.contains(parent.toByteArray()))
            return setError(error, QStringLiteral("It names a file or folder before the folder that holds it."));
        if (entry.kind == EntryKind::File) {
            if (entry.size < 0 || entry.sha256.size() != kSha256Size)
                return setError(error, QStringLiteral("It names a file without a valid size or hash."));
            // With m_total at kMaxSize - 10, a file of 11 bytes is refused while one of 10 fits
            // exactly.
            if (entry.size > kMaxSize - m_total)
                return setError(error, QStringLiteral("Its files add up to more bytes than a disk can hold."));
            m_total += entry.size;
        } else if (entry.kind == EntryKind::Folder) {
            if (entry.size != 0 || !entry.sha256.isEmpty())
                return setError(error, QStringLiteral("It gives a folder a size or hash."));
            m_folders.insert(entry.path);
        } else {
            return setError(error, QStringLiteral("It names an entry that is neither a file nor a folder."));
        }
        m_paths.insert(entry.path);
        return true;
    }

private:
    // Every path accepted so far, files and folders alike.
    QSet<QByteArray> m_paths;
    // Folder paths only: the ones a later entry may sit below.
    QSet<QByteArray> m_folders;
    qint64 m_total = 0;
};

} // namespace

// Adds the file sizes without an overflow check; an offer that passed OfferRules keeps this sum at
// most kMaxSize.
qint64 TransferOffer::totalSize() const
{
    qint64 total = 0;
    for (const OfferEntry& entry : entries)
        if (entry.kind == EntryKind::File)
            total += entry.size;
    return total;
}

int TransferOffer::fileCount() const
{
    int count = 0;
    for (const OfferEntry& entry : entries)
        count += entry.kind == EntryKind::File ? 1 : 0;
    return count;
}

QString cancelReasonText(CancelReason reason)
{
    switch (reason) {
    case CancelReason::UserCancelled: return QStringLiteral("The transfer was cancelled.");
    case CancelReason::ReadFailed: return QStringLiteral("The sender could not read a file.");
    case CancelReason::SourceChanged:
        return QStringLiteral("A file changed on the sender's side after it was offered.");
    case CancelReason::WriteFailed: return QStringLiteral("The receiver could not write a file; its disk may be full.");
    case CancelReason::HashMismatch: return QStringLiteral("A file did not arrive as it was sent.");
    case CancelReason::ProtocolError: return QStringLiteral("The other computer sent something that made no sense.");
    case CancelReason::ShuttingDown: return QStringLiteral("The other computer's Kestro was closed.");
    }
    // A reason value outside the enumerators, kept as received by decodeCancel, falls through the
    // switch to here.
    return QStringLiteral("The transfer was stopped for a reason this version of Kestro does not know.");
}

// Checks and writes each entry in one pass, so a bad entry or an oversized result stops encoding
// with an empty array and the error set.
QByteArray encodeOffer(const TransferOffer& offer, QString* error)
{
    if (offer.id.size() != kTransferIdSize) {
        setError(error, QStringLiteral("The transfer id is not 16 bytes."));
        return {};
    }
    if (offer.entries.isEmpty() || offer.entries.size() > kMaxOfferEntries) {
        setError(error, QStringLiteral("An offer holds 1 to %L1 files and folders.").arg(kMaxOfferEntries));
        return {};
    }
    OfferRules rules;
    QByteArray out;
    out.append(offer.id);
    appendBig(out, static_cast<quint64>(offer.entries.size()), 4);
    for (const OfferEntry& entry : offer.entries) {
        if (!rules.check(entry, error))
            return {};
        out.append(static_cast<char>(entry.kind));
        appendBig(out, static_cast<quint64>(entry.path.size()), 2);
        out.append(entry.path);
        // Folders carry only kind, length and path; size and hash follow for files only.
        if (entry.kind == EntryKind::File) {
            appendBig(out, static_cast<quint64>(entry.size), 8);
            out.append(entry.sha256);
        }
        // Checked after each entry so building stops as soon as the limit is passed, not after
        // everything is encoded.
        if (out.size() > kMaxOfferSize) {
            setError(error, QStringLiteral("The names of the files and folders take more than 16 MiB."));
            return {};
        }
    }
    return out;
}

std::optional<TransferOffer> decodeOffer(QByteArrayView payload, QString* error)
{
    const auto refuse = [error](const QString& text) -> std::optional<TransferOffer> {
        setError(error, text);
        return std::nullopt;
    };
    // An oversized payload is refused before any parsing.
    if (payload.size() > kMaxOfferSize)
        return refuse(QStringLiteral("It is larger than 16 MiB."));
    Reader in(payload);
    TransferOffer offer;
    // A short payload gives an empty id here; the ok() check after the count catches it.
    offer.id = in.take(kTransferIdSize).toByteArray();
    const quint64 count = in.big(4);
    if (!in.ok())
        return refuse(QStringLiteral("It ends too early."));
    if (count == 0 || count > static_cast<quint64>(kMaxOfferEntries))
        return refuse(QStringLiteral("It names %1 files and folders; at most %L2 may be offered.")
                          .arg(count)
                          .arg(kMaxOfferEntries));
    // Every entry takes a few bytes: a count the payload cannot hold is a
    // lie, refused before anything is reserved for it.
    if (count > static_cast<quint64>(in.left() / kMinEntrySize))
        return refuse(QStringLiteral("It ends too early."));
    // The reserve is bounded by the check above: a remainder of 100 bytes allows at most 100 / 4 =
    // 25 entries.
    offer.entries.reserve(static_cast<qsizetype>(count));
    OfferRules rules;
    for (quint64 i = 0; i < count; ++i) {
        OfferEntry entry;
        // The kind byte is stored as read, even an unknown value; only the file kind reads size
        // and hash, and OfferRules refuses any other kind afterwards.
        const quint64 kind = in.big(1);
        entry.kind = static_cast<EntryKind>(kind);
        const quint64 length = in.big(2);
        // The length is judged only when the reads so far succeeded; a short payload falls through
        // to the ends-too-early check below.
        if (in.ok() && (length == 0 || length > static_cast<quint64>(kMaxOfferedPath)))
            return refuse(QStringLiteral("It names a path that is not allowed: %1.")
                              .arg(nameProblemText(length == 0 ? NameProblem::Empty : NameProblem::TooLong)));
        entry.path = in.take(static_cast<qsizetype>(length)).toByteArray();
        if (kind == static_cast<quint64>(EntryKind::File)) {
            const quint64 size = in.big(8);
            // A size above 2^63 - 1 would turn negative as qint64, so it is refused before the
            // cast.
            if (size > static_cast<quint64>(kMaxSize))
                return refuse(QStringLiteral("It names a file without a valid size or hash."));
            entry.size = static_cast<qint64>(size);
            entry.sha256 = in.take(kSha256Size).toByteArray();
        }
        // One check covers every read of this entry, thanks to the Reader's sticky failure.
        if (!in.ok())
            return refuse(QStringLiteral("It ends too early."));
        if (!rules.check(entry, error))
            return std::nullopt;
        offer.entries.append(std::move(entry));
    }
    // Trailing bytes are refused, so only a payload of exactly the encoded length decodes.
    if (!in.atEnd())
        return refuse(QStringLiteral("It has bytes after its last entry."));
    return offer;
}

QByteArray encodeAccept(const QByteArray& id)
{
    return idOnly(id);
}

QByteArray encodeDecline(const QByteArray& id)
{
    return idOnly(id);
}

std::optional<QByteArray> decodeAccept(QByteArrayView payload)
{
    return decodeIdOnly(payload);
}

std::optional<QByteArray> decodeDecline(QByteArrayView payload)
{
    return decodeIdOnly(payload);
}

QByteArray encodeResume(const TransferResume& resume)
{
    // A negative offset, an index of 100,000 or more, or a hash that is not 32 bytes encodes to
    // nothing.
    if (resume.id.size() != kTransferIdSize || !validIndex(resume.entry) || resume.offset < 0
        || resume.sha256.size() != kSha256Size)
        return {};
    QByteArray out = resume.id;
    appendBig(out, resume.entry, 4);
    appendBig(out, static_cast<quint64>(resume.offset), 8);
    out.append(resume.sha256);
    return out;
}

std::optional<TransferResume> decodeResume(QByteArrayView payload)
{
    // The exact length is checked first, so every take below succeeds and ok() need not be
    // consulted.
    if (payload.size() != kResumeSize)
        return std::nullopt;
    Reader in(payload);
    TransferResume resume;
    resume.id = in.take(kTransferIdSize).toByteArray();
    const quint64 entry = in.big(4);
    const quint64 offset = in.big(8);
    resume.sha256 = in.take(kSha256Size).toByteArray();
    // Both values are range-checked as 64-bit numbers before they are narrowed into the struct's
    // fields.
    if (!validIndex(entry) || offset > static_cast<quint64>(kMaxSize))
        return std::nullopt;
    resume.entry = static_cast<quint32>(entry);
    resume.offset = static_cast<qint64>(offset);
    return resume;
}

QByteArray encodeDataHeader(const QByteArray& id, quint32 entry, qint64 offset)
{
    if (id.size() != kTransferIdSize || !validIndex(entry) || offset < 0)
        return {};
    QByteArray out;
    // Room for the largest DATA payload, so the file's bytes can follow without reallocating.
    out.reserve(kMaxDataPayload);
    out.append(id);
    appendBig(out, entry, 4);
    appendBig(out, static_cast<quint64>(offset), 8);
    return out;
}

QByteArray encodeData(const QByteArray& id, quint32 entry, qint64 offset, QByteArrayView bytes)
{
    // The chunk must be 1 to 262,144 bytes and end within kMaxSize: at offset kMaxSize - 5 a
    // 6-byte chunk is refused.
    if (bytes.isEmpty() || bytes.size() > kMaxDataBytes || offset > kMaxSize - bytes.size())
        return {};
    QByteArray out = encodeDataHeader(id, entry, offset);
    if (!out.isEmpty())
        out.append(bytes);
    return out;
}

std::optional<TransferData> decodeData(QByteArrayView payload)
{
    // At least one data byte after the 28-byte header, and at most 262,144 of them.
    if (payload.size() <= kDataHeaderSize || payload.size() > kMaxDataPayload)
        return std::nullopt;
    Reader in(payload);
    TransferData data;
    data.id = in.take(kTransferIdSize).toByteArray();
    const quint64 entry = in.big(4);
    const quint64 offset = in.big(8);
    // The bytes stay a view into payload, not a copy.
    data.bytes = in.rest();
    // offset > kMaxSize - n keeps the chunk's end, offset + n, in range without overflowing.
    if (!validIndex(entry) || offset > static_cast<quint64>(kMaxSize - data.bytes.size()))
        return std::nullopt;
    data.entry = static_cast<quint32>(entry);
    data.offset = static_cast<qint64>(offset);
    return data;
}

QByteArray encodeEntryDone(const TransferEntryDone& done)
{
    if (done.id.size() != kTransferIdSize || !validIndex(done.entry))
        return {};
    QByteArray out = done.id;
    appendBig(out, done.entry, 4);
    return out;
}

std::optional<TransferEntryDone> decodeEntryDone(QByteArrayView payload)
{
    // Exactly 20 bytes, so both reads succeed.
    if (payload.size() != kIdIndexSize)
        return std::nullopt;
    Reader in(payload);
    TransferEntryDone done;
    done.id = in.take(kTransferIdSize).toByteArray();
    const quint64 entry = in.big(4);
    if (!validIndex(entry))
        return std::nullopt;
    done.entry = static_cast<quint32>(entry);
    return done;
}

QByteArray encodeCancel(const TransferCancel& cancel)
{
    if (cancel.id.size() != kTransferIdSize)
        return {};
    QByteArray out = cancel.id;
    out.append(static_cast<char>(cancel.reason));
    return out;
}

std::optional<TransferCancel> decodeCancel(QByteArrayView payload)
{
    if (payload.size() != kCancelSize)
        return std::nullopt;
    TransferCancel cancel;
    cancel.id = payload.first(kTransferIdSize).toByteArray();
    // Any byte value is kept, even one outside CancelReason.
    cancel.reason = static_cast<CancelReason>(static_cast<std::uint8_t>(payload[kTransferIdSize]));
    return cancel;
}

QByteArray encodeDone(const QByteArray& id)
{
    // Like idOnly: the DONE payload is the id alone.
    return id.size() == kTransferIdSize ? id : QByteArray();
}

std::optional<QByteArray> decodeDone(QByteArrayView payload)
{
    return decodeIdOnly(payload);
}
