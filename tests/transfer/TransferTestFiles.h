/*
 * Helpers for the transfer tests that write, read and inspect files by native byte path, so names
 * that are not valid UTF-8 still work. fileTree builds an expected map in the same shape that
 * treeOf reads back from disk, relative path to content, so the two can be compared directly.
 * Nothing here follows a symbolic link: a link is recorded by its target text, never by what it
 * points to.
 */
#pragma once

#include "tests/support/Printers.h"
#include "transfer/Sha256.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Files of the transfer tests, by native path (names need not be UTF-8).

inline QByteArray nativeOf(const QString& path)
{
    // QFile::encodeName converts to the local 8-bit encoding, the byte form the POSIX calls below
    // take.
    return QFile::encodeName(path);
}

inline bool writeFileBytes(const QByteArray& path, const QByteArray& bytes)
{
    // The 0644 mode applies only when the file is created, and the process umask can narrow it;
    // O_TRUNC drops any old content.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
    // Close runs even after a short write, so the descriptor is always released; the result is
    // true only if every byte was written and close succeeded.
    return ::close(fd) == 0 && ok;
}

inline QByteArray readFileBytes(const QByteArray& path)
{
    QFile file(QFile::decodeName(path));
    // A file that cannot be opened reads as the text <unreadable>, so a comparison fails visibly
    // instead of matching empty content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

inline bool isSymlink(const QByteArray& path)
{
    struct stat st = {};
    return ::lstat(path.constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline bool exists(const QByteArray& path)
{
    struct stat st = {};
    // lstat does not follow links, so a dangling link still counts as existing.
    return ::lstat(path.constData(), &st) == 0;
}

inline mode_t modeOf(const QByteArray& path)
{
    struct stat st = {};
    // The mask keeps permission, setuid, setgid and sticky bits and drops the file type: st_mode
    // 0100644 gives 0644. A missing path gives 0, and a link gives its own mode, not its target's.
    return ::lstat(path.constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Bytes that differ from offset to offset, so a chunk out of place shows.
inline QByteArray patternBytes(qsizetype size, int seed = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242U + static_cast<quint32>(seed);
    // Each step shifts and xors the 32-bit state and keeps its low byte, so the bytes depend only
    // on size and seed and two seeds give different contents.
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x & 0xFF);
    }
    return bytes;
}

// Everything below root: relative path -> "dir", "link -> target" or the
// file's bytes, found without following links.
inline QMap<QByteArray, QByteArray> treeOf(const QString& root)
{
    QMap<QByteArray, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    const QByteArray prefix = nativeOf(root) + '/';
    while (it.hasNext()) {
        const QByteArray path = nativeOf(it.next());
        // Cutting root plus its slash turns root/a/b into the key a/b.
        const QByteArray relative = path.sliced(prefix.size());
        struct stat st = {};
        // An entry that vanished or cannot be examined is left out of the map.
        if (::lstat(path.constData(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096] = {};
            // One byte of the zeroed buffer is kept back because readlink adds no terminator; n
            // bounds the target, and a failed readlink records an empty target.
            const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
            tree.insert(relative, "link -> " + QByteArray(target, n > 0 ? static_cast<qsizetype>(n) : 0));
        } else if (S_ISDIR(st.st_mode)) {
            tree.insert(relative, "dir");
        } else {
            tree.insert(relative, readFileBytes(path));
        }
    }
    return tree;
}

inline QMap<QByteArray, QByteArray> fileTree(std::initializer_list<std::pair<const char*, QByteArray>> entries)
{
    QMap<QByteArray, QByteArray> tree;
    // QMap::insert replaces, so a path listed twice keeps its later content.
    for (const auto& [path, content] : entries)
        tree.insert(path, content);
    return tree;
}
