#pragma once

#include <QByteArray>
#include <QString>

// The file operations under the mailbox, on the operating system's own calls
// (QFile cannot append with a length to fall back to, nor keep an owner).

enum class FileWriteResult { Ok, CannotCreate, WriteFailed };

// Appends bytes at the end of the file, creating it when missing. A write
// that stops partway (a full disk) is cut back to the old length, so what
// was there before is never touched and no half entry stays behind.
FileWriteResult appendToFile(const QString& path, const QByteArray& bytes);

// Flushes what was written to the file to the disk. False when that failed.
bool syncFile(const QString& path);

// Replaces the whole file. Where the folder allows a new file: a temporary
// file beside it, with the old file's mode and owner, synced, then renamed
// over it. Where it does not (or the owner cannot be kept): the existing
// file is rewritten in place, its room claimed first so a full disk stops
// the write before anything was changed. An existing file that cannot be
// opened for writing (read-only, not a regular file) is refused.
FileWriteResult replaceFile(const QString& path, const QByteArray& bytes);
