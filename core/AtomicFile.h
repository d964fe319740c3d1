#pragma once

#include <QByteArray>
#include <QString>

enum class AtomicWriteResult { Ok, CannotCreate, WriteFailed };

// Replaces the file at path with bytes: a temporary file beside it is
// written, flushed to disk and renamed over the old one, so a failure at any
// point leaves the old file whole. An existing file that cannot be opened for
// writing (read-only, a directory) is refused rather than replaced.
AtomicWriteResult writeFileAtomically(const QString& path, const QByteArray& bytes);
