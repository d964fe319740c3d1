/*
 * Receives one file into a ".part" next to its final name, then gives it a free final name once
 * every byte has arrived and its SHA-256 matches. create makes a new part exclusively; resume
 * reopens an earlier part and rehashes the bytes it holds. Both keep a duplicate of the folder
 * descriptor, so every later step works in the same folder. write appends strictly in order and
 * keeps m_length and the running hash equal to the file's contents; restart empties the part,
 * finish checks length, hash and identity before renaming, and discard unlinks it. checkFreeSpace
 * separately reports whether a folder has room for a given number of bytes.
 */
#include "transfer/PartFile.h"

#include "transfer/FileErrors.h"
#include "transfer/SafeNames.h"

#include <QFile>
#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Size of the buffer resume rehashes with: 1 << 20 bytes, one MiB per read.
constexpr qsizetype kReadChunk = qsizetype(1) << 20;

// The umask, read without changing it (umask() can only be read by
// setting it, which races with every other thread creating files).
mode_t currentUmask()
{
    // Stays 022 when /proc/self/status cannot be opened, has no Umask line, or its value does not
    // parse; call_once reads the file only once, even when several threads ask first at the same
    // time.
    static mode_t mask = 022;
    static std::once_flag once;
    std::call_once(once, [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return;
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                // The value is octal text: "0022" parses to 18, and masking with 0777 keeps only
                // permission bits.
                const uint value = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    mask = static_cast<mode_t>(value & 0777);
                // The first Umask line ends the search whether or not it parsed.
                return;
            }
        }
    });
    return mask;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    // Same device and inode means the same file, whatever names lead to it.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int duplicate(int fd)
{
    // Lowest free descriptor from 0 up, with close-on-exec set so a child process does not inherit
    // it; -1 with errno on failure.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Gives the part its final name unless that name exists: false with
// errno EEXIST when it does.
bool renameWithoutReplacing(int dirFd, const QByteArray& from, const QByteArray& to)
{
    // RENAME_NOREPLACE makes the existence check and the rename one atomic step, so a name created
    // meanwhile is never overwritten.
    if (::renameat2(dirFd, from.constData(), dirFd, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL or ENOSYS mean the flag is not supported here; any other errno, EEXIST included, goes
    // back to the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link never replaces either.
    if (::linkat(dirFd, from.constData(), dirFd, to.constData(), 0) != 0)
        return false;
    ::unlinkat(dirFd, from.constData(), 0);
    // The result of unlinkat is not checked: once the new link exists, the naming counts as done.
    return true;
}

} // namespace

PartFile::PartFile(OwnFd dir, OwnFd file, QByteArray finalName, qint64 size, QByteArray sha256)
    : m_dir(std::move(dir))
    , m_file(std::move(file))
    , m_finalName(std::move(finalName))
    , m_size(size)
    , m_sha256(std::move(sha256))
{ }

PartFile::PartFile(PartFile&&) noexcept = default;
PartFile& PartFile::operator=(PartFile&&) noexcept = default;
PartFile::~PartFile() = default;

// A Taken outcome tells the caller to try the next numbered name, and Failed tells it to stop;
// outcome must not be null, since every path writes through it. Example: finalName "a.txt" is
// refused as Taken when "a.txt" exists in any form, a symbolic link included, or when "a.txt.part"
// already exists.
std::optional<PartFile> PartFile::create(int dirFd, const QByteArray& finalName, qint64 size, const QByteArray& sha256,
                                         PartOpen* outcome, QString* error)
{
    const auto failed = [&](PartOpen how, const QString& text) -> std::optional<PartFile> {
        *outcome = how;
        if (error != nullptr)
            *error = text;
        return std::nullopt;
    };
    struct stat st = {};
    if (::fstatat(dirFd, finalName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return failed(PartOpen::Taken, QString());
    // Only ENOENT means the name is free; any other error, such as EACCES, is a real failure, not
    // a taken name.
    if (errno != ENOENT)
        return failed(PartOpen::Failed, fileErrorSentence(QStringLiteral("creating"), finalName, errno));
    const QByteArray part = finalName + ".part";
    // O_EXCL with O_CREAT never opens an existing entry or follows a link at that name, so an
    // earlier part is never reused here; resume is the only way back to one.
    OwnFd file(::openat(dirFd, part.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        kPrivateFileMode));
    if (!file.ok())
        return errno == EEXIST ? failed(PartOpen::Taken, QString())
                               : failed(PartOpen::Failed, fileErrorSentence(QStringLiteral("creating"), part, errno));
    OwnFd dir(duplicate(dirFd));
    if (!dir.ok()) {
        // errno is saved first because unlinkat below may overwrite it.
        const int cause = errno;
        ::unlinkat(dirFd, part.constData(), 0);
        return failed(PartOpen::Failed, fileErrorSentence(QStringLiteral("creating"), part, cause));
    }
    *outcome = PartOpen::Created;
    return PartFile(std::move(dir), std::move(file), finalName, size, sha256);
}

// Unlike create, this accepts only a regular part owned by the effective user and no larger than
// size, and it rebuilds m_length and the hash from the part's own bytes.
std::optional<PartFile> PartFile::resume(int dirFd, const QByteArray& finalName, qint64 size, const QByteArray& sha256,
                                         QString* error)
{
    const auto failed = [error](const QString& text) -> std::optional<PartFile> {
        if (error != nullptr)
            *error = text;
        return std::nullopt;
    };
    const QByteArray part = finalName + ".part";
    // Look before opening: opening a device or a FIFO can itself do harm.
    struct stat st = {};
    if (::fstatat(dirFd, part.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(fileErrorSentence(QStringLiteral("opening"), part, errno));
    if (!S_ISREG(st.st_mode))
        return failed(QStringLiteral("\"%1\" is not a file this user left.").arg(shownText(part)));
    // O_NONBLOCK keeps the open from waiting if a FIFO has been swapped in since the check above.
    OwnFd file(::openat(dirFd, part.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.ok())
        return failed(fileErrorSentence(QStringLiteral("opening"), part, errno));
    // What was opened, not what was looked at, decides.
    if (::fstat(file.get(), &st) != 0)
        return failed(fileErrorSentence(QStringLiteral("opening"), part, errno));
    // The uid must equal the effective uid, so a part left by another user is not continued.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return failed(QStringLiteral("\"%1\" is not a file this user left.").arg(shownText(part)));
    // A part longer than the whole file is refused rather than cut.
    if (st.st_size > size)
        return failed(QStringLiteral("\"%1\" holds more than the file it belongs to.").arg(shownText(part)));
    OwnFd dir(duplicate(dirFd));
    if (!dir.ok())
        return failed(fileErrorSentence(QStringLiteral("opening"), part, errno));
    PartFile resumed(std::move(dir), std::move(file), finalName, size, sha256);
    // What counts is what can be read: the hash covers exactly the bytes held.
    QByteArray buffer(kReadChunk, Qt::Uninitialized);
    for (;;) {
        // Each pass reads from m_length, the end of the bytes already hashed, so reads continue
        // where the last one stopped.
        const ssize_t n = ::pread(resumed.m_file.get(), buffer.data(), static_cast<size_t>(buffer.size()),
                                  static_cast<off_t>(resumed.m_length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(fileErrorSentence(QStringLiteral("reading"), part, errno));
        // Stops at end of file, or at a chunk that would push past size. Example: a 2.5 MiB part
        // hashes 1, 1 and 0.5 MiB, then reads 0 and stops with m_length at 2.5 MiB.
        if (n == 0 || resumed.m_length + n > size)
            break;
        resumed.m_hash.add(QByteArrayView(buffer.constData(), n));
        resumed.m_length += n;
    }
    // Cuts off any bytes past m_length that were not hashed, so length, hash and file agree before
    // writing resumes at m_length.
    if (::ftruncate(resumed.m_file.get(), static_cast<off_t>(resumed.m_length)) != 0)
        return failed(fileErrorSentence(QStringLiteral("opening"), part, errno));
    return resumed;
}

bool PartFile::fail(const QString& what, int error)
{
    // Returns false so callers can write "return fail(...)".
    m_error = fileErrorSentence(what, partName(), error);
    return false;
}

bool PartFile::write(qint64 offset, QByteArrayView bytes)
{
    // Each check refuses without touching the file; offset must equal m_length, and the bytes must
    // fit in what is left of m_size.
    if (m_finished || !m_file.ok()) {
        m_error = QStringLiteral("\"%1\" is closed.").arg(shownText(partName()));
        return false;
    }
    if (offset != m_length) {
        m_error = QStringLiteral("Bytes for \"%1\" arrived out of order.").arg(shownText(m_finalName));
        return false;
    }
    // Example: m_size 10 and m_length 8 leave room for 2, so 3 bytes are refused.
    if (bytes.size() > m_size - m_length) {
        m_error = QStringLiteral("More bytes arrived for \"%1\" than were offered.").arg(shownText(m_finalName));
        return false;
    }
    qsizetype done = 0;
    // pwrite may write fewer bytes than asked, so the loop continues from done until every byte is
    // written.
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(m_file.get(), bytes.data() + done, static_cast<size_t>(bytes.size() - done),
                                   static_cast<off_t>(m_length + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes is reported as ENOSPC.
            const int cause = n < 0 ? errno : ENOSPC;
            // What was written of these bytes is not counted: drop it, so
            // the part holds exactly what its hash covers.
            if (::ftruncate(m_file.get(), static_cast<off_t>(m_length)) != 0) {
                // The hash no longer describes the file: the next try starts again.
                ::ftruncate(m_file.get(), 0);
                // With the length back at 0, the next write is accepted only at offset 0.
                m_length = 0;
                m_hash.reset();
            }
            return fail(QStringLiteral("writing"), cause);
        }
        done += n;
    }
    // Hash and length advance only after every byte is on disk, so a failure partway leaves both
    // as they were.
    m_hash.add(bytes);
    m_length += bytes.size();
    return true;
}

// After a successful restart, the next write must start at offset 0.
bool PartFile::restart()
{
    if (m_finished || !m_file.ok())
        return false;
    if (::ftruncate(m_file.get(), 0) != 0)
        return fail(QStringLiteral("emptying"), errno);
    m_length = 0;
    m_hash.reset();
    return true;
}

bool PartFile::finish(bool sync)
{
    if (m_finished || !m_file.ok()) {
        m_error = QStringLiteral("\"%1\" is closed.").arg(shownText(partName()));
        return false;
    }
    // Example: "3 of 10 bytes arrived" reports m_length, then m_size.
    if (m_length != m_size) {
        m_error = QStringLiteral("\"%1\" is not complete: %2 of %3 bytes arrived.")
                      .arg(shownText(m_finalName))
                      .arg(m_length)
                      .arg(m_size);
        return false;
    }
    // On a mismatch the part is unlinked and closed, so neither a later finish nor a resume uses
    // those bytes.
    if (m_hash.digest() != m_sha256) {
        discard();
        m_error = QStringLiteral("\"%1\" did not arrive as it was sent (its SHA-256 differs), so it was not kept.")
                      .arg(shownText(m_finalName));
        return false;
    }
    // When sync is set, data reaches the disk before the rename makes the file visible under its
    // final name.
    if (sync && ::fdatasync(m_file.get()) != 0)
        return fail(QStringLiteral("writing"), errno);
    // The part was created with kPrivateFileMode; here it gets the mode a new file normally gets,
    // e.g. 0666 less umask 022 is 0644.
    if (::fchmod(m_file.get(), 0666 & ~currentUmask()) != 0)
        return fail(QStringLiteral("finishing"), errno);
    // Only the file opened here is renamed, never one swapped in for it.
    struct stat opened = {};
    struct stat named = {};
    const QByteArray part = partName();
    if (::fstat(m_file.get(), &opened) != 0
        || ::fstatat(m_dir.get(), part.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(opened, named)) {
        m_error = QStringLiteral("\"%1\" was moved or replaced while it arrived.").arg(shownText(part));
        return false;
    }
    const QByteArray base = m_finalName;
    // Number 0 tries the name as it stands, then "name (1)" and so on, up to kMaxNameNumber; any
    // error other than EEXIST stops the search.
    for (int number = 0; number <= kMaxNameNumber; ++number) {
        const QByteArray name = number == 0 ? base : numberedName(base, number, EntryKind::File, kMaxPlacedFileName);
        if (renameWithoutReplacing(m_dir.get(), part, name)) {
            // m_finalName now holds the name actually used, which may be a numbered one.
            m_finalName = name;
            m_finished = true;
            // Both descriptors are closed; m_finished makes later write, restart, finish and
            // discard calls refuse or do nothing.
            m_file.close();
            m_dir.close();
            return true;
        }
        if (errno != EEXIST)
            return fail(QStringLiteral("naming"), errno);
    }
    m_error = QStringLiteral("No free name was found for \"%1\".").arg(shownText(base));
    return false;
}

void PartFile::discard()
{
    // After it returns, m_file is closed, so a second discard or any later write does nothing;
    // m_dir stays open.
    if (m_finished || !m_file.ok())
        return;
    struct stat opened = {};
    struct stat named = {};
    const QByteArray part = partName();
    // The name is unlinked only while it still leads to the file opened here; the file is closed
    // either way.
    if (::fstat(m_file.get(), &opened) == 0
        && ::fstatat(m_dir.get(), part.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, named))
        ::unlinkat(m_dir.get(), part.constData(), 0);
    m_file.close();
}

FreeSpace checkFreeSpace(int dirFd, qint64 bytes)
{
    FreeSpace result;
    struct statvfs fs = {};
    // When the folder cannot be queried, the sentence carries the system's text for errno.
    if (::fstatvfs(dirFd, &fs) != 0) {
        result.sentence = QStringLiteral("The free space of the folder cannot be read: %1.")
                              .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return result;
    }
    // f_bavail counts blocks free for unprivileged users; clamping it to half the qint64 maximum
    // keeps the cast in range.
    const auto blocks = static_cast<qint64>(
        std::min<unsigned long long>(fs.f_bavail, std::numeric_limits<qint64>::max() / 2));
    // At least 1, so the division below never divides by zero.
    const auto block = static_cast<qint64>(std::max<unsigned long>(fs.f_frsize, 1));
    // The product is taken only when it cannot overflow; otherwise available is the qint64
    // maximum. Example: 1,000,000 blocks of 4096 bytes give 4,096,000,000.
    result.available = blocks > std::numeric_limits<qint64>::max() / block ? std::numeric_limits<qint64>::max()
                                                                           : blocks * block;
    // kFreeSpaceMargin is held back: bytes fit only if they leave at least that much free.
    result.enough = bytes <= result.available - kFreeSpaceMargin;
    if (!result.enough) {
        const QLocale locale;
        result.sentence = QStringLiteral("There is not enough room: the files need %1 and the disk has %2 free "
                                         "(Kestro leaves %3 free).")
                              .arg(locale.formattedDataSize(bytes), locale.formattedDataSize(result.available),
                                   locale.formattedDataSize(kFreeSpaceMargin));
    }
    return result;
}
