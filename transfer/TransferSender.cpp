/*
 * Sends a chosen set of files to one peer as a transfer that can be resumed later. TransferSender
 * runs on its owner's thread and talks to the link through receive, send and linkWrote.
 * SenderWorker lives on m_thread, where it scans, hashes and saves the state file, then reads the
 * files into DATA and ENTRY_DONE messages; it posts each result back as a queued call, so session
 * members are only touched on the session's thread. The order is start or restore, then prepare,
 * then prepared sends OFFER, then RESUMEs are collected until ACCEPT starts begin, and grants from
 * topUp pace produce. end sets the shared m_stop flag, which halts the worker, and it runs only
 * once.
 */
#include "transfer/TransferSender.h"

#include "core/TextCodec.h"
#include "transfer/FileSource.h"
#include "transfer/TransferState.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <optional>

// Lives on the session's thread pool thread. Its state is used only from queued calls, so it needs
// no locks. m_stop is the one value it shares with the session.
class SenderWorker : public QObject {
public:
    SenderWorker(TransferSender* session, const std::atomic_bool* stop, QString peer, QString stateFolder)
        : m_session(session)
        , m_stop(stop)
        , m_peer(std::move(peer))
        , m_stateFolder(std::move(stateFolder))
    { }

    // Walks and hashes; with an expected offer, only that very offer will do.
    void prepare(const QStringList& chosen, const QByteArray& id, const QByteArray& expected)
    {
        // With an expected offer (restore), the rescanned files must encode to those exact bytes;
        // otherwise the receiver's resumes would point into different content.
        QString error;
        m_source = FileSource::scan(chosen, &error, m_stop);
        if (m_source && !m_source->hashFiles(&error, {}, m_stop))
            m_source.reset();
        // If the session has ended, it no longer wants any answer, so nothing is posted.
        if (stopping())
            return;
        if (!m_source)
            return post([error](TransferSender* s) { s->end(false, error, false); });
        m_id = id;
        const QByteArray offer = encodeOffer(m_source->offer(id), &error);
        if (offer.isEmpty())
            return post([error](TransferSender* s) { s->end(false, error, false); });
        if (!expected.isEmpty() && offer != expected)
            return post([](TransferSender* s) {
                s->end(false, QStringLiteral("The files changed since they were offered; send them again to go on."),
                       false);
            });
        // Only a fresh start saves state. On restore the saved record is already the one that
        // matched.
        if (expected.isEmpty() && !saveSenderState(m_stateFolder, {id, m_peer, chosen, offer}, &error))
            return post([error](TransferSender* s) { s->end(false, error, false); });
        const int leftOut = m_source->leftOut().total();
        post([offer, leftOut](TransferSender* s) { s->prepared(offer, leftOut); });
    }

    // Resumes are keyed by entry index, so a repeated RESUME for the same entry keeps only the
    // last one.
    void begin(const QList<TransferResume>& resumes)
    {
        for (const TransferResume& resume : resumes)
            m_resumes.insert(static_cast<int>(resume.entry), resume);
        m_sending = true;
        produce();
    }

    // The session grants room in bytes of encoded messages. produce runs until that room is used
    // up.
    void grant(qint64 bytes)
    {
        m_budget += bytes;
        produce();
    }

private:
    bool stopping() const { return m_stop->load(std::memory_order_relaxed); }

    // Runs f on the session's thread, after anything posted earlier.
    template <typename F> void post(F f)
    {
        TransferSender* session = m_session;
        QMetaObject::invokeMethod(
            session, [session, f] { f(session); }, Qt::QueuedConnection);
    }

    // Marks the worker done so produce stops. Changed maps to SourceChanged and every other result
    // to ReadFailed, and the session keeps the state file only for ReadFailed.
    void fail(SourceRead result, const QString& error)
    {
        m_done = true;
        const CancelReason reason = result == SourceRead::Changed ? CancelReason::SourceChanged
                                                                  : CancelReason::ReadFailed;
        post([reason, error](TransferSender* s) { s->failed(reason, error); });
    }

    // Where a file starts: after the prefix the receiver holds when that
    // prefix is the same as ours, else at 0.
    bool startOffset(int index, qint64* offset)
    {
        *offset = 0;
        // An entry with no RESUME starts at 0 without reading anything.
        const auto found = m_resumes.constFind(index);
        if (found == m_resumes.cend())
            return true;
        const SourceEntry& entry = m_source->entries()[index];
        const TransferResume& resume = *found;
        QString error;
        QByteArray digest;
        // A whole file that the receiver holds as offered: our own hash of it
        // stands as long as the file is still the one hashed.
        const bool whole = resume.offset == entry.offered.size && resume.sha256 == entry.offered.sha256;
        // A whole held file hashes a zero-length prefix, which only checks that the file can still
        // be read as hashed. A partial file hashes the first resume.offset bytes and compares them
        // with the receiver's digest.
        SourceRead result = m_source->prefixSha256(index, whole ? 0 : resume.offset, &digest, &error);
        if (result != SourceRead::Ok) {
            fail(result, error);
            return false;
        }
        // A prefix that does not match falls back to offset 0, so the file is sent again from the
        // start rather than being refused.
        if (whole || digest == resume.sha256)
            *offset = resume.offset;
        return true;
    }

    // Budget may go negative by up to one message, because the check runs before each message and
    // not after. topUp accounts for that through m_granted.
    void produce()
    {
        if (!m_sending)
            return;
        const QList<SourceEntry>& entries = m_source->entries();
        while (m_budget > 0 && !m_done && !stopping()) {
            // Past the last entry, the session is told to stop granting. The transfer ends when
            // the receiver answers DONE.
            if (m_entry >= entries.size()) {
                m_done = true;
                post([](TransferSender* s) {
                    s->m_workerDone = true;
                    s->topUp();
                });
                return;
            }
            const SourceEntry& entry = entries[m_entry];
            // Only files carry bytes. Other kinds of entry get no DATA and no ENTRY_DONE.
            if (entry.offered.kind != EntryKind::File) {
                ++m_entry;
                continue;
            }
            // The start offset is worked out once per file. A file held whole starts at its size,
            // so it gets ENTRY_DONE alone.
            if (!m_entryStarted) {
                if (!startOffset(m_entry, &m_offset))
                    return;
                m_entryStarted = true;
            }
            if (m_offset < entry.offered.size) {
                // The header holds the id, the entry as 4 bytes and the offset as 8 bytes.
                // fromWorker reads the offset back at kTransferIdSize + 4.
                QByteArray payload = encodeDataHeader(m_id, static_cast<quint32>(m_entry), m_offset);
                qsizetype got = 0;
                QString error;
                const SourceRead result = m_source->read(m_entry, m_offset, kMaxDataBytes, payload, &got, &error);
                if (result != SourceRead::Ok)
                    return fail(result, error);
                m_budget -= payload.size();
                const int index = m_entry;
                post([payload, index, got](TransferSender* s) {
                    s->fromWorker(TransferMessageType::Data, payload, index, got);
                });
                m_offset += got;
                continue;
            }
            const QByteArray done = encodeEntryDone({m_id, static_cast<quint32>(m_entry)});
            m_budget -= done.size();
            const int index = m_entry;
            post([done, index](TransferSender* s) { s->fromWorker(TransferMessageType::EntryDone, done, index, 0); });
            ++m_entry;
            m_entryStarted = false;
        }
    }

    TransferSender* m_session;
    const std::atomic_bool* m_stop;
    const QString m_peer;
    const QString m_stateFolder;
    std::optional<FileSource> m_source;
    QByteArray m_id;
    QHash<int, TransferResume> m_resumes;
    // The index of the entry being produced, and m_offset is the next byte of it to read.
    int m_entry = 0;
    qint64 m_offset = 0;
    bool m_entryStarted = false;
    qint64 m_budget = 0;
    bool m_sending = false;
    bool m_done = false;
};

// The worker gets a pointer to m_stop, so it can see a stop while a long scan or hash is running.
TransferSender::TransferSender(QString peerName, QString stateFolder, QObject* parent)
    : QObject(parent)
    , m_peer(std::move(peerName))
    , m_stateFolder(std::move(stateFolder))
    , m_worker(std::make_unique<SenderWorker>(this, &m_stop, m_peer, m_stateFolder))
{
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("transfer sender"));
    m_thread.start();
}

// Stops the worker before it is destroyed. The event loop must exit and the thread must finish
// before the worker's pending queued calls can no longer run.
TransferSender::~TransferSender()
{
    m_stop = true;
    m_thread.quit();
    m_thread.wait();
}

void TransferSender::start(const QStringList& chosen)
{
    if (m_stage != Stage::Idle)
        return;
    m_stage = Stage::Preparing;
    m_id.resize(kTransferIdSize);
    // A fresh random id keeps this transfer apart from any other transfer the receiver has state
    // for.
    QRandomGenerator::system()->generate(m_id.begin(), m_id.end());
    SenderWorker* worker = m_worker.get();
    QMetaObject::invokeMethod(
        worker, [worker, chosen, id = m_id] { worker->prepare(chosen, id, {}); }, Qt::QueuedConnection);
}

bool TransferSender::restore(const QString& statePath, QString* error)
{
    if (m_stage != Stage::Idle)
        return false;
    // Restoring reuses the saved id and chosen paths. The worker then has to reproduce the saved
    // offer byte for byte.
    const std::optional<SenderState> state = loadSenderState(statePath, error);
    if (!state)
        return false;
    if (state->peer != m_peer) {
        if (error != nullptr)
            *error = QStringLiteral("That transfer was meant for %1.").arg(shownText(state->peer.toUtf8()));
        return false;
    }
    m_stage = Stage::Preparing;
    m_id = state->id;
    SenderWorker* worker = m_worker.get();
    QMetaObject::invokeMethod(
        worker, [worker, s = *state] { worker->prepare(s.chosen, s.id, s.offer); }, Qt::QueuedConnection);
    return true;
}

// A result that arrives after cancel or end finds the stage no longer Preparing and is dropped.
void TransferSender::prepared(const QByteArray& offer, int leftOut)
{
    if (m_stage != Stage::Preparing)
        return;
    // These bytes came from encodeOffer in prepare.
    m_offer = *decodeOffer(offer);
    m_stage = Stage::Offered;
    m_progress.bytesTotal = m_offer.totalSize();
    m_progress.fileCount = m_offer.fileCount();
    emit offered(m_progress.fileCount, m_progress.bytesTotal, leftOut);
    emit send(TransferMessageType::Offer, offer);
}

void TransferSender::receive(TransferMessageType type, const QByteArray& payload)
{
    // In Idle, Preparing or Ended, nothing has been offered that a reply could refer to, so every
    // message is dropped.
    if (m_stage != Stage::Offered && m_stage != Stage::Sending)
        return;
    const auto protocolError = [this] {
        failed(CancelReason::ProtocolError,
               QStringLiteral("%1 answered in a way that makes no sense; the transfer was stopped.")
                   .arg(shownText(m_peer.toUtf8())));
    };
    switch (type) {
    case TransferMessageType::Resume: {
        const std::optional<TransferResume> resume = decodeResume(payload);
        // Messages for another id are ignored without failing. Only ones for this transfer that
        // break the rules stop it.
        if (!resume || resume->id != m_id)
            return;
        if (m_stage != Stage::Offered || resume->entry >= static_cast<quint32>(m_offer.entries.size())
            || m_offer.entries[resume->entry].kind != EntryKind::File
            || resume->offset > m_offer.entries[resume->entry].size)
            return protocolError();
        // RESUMEs are collected until ACCEPT and then handed to the worker in one go.
        m_resumes.append(*resume);
        return;
    }
    case TransferMessageType::Accept: {
        if (decodeAccept(payload) != m_id)
            return;
        if (m_stage != Stage::Offered)
            return protocolError();
        m_stage = Stage::Sending;
        SenderWorker* worker = m_worker.get();
        QMetaObject::invokeMethod(
            worker, [worker, resumes = m_resumes] { worker->begin(resumes); }, Qt::QueuedConnection);
        // The first grant opens the window. Later grants follow fromWorker and linkWrote.
        topUp();
        return;
    }
    case TransferMessageType::Decline:
        if (decodeDecline(payload) != m_id)
            return;
        if (m_stage != Stage::Offered)
            return protocolError();
        return end(false, QStringLiteral("%1 declined the files.").arg(shownText(m_peer.toUtf8())), false);
    // DONE is taken in either Offered or Sending, and it ends the transfer well, with the state
    // file removed.
    case TransferMessageType::Done:
        // The receiver has every file in place (it says so at once, without
        // ACCEPT, when an earlier try left it holding all of them).
        if (decodeDone(payload) != m_id)
            return;
        return end(true, QString(), false);
    case TransferMessageType::Cancel: {
        const std::optional<TransferCancel> cancelled = decodeCancel(payload);
        if (!cancelled || cancelled->id != m_id)
            return;
        // A cancel from the peer keeps the state file, so the transfer can be restored later.
        return end(false,
                   QStringLiteral("%1 stopped the transfer: %2")
                       .arg(shownText(m_peer.toUtf8()), cancelReasonText(cancelled->reason)),
                   true);
    }
    default: return protocolError();
    }
}

// Each message posted by produce passes through here on its way to the link. It moves from granted
// to in flight, and it drives progress.
void TransferSender::fromWorker(TransferMessageType type, const QByteArray& payload, int entry, qint64 dataBytes)
{
    // Posts still queued when the transfer ends are dropped here.
    if (m_stage != Stage::Sending)
        return;
    m_granted -= payload.size();
    m_inFlight += payload.size();
    const qint64 size = m_offer.entries[entry].size;
    if (type == TransferMessageType::Data) {
        const qint64 offset = qFromBigEndian<qint64>(payload.constData() + kTransferIdSize + 4);
        if (m_progress.entry != entry) {
            m_progress.entry = entry;
            m_progress.entrySize = size;
            m_progress.entryPath = m_offer.entries[entry].path;
        }
        // Bytes the receiver held already count as done.
        m_progress.bytesDone += offset + dataBytes - m_progress.entryDone;
        m_progress.entryDone = offset + dataBytes;
    } else {
        // A file held whole by the receiver gets no DATA, so its whole size is counted at
        // ENTRY_DONE. For a 10 MB held file, bytesDone grows by 10 MB and filesDone by one.
        m_progress.bytesDone += size - (m_progress.entry == entry ? m_progress.entryDone : 0);
        m_progress.entry = entry;
        m_progress.entrySize = size;
        m_progress.entryPath = m_offer.entries[entry].path;
        m_progress.entryDone = size;
        ++m_progress.filesDone;
    }
    emit send(type, payload);
    emit progress(m_progress);
    topUp();
}

// The link reports bytes it has written. That frees window room, and the clamp keeps m_inFlight
// from going below 0.
void TransferSender::linkWrote(qint64 bytes)
{
    m_inFlight = std::max<qint64>(0, m_inFlight - bytes);
    if (m_stage == Stage::Sending)
        topUp();
}

void TransferSender::topUp()
{
    if (m_stage != Stage::Sending)
        return;
    if (m_workerDone)
        return; // the receiver's DONE ends it, once the files are in place

    const qint64 room = kTransferWindow - m_inFlight - m_granted;
    // Grants smaller than one full DATA message are held back, so the worker is not woken to
    // produce only a fragment.
    if (room < kMaxDataPayload)
        return;
    m_granted += room;
    SenderWorker* worker = m_worker.get();
    QMetaObject::invokeMethod(
        worker, [worker, room] { worker->grant(room); }, Qt::QueuedConnection);
}

void TransferSender::cancel()
{
    if (m_stage == Stage::Ended || m_stage == Stage::Idle)
        return;
    // In Preparing no offer has gone out yet, so the peer is not told.
    if (m_stage == Stage::Offered || m_stage == Stage::Sending)
        emit send(TransferMessageType::Cancel, encodeCancel({m_id, CancelReason::UserCancelled}));
    end(false, QStringLiteral("The transfer was cancelled."), true);
}

void TransferSender::failed(CancelReason reason, const QString& sentence)
{
    if (m_stage == Stage::Ended)
        return;
    // The peer always hears the reason. Only ReadFailed keeps the state file, so SourceChanged and
    // ProtocolError drop it.
    emit send(TransferMessageType::Cancel, encodeCancel({m_id, reason}));
    end(false, sentence, reason == CancelReason::ReadFailed);
}

void TransferSender::end(bool ok, const QString& sentence, bool keepState)
{
    if (m_stage == Stage::Ended)
        return;
    m_stage = Stage::Ended;
    // Setting m_stop halts a scan, hash or produce loop on the worker thread at its next check.
    m_stop = true;
    // m_id is empty only before start or restore, when no state file can exist.
    if (!keepState && !m_id.isEmpty())
        removeSenderState(m_stateFolder, m_id);
    emit finished(ok, sentence);
}
