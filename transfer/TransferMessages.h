#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

// The messages of one file transfer between two Kestro computers. Each is
// the payload of one link frame; the frame's type says which message it is
// (TransferMessageType below), so a payload carries no type of its own.
// Integers are big-endian and unsigned; a size or an offset never exceeds
// 2^63 - 1.
//
// OFFER, sender to receiver: what the sender would send.
//
//   offset  size  field
//   0       16    transfer id   random, chosen by the sender
//   16      4     entry count   1 to 100,000
//   20      ...   entries, one after another:
//
//     0     1     kind          1 file, 2 folder
//     1     2     path length   n, 1 to 4096
//     3     n     path          UTF-8, components joined by '/'
//     3+n   8     size          files only: bytes
//     11+n  32    SHA-256       files only: of the whole file
//
//   A path is relative and safe (offeredPathProblem in SafeNames.h): no empty,
//   "." or ".." component, none longer than 255 bytes, at most 64 of them,
//   no control character, no backslash. Every path is listed once, and an
//   entry below the top level comes after the folder entry that holds it.
//   The whole payload is at most 16 MiB.
//
// The answers, receiver to sender, all by transfer id:
//
//   ACCEPT      0 16 transfer id
//   DECLINE     0 16 transfer id
//   RESUME      0 16 transfer id
//              16  4 entry index   into the offer's entries, 0-based (< 100,000)
//              20  8 offset        bytes of the entry the receiver holds
//              28 32 SHA-256       of those bytes
//
// The data, sender to receiver:
//
//   DATA        0 16 transfer id
//              16  4 entry index
//              20  8 offset        where the bytes go in the file
//              28  n bytes         1 to 262,144
//   ENTRY-DONE  0 16 transfer id
//              16  4 entry index   every byte of the file was sent
//
// The end, receiver to sender:
//
//   DONE        0 16 transfer id   every file is in place under its name (or
//                                  was refused when the transfer began); only
//                                  now does the sender forget the transfer
//
// Either side:
//
//   CANCEL      0 16 transfer id
//              16  1 reason        CancelReason; a value this version does
//                                  not know is kept and shown as such
//
// The course of a transfer: OFFER; the receiver sends one RESUME for each
// file it already holds a part of (or the whole of: offset = size), then
// ACCEPT, or DECLINE. The sender compares each RESUME's hash with the same
// prefix of its own file: on a match it sends the file from that offset,
// otherwise from 0. It sends the files in the offer's order, each as DATA
// at rising offsets, then ENTRY-DONE (also for an empty file or one the
// receiver held whole); folders need no data. When the last file is in
// place the receiver says DONE; a sender cut off before DONE offers the
// transfer again, and the receiver, holding every file, answers at once.
//
// Decoding is strict: a payload that the encoder here would not have
// produced, byte for byte, is refused; nothing is cut to fit.

enum class TransferMessageType : std::uint8_t {
    Offer = 16,
    Accept = 17,
    Decline = 18,
    Resume = 19,
    Data = 20,
    EntryDone = 21,
    Cancel = 22,
    Done = 23,
};

inline constexpr int kTransferIdSize = 16;
inline constexpr int kSha256Size = 32;
inline constexpr int kMaxOfferEntries = 100000;
inline constexpr int kMaxOfferedPath = 4096;
inline constexpr int kMaxOfferedComponent = 255;
inline constexpr int kMaxOfferedDepth = 64;
inline constexpr qsizetype kMaxOfferSize = qsizetype(16) * 1024 * 1024;
inline constexpr qsizetype kMaxDataBytes = qsizetype(256) * 1024;
inline constexpr qsizetype kDataHeaderSize = kTransferIdSize + 4 + 8;
inline constexpr qsizetype kMaxDataPayload = kDataHeaderSize + kMaxDataBytes;

enum class EntryKind : std::uint8_t {
    File = 1,
    Folder = 2,
};

struct OfferEntry {
    EntryKind kind = EntryKind::File;
    QByteArray path;   // relative, '/' between components
    qint64 size = 0;   // files only
    QByteArray sha256; // files only: 32 bytes

    friend bool operator==(const OfferEntry&, const OfferEntry&) = default;
};

struct TransferOffer {
    QByteArray id; // 16 bytes
    QList<OfferEntry> entries;

    // The sum of the files' sizes (an offer that decodes never overflows it).
    qint64 totalSize() const;
    int fileCount() const;

    friend bool operator==(const TransferOffer&, const TransferOffer&) = default;
};

struct TransferResume {
    QByteArray id;
    quint32 entry = 0;
    qint64 offset = 0;
    QByteArray sha256; // of the first `offset` bytes

    friend bool operator==(const TransferResume&, const TransferResume&) = default;
};

// A view into the payload it was decoded from: valid while that lives.
struct TransferData {
    QByteArray id;
    quint32 entry = 0;
    qint64 offset = 0;
    QByteArrayView bytes;
};

struct TransferEntryDone {
    QByteArray id;
    quint32 entry = 0;

    friend bool operator==(const TransferEntryDone&, const TransferEntryDone&) = default;
};

enum class CancelReason : std::uint8_t {
    UserCancelled = 1, // the person on that side cancelled
    ReadFailed = 2,    // the sender could not read a file
    SourceChanged = 3, // a file changed after it was offered
    WriteFailed = 4,   // the receiver could not write (a full disk)
    HashMismatch = 5,  // a file arrived whole but not as offered
    ProtocolError = 6, // a message made no sense at that point
    ShuttingDown = 7,  // the program is closing
};

struct TransferCancel {
    QByteArray id;
    CancelReason reason = CancelReason::UserCancelled;

    friend bool operator==(const TransferCancel&, const TransferCancel&) = default;
};

// Words for the person who sees the cancel, for a reason of either side.
QString cancelReasonText(CancelReason reason);

// Encoders. Each returns an empty array when its input breaks the limits
// above (wrong id size, a path the offer may not hold, a size out of range):
// a caller never sends what a peer would refuse.
QByteArray encodeOffer(const TransferOffer& offer, QString* error = nullptr);
QByteArray encodeAccept(const QByteArray& id);
QByteArray encodeDecline(const QByteArray& id);
QByteArray encodeResume(const TransferResume& resume);
QByteArray encodeData(const QByteArray& id, quint32 entry, qint64 offset, QByteArrayView bytes);
// The first kDataHeaderSize bytes of a DATA payload, for a sender that
// reads the file's bytes straight after them.
QByteArray encodeDataHeader(const QByteArray& id, quint32 entry, qint64 offset);
QByteArray encodeEntryDone(const TransferEntryDone& done);
QByteArray encodeCancel(const TransferCancel& cancel);
QByteArray encodeDone(const QByteArray& id);

// The offer, or nothing and a sentence saying what was wrong with it.
std::optional<TransferOffer> decodeOffer(QByteArrayView payload, QString* error = nullptr);
std::optional<QByteArray> decodeAccept(QByteArrayView payload);
std::optional<QByteArray> decodeDecline(QByteArrayView payload);
std::optional<TransferResume> decodeResume(QByteArrayView payload);
std::optional<TransferData> decodeData(QByteArrayView payload);
std::optional<TransferEntryDone> decodeEntryDone(QByteArrayView payload);
std::optional<TransferCancel> decodeCancel(QByteArrayView payload);
std::optional<QByteArray> decodeDone(QByteArrayView payload);
