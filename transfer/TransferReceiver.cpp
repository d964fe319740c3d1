/*
 * Receives one offered transfer. TransferReceiver, on the owner's thread, decodes incoming
 * messages, tracks the stage from Idle through Checking, Offered, Accepting and Receiving to
 * Ended, and emits what to send; ReceiverWorker, on its own thread, does all file work. They talk
 * only through queued calls, the worker answering through post(), so session members stay on the
 * session's thread and worker members on the worker's. A shared atomic stop flag, set by end() or
 * the destructor, makes the worker drop work still queued, and consumed() reports written DATA so
 * the session can pause and resume the link.
 */
#include "transfer/TransferReceiver.h"

#include "core/TextCodec.h"
#include "transfer/FileErrors.h"
#include "transfer/PartFile.h"
#include "transfer/SafeNames.h"
#include "transfer/TransferState.h"

#include <QLocale>
#include <QSet>
#include <QTimer>

#include <QFile>

#include <cerrno>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Finished files wait for one syncfs until 256 of them or 32 MiB of them have gathered, or 250 ms
// passed, whichever comes first.
constexpr size_t kFinishBatchFiles = 256;
constexpr qint64 kFinishBatchBytes = qint64(32) * 1024 * 1024;
constexpr int kFinishBatchDelayMs = 250;

} // namespace

class ReceiverWorker : public QObject {
public:
    ReceiverWorker(TransferReceiver* session, const std::atomic_bool* stop, QString stateFolder)
        : m_session(session)
        , m_stop(stop)
        , m_stateFolder(std::move(stateFolder))
    { }

    // An offer under the id of a transfer accepted earlier from the same
    // sender, with the same entries, goes on; any other is for the owner.
    void consider(const TransferOffer& offer, const QByteArray& offerBytes, const QString& sender)
    {
        // When the state folder records this id as arrived from this sender, the session ends it
        // as done without asking the owner.
        if (::arrivedEarlier(m_stateFolder, offer.id, sender))
            return post([](TransferReceiver* s) { s->arrivedEarlier(); });
        QString error;
        std::optional<ReceiverState> earlier;
        // A saved state counts only if its file passes checkOwnFile and it names the same sender
        // and a byte-identical offer; anything else is treated as a new offer.
        if (checkOwnFile(receiverStatePath(m_stateFolder, offer.id)) == FileRefusal::None) {
            earlier = loadReceiverState(m_stateFolder, offer.id, &error);
            if (earlier && (earlier->sender != sender || earlier->offer != offerBytes))
                earlier.reset();
        }
        if (!earlier)
            return post([](TransferReceiver* s) { s->askOwner(); });
        // Posted before accept runs, so the session is already in Accepting when accept's answer
        // arrives.
        post([folder = earlier->folder](TransferReceiver* s) { s->resumingInto(folder); });
        accept(offer, offerBytes, sender, earlier->folder, earlier);
    }

    // Places the offer in folder (or where an earlier try placed it), then
    // tells the session what to answer.
    void accept(const TransferOffer& offer, const QByteArray& offerBytes, const QString& sender, const QString& folder,
                const std::optional<ReceiverState>& earlier)
    {
        m_offer = offer;
        m_sender = sender;
        QString error;
        // Failing to open the folder declines rather than cancels, since nothing was sent as
        // accepted yet.
        m_folder = ReceiveFolder::open(folder, &error);
        if (!m_folder)
            return post([error](TransferReceiver* s) { s->declineWith(error); });
        // A fresh state with empty folder and file maps; on a resume it is replaced by the saved
        // one below.
        ReceiverState state{offer.id, sender, offerBytes, folder, {}, {}};
        QList<TransferResume> resumes;
        qint64 needed = 0;
        qint64 held = 0;
        int filesHeld = 0;
        int refused = 0;
        if (!earlier) {
            // Room for all of it, before anything is made.
            const FreeSpace space = checkFreeSpace(m_folder->fd(), offer.totalSize());
            if (!space.enough)
                return post([s = space.sentence](TransferReceiver* r) { r->declineWith(s); });
        } else {
            state = *earlier;
            // Files named in earlier tries are marked ended, so they are reported as held whole
            // instead of being reopened.
            for (const int entry : loadReceived(m_stateFolder, offer.id))
                m_ended.insert(entry);
            // Folders made earlier are reattached at their recorded place; one that cannot be
            // adopted stops the transfer as a write failure.
            for (auto it = state.folders.cbegin(); it != state.folders.cend(); ++it)
                if (!m_folder->adoptFolder(it.key(), it.value(), &error))
                    return post([error](TransferReceiver* s) { s->failed(CancelReason::WriteFailed, error); });
        }
        // Folders first in the offer's order, then the files: a file's
        // folder is always placed before it.
        for (int i = 0; i < offer.entries.size() && !stopping(); ++i) {
            const OfferEntry& entry = offer.entries[i];
            if (entry.kind == EntryKind::Folder) {
                if (earlier && state.folders.contains(entry.path))
                    continue;
                // On a resume, a folder or file missing from the saved state was refused the first
                // time and is refused again, never placed anew.
                if (earlier) { // refused the first time: refused again
                    refuse(i, QStringLiteral("It was refused when the transfer began."), &refused);
                    continue;
                }
                const std::optional<QByteArray> place = m_folder->placeFolder(entry.path, &error);
                if (!place) {
                    refuse(i, error, &refused);
                    continue;
                }
                state.folders.insert(entry.path, *place);
                continue;
            }
            // A file already named is reported by a RESUME at its full size with the offered hash,
            // so the sender need send only ENTRY-DONE for it.
            if (m_ended.contains(i)) {
                resumes.append({offer.id, static_cast<quint32>(i), entry.size, entry.sha256});
                held += entry.size;
                ++filesHeld;
                continue;
            }
            const auto placed = state.files.constFind(i);
            if (earlier && placed == state.files.cend()) {
                refuse(i, QStringLiteral("It was refused when the transfer began."), &refused);
                continue;
            }
            if (placed != state.files.cend()) {
                // A part that reopens keeps its bytes: a nonzero length becomes a RESUME with the
                // hash of that prefix, and only the rest counts toward the space still needed.
                std::optional<PartFile> part = m_folder->reopenFile(*placed, entry.size, entry.sha256, &error);
                if (part) {
                    if (part->length() > 0)
                        resumes.append({offer.id, static_cast<quint32>(i), part->length(), part->prefixSha256()});
                    held += part->length();
                    needed += entry.size - part->length();
                    continue;
                }
                // The part is gone (removed by hand): the file starts afresh.
                state.files.remove(i);
            }
            // A new empty part; the place it returns is recorded in the state under the entry's
            // index, so a later try can reopen it.
            std::optional<PartFile> part = m_folder->placeFile(entry.path, entry.size, entry.sha256, &error);
            if (!part) {
                refuse(i, error, &refused);
                continue;
            }
            state.files.insert(i, part->placedPath());
            needed += entry.size;
        }
        if (stopping())
            return;
        const int fileCount = offer.fileCount();
        int refusedFiles = 0;
        // m_refused also holds folders, so only file entries are counted as files that will never
        // arrive.
        for (const int entry : std::as_const(m_refused))
            refusedFiles += offer.entries[entry].kind == EntryKind::File ? 1 : 0;
        // When every entry was refused the offer is declined, quoting the last error seen.
        if (refused == offer.entries.size()) {
            return post([error](TransferReceiver* s) {
                s->declineWith(QStringLiteral("Nothing of the offer could be placed: %1").arg(error));
            });
        }
        if (earlier) {
            const FreeSpace space = checkFreeSpace(m_folder->fd(), needed);
            if (!space.enough)
                return post([s = space.sentence](TransferReceiver* r) { r->failed(CancelReason::WriteFailed, s); });
        }
        m_placed = state.files;
        // Files still to arrive: 10 files with 3 held whole and 2 refused leaves 5.
        m_remaining = fileCount - filesHeld - refusedFiles;
        // The state is written only while something remains; when saving fails on a new transfer,
        // the parts just made are removed before declining.
        if (m_remaining > 0 && !saveReceiverState(m_stateFolder, state, &error)) {
            if (!earlier)
                discardPlaced(state);
            return post([error](TransferReceiver* s) { s->declineWith(error); });
        }
        // Nothing left to receive: the transfer is recorded as arrived at once, so a repeated
        // offer is answered without asking.
        if (m_remaining == 0) {
            markArrived(m_stateFolder, offer.id, sender);
            removeReceiverState(m_stateFolder, offer.id);
        }
        post([resumes, refused, filesHeld, held, refusedFiles](TransferReceiver* s) {
            // Set before accepted() adds the held files, so refused and held files together count
            // toward the end.
            s->m_filesEnded = refusedFiles;
            s->accepted(resumes, refused, filesHeld, held);
        });
    }

    void data(const QByteArray& payload)
    {
        if (stopping())
            return;
        // Only payloads that decoded in TransferReceiver::receive are queued here.
        const std::optional<TransferData> data = decodeData(payload);
        const int entry = static_cast<int>(data->entry);
        // Data for a refused or already named file is not written but still reported, so the
        // session's queued byte count falls by its size.
        if (m_refused.contains(entry) || m_ended.contains(entry))
            return post([size = payload.size()](TransferReceiver* s) { s->consumed(size, -1, 0, 0); });
        PartFile* part = partFor(entry);
        if (part == nullptr)
            return;
        const qint64 before = part->length();
        // Offset 0 on a part that already holds bytes means the sender did not match the RESUME
        // hash and starts over, so the part is emptied first.
        if (data->offset == 0 && before > 0 && !part->restart())
            return fail(CancelReason::WriteFailed, part->error());
        // Every other chunk must continue exactly where the part ends; a gap or an overlap stops
        // the transfer.
        if (data->offset != part->length())
            return fail(CancelReason::ProtocolError,
                        QStringLiteral("Bytes of \"%1\" arrived out of order; the transfer was stopped.")
                            .arg(shownText(m_offer.entries[entry].path)));
        if (!part->write(data->offset, data->bytes))
            return fail(CancelReason::WriteFailed, part->error());
        // added turns negative after a restart: a part holding 100 bytes, restarted and given 40,
        // reports -60, taking the dropped bytes back out of the total.
        post([size = payload.size(), entry, done = part->length(),
              added = part->length() - before](TransferReceiver* s) { s->consumed(size, entry, done, added); });
    }

    // A file whose bytes are all there and hash as offered waits in a
    // batch: one flush of the disk covers many files before they get their
    // names, instead of one flush each.
    void entryDone(int entry)
    {
        if (stopping() || m_refused.contains(entry) || m_ended.contains(entry))
            return;
        PartFile* part = partFor(entry);
        if (part == nullptr)
            return;
        const OfferEntry& offered = m_offer.entries[entry];
        // The file must be exactly its offered size before its hash is compared.
        if (part->length() != offered.size)
            return fail(CancelReason::ProtocolError,
                        QStringLiteral("\"%1\" was said to be complete with %2 of %3 bytes; the transfer was stopped.")
                            .arg(shownText(offered.path))
                            .arg(part->length())
                            .arg(offered.size));
        if (part->prefixSha256() != offered.sha256) {
            part->finish(false); // compares the hash again and removes the part
            return fail(CancelReason::HashMismatch, part->error());
        }
        // The open part moves into the batch; partFor opens a new one for the next entry's data.
        m_finishing.emplace_back(entry, std::move(*m_part));
        m_part.reset();
        m_partEntry = -1;
        m_finishingBytes += offered.size;
        // The batch flushes at once when full by count or bytes, or when it holds every file still
        // remaining, so the last file never waits for the timer.
        if (m_finishing.size() >= kFinishBatchFiles || m_finishingBytes >= kFinishBatchBytes
            || m_remaining == static_cast<int>(m_finishing.size()))
            return flush();
        // A file does not wait long for the rest of its batch when the sender is slow.
        if (!m_flushTimer) {
            // Made lazily here, on the worker's thread, as the worker's child.
            m_flushTimer = new QTimer(this);
            m_flushTimer->setSingleShot(true);
            m_flushTimer->setInterval(kFinishBatchDelayMs);
            connect(m_flushTimer, &QTimer::timeout, this, [this] { flush(); });
        }
        // A running timer is left alone, so the delay counts from the first file waiting in the
        // batch.
        if (!m_flushTimer->isActive())
            m_flushTimer->start();
    }

    // Gives the files of the batch their names, once their bytes are on the disk.
    void flush()
    {
        // A flush forced by the batch limits also cancels the pending timed one.
        if (m_flushTimer != nullptr)
            m_flushTimer->stop();
        if (stopping() || m_finishing.empty())
            return;
        // One syncfs on the folder's file system makes the bytes of every batched part durable
        // before any of them gets its name.
        if (::syncfs(m_folder->fd()) != 0)
            return fail(CancelReason::WriteFailed,
                        fileErrorSentence(QStringLiteral("writing"), QFile::encodeName(m_folder->path()), errno));
        QList<int> named;
        for (auto& [entry, part] : m_finishing) {
            if (!part.finish(false))
                return fail(CancelReason::WriteFailed, part.error());
            m_ended.insert(entry);
            named.append(entry);
        }
        m_finishing.clear();
        m_finishingBytes = 0;
        m_remaining -= static_cast<int>(named.size());
        QString error;
        // After the last file the state gives way to an arrived record; otherwise the named
        // entries are appended to the received log, which a later try loads into m_ended.
        if (m_remaining == 0) {
            markArrived(m_stateFolder, m_offer.id, m_sender);
            removeReceiverState(m_stateFolder, m_offer.id);
        } else if (!logReceived(m_stateFolder, m_offer.id, named, &error))
            return fail(CancelReason::WriteFailed, error);
        post([named](TransferReceiver* s) {
            for (const int entry : named)
                s->entryFinished(entry);
        });
    }

    // Runs on the worker's thread as it finishes, so the timer is deleted on the thread that owns
    // it.
    void dropTimer()
    {
        delete m_flushTimer;
        m_flushTimer = nullptr;
    }

private:
    bool stopping() const { return m_stop->load(std::memory_order_relaxed); }

    // Runs f on the session's thread through its event loop, so worker code never touches session
    // members directly.
    template <typename F> void post(F f)
    {
        TransferReceiver* session = m_session;
        QMetaObject::invokeMethod(
            session, [session, f] { f(session); }, Qt::QueuedConnection);
    }

    void fail(CancelReason reason, const QString& sentence)
    {
        // A part that failed its hash is gone; the others stay for a later try.
        post([reason, sentence](TransferReceiver* s) { s->failed(reason, sentence); });
    }

    void refuse(int entry, const QString& sentence, int* refused)
    {
        // The entry's later DATA and ENTRY-DONE are ignored; the owner is told why it was refused.
        m_refused.insert(entry);
        ++*refused;
        post([entry, sentence](TransferReceiver* s) { emit s->entryRefused(entry, sentence); });
    }

    // The part of a file, opened once for all its data.
    PartFile* partFor(int entry)
    {
        // DATA for one file comes in a row, so the open part is reused until another entry's data
        // arrives, which closes it and opens that entry's part.
        if (m_partEntry == entry && m_part)
            return &*m_part;
        m_part.reset();
        m_partEntry = -1;
        const auto placed = m_placed.constFind(entry);
        // Only entries placed during accept have a part; any other index stops the transfer.
        if (placed == m_placed.cend()) {
            fail(CancelReason::ProtocolError, QStringLiteral("Data arrived for a file that was not offered."));
            return nullptr;
        }
        const OfferEntry& offered = m_offer.entries[entry];
        QString error;
        m_part = m_folder->reopenFile(*placed, offered.size, offered.sha256, &error);
        if (!m_part) {
            fail(CancelReason::WriteFailed, error);
            return nullptr;
        }
        m_partEntry = entry;
        return &*m_part;
    }

    // Removes the empty parts of an offer that is declined after all.
    void discardPlaced(const ReceiverState& state)
    {
        // Each placed part is reopened only to discard it; one that cannot be reopened is left
        // where it is.
        for (auto it = state.files.cbegin(); it != state.files.cend(); ++it) {
            const OfferEntry& entry = m_offer.entries[it.key()];
            QString ignored;
            if (std::optional<PartFile> part = m_folder->reopenFile(*it, entry.size, entry.sha256, &ignored))
                part->discard();
        }
    }

    TransferReceiver* m_session;
    const std::atomic_bool* m_stop;
    const QString m_stateFolder;
    TransferOffer m_offer;
    QString m_sender;
    std::unique_ptr<ReceiveFolder> m_folder;
    // Entry index to its placed part, as recorded in the receiver state.
    QHash<int, QByteArray> m_placed;
    // Entries refused at accept.
    QSet<int> m_refused;
    // Entries named on disk, in this try or an earlier one.
    QSet<int> m_ended;
    // Files neither named nor refused yet; when flush brings it to 0 the transfer is recorded as
    // arrived.
    int m_remaining = 0;
    std::optional<PartFile> m_part;
    int m_partEntry = -1;
    // Parts whose size and hash checked out, waiting for the next flush to name them.
    std::vector<std::pair<int, PartFile>> m_finishing;
    qint64 m_finishingBytes = 0;
    QTimer* m_flushTimer = nullptr; // a child, made on the worker's thread
};

TransferReceiver::TransferReceiver(QString senderName, QString stateFolder, QObject* parent)
    : QObject(parent)
    , m_sender(std::move(senderName))
    , m_stateFolder(std::move(stateFolder))
    , m_worker(std::make_unique<ReceiverWorker>(this, &m_stop, m_stateFolder))
{
    // From here the worker lives on m_thread; every call into it goes through a queued invocation.
    m_worker->moveToThread(&m_thread);
    // The worker's timer ends on its own thread, before the worker is deleted here.
    connect(
        &m_thread, &QThread::finished, m_worker.get(), [w = m_worker.get()] { w->dropTimer(); }, Qt::DirectConnection);
    m_thread.setObjectName(QStringLiteral("transfer receiver"));
    m_thread.start();
}

TransferReceiver::~TransferReceiver()
{
    // The flag is set first so worker calls still queued return at once; waiting for the thread
    // leaves the worker idle when it is destroyed.
    m_stop = true;
    m_thread.quit();
    m_thread.wait();
}

void TransferReceiver::receive(TransferMessageType type, const QByteArray& payload)
{
    // After the end nothing is read, not even a new offer: one session serves one transfer.
    if (m_stage == Stage::Ended)
        return;
    if (type == TransferMessageType::Offer) {
        // Only a first offer counts; another one while a transfer is under way is ignored.
        if (m_stage == Stage::Idle)
            offerArrived(payload);
        return;
    }
    if (m_stage == Stage::Idle)
        return;
    const auto protocolError = [this] {
        failed(CancelReason::ProtocolError,
               QStringLiteral("%1 sent something that makes no sense; the transfer was stopped.")
                   .arg(shownText(m_sender.toUtf8())));
    };
    const auto fileEntry = [this](quint32 entry) {
        return entry < static_cast<quint32>(m_offer.entries.size())
            && m_offer.entries[static_cast<int>(entry)].kind == EntryKind::File;
    };
    ReceiverWorker* worker = m_worker.get();
    switch (type) {
    case TransferMessageType::Data: {
        const std::optional<TransferData> data = decodeData(payload);
        // A message that fails to decode or carries another id is dropped without stopping this
        // transfer.
        if (!data || data->id != m_offer.id)
            return;
        // DATA is valid only after ACCEPT went out and only for a file entry; otherwise the
        // transfer stops with a protocol error.
        if (m_stage != Stage::Receiving || !fileEntry(data->entry))
            return protocolError();
        // Payload bytes handed to the worker and not yet reported through consumed().
        m_queued += payload.size();
        // Once held back, the flag stays set until consumed() finds at most half the window
        // waiting.
        m_heldBack = m_heldBack || isBusy();
        QMetaObject::invokeMethod(
            worker, [worker, payload] { worker->data(payload); }, Qt::QueuedConnection);
        return;
    }
    case TransferMessageType::EntryDone: {
        const std::optional<TransferEntryDone> done = decodeEntryDone(payload);
        if (!done || done->id != m_offer.id)
            return;
        if (m_stage != Stage::Receiving || !fileEntry(done->entry))
            return protocolError();
        QMetaObject::invokeMethod(
            worker, [worker, entry = static_cast<int>(done->entry)] { worker->entryDone(entry); },
            Qt::QueuedConnection);
        return;
    }
    case TransferMessageType::Cancel: {
        const std::optional<TransferCancel> cancelled = decodeCancel(payload);
        if (!cancelled || cancelled->id != m_offer.id)
            return;
        return end(false,
                   QStringLiteral("%1 stopped the transfer: %2")
                       .arg(shownText(m_sender.toUtf8()), cancelReasonText(cancelled->reason)));
    }
    // Any other type, ACCEPT or RESUME included, is not one a receiver expects.
    default: return protocolError();
    }
}

void TransferReceiver::offerArrived(const QByteArray& payload)
{
    QString error;
    std::optional<TransferOffer> offer = decodeOffer(payload, &error);
    const QString from = shownText(m_sender.toUtf8());
    if (!offer) {
        m_stage = Stage::Ended;
        // An offer too short to hold an id gets no DECLINE, having no id to name.
        if (payload.size() >= kTransferIdSize)
            emit send(TransferMessageType::Decline, encodeDecline(payload.first(kTransferIdSize)));
        emit finished(false, QStringLiteral("An offer of files from %1 was refused: %2").arg(from, error));
        return;
    }
    m_offer = std::move(*offer);
    // The raw bytes are kept so a later offer can be compared byte for byte with the one saved in
    // the state file.
    m_offerBytes = payload;
    m_progress.fileCount = m_offer.fileCount();
    m_progress.bytesTotal = m_offer.totalSize();
    // Whether this goes on with a transfer accepted earlier is for the
    // worker to find out: it reads the state file.
    m_stage = Stage::Checking;
    ReceiverWorker* worker = m_worker.get();
    QMetaObject::invokeMethod(
        worker, [worker, o = m_offer, payload, sender = m_sender] { worker->consider(o, payload, sender); },
        Qt::QueuedConnection);
}

void TransferReceiver::askOwner()
{
    if (m_stage != Stage::Checking)
        return;
    m_stage = Stage::Offered;
    QStringList names;
    // Only top-level names are listed for the owner; deeper entries sit inside one of them.
    for (const OfferEntry& entry : m_offer.entries)
        if (!entry.path.contains('/'))
            names.append(QString::fromUtf8(entry.path));
    emit offered(names, m_progress.fileCount, m_progress.bytesTotal, m_sender);
}

// Every file of this transfer arrived earlier; the sender missed the DONE.
void TransferReceiver::arrivedEarlier()
{
    if (m_stage != Stage::Checking)
        return;
    // Progress is shown complete before ending, since every file is already on disk.
    m_progress.bytesDone = m_progress.bytesTotal;
    m_progress.filesDone = m_progress.fileCount;
    end(true, QString());
}

void TransferReceiver::resumingInto(const QString& folder)
{
    if (m_stage != Stage::Checking)
        return;
    m_stage = Stage::Accepting;
    emit resuming(folder);
}

void TransferReceiver::accept(const QString& folder)
{
    // Only an offer waiting for the owner can be accepted; a second call, or one after a resume
    // began, does nothing.
    if (m_stage != Stage::Offered)
        return;
    m_stage = Stage::Accepting;
    ReceiverWorker* worker = m_worker.get();
    QMetaObject::invokeMethod(
        worker,
        [worker, o = m_offer, bytes = m_offerBytes, sender = m_sender, folder] {
            worker->accept(o, bytes, sender, folder, std::nullopt);
        },
        Qt::QueuedConnection);
}

void TransferReceiver::decline()
{
    if (m_stage != Stage::Offered)
        return;
    declineWith(QStringLiteral("The files were declined."));
}

void TransferReceiver::declineWith(const QString& sentence)
{
    // Accepting is allowed too, because the worker may still decline after the owner accepted, for
    // example for lack of space.
    if (m_stage != Stage::Offered && m_stage != Stage::Accepting)
        return;
    emit send(TransferMessageType::Decline, encodeDecline(m_offer.id));
    end(false, sentence);
}

void TransferReceiver::accepted(const QList<TransferResume>& resumes, int refused, int filesHeld, qint64 bytesHeld)
{
    if (m_stage != Stage::Accepting)
        return;
    m_stage = Stage::Receiving;
    m_refused = refused;
    m_filesEnded += filesHeld;
    m_progress.filesDone = filesHeld;
    m_progress.bytesDone = bytesHeld;
    // Every RESUME goes out before ACCEPT, so the sender knows each file's starting point when it
    // begins sending.
    for (const TransferResume& resume : resumes)
        emit send(TransferMessageType::Resume, encodeResume(resume));
    emit send(TransferMessageType::Accept, encodeAccept(m_offer.id));
    emit progress(m_progress);
    // When every file was held whole or refused, no DATA will come, so the transfer ends now with
    // DONE.
    if (m_filesEnded == m_progress.fileCount)
        end(true, QString());
}

void TransferReceiver::consumed(qint64 payloadBytes, int entry, qint64 entryDone, qint64 added)
{
    // Reported for DATA the worker handled, ignored chunks included with entry -1, so the queued
    // count falls by what was added.
    m_queued -= payloadBytes;
    if (m_stage == Stage::Receiving && entry >= 0) {
        if (m_progress.entry != entry)
            m_progress.entryPath = m_offer.entries[entry].path;
        m_progress.entry = entry;
        m_progress.entrySize = m_offer.entries[entry].size;
        m_progress.entryDone = entryDone;
        m_progress.bytesDone += added; // less than nothing when a part starts again
        emit progress(m_progress);
    }
    // Once busy, the link waits until half the window is written.
    if (m_heldBack && m_queued <= kTransferWindow / 2) {
        // With the 8 MiB window, reading resumes once 4 MiB or less is waiting.
        m_heldBack = false;
        emit readyForMore();
    }
}

void TransferReceiver::entryFinished(int entry)
{
    if (m_stage != Stage::Receiving)
        return;
    Q_UNUSED(entry); // its bytes were counted as they were written
    ++m_progress.filesDone;
    emit progress(m_progress);
    // The end comes when refused, held and newly named files together reach the file count.
    if (++m_filesEnded < m_progress.fileCount)
        return;
    end(true,
        m_refused == 0 ? QString()
                       : QStringLiteral("%1 of the offered files and folders could not be placed.").arg(m_refused));
}

void TransferReceiver::cancel()
{
    // Before acceptance a cancel is a decline; while checking, accepting or receiving it sends
    // CANCEL.
    if (m_stage == Stage::Offered)
        return decline();
    if (m_stage != Stage::Checking && m_stage != Stage::Accepting && m_stage != Stage::Receiving)
        return;
    emit send(TransferMessageType::Cancel, encodeCancel({m_offer.id, CancelReason::UserCancelled}));
    end(false, QStringLiteral("The transfer was cancelled."));
}

void TransferReceiver::failed(CancelReason reason, const QString& sentence)
{
    if (m_stage == Stage::Ended)
        return;
    // The peer hears the reason before the session ends.
    emit send(TransferMessageType::Cancel, encodeCancel({m_offer.id, reason}));
    end(false, sentence);
}

// The state file stays after a failure or a cancel, so that the sender's
// next offer of the same transfer goes on from there; the worker removes it
// once every file arrived.
void TransferReceiver::end(bool ok, const QString& sentence)
{
    if (m_stage == Stage::Ended)
        return;
    // Set before anything is emitted, so a slot reacting to the signals below cannot start a
    // second end.
    m_stage = Stage::Ended;
    // Every file is in place: the sender may forget the transfer now.
    if (ok)
        emit send(TransferMessageType::Done, encodeDone(m_offer.id));
    // Whatever the worker still holds is dropped unwritten.
    m_stop = true;
    emit finished(ok, sentence);
}
