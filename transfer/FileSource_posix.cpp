/*
 * Builds and serves the sending side of a transfer on POSIX. scan() lstats each chosen path and
 * hands it to Walk, which descends through folders using descriptors, fstatat and openat with
 * O_NOFOLLOW. Walk appends entries and left-out counts straight into the FileSource, and it
 * enforces the entry-count and offer-size limits across the whole choice. hashFiles() then reopens
 * each file, records the identity it sees at that moment, reads the file through read() and stores
 * its digest. read() and prefixSha256() go through openEntry, which caches one descriptor in
 * m_open and refuses a file whose type, device, inode, size or modification time differ from what
 * was recorded.
 */
#include "transfer/FileSource.h"

#include "core/OwnFile.h"
#include "transfer/FileErrors.h"
#include "transfer/SafeNames.h"
#include "transfer/Sha256.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Both hashing passes read in chunks of 1 MiB, each through one buffer that is reserved once.
constexpr qsizetype kHashChunk = qsizetype(1) << 20;
// Bytes an entry adds to the offer besides its path: kind, path length,
// size and hash.
constexpr qsizetype kEntryOverhead = 1 + 2 + 8 + kSha256Size;
// The running offer size starts from this header, so the kMaxOfferSize check in add() counts the
// header as well as every entry.
constexpr qsizetype kOfferHeader = kTransferIdSize + 4;

// Seconds and nanoseconds are combined, so a change within the same second still differs. For
// example, 2 s and 5 ns give 2000000005.
qint64 modifiedNs(const struct stat& st)
{
    return static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A null flag means the work is never stopped. The flag is only polled, so a relaxed load is
// enough.
bool stopped(const std::atomic_bool* stop)
{
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// Always returns false, so callers can write "return setError(...)". A null error pointer just
// drops the text.
bool setError(QString* error, const QString& text)
{
    if (error != nullptr)
        *error = text;
    return false;
}

// The names in a folder, in byte order, without "." and "..".
std::optional<QList<QByteArray>> namesIn(int dirFd)
{
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used. This keeps the caller's fd open for the fstatat and openat calls that follow.
    const int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return std::nullopt;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        ::close(own);
        return std::nullopt;
    }
    QList<QByteArray> names;
    // readdir returns null both at the end and on an error. Only errno, cleared here first, tells
    // the two apart, and a failed listing gives nothing rather than a partial one.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed)
        return std::nullopt;
    // QByteArray compares bytes, so names come out in byte order regardless of locale.
    std::sort(names.begin(), names.end());
    return names;
}

// One Walk serves every path of a scan, so the entry count and the offer size add up across all
// chosen paths. It writes into the FileSource's lists by reference.
class Walk {
public:
    Walk(QList<SourceEntry>& entries, LeftOut& leftOut, const std::atomic_bool* stop)
        : m_entries(entries)
        , m_leftOut(leftOut)
        , m_stop(stop)
    { }

    // One chosen path, offered under `name` at the top level.
    bool chosen(const QByteArray& path, const QByteArray& name, const struct stat& st, QString* error)
    {
        // scan() has already passed only regular files and folders here, so anything that is not a
        // file is opened as a folder.
        if (S_ISREG(st.st_mode))
            return addFile(name, path, st, error);
        // If the path became a link or a non-folder since scan's lstat, this open fails and the
        // path is counted as unreadable rather than followed.
        OwnFd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!fd.ok()) {
            ++m_leftOut.unreadable;
            return true;
        }
        return folder(fd.get(), name, path, 1, error);
    }

    bool failed() const { return m_failed; }

private:
    bool add(SourceEntry entry, QString* error)
    {
        // The count is checked before appending, so an offer holds at most kMaxOfferEntries
        // entries. One entry past that fails the whole scan.
        if (m_entries.size() >= kMaxOfferEntries)
            return fail(error,
                        QStringLiteral("More than %L1 files and folders were chosen; an offer holds at most that many.")
                            .arg(kMaxOfferEntries));
        // Each entry adds its path length plus the fixed overhead. For example, the path "a/b"
        // adds 3 + kEntryOverhead.
        m_offerSize += kEntryOverhead + entry.offered.path.size();
        if (m_offerSize > kMaxOfferSize)
            return fail(error,
                        QStringLiteral("The names of the chosen files take more than 16 MiB together; choose fewer."));
        m_entries.append(std::move(entry));
        return true;
    }

    bool addFile(const QByteArray& offered, const QByteArray& local, const struct stat& st, QString* error)
    {
        SourceEntry entry;
        entry.offered.kind = EntryKind::File;
        entry.offered.path = offered;
        entry.offered.size = static_cast<qint64>(st.st_size);
        entry.localPath = local;
        entry.device = static_cast<quint64>(st.st_dev);
        entry.inode = static_cast<quint64>(st.st_ino);
        entry.modifiedNs = modifiedNs(st);
        return add(std::move(entry), error);
    }

    bool folder(int fd, const QByteArray& offered, const QByteArray& local, int depth, QString* error)
    {
        SourceEntry entry;
        entry.offered.kind = EntryKind::Folder;
        entry.offered.path = offered;
        entry.localPath = local;
        // The folder is added before its contents, which keeps each folder ahead of what it holds.
        // A folder that cannot be listed stays in the offer, empty, and is also counted as
        // unreadable.
        if (!add(std::move(entry), error))
            return false;
        const std::optional<QList<QByteArray>> names = namesIn(fd);
        if (!names) {
            ++m_leftOut.unreadable;
            return true;
        }
        for (const QByteArray& name : *names) {
            // Stopping fails with an empty sentence, so scan() returns nothing and no sentence is
            // shown.
            if (stopped(m_stop))
                return fail(error, QString());
            const QByteArray childOffered = offered + '/' + name;
            const QByteArray childLocal = local + '/' + name;
            struct stat st = {};
            // The name is resolved relative to the open folder and the link is not followed, so a
            // symbolic link is seen as a link and not as its target.
            if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ++m_leftOut.unreadable;
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                ++m_leftOut.symlinks;
                continue;
            }
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
                ++m_leftOut.special;
                continue;
            }
            // A child of a folder at depth d would sit at d + 1, so anything inside a folder
            // already at kMaxOfferedDepth is left out, whether file or folder.
            if (depth >= kMaxOfferedDepth) {
                ++m_leftOut.tooDeep;
                continue;
            }
            // The whole offered path is checked, not only the new name, since length limits apply
            // to the full path.
            if (offeredPathProblem(childOffered) != NameProblem::None) {
                ++m_leftOut.badNames;
                continue;
            }
            if (S_ISREG(st.st_mode)) {
                if (!addFile(childOffered, childLocal, st, error))
                    return false;
                continue;
            }
            // If the name was swapped for a link after fstatat, O_NOFOLLOW makes this open fail,
            // and it is counted as unreadable.
            OwnFd child(::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
            if (!child.ok()) {
                ++m_leftOut.unreadable;
                continue;
            }
            // child is closed when this iteration ends, so the number of folder descriptors held
            // at once follows the nesting depth.
            if (!folder(child.get(), childOffered, childLocal, depth + 1, error))
                return false;
        }
        return true;
    }

    bool fail(QString* error, const QString& text)
    {
        m_failed = true;
        return setError(error, text);
    }

    QList<SourceEntry>& m_entries;
    LeftOut& m_leftOut;
    const std::atomic_bool* m_stop;
    // Starts at the header size, so the first entry is measured against the header as well.
    qsizetype m_offerSize = kOfferHeader;
    bool m_failed = false;
};

} // namespace

// The one file that read() currently keeps open, identified by its entry index.
struct FileSource::OpenFile {
    int index = -1;
    OwnFd fd;
};

FileSource::FileSource(FileSource&&) noexcept = default;
FileSource& FileSource::operator=(FileSource&&) noexcept = default;
FileSource::~FileSource() = default;

std::optional<FileSource> FileSource::scan(const QStringList& chosen, QString* error, const std::atomic_bool* stop)
{
    FileSource source;
    Walk walk(source.m_entries, source.m_leftOut, stop);
    QSet<QByteArray> topNames;
    for (const QString& path : chosen) {
        if (stopped(stop))
            return std::nullopt;
        // Trailing slashes are trimmed so that the last path component becomes the offered name.
        // For example, "/home/a/Pics/" gives the name "Pics".
        QByteArray local = QFile::encodeName(path);
        while (local.size() > 1 && local.endsWith('/'))
            local.chop(1);
        const QByteArray name = local.sliced(local.lastIndexOf('/') + 1);
        struct stat st = {};
        // lstat, so a chosen symbolic link is counted rather than followed.
        if (::lstat(local.constData(), &st) != 0) {
            ++source.m_leftOut.unreadable;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            ++source.m_leftOut.symlinks;
            continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            ++source.m_leftOut.special;
            continue;
        }
        if (offeredPathProblem(name) != NameProblem::None) {
            ++source.m_leftOut.badNames;
            continue;
        }
        // Two chosen things of the same name (from two folders) are offered
        // as "name" and "name (1)": the receiver needs distinct paths.
        const EntryKind kind = S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::File;
        QByteArray offered = name;
        // The number rises until the name is free or kMaxNameNumber is passed. A name with every
        // number taken is counted as a bad name.
        for (int number = 1; topNames.contains(offered) && number <= kMaxNameNumber; ++number)
            offered = numberedName(name, number, kind, kMaxOfferedComponent);
        if (topNames.contains(offered)) {
            ++source.m_leftOut.badNames;
            continue;
        }
        topNames.insert(offered);
        // False comes only from a limit or a stop, and either drops the whole scan, including the
        // entries already gathered.
        if (!walk.chosen(local, offered, st, error))
            return std::nullopt;
    }
    // Reached only when every chosen thing was left out; a stopped scan has already returned
    // without a sentence.
    if (source.m_entries.isEmpty()) {
        setError(error, QStringLiteral("Nothing of what was chosen can be sent."));
        return std::nullopt;
    }
    return source;
}

// The sum uses sizes from the walk until hashFiles() replaces them with the sizes it finds when it
// opens each file.
qint64 FileSource::totalSize() const
{
    qint64 total = 0;
    for (const SourceEntry& entry : m_entries)
        total += entry.offered.size;
    return total;
}

// Copies only the offered part of each entry, so hashes are present only once hashFiles() has
// filled them.
TransferOffer FileSource::offer(const QByteArray& id) const
{
    TransferOffer offer;
    offer.id = id;
    offer.entries.reserve(m_entries.size());
    for (const SourceEntry& entry : m_entries)
        offer.entries.append(entry.offered);
    return offer;
}

// Rejects an index out of range or one that names a folder. Reopening happens only when the index
// differs from the cached one, so the identity checks run once per open, not once per chunk.
SourceRead FileSource::openEntry(int index, QString* error)
{
    if (index < 0 || index >= m_entries.size() || m_entries[index].offered.kind != EntryKind::File) {
        setError(error, QStringLiteral("No such file in the offer."));
        return SourceRead::Failed;
    }
    if (m_open && m_open->index == index)
        return SourceRead::Ok;
    // The previous file is closed before opening the next one, which keeps at most one file open.
    m_open.reset();
    const SourceEntry& entry = m_entries[index];
    // O_NONBLOCK stops a FIFO that was swapped in from blocking the open. ENOENT or ELOOP means
    // the file is gone or was replaced by a link.
    OwnFd fd(::open(entry.localPath.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.ok()) {
        if (errno == ENOENT || errno == ELOOP) {
            setError(error,
                     QStringLiteral("\"%1\" is gone or was replaced since it was offered.")
                         .arg(shownText(entry.offered.path)));
            return SourceRead::Changed;
        }
        setError(error, fileErrorSentence(QStringLiteral("reading"), entry.offered.path, errno));
        return SourceRead::Failed;
    }
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0) {
        setError(error, fileErrorSentence(QStringLiteral("reading"), entry.offered.path, errno));
        return SourceRead::Failed;
    }
    // Any difference in type, device, inode, size or modification time marks the file as not the
    // one offered.
    if (!S_ISREG(st.st_mode) || static_cast<quint64>(st.st_dev) != entry.device
        || static_cast<quint64>(st.st_ino) != entry.inode || static_cast<qint64>(st.st_size) != entry.offered.size
        || modifiedNs(st) != entry.modifiedNs) {
        setError(error, QStringLiteral("\"%1\" changed since it was offered.").arg(shownText(entry.offered.path)));
        return SourceRead::Changed;
    }
    m_open = std::make_unique<OpenFile>();
    m_open->index = index;
    m_open->fd = std::move(fd);
    return SourceRead::Ok;
}

SourceRead FileSource::read(int index, qint64 offset, qsizetype maxBytes, QByteArray& into, qsizetype* bytesRead,
                            QString* error)
{
    *bytesRead = 0;
    if (const SourceRead opened = openEntry(index, error); opened != SourceRead::Ok)
        return opened;
    const SourceEntry& entry = m_entries[index];
    // An offset equal to the size is allowed: it reads zero bytes and returns Ok.
    if (offset < 0 || offset > entry.offered.size || maxBytes < 0) {
        setError(error,
                 QStringLiteral("A read beyond the end of \"%1\" was asked for.").arg(shownText(entry.offered.path)));
        return SourceRead::Failed;
    }
    // For example, a size of 10, an offset of 8 and a maxBytes of 1 MiB give want = 2.
    const qsizetype want = static_cast<qsizetype>(std::min<qint64>(maxBytes, entry.offered.size - offset));
    const qsizetype start = into.size();
    // into grows first and is cut back on a short read, so bytes before start are never touched.
    into.resize(start + want);
    qsizetype done = 0;
    while (done < want) {
        const ssize_t n = ::pread(m_open->fd.get(), into.data() + start + done, static_cast<size_t>(want - done),
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes before want means the file shrank. The descriptor is dropped in both cases,
        // so the next call reopens the file and checks it again.
        if (n <= 0) {
            into.truncate(start + done);
            *bytesRead = done;
            m_open.reset();
            if (n == 0) { // shorter than it was
                setError(error,
                         QStringLiteral("\"%1\" changed since it was offered.").arg(shownText(entry.offered.path)));
                return SourceRead::Changed;
            }
            setError(error, fileErrorSentence(QStringLiteral("reading"), entry.offered.path, errno));
            return SourceRead::Failed;
        }
        done += n;
    }
    *bytesRead = done;
    return SourceRead::Ok;
}

SourceRead FileSource::prefixSha256(int index, qint64 length, QByteArray* digest, QString* error)
{
    // Only a valid index is range-checked here. A bad index is reported by read() or by the
    // openEntry() call below.
    if (index >= 0 && index < m_entries.size() && (length < 0 || length > m_entries[index].offered.size)) {
        setError(error,
                 QStringLiteral("A read beyond the end of \"%1\" was asked for.")
                     .arg(shownText(m_entries[index].offered.path)));
        return SourceRead::Failed;
    }
    Sha256 hash;
    QByteArray buffer;
    buffer.reserve(kHashChunk);
    // Chunks are min(1 MiB, what remains). For example, a length of 2.5 MiB reads 1, 1 and 0.5
    // MiB.
    for (qint64 at = 0; at < length;) {
        buffer.truncate(0); // keeps the memory: one buffer for the whole pass
        qsizetype got = 0;
        const SourceRead result = read(index, at, static_cast<qsizetype>(std::min<qint64>(kHashChunk, length - at)),
                                       buffer, &got, error);
        if (result != SourceRead::Ok)
            return result;
        hash.add(buffer);
        at += got;
    }
    // A zero length reads nothing, so the file is still opened here to confirm it exists and is
    // unchanged before the empty digest is given.
    if (length == 0 && openEntry(index, error) != SourceRead::Ok)
        return SourceRead::Failed;
    *digest = hash.digest();
    return SourceRead::Ok;
}

bool FileSource::hashFiles(QString* error, const Progress& progress, const std::atomic_bool* stop)
{
    const qint64 total = totalSize();
    qint64 done = 0;
    QByteArray buffer;
    buffer.reserve(kHashChunk);
    for (int i = 0; i < m_entries.size();) {
        SourceEntry& entry = m_entries[i];
        // Folders and files already hashed are skipped, so a second call hashes only what is still
        // missing.
        if (entry.offered.kind != EntryKind::File || !entry.offered.sha256.isEmpty()) {
            ++i;
            continue;
        }
        // The hash defines what is offered: the file as it is now, not as
        // the walk saw it, provided it stays so while it is read.
        Sha256 hash;
        SourceRead result = SourceRead::Ok;
        // The file is opened directly rather than through openEntry, which would refuse a file
        // changed since the walk. Its identity is replaced by what is seen now.
        m_open.reset();
        OwnFd fd(::open(entry.localPath.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat seen = {};
        if (!fd.ok() || ::fstat(fd.get(), &seen) != 0 || !S_ISREG(seen.st_mode)) {
            result = SourceRead::Failed;
        } else {
            entry.device = static_cast<quint64>(seen.st_dev);
            entry.inode = static_cast<quint64>(seen.st_ino);
            // The size is taken anew, so done can pass the walk-based total; max keeps the
            // reported total at least done.
            entry.offered.size = static_cast<qint64>(seen.st_size);
            entry.modifiedNs = modifiedNs(seen);
            m_open = std::make_unique<OpenFile>();
            m_open->index = i;
            m_open->fd = std::move(fd);
        }
        for (qint64 at = 0; result == SourceRead::Ok && at < entry.offered.size;) {
            if (stopped(stop))
                return setError(error, QString());
            buffer.truncate(0); // keeps the memory: one buffer for the whole pass
            qsizetype got = 0;
            // The index matches m_open, so read() reuses this descriptor; a file that shrinks
            // turns the result into Changed.
            result = read(i, at, kHashChunk, buffer, &got, error);
            hash.add(buffer);
            at += got;
            done += got;
            if (progress)
                progress(done, std::max(total, done));
        }
        // The file must still be what the walk saw once all of it was read.
        if (result == SourceRead::Ok) {
            struct stat st = {};
            // A file that grew or was touched while it was read fails here: read() stops at the
            // recorded size and would not notice the growth.
            if (::fstat(m_open->fd.get(), &st) != 0 || static_cast<qint64>(st.st_size) != entry.offered.size
                || modifiedNs(st) != entry.modifiedNs)
                result = SourceRead::Changed;
        }
        m_open.reset();
        if (result == SourceRead::Changed)
            return setError(error,
                            QStringLiteral("\"%1\" changed while it was read; send it again once it is complete.")
                                .arg(shownText(entry.offered.path)));
        if (result == SourceRead::Failed) {
            // Left out; what was counted for it comes off the total.
            ++m_leftOut.unreadable;
            // The entry is removed and i stays the same, so the next entry moves into place at i.
            // The reference entry is not used again after this.
            m_entries.removeAt(i);
            continue;
        }
        entry.offered.sha256 = hash.digest();
        ++i;
    }
    // Empty only when every file and folder is gone, since failed folders are never removed here.
    if (m_entries.isEmpty())
        return setError(error, QStringLiteral("Nothing of what was chosen can be read."));
    return true;
}
