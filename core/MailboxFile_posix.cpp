#include "core/MailboxFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    { }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    // close() reports late write errors (NFS, a full quota): they count.
    bool close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

FileWriteResult rewriteInPlace(const QByteArray& target, const QByteArray& bytes)
{
    Fd fd(::open(target.constData(), O_WRONLY | O_CLOEXEC));
    if (!fd.ok())
        return FileWriteResult::CannotCreate;
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0)
        return FileWriteResult::WriteFailed;
    if (bytes.size() > st.st_size) {
        // Claim the room first: with a full disk this fails before a byte changed.
        const int claimed = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes.size()));
        if (claimed != 0 && claimed != EOPNOTSUPP && claimed != EINVAL)
            return FileWriteResult::WriteFailed;
    }
    if (!writeAll(fd.get(), bytes.constData(), bytes.size()))
        return FileWriteResult::WriteFailed;
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd.get()) != 0 || !fd.close())
        return FileWriteResult::WriteFailed;
    return FileWriteResult::Ok;
}

mode_t newFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

FileWriteResult appendToFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray target = nativePath(path);
    Fd fd(::open(target.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.ok())
        return FileWriteResult::CannotCreate;
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return FileWriteResult::CannotCreate;
    if (!writeAll(fd.get(), bytes.constData(), bytes.size())) {
        [[maybe_unused]] const int cut = ::ftruncate(fd.get(), st.st_size);
        return FileWriteResult::WriteFailed;
    }
    return fd.close() ? FileWriteResult::Ok : FileWriteResult::WriteFailed;
}

bool syncFile(const QString& path)
{
    Fd fd(::open(nativePath(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC));
    return fd.ok() && ::fdatasync(fd.get()) == 0;
}

FileWriteResult replaceFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray target = nativePath(path);
    struct stat old = {};
    const bool exists = ::stat(target.constData(), &old) == 0;
    if (exists) {
        if (!S_ISREG(old.st_mode))
            return FileWriteResult::CannotCreate;
        // Renaming would silently replace a file the user made read-only.
        Fd probe(::open(target.constData(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!probe.ok())
            return FileWriteResult::CannotCreate;
    }

    const QFileInfo info(path);
    QByteArray temporary = nativePath(info.absolutePath() + QStringLiteral("/.") + info.fileName()) + ".XXXXXX";
    Fd fd(::mkstemp(temporary.data()));
    if (!fd.ok())
        return exists ? rewriteInPlace(target, bytes) : FileWriteResult::CannotCreate;
    const auto fallBack = [&] {
        ::unlink(temporary.constData());
        return rewriteInPlace(target, bytes);
    };
    const auto fail = [&](FileWriteResult result) {
        ::unlink(temporary.constData());
        return result;
    };
    if (exists) {
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
            return fallBack(); // someone else's file stays theirs
        [[maybe_unused]] const int kept = ::fchmod(fd.get(), old.st_mode & 07777);
    } else {
        [[maybe_unused]] const int set = ::fchmod(fd.get(), newFileMode());
    }
    if (!writeAll(fd.get(), bytes.constData(), bytes.size()) || ::fsync(fd.get()) != 0 || !fd.close())
        return fail(FileWriteResult::WriteFailed);
    if (::rename(temporary.constData(), target.constData()) != 0)
        return fail(FileWriteResult::WriteFailed);
    Fd folder(::open(nativePath(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.ok()) {
        [[maybe_unused]] const int synced = ::fsync(folder.get());
    }
    return FileWriteResult::Ok;
}
