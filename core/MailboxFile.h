#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// The file operations under the mailbox, on the operating system's own calls
// (QFile cannot append with a length to fall back to, nor copy a range).
// Every one of them works only on a regular file of this user, in a folder
// of this user, reached without a link in the last component (core/OwnFile.h):
// anything else counts as a file that cannot be created.

enum class FileWriteResult {
    Ok,
    CannotCreate,
    WriteFailed,
    Changed, // the file is no longer the one whose start was to be kept
};

// Appends bytes at the end of the file, creating it (0600) when missing. A
// write that stops partway (a full disk) is cut back to the old length, so
// what was there before is never touched and no half entry stays behind.
FileWriteResult appendToFile(const QString& path, const QByteArray& bytes);

// Flushes what was written to the file to the disk. False when that failed.
bool syncFile(const QString& path);

// Bytes the file system holding path has free for this user; -1 when unknown.
std::int64_t freeBytesFor(const QString& path);

// The end of the file, without reading the rest.
struct FileTail {
    qint64 size = 0;            // of the whole file
    std::uint64_t identity = 0; // tells this file from one put in its place
    qint64 offset = 0;          // where bytes start in the file
    QByteArray bytes;           // at most the number asked for, up to the end
};
// Empty when the file cannot be read (missing, refused, a read error).
std::optional<FileTail> readFileTail(const QString& path, qint64 maxBytes);

// Replaces everything of the file from byte `keep` on, leaving the bytes
// before it as they are (a line break is added after them when they end in
// the middle of a line). With keep 0 the whole file is replaced.
//
// Where the folder allows a new file: a temporary file beside it (0600, then
// the old file's mode) gets the kept bytes and the new ones, is synced, and
// is renamed over the old one, so a failure at any point leaves the old file
// whole. Where it does not, the file is rewritten in place from `keep` on,
// its room claimed first so a full disk stops the write before anything
// changed. An existing file that cannot be opened for writing (read-only,
// not a regular file of this user) is refused.
//
// The slow part, writeBody (copying what is kept and syncing it), may run on
// any one thread; finish then runs on the thread that owns the mailbox, so
// mail that arrived meanwhile can still be added before the rename.
class FileRewrite {
public:
    // identity: the file's, as readFileTail gave it when its start was read;
    // 0 when any file will do (nothing is kept).
    FileRewrite(QString path, qint64 keep, std::uint64_t identity);
    ~FileRewrite();
    FileRewrite(const FileRewrite&) = delete;
    FileRewrite& operator=(const FileRewrite&) = delete;

    FileWriteResult writeBody(const QByteArray& body);
    FileWriteResult finish(const QByteArray& more);

private:
    FileWriteResult finishInPlace(const QByteArray& more);

    QString m_path;
    qint64 m_keep;
    std::uint64_t m_identity;
    QByteArray m_temporary; // empty: rewriting in place
    int m_fd = -1;          // the temporary file
    int m_mode = -1;        // the old file's, for the temporary one
    unsigned m_group = 0;   // the old file's group
    bool m_breakAfterKept = false;
    QByteArray m_body; // in place only: written at finish
    FileWriteResult m_bodyResult = FileWriteResult::Ok;
};

// The whole file at once (FileRewrite with nothing kept).
FileWriteResult replaceFile(const QString& path, const QByteArray& bytes);
