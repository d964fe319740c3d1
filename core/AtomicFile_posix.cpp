#include "core/AtomicFile.h"

#include "core/OwnFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// The rename itself reaches the disk only with its folder.
void syncFolder(const QByteArray& folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

AtomicWriteResult writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    mode_t mode = kPrivateFileMode;
    {
        // Renaming would silently replace a file the user made read-only;
        // writing it in place never would. Opening it for writing (no link
        // followed, no FIFO opened) changes nothing and says whether it may
        // be changed at all.
        const OwnFileResult existing = openOwnFile(path, OwnOpen::Write);
        if (existing.fd.ok()) {
            struct stat st = {};
            if (::fstat(existing.fd.get(), &st) != 0)
                return AtomicWriteResult::CannotCreate;
            mode = st.st_mode & 0777;
        } else if (existing.refusal == FileRefusal::Failed) {
            return AtomicWriteResult::CannotCreate;
        } else if (existing.refusal != FileRefusal::Missing) {
            return AtomicWriteResult::Refused;
        }
    }

    const QFileInfo info(path);
    const QByteArray target = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    // A new name each time, created exclusively: nothing planted under it is opened.
    QByteArray temporary = folder + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";
    OwnFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.ok())
        return AtomicWriteResult::CannotCreate;
    bool written = ::fchmod(file.get(), mode) == 0 && writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
    written = file.close() && written;
    // rename() replaces whatever stands at path (a link itself, never its target).
    if (!written || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return AtomicWriteResult::WriteFailed;
    }
    syncFolder(folder);
    return AtomicWriteResult::Ok;
}
