/*
 * Appends to, syncs, measures and reads the end of files opened through openOwnFile, and rewrites
 * a file through FileRewrite in two calls. writeBody copies the first m_keep bytes of the current
 * file into a hidden temporary beside it and adds the body; finish then appends more, syncs,
 * renames the temporary over the path and syncs the folder. When the folder takes no new file,
 * writeBody holds the body in memory and finish writes it over the existing file in place.
 * readFileTail reports the identity and size that a rewrite later checks, so a file replaced or
 * shortened in between is answered with Changed. replaceFile is a rewrite that keeps nothing.
 */
#include "core/MailboxFile.h"

#include "core/OwnFile.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

QString folderOf(const QString& path)
{
    return QFileInfo(path).absolutePath();
}

std::uint64_t identityOf(const struct stat& st)
{
    // Device and inode folded into one number; readFileTail reports it and FileRewrite compares it
    // with a later fstat or lstat to tell whether the path still names the same file.
    return (static_cast<std::uint64_t>(st.st_dev) << 32) ^ static_cast<std::uint64_t>(st.st_ino);
}

// Writes all of data through write(data, size), which writes some of it;
// a call interrupted by a signal is made again.
template <typename Write> bool writeFully(const char* data, qsizetype size, Write write)
{
    while (size > 0) {
        const ssize_t n = write(data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A zero-byte write with bytes still left counts as failure, so the loop cannot spin
        // without progress.
        if (n == 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool writeAll(int fd, const char* data, qsizetype size)
{
    return writeFully(data, size,
                      [fd](const char* part, qsizetype left) { return ::write(fd, part, static_cast<size_t>(left)); });
}

bool pwriteAll(int fd, const char* data, qsizetype size, off_t offset)
{
    // pwrite leaves the file position alone, so offset is captured by reference and moved by each
    // partial write; a later call continues where the last one stopped.
    return writeFully(data, size, [fd, &offset](const char* part, qsizetype left) {
        const ssize_t n = ::pwrite(fd, part, static_cast<size_t>(left), offset);
        if (n > 0)
            offset += n;
        return n;
    });
}

bool preadAll(int fd, char* data, qsizetype size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, static_cast<size_t>(size), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false; // shorter than it was a moment ago
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

// Copies [0, length) of `from` to the current position of `to`: in the
// kernel where it can, through a buffer where it cannot.
bool copyStart(int from, int to, qint64 length)
{
    // copy_file_range advances in by the bytes it copied, and the null output offset makes it use
    // and move to's own position, so the buffered loop below resumes exactly at in.
    off_t in = 0;
    while (in < length) {
        const ssize_t n = ::copy_file_range(from, &in, to, nullptr, static_cast<size_t>(length - in), 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return false; // the file got shorter
        // These errors mean the kernel cannot copy between this pair (EXDEV: different
        // filesystems); anything else is a real failure.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        break;
    }
    // One 1 MiB buffer for the rest: 2.5 MiB left is read and written as 1, 1 and 0.5 MiB.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (in < length) {
        const qsizetype chunk = static_cast<qsizetype>(std::min<qint64>(buffer.size(), length - in));
        if (!preadAll(from, buffer.data(), chunk, in) || !writeAll(to, buffer.constData(), chunk))
            return false;
        in += chunk;
    }
    return true;
}

} // namespace

FileWriteResult appendToFile(const QString& path, const QByteArray& bytes)
{
    // Append creates the file 0600 when missing; the folder must be this user's own.
    OwnFileResult opened = openOwnFile(path, OwnOpen::Append, true);
    if (!opened.fd.ok())
        return FileWriteResult::CannotCreate;
    if (!writeAll(opened.fd.get(), bytes.constData(), bytes.size())) {
        // A partial write is cut back to the size seen at open, so no half entry is left; the
        // truncate's own result is ignored and the call reports WriteFailed either way.
        [[maybe_unused]] const int cut = ::ftruncate(opened.fd.get(), static_cast<off_t>(opened.size));
        return FileWriteResult::WriteFailed;
    }
    return opened.fd.close() ? FileWriteResult::Ok : FileWriteResult::WriteFailed;
}

bool syncFile(const QString& path)
{
    // AppendExisting never creates the file: a missing or refused file gives false.
    const OwnFileResult opened = openOwnFile(path, OwnOpen::AppendExisting, true);
    return opened.fd.ok() && ::fdatasync(opened.fd.get()) == 0;
}

std::int64_t freeBytesFor(const QString& path)
{
    struct statvfs fs = {};
    // The folder is asked, not the file, so this also works for a file not yet made; -1 when
    // statvfs fails.
    if (::statvfs(nativePath(folderOf(path)).constData(), &fs) != 0)
        return -1;
    // Blocks free to an unprivileged user times the fragment size: 1000 blocks of 4096 give
    // 4096000.
    return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

std::optional<FileTail> readFileTail(const QString& path, qint64 maxBytes)
{
    const OwnFileResult opened = openOwnFile(path, OwnOpen::Read, true);
    if (!opened.fd.ok())
        return std::nullopt;
    struct stat st = {};
    if (::fstat(opened.fd.get(), &st) != 0)
        return std::nullopt;
    FileTail tail;
    tail.size = static_cast<qint64>(st.st_size);
    tail.identity = identityOf(st);
    // Size 10000 with maxBytes 4096 gives offset 5904 and 4096 bytes; a negative maxBytes reads
    // nothing, with offset equal to size.
    tail.offset = tail.size - std::min(tail.size, std::max<qint64>(maxBytes, 0));
    tail.bytes.resize(static_cast<qsizetype>(tail.size - tail.offset));
    // Size and identity come from fstat on the descriptor being read, so they describe these
    // bytes; a file shortened meanwhile makes preadAll fail and gives nullopt.
    if (!preadAll(opened.fd.get(), tail.bytes.data(), tail.bytes.size(), static_cast<off_t>(tail.offset)))
        return std::nullopt;
    return tail;
}

FileRewrite::FileRewrite(QString path, qint64 keep, std::uint64_t identity)
    : m_path(std::move(path))
    , m_keep(keep)
    , m_identity(identity)
{ }

// A rewrite that never reached a successful finish closes and removes its temporary, leaving the
// file at the path as it was.
FileRewrite::~FileRewrite()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_temporary.isEmpty())
        ::unlink(m_temporary.constData());
}

FileWriteResult FileRewrite::writeBody(const QByteArray& body)
{
    // The recorded result is what finish returns at once, so a failed body is never renamed into
    // place or written in place.
    const auto fail = [this](FileWriteResult result) {
        m_bodyResult = result;
        return result;
    };
    // A missing file may be created, but only in a folder of this user's; any other refusal ends
    // the rewrite.
    const FileRefusal standing = checkOwnFile(m_path);
    const bool exists = standing == FileRefusal::None;
    if (!exists && standing != FileRefusal::Missing)
        return fail(FileWriteResult::CannotCreate);
    if (!exists && !isOwnFolder(folderOf(m_path)))
        return fail(FileWriteResult::CannotCreate);

    OwnFd source;
    if (exists) {
        // Renaming would silently replace a file the user made read-only.
        const OwnFileResult probe = openOwnFile(m_path, OwnOpen::AppendExisting, true);
        if (!probe.fd.ok())
            return fail(FileWriteResult::CannotCreate);
        struct stat st = {};
        if (::fstat(probe.fd.get(), &st) != 0)
            return fail(FileWriteResult::CannotCreate);
        // Permission bits and group are kept to be given to the temporary before it replaces this
        // file.
        m_mode = static_cast<int>(st.st_mode & 0777);
        m_group = st.st_gid;
        if (m_keep > 0) {
            // Keeping a prefix requires the same file as read before and at least m_keep bytes in
            // it.
            if (identityOf(st) != m_identity || st.st_size < m_keep)
                return fail(FileWriteResult::Changed);
            OwnFileResult reader = openOwnFile(m_path, OwnOpen::Read, true);
            if (!reader.fd.ok())
                return fail(FileWriteResult::CannotCreate);
            char last = 0;
            if (!preadAll(reader.fd.get(), &last, 1, static_cast<off_t>(m_keep - 1)))
                return fail(FileWriteResult::WriteFailed);
            // A kept part ending in neither CR nor LF gets CRLF before the body: 120 bytes ending
            // in 'x' give "x\r\n" and then the body.
            m_breakAfterKept = last != '\n' && last != '\r';
            // The reader stays open in source for copyStart below.
            source = std::move(reader.fd);
        }
    } else {
        m_keep = 0; // gone since its start was read: nothing is left to keep
    }

    const QFileInfo info(m_path);
    // The temporary ".name.XXXXXX" sits in the same folder so the later rename stays within one
    // filesystem; mkostemp fills in the X's and creates it exclusively.
    QByteArray temporary = nativePath(info.absolutePath() + QStringLiteral("/.") + info.fileName()) + ".XXXXXX";
    m_fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (m_fd < 0) {
        if (!exists)
            return fail(FileWriteResult::CannotCreate);
        m_body = body; // the folder takes no new file: rewritten in place at finish
        return FileWriteResult::Ok;
    }
    m_temporary = temporary;
    // m_mode is set only by the probe of an existing file above.
    if (m_mode >= 0) {
        // The old file's mode; its group too, or no rights for a group it never had.
        struct stat made = {};
        if (::fstat(m_fd, &made) == 0 && made.st_gid != m_group && ::fchown(m_fd, static_cast<uid_t>(-1), m_group) != 0)
            m_mode &= ~070;
        [[maybe_unused]] const int kept = ::fchmod(m_fd, static_cast<mode_t>(m_mode));
    }
    // Prefix, optional CRLF, body, then fdatasync; the chain stops at the first failure, and fail
    // records it.
    const bool written = (m_keep == 0 || copyStart(source.get(), m_fd, m_keep))
        && (!m_breakAfterKept || writeAll(m_fd, "\r\n", 2)) && writeAll(m_fd, body.constData(), body.size())
        && ::fdatasync(m_fd) == 0;
    return written ? FileWriteResult::Ok : fail(FileWriteResult::WriteFailed);
}

FileWriteResult FileRewrite::finish(const QByteArray& more)
{
    if (m_bodyResult != FileWriteResult::Ok)
        return m_bodyResult;
    // No temporary means writeBody chose the in-place path.
    if (m_temporary.isEmpty())
        return finishInPlace(more);
    if (m_keep > 0) {
        struct stat st = {};
        const QByteArray target = nativePath(m_path);
        // Something else at the path gives Changed; nothing there (lstat fails) goes on, and the
        // rename creates the file.
        if (::lstat(target.constData(), &st) == 0 && identityOf(st) != m_identity)
            return FileWriteResult::Changed;
    }
    const int fd = m_fd;
    // The descriptor leaves the member before any failure return, so the destructor does not close
    // it again; m_temporary stays set so a failure still removes the temporary.
    m_fd = -1;
    // fsync, not fdatasync, so data and metadata are on disk before the file shows under its name.
    const bool written = writeAll(fd, more.constData(), more.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written)
        return FileWriteResult::WriteFailed;
    if (::rename(m_temporary.constData(), nativePath(m_path).constData()) != 0)
        return FileWriteResult::WriteFailed;
    // After the rename the temporary name is gone; clearing it leaves the destructor nothing to
    // unlink.
    m_temporary.clear();
    // Syncing the folder makes the rename itself durable; a failure here is ignored and the result
    // stays Ok.
    const OwnFd folder(::open(nativePath(folderOf(m_path)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.ok()) {
        [[maybe_unused]] const int synced = ::fsync(folder.get());
    }
    return FileWriteResult::Ok;
}

FileWriteResult FileRewrite::finishInPlace(const QByteArray& more)
{
    // Write opens the existing file without truncating it; nothing is created here.
    const OwnFileResult opened = openOwnFile(m_path, OwnOpen::Write, true);
    if (!opened.fd.ok())
        return FileWriteResult::CannotCreate;
    const int fd = opened.fd.get();
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return FileWriteResult::WriteFailed;
    // The identity and size check is made again, since the file may have changed after writeBody.
    if (m_keep > 0 && (identityOf(st) != m_identity || st.st_size < m_keep))
        return FileWriteResult::Changed;
    const QByteArray bytes = (m_breakAfterKept ? QByteArray("\r\n") : QByteArray()) + m_body + more;
    const qint64 end = m_keep + bytes.size();
    // With keep 100, 50 new bytes and a 120-byte file, end is 150 and [100, 150) is claimed;
    // EOPNOTSUPP and EINVAL mean no reservation is possible, and the write goes on without one.
    if (end > st.st_size) {
        // Claim the room first: with a full disk this fails before a byte changed.
        const int claimed = ::posix_fallocate(fd, static_cast<off_t>(m_keep), static_cast<off_t>(bytes.size()));
        if (claimed != 0 && claimed != EOPNOTSUPP && claimed != EINVAL)
            return FileWriteResult::WriteFailed;
    }
    if (!pwriteAll(fd, bytes.constData(), bytes.size(), static_cast<off_t>(m_keep)))
        return FileWriteResult::WriteFailed;
    // Truncating to end drops old bytes past the new content: a 300-byte file with end 150 is cut
    // to 150.
    if (::ftruncate(fd, static_cast<off_t>(end)) != 0 || ::fsync(fd) != 0)
        return FileWriteResult::WriteFailed;
    return FileWriteResult::Ok;
}

FileWriteResult replaceFile(const QString& path, const QByteArray& bytes)
{
    // With keep 0 the identity is never compared, so 0 serves.
    FileRewrite rewrite(path, 0, 0);
    const FileWriteResult body = rewrite.writeBody(bytes);
    return body == FileWriteResult::Ok ? rewrite.finish({}) : body;
}
