/*
 * Opens files as OwnFile.h describes: lstat looks at the path first, open uses O_NOFOLLOW and
 * O_NONBLOCK, and fstat on the opened descriptor decides, with ownership checked against the
 * effective user. readOwnFile reads through openOwnFile under a size cap, and the folder functions
 * use lstat with the same owner rule.
 */
#include "core/OwnFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

int openFlags(OwnOpen how)
{
    // No link in the last component, no hang on a FIFO, no controlling terminal.
    const int common = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    switch (how) {
    case OwnOpen::Read: return common | O_RDONLY;
    case OwnOpen::Write: return common | O_WRONLY;
    case OwnOpen::Append:
    case OwnOpen::AppendExisting: return common | O_WRONLY | O_APPEND;
    }
    // Reached only for a value outside the enum's named members.
    return common | O_RDONLY;
}

FileRefusal refusalOf(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return FileRefusal::Link;
    if (!S_ISREG(st.st_mode))
        return FileRefusal::NotRegular;
    if (st.st_uid != ::geteuid())
        return FileRefusal::OtherOwner;
    return FileRefusal::None;
}

// The result's descriptor stays empty and its size 0.
OwnFileResult failed(FileRefusal refusal, int error = 0)
{
    OwnFileResult result;
    result.refusal = refusal;
    result.error = error;
    return result;
}

} // namespace

OwnFd::~OwnFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

OwnFd& OwnFd::operator=(OwnFd&& other) noexcept
{
    if (this != &other) {
        // A self-move is skipped; otherwise this descriptor is closed before the other's is taken.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

int OwnFd::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool OwnFd::close()
{
    const int fd = release();
    // An empty OwnFd closes with success.
    return fd < 0 || ::close(fd) == 0;
}

QString refusalReason(FileRefusal refusal, int error)
{
    switch (refusal) {
    case FileRefusal::None: return QString();
    case FileRefusal::Missing: return QStringLiteral("it does not exist");
    case FileRefusal::Link: return QStringLiteral("it is a symbolic link");
    case FileRefusal::NotRegular: return QStringLiteral("it is not a regular file");
    case FileRefusal::OtherOwner: return QStringLiteral("it belongs to another user");
    case FileRefusal::FolderNotOwned: return QStringLiteral("its folder belongs to another user");
    case FileRefusal::TooLarge: return QStringLiteral("it is too large");
    case FileRefusal::Failed:
        return error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("it cannot be opened");
    }
    return QString();
}

FileRefusal checkOwnFile(const QString& path)
{
    struct stat st = {};
    if (::lstat(nativePath(path).constData(), &st) != 0)
        return errno == ENOENT ? FileRefusal::Missing : FileRefusal::Failed;
    return refusalOf(st);
}

OwnFileResult openOwnFile(const QString& path, OwnOpen how, bool requireOwnFolder)
{
    const QByteArray target = nativePath(path);
    if (requireOwnFolder) {
        struct stat folder = {};
        const QByteArray folderPath = nativePath(QFileInfo(path).absolutePath());
        // stat follows links here, and only the folder's owner is checked.
        if (::stat(folderPath.constData(), &folder) != 0)
            return failed(FileRefusal::Failed, errno);
        if (folder.st_uid != ::geteuid())
            return failed(FileRefusal::FolderNotOwned);
    }
    // Look before opening: opening a device or a FIFO can itself do harm.
    struct stat before = {};
    const bool exists = ::lstat(target.constData(), &before) == 0;
    if (!exists && errno != ENOENT)
        return failed(FileRefusal::Failed, errno);
    if (exists && refusalOf(before) != FileRefusal::None)
        return failed(refusalOf(before));

    OwnFileResult result;
    if (!exists) {
        // Only Append creates; every other mode reports Missing with ENOENT.
        if (how != OwnOpen::Append)
            return failed(FileRefusal::Missing, ENOENT);
        // O_EXCL fails with EEXIST when something, a link included, appeared since the lstat; the
        // plain open below then handles it.
        result.fd = OwnFd(::open(target.constData(), openFlags(how) | O_CREAT | O_EXCL, kPrivateFileMode));
        result.created = result.fd.ok();
        if (!result.fd.ok() && errno != EEXIST)
            return failed(FileRefusal::Failed, errno);
    }
    if (!result.fd.ok()) {
        result.fd = OwnFd(::open(target.constData(), openFlags(how)));
        if (!result.fd.ok()) {
            const int error = errno;
            // O_NOFOLLOW makes open fail with ELOOP when the last component is a link.
            if (error == ELOOP)
                return failed(FileRefusal::Link);
            if (error == ENXIO) // a FIFO without a reader, swapped in since the look
                return failed(FileRefusal::NotRegular);
            return failed(error == ENOENT ? FileRefusal::Missing : FileRefusal::Failed, error);
        }
    }
    // What was opened, not what was looked at, decides.
    struct stat st = {};
    if (::fstat(result.fd.get(), &st) != 0)
        return failed(FileRefusal::Failed, errno);
    if (const FileRefusal refusal = refusalOf(st); refusal != FileRefusal::None)
        return failed(refusal);
    // O_NONBLOCK only guarded the open; it is cleared so later reads and writes block normally.
    const int flags = ::fcntl(result.fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(result.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    result.size = static_cast<qint64>(st.st_size);
    return result;
}

OwnReadResult readOwnFile(const QString& path, qint64 maxBytes)
{
    OwnReadResult result;
    OwnFileResult opened = openOwnFile(path, OwnOpen::Read);
    if (!opened.fd.ok()) {
        result.refusal = opened.refusal;
        result.error = opened.error;
        return result;
    }
    if (opened.size > maxBytes) {
        result.refusal = FileRefusal::TooLarge;
        return result;
    }
    QByteArray bytes;
    // One byte more than the stat size, so a file that stayed the same ends with read returning 0
    // before the buffer is full.
    bytes.resize(static_cast<qsizetype>(opened.size) + 1);
    qsizetype filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // A full buffer already past maxBytes means the file grew past the limit.
            if (bytes.size() > maxBytes) { // it grew past the limit while we read
                result.refusal = FileRefusal::TooLarge;
                return result;
            }
            // Growth is capped at maxBytes + 1 so that one byte too many is enough to detect: a
            // maximum of 1000 and a full 101-byte buffer give min(4298, 1001) = 1001.
            bytes.resize(qMin<qint64>(bytes.size() * 2 + 4096, maxBytes + 1));
        }
        const ssize_t n = ::read(opened.fd.get(), bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.refusal = FileRefusal::Failed;
            result.error = errno;
            return result;
        }
        if (n == 0)
            break;
        filled += n;
    }
    if (filled > maxBytes) {
        result.refusal = FileRefusal::TooLarge;
        return result;
    }
    bytes.truncate(filled);
    result.bytes = std::move(bytes);
    return result;
}

bool isOwnFolder(const QString& path)
{
    struct stat st = {};
    return ::lstat(nativePath(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool makeOwnFolder(const QString& path)
{
    // The path is made absolute and cleaned, then each prefix from the root is made 0700 in turn;
    // existing ones are passed over whatever their owner or mode, and only the last folder is
    // checked.
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString walked;
    for (const QString& part : parts) {
        walked += QLatin1Char('/') + part;
        const QByteArray native = nativePath(walked);
        if (::mkdir(native.constData(), kPrivateFolderMode) != 0 && errno != EEXIST)
            return false;
    }
    return isOwnFolder(absolute);
}
