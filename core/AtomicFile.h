#pragma once

#include <QByteArray>
#include <QString>

enum class AtomicWriteResult { Ok, Refused, CannotCreate, WriteFailed };

// Replaces the file at path with bytes: a temporary file beside it is
// written, flushed to disk and renamed over the old one, so a failure at any
// point leaves the old file whole.
// - Only a regular file of this user is replaced, and it keeps its mode. A
//   symbolic link, FIFO, device, folder or another user's file standing at
//   path is Refused and stays as it is: nothing is written through a link.
// - An existing file that cannot be opened for writing (read-only,
//   immutable) is refused rather than replaced: CannotCreate.
// - A new file is the user's alone (0600).
AtomicWriteResult writeFileAtomically(const QString& path, const QByteArray& bytes);
