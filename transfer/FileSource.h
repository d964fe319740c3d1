#pragma once

#include "transfer/TransferMessages.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// The sending side of a transfer: the files and folders the user chose,
// walked into the entries of an offer, hashed, and read chunk by chunk.
//
// Nothing here touches a window: scan() and hashFiles() read the disk for
// as long as it takes and belong on a worker thread; read() serves one
// chunk at a time in constant memory (one file open at a time).
//
// What cannot be offered is left out and counted, never followed or sent
// in some other form: a symbolic link (anywhere, even one the user chose
// itself: it could lead anywhere), a FIFO, device or socket, a name the
// receiver would refuse (not UTF-8, control characters, a backslash, too
// long), a folder nested deeper than an offer allows, and what cannot be
// read. Files keep their order: each folder before what it holds, names in
// byte order within a folder.

struct LeftOut {
    int symlinks = 0;
    int special = 0;    // FIFOs, devices, sockets
    int badNames = 0;   // names a receiver would refuse
    int tooDeep = 0;    // below the deepest folder an offer may hold
    int unreadable = 0; // could not be opened or read, or vanished

    int total() const { return symlinks + special + badNames + tooDeep + unreadable; }
};

struct SourceEntry {
    OfferEntry offered;   // sha256 empty until hashFiles()
    QByteArray localPath; // on this computer, as the system names it
    quint64 device = 0;   // what was seen at the walk: a file swapped or
    quint64 inode = 0;    // changed since is refused when read
    qint64 modifiedNs = 0;
};

enum class SourceRead {
    Ok,
    Changed, // the file is not the one offered any more
    Failed,  // the system refused; the error says why
};

class FileSource {
public:
    using Progress = std::function<void(qint64 bytesDone, qint64 bytesTotal)>;

    FileSource() = default;
    FileSource(FileSource&&) noexcept;
    FileSource& operator=(FileSource&&) noexcept;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource();

    // Walks the chosen paths (files or folders). Nothing, with a sentence,
    // when the choice cannot be offered at all: nothing offerable in it,
    // more entries than an offer holds, names too long together. `stop`,
    // when given, is polled; a stopped walk gives nothing and no sentence.
    static std::optional<FileSource> scan(const QStringList& chosen, QString* error,
                                          const std::atomic_bool* stop = nullptr);

    // Reads every file once for its SHA-256; its size is taken anew as it
    // is opened. A file that cannot be read is left out (and counted); one
    // that changed while it was read fails the whole, since its hash would
    // be a guess. progress is called from this thread after each chunk.
    bool hashFiles(QString* error, const Progress& progress = {}, const std::atomic_bool* stop = nullptr);

    const QList<SourceEntry>& entries() const { return m_entries; }
    const LeftOut& leftOut() const { return m_leftOut; }
    qint64 totalSize() const;

    // The offer of these entries (after hashFiles()).
    TransferOffer offer(const QByteArray& id) const;

    // Appends up to maxBytes of the file at index from offset to `into`
    // (fewer only at its end); *bytesRead says how many. A caller that
    // reuses `into` empties it with truncate(0): clear() frees its memory.
    // Reading the files in order keeps one file open at a time.
    SourceRead read(int index, qint64 offset, qsizetype maxBytes, QByteArray& into, qsizetype* bytesRead,
                    QString* error);
    // The SHA-256 of the first `length` bytes of the file at index, which a
    // receiver's RESUME is compared with.
    SourceRead prefixSha256(int index, qint64 length, QByteArray* digest, QString* error);

private:
    struct OpenFile;
    SourceRead openEntry(int index, QString* error);

    QList<SourceEntry> m_entries;
    LeftOut m_leftOut;
    std::unique_ptr<OpenFile> m_open;
};
