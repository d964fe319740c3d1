#include "core/AtomicFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

AtomicWriteResult writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    // Renaming would silently replace a file the user made read-only; writing
    // it in place never would. Opening for append changes nothing.
    if (QFileInfo(path).exists()) {
        QFile probe(path);
        if (!probe.open(QIODevice::WriteOnly | QIODevice::Append))
            return AtomicWriteResult::CannotCreate;
    }
    QSaveFile file(path);
    // Unbuffered: a short write shows in write()'s count. Through the buffer,
    // a write cut short at commit's flush was seen to go unreported and the
    // cut file renamed into place.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return AtomicWriteResult::CannotCreate;
    if (file.write(bytes) != bytes.size() || file.error() != QFileDevice::NoError) {
        file.cancelWriting();
        return AtomicWriteResult::WriteFailed;
    }
    // commit() flushes, syncs to disk and renames; on failure the temporary file goes away.
    if (!file.commit())
        return AtomicWriteResult::WriteFailed;
    return AtomicWriteResult::Ok;
}
