#pragma once

#include "core/MailLimits.h"
#include "core/OwnFile.h"
#include "transfer/Sha256.h"
#include "transfer/TransferMessages.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <optional>

// One received file while it arrives. The bytes go to "<final name>.part"
// beside where the file will be, created for this file alone (never an
// existing file, never through a link) and readable by the user only. The
// file gets its final name only when every offered byte is there and their
// SHA-256 is the offered one; then it takes the user's usual mode (0666
// less the umask) and is renamed without replacing anything. A broken or
// partial file therefore never appears under the final name.
//
// Bytes arrive in order: each write goes at the end of what is held. A
// PartFile dropped unfinished (a cut, a cancel, the program killed) leaves
// its ".part" behind; a later try opens it with resume(), which tells how
// much it holds and the hash of that, for the sender to check against its
// own file and go on from there. discard() removes it for good.

enum class PartOpen {
    Created, // a new, empty ".part"
    Taken,   // the ".part" or the final name exists already: try another name
    Failed,  // anything else; the error says why
};

class PartFile {
public:
    PartFile(PartFile&&) noexcept;
    PartFile& operator=(PartFile&&) noexcept;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    // A new "<finalName>.part" in the folder dirFd (a descriptor of it is
    // kept). Taken when finalName or its ".part" exists.
    static std::optional<PartFile> create(int dirFd, const QByteArray& finalName, qint64 size, const QByteArray& sha256,
                                          PartOpen* outcome, QString* error);

    // The ".part" an earlier try left: read once to learn its hash. Refused
    // when it is not a regular file of this user or holds more than size.
    static std::optional<PartFile> resume(int dirFd, const QByteArray& finalName, qint64 size, const QByteArray& sha256,
                                          QString* error);

    const QByteArray& finalName() const { return m_finalName; }
    // Where the file is, relative to the receiving folder (ReceiveFolder):
    // what a later try hands to ReceiveFolder::reopenFile.
    QByteArray placedPath() const { return m_place.isEmpty() ? m_finalName : m_place + '/' + m_finalName; }
    QByteArray partName() const { return m_finalName + ".part"; }
    qint64 size() const { return m_size; }
    // Bytes held so far, and the SHA-256 of them.
    qint64 length() const { return m_length; }
    QByteArray prefixSha256() const { return m_hash.digest(); }

    // Appends bytes that belong at offset, which must be length(); more
    // bytes than offered are refused. False with error() set: the bytes
    // held stay as they were written.
    bool write(qint64 offset, QByteArrayView bytes);
    // Empties the ".part": the sender did not know the prefix it held.
    bool restart();

    // All bytes are there: compare the hash and, on a match, give the file
    // its final name; when that name was taken meanwhile it gets the next
    // free numbered one (finalName() says which). On a mismatch the
    // ".part" is removed and false returned, as on any error.
    // sync: flush the data to the disk before the rename, so that not even
    // a power cut can leave a final file without its data.
    bool finish(bool sync = true);
    bool finished() const { return m_finished; }

    // Removes the ".part" (only while it is still the file opened here).
    void discard();

    // What went wrong last, as a sentence: "The disk is full: ...".
    const QString& error() const { return m_error; }

private:
    friend class ReceiveFolder;
    PartFile(OwnFd dir, OwnFd file, QByteArray finalName, qint64 size, QByteArray sha256);
    bool fail(const QString& what, int error);

    OwnFd m_dir;
    OwnFd m_file;
    QByteArray m_finalName;
    QByteArray m_place; // the folder's place, when a ReceiveFolder placed it
    qint64 m_size = 0;
    QByteArray m_sha256; // offered
    qint64 m_length = 0;
    Sha256 m_hash;
    bool m_finished = false;
    QString m_error;
};

// Whether the folder fd has room for `bytes` more and a margin left over
// (the same floor mail keeps, so files never push the disk to where mail is
// refused). With no room, a sentence for the person receiving.
struct FreeSpace {
    bool enough = false;
    qint64 available = 0; // bytes an unprivileged user may still write
    QString sentence;
};
inline constexpr qint64 kFreeSpaceMargin = MailLimits::kFreeFloorBytes;
FreeSpace checkFreeSpace(int dirFd, qint64 bytes);
