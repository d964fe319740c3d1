#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QtGlobal>

// How far a transfer is, on either side: the file in hand and the whole.
struct TransferProgress {
    int entry = -1; // index into the offer's entries
    qint64 entryDone = 0;
    qint64 entrySize = 0;
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;
    int filesDone = 0;
    int fileCount = 0;
    QByteArray entryPath; // the offered path of that entry, UTF-8
};
Q_DECLARE_METATYPE(TransferProgress)

// DATA the sender keeps in flight (sent to the link, not yet written out by
// it), and what the receiver lets wait for its disk before it asks the link
// to stop reading.
inline constexpr qint64 kTransferWindow = qint64(8) * 1024 * 1024;
