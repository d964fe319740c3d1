/*
 * Turns transfer rows and numbers into the sentences, notifications and tray tip the user reads.
 * Sizes are counted in powers of 1000 with one decimal, and the time left is rounded up to whole
 * seconds. Peer names go through peerText and offered names through shownFileName before they are
 * shown. endedNotificationText and transferStateText choose their words by stage and direction,
 * and a row's sentence, when set, replaces or follows the plain word.
 */
#include "transfer/TransferTexts.h"

#include "core/TextCodec.h"

#include <cmath>

namespace {

QString peerText(const QByteArray& name)
{
    return shownText(name);
}

bool sending(const TransferInfo& t)
{
    return t.direction == TransferDirection::Sending;
}

// Reads "1 file" but "0 files" and "3 files", followed by the size.
QString filesText(int fileCount, qint64 totalSize)
{
    const QString files = fileCount == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(fileCount);
    return QStringLiteral("%1, %2").arg(files, sizeText(totalSize));
}

} // namespace

// Below 1000 the exact count is given. For 12,400,000 bytes, 12,400 kB rounds to 124,000 tenths,
// which is at least 10,000, so it divides again and reads "12.4 MB". The loop stops at EB, the
// sixth unit.
QString sizeText(qint64 bytes)
{
    if (bytes < 1000)
        return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    // One decimal, rounded: 999,950 bytes reads "1.0 MB", not "1000.0 kB".
    do {
        value /= 1000.0;
        ++unit;
    } while (std::round(value * 10.0) >= 10000.0 && unit < 5);
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

// Any fraction of a byte per second is dropped before formatting.
QString speedText(double bytesPerSecond)
{
    return sizeText(static_cast<qint64>(bytesPerSecond)) + QStringLiteral("/s");
}

// Rounds up, so a last fraction of a second still shows. 65 s reads "1 min 05 s left" and 3725 s
// reads "1 h 02 min left"; the lower unit always gets two digits.
QString timeLeftText(qint64 bytesLeft, double bytesPerSecond)
{
    if (bytesPerSecond <= 0 || bytesLeft < 0)
        return {};
    const auto seconds = static_cast<qint64>(std::ceil(static_cast<double>(bytesLeft) / bytesPerSecond));
    if (seconds < 60)
        return QStringLiteral("%1 s left").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s left").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 h %2 min left").arg(seconds / 3600).arg(seconds % 3600 / 60, 2, 10, QLatin1Char('0'));
}

// visibleControls runs first. Then each bidirectional embedding, override, isolate and mark
// becomes U+FFFD, and isolated() wraps the result so it cannot reorder the text around it. Each of
// these characters is a single UTF-16 unit, so replacing in place keeps the length.
QString shownFileName(const QString& name)
{
    QString shown = visibleControls(name);
    for (QChar& c : shown) {
        const char16_t u = c.unicode();
        if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E || u == 0x200F || u == 0x061C)
            c = QChar(0xFFFD);
    }
    return isolated(shown);
}

// Only the first two names are cleaned and shown; the others are only counted, so five names read
// "a, b and 3 more". An empty list gives an empty string.
QString namesText(const QStringList& names)
{
    QStringList shown;
    for (const QString& name : names.mid(0, 2))
        shown.append(shownFileName(name));
    if (names.size() == 1)
        return shown.at(0);
    if (names.size() == 2)
        return QStringLiteral("%1 and %2").arg(shown.at(0), shown.at(1));
    if (names.size() > 2)
        return QStringLiteral("%1, %2 and %3 more").arg(shown.at(0), shown.at(1)).arg(names.size() - 2);
    return {};
}

QString offerQuestion(const TransferInfo& offer, const QString& folder)
{
    return QStringLiteral("%1 offers you %2 (%3).\n\nAccept them into %4?")
        .arg(peerText(offer.peer), namesText(offer.names), filesText(offer.fileCount, offer.totalSize), folder);
}

TransferNotificationText offerNotificationText(const TransferInfo& offer)
{
    return {QStringLiteral("%1 offers you files").arg(peerText(offer.peer)),
            QStringLiteral("%1 (%2)").arg(namesText(offer.names), filesText(offer.fileCount, offer.totalSize))};
}

// Done and Declined take the names as body. Cancelled and Failed take the row's sentence when it
// is set, else the names. Stages that have not ended fall back to the row's title and state text.
TransferNotificationText endedNotificationText(const TransferInfo& t)
{
    const QString peer = peerText(t.peer);
    const QString what = namesText(t.names);
    const QString why = t.sentence.isEmpty() ? what : t.sentence;
    switch (t.stage) {
    case TransferStage::Done:
        if (sending(t))
            return {QStringLiteral("%1 received your files").arg(peer), what};
        return {QStringLiteral("Files from %1 arrived").arg(peer),
                t.sentence.isEmpty() ? QStringLiteral("%1, in %2").arg(what, t.folder) : t.sentence};
    case TransferStage::Declined:
        if (sending(t))
            return {QStringLiteral("%1 declined your files").arg(peer), what};
        return {QStringLiteral("Files from %1 declined").arg(peer), what};
    case TransferStage::Cancelled:
    case TransferStage::Failed:
        return {sending(t) ? QStringLiteral("Files to %1 not sent").arg(peer)
                           : QStringLiteral("Files from %1 did not arrive").arg(peer),
                why};
    default: break;
    }
    return {transferTitle(t), transferStateText(t)};
}

// A row whose names list is empty reads "files" in place of names.
QString transferTitle(const TransferInfo& t)
{
    const QString what = t.names.isEmpty() ? QStringLiteral("files") : namesText(t.names);
    return (sending(t) ? QStringLiteral("To %1: %2") : QStringLiteral("From %1: %2")).arg(peerText(t.peer), what);
}

// Whole per cent, rounded down: 1 of 3 bytes gives 33. With no bytes to send, as with only empty
// files, it is 100 once every file is done and 0 before.
int percentDone(const TransferProgress& progress)
{
    if (progress.bytesTotal <= 0)
        return progress.fileCount > 0 && progress.filesDone >= progress.fileCount ? 100 : 0;
    return static_cast<int>(progress.bytesDone * 100 / progress.bytesTotal);
}

QString transferStateText(const TransferInfo& t)
{
    const QString peer = peerText(t.peer);
    switch (t.stage) {
    case TransferStage::Preparing: return QStringLiteral("Reading the files...");
    case TransferStage::Offered:
        return sending(t) ? QStringLiteral("Waiting for %1 to accept").arg(peer)
                          : QStringLiteral("Waiting for your answer");
    case TransferStage::Running: {
        const TransferProgress& p = t.progress;
        QString text = QStringLiteral("%1 of %2").arg(sizeText(p.bytesDone), sizeText(p.bytesTotal));
        // Speed and time left are added only once a speed is known, and the time left only when
        // timeLeftText can tell it.
        if (t.bytesPerSecond > 0) {
            text += QStringLiteral(", ") + speedText(t.bytesPerSecond);
            const QString left = timeLeftText(p.bytesTotal - p.bytesDone, t.bytesPerSecond);
            if (!left.isEmpty())
                text += QStringLiteral(", ") + left;
        }
        return text;
    }
    case TransferStage::Waiting:
        return sending(t) ? QStringLiteral("Cut off; goes on when %1 is back").arg(peer)
                          : QStringLiteral("Cut off; goes on when %1 sends again").arg(peer);
    case TransferStage::Done: {
        const QString done = sending(t) ? QStringLiteral("Sent") : QStringLiteral("Arrived in %1").arg(t.folder);
        return t.sentence.isEmpty() ? done : done + QStringLiteral(". ") + t.sentence;
    }
    case TransferStage::Declined:
        return sending(t) ? QStringLiteral("Declined by %1").arg(peer) : QStringLiteral("Declined");
    case TransferStage::Cancelled: return t.sentence.isEmpty() ? QStringLiteral("Cancelled") : t.sentence;
    case TransferStage::Failed: return t.sentence.isEmpty() ? QStringLiteral("Failed") : t.sentence;
    }
    return {};
}

// Only Running rows count, and their bytes are summed before dividing, so 30 of 100 MB and 10 of
// 100 MB give 20%, not an average of per cents. The pointers point into transfers, which outlives
// them here.
QString transfersTip(const QList<TransferInfo>& transfers)
{
    QList<const TransferInfo*> running;
    qint64 done = 0;
    qint64 total = 0;
    for (const TransferInfo& t : transfers) {
        if (t.stage != TransferStage::Running)
            continue;
        running.append(&t);
        done += t.progress.bytesDone;
        total += t.progress.bytesTotal;
    }
    if (running.isEmpty())
        return {};
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    if (running.size() == 1) {
        const TransferInfo& t = *running.front();
        return (sending(t) ? QStringLiteral("Kestro \u2014 sending %1% to %2")
                           : QStringLiteral("Kestro \u2014 receiving %1% from %2"))
            .arg(percent)
            .arg(peerText(t.peer));
    }
    return QStringLiteral("Kestro \u2014 %1 transfers, %2%").arg(running.size()).arg(percent);
}

QString noFilesStatus(const QByteArray& name)
{
    return QStringLiteral("%1 cannot receive files: it does not speak the Kestro link.").arg(peerText(name));
}
