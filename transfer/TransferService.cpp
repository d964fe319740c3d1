/*
 * Keeps one row per transfer id, each tying a TransferSender or TransferReceiver to a link channel
 * and to the TransferInfo that transfers() and transfer() hand out. Sending: send() or
 * offerAgain() builds a sender and wireSender routes its signals; once the offer is prepared a
 * channel is opened, messages wait in the row until the channel is ready, and the peer's messages
 * and write counts flow back into the sender. Receiving: each channel the link opens to us waits
 * as an Incoming entry with its own receiver until the offer is decoded, then offerKnown makes it
 * a row or takes up a waiting one, asking the user or accepting on its own. Windows learn of
 * changes through changed(), throttled per row by touch(). A repeating timer and the link's
 * peerChanged offer waiting sends again, and restore() brings back unfinished sends from their
 * state files.
 */
#include "transfer/TransferService.h"

#include "core/OwnFile.h"
#include "core/TextCodec.h"
#include "link/LinkService.h"
#include "link/LinkTexts.h"
#include "transfer/TransferReceiver.h"
#include "transfer/TransferSender.h"
#include "transfer/TransferState.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>

#include <deque>
#include <utility>

#include <sys/stat.h>

// The link bounds each frame by its type; the engine's messages must fit.
static_assert(isTransferFrame(quint8(TransferMessageType::Offer))
              && isTransferFrame(quint8(TransferMessageType::Done)));
// The link's bounds and the engine's constants must agree; if either side changes alone, the build
// stops here rather than frames being refused at run time.
static_assert(framePayloadBounds(quint8(TransferMessageType::Offer)).max == kMaxOfferSize);
static_assert(framePayloadBounds(quint8(TransferMessageType::Offer)).min == kTransferIdSize + 4 + 1 + 2 + 1);
static_assert(framePayloadBounds(quint8(TransferMessageType::Accept)).max == kTransferIdSize);
static_assert(framePayloadBounds(quint8(TransferMessageType::Decline)).max == kTransferIdSize);
static_assert(framePayloadBounds(quint8(TransferMessageType::Resume)).min == kTransferIdSize + 4 + 8 + kSha256Size);
// A DATA frame carries at least one byte after its header.
static_assert(framePayloadBounds(quint8(TransferMessageType::Data)).min == kDataHeaderSize + 1);
static_assert(framePayloadBounds(quint8(TransferMessageType::Data)).max == kMaxDataPayload);
static_assert(framePayloadBounds(quint8(TransferMessageType::EntryDone)).max == kTransferIdSize + 4);
static_assert(framePayloadBounds(quint8(TransferMessageType::Cancel)).max == kTransferIdSize + 1);
// DONE is exactly a transfer id, no more and no less.
static_assert(framePayloadBounds(quint8(TransferMessageType::Done)).min == kTransferIdSize
              && framePayloadBounds(quint8(TransferMessageType::Done)).max == kTransferIdSize);

namespace {

// Progress reaches the windows at most this often per row.
constexpr int kChangedEveryMs = 250;
// The speed is taken over this much of the recent past.
constexpr qint64 kSpeedWindowMs = 3000;
// A sender that sent everything leaves the channel to the receiver to
// close (it may still answer); after this long it closes it itself.
constexpr int kDoneChannelGraceMs = 30000;

// The four final stages. Rows in them count toward no per-peer limit, cannot be cancelled, and are
// the only ones clear() removes.
bool isOver(TransferStage stage)
{
    return stage == TransferStage::Done || stage == TransferStage::Declined || stage == TransferStage::Cancelled
        || stage == TransferStage::Failed;
}

// Entries whose path holds no '/' are the chosen items themselves. For entries "a.txt", "pics" and
// "pics/1.jpg" the names are "a.txt" and "pics".
QStringList topLevelNames(const TransferOffer& offer)
{
    QStringList names;
    for (const OfferEntry& entry : offer.entries)
        if (!entry.path.contains('/'))
            names.append(QString::fromUtf8(entry.path));
    return names;
}

} // namespace

// All of the service's state. Rows live in a hash by id; the order list keeps the order they were
// added in, which transfers() follows.
struct TransferService::Private {
    struct Row {
        TransferInfo info;
        QString peerText; // the name as the engine and its state files know it
        // QPointers turn null when the engine or channel is deleted elsewhere, so the checks on
        // them stay sound after a deleteLater has run.
        QPointer<TransferSender> sender;
        QPointer<TransferReceiver> receiver;
        QPointer<LinkConnection> channel;
        // Messages the sender emitted before the channel was ready; they go out in emission order
        // once it is.
        QList<std::pair<quint8, QByteArray>> unsent;   // sending: what waits for the channel
        // Pairs of clock time and bytes done; noteProgress trims them to the recent past.
        std::deque<std::pair<qint64, qint64>> samples; // (ms, bytes done) for the speed
        QElapsedTimer lastChanged;
        bool cancelling = false; // this side asked to cancel or decline
        // senderFinished reads it to tell a decline or a cancel by the peer from a failure.
        quint8 lastFromPeer = 0; // the last message the peer sent (sending)
    };

    Private(TransferService* owner, LinkService* l, TransferServiceConfig c)
        : q(owner)
        , link(l)
        , config(std::move(c))
    { }

    // A pointer into the hash; adding or removing a row may move the others, so each lambda
    // fetches its row again by id instead of keeping one.
    Row* find(const QByteArray& id)
    {
        const auto it = rows.find(id);
        return it == rows.end() ? nullptr : &*it;
    }

    // rows[id] default-constructs the row, so every field but info starts at its default; the id
    // is also appended to order for transfers().
    Row& add(const QByteArray& id, TransferInfo info)
    {
        order.append(id);
        Row& row = rows[id];
        row.info = std::move(info);
        return row;
    }

    // Unfinished rows with this peer in this direction; send() and channelArrived() hold it under
    // kMaxTransfersPerPeer.
    int openWith(const QByteArray& name, TransferDirection direction) const
    {
        int open = 0;
        for (const Row& row : rows)
            if (row.info.peer == name && row.info.direction == direction && !isOver(row.info.stage))
                ++open;
        return open;
    }

    // Offers waiting for the user plus channels whose offer is not read yet; both count against
    // kMaxOffersWaiting.
    int offersWaiting() const
    {
        int waiting = 0;
        for (const Row& row : rows)
            if (row.info.direction == TransferDirection::Receiving && row.info.stage == TransferStage::Offered)
                ++waiting;
        return waiting + static_cast<int>(incoming.size());
    }

    // changed() now for a new stage, at most every kChangedEveryMs for progress.
    void touch(const QByteArray& id, bool now)
    {
        Row* row = find(id);
        if (!row)
            return;
        // One shared single-shot timer serves all rows. Example: progress at 0 ms emits at once;
        // progress at 100 ms marks the row dirty and starts the timer for 150 ms, after which
        // flushDirty emits. A row marked while the timer runs is flushed with it, possibly sooner
        // than 250 ms after its last change.
        if (now || !row->lastChanged.isValid() || row->lastChanged.elapsed() >= kChangedEveryMs) {
            row->lastChanged.start();
            dirty.remove(id);
            emit q->changed(id);
            return;
        }
        dirty.insert(id);
        if (!changedTimer.isActive())
            changedTimer.start(kChangedEveryMs - static_cast<int>(row->lastChanged.elapsed()));
    }

    void flushDirty()
    {
        // The set is emptied first, so the touch calls it makes, and any rows marked dirty while
        // changed() is handled, never alter the set being walked.
        const QSet<QByteArray> due = std::exchange(dirty, {});
        for (const QByteArray& id : due)
            touch(id, true);
    }

    // Does nothing when the stage is unchanged, so changed() and ended() fire once per stage. A
    // given sentence replaces the old one; entering a final stage always replaces it, with an
    // empty one if none is given.
    void setStage(const QByteArray& id, TransferStage stage, const QString& sentence = QString())
    {
        Row* row = find(id);
        if (!row || row->info.stage == stage)
            return;
        row->info.stage = stage;
        if (!sentence.isEmpty() || isOver(stage))
            row->info.sentence = sentence;
        // Any stage but Running drops the speed samples, so a transfer that runs again measures
        // its speed afresh.
        if (stage != TransferStage::Running) {
            row->samples.clear();
            row->info.bytesPerSecond = 0;
        }
        touch(id, true);
        if (isOver(stage))
            emit q->ended(id);
    }

    // The speed is the bytes gained since the oldest kept sample over the time since it. Example:
    // samples (0 ms, 0), (1000 ms, 1 MB), (4000 ms, 4 MB): the second is 3000 ms old, so the first
    // goes, leaving 3 MB over 3000 ms, 1 MB per second. At least two samples always stay; a span
    // under 200 ms reports 0.
    void noteProgress(const QByteArray& id, const TransferProgress& progress)
    {
        Row* row = find(id);
        if (!row)
            return;
        row->info.progress = progress;
        const qint64 at = clock.elapsed();
        row->samples.emplace_back(at, progress.bytesDone);
        while (row->samples.size() > 2 && at - row->samples[1].first >= kSpeedWindowMs)
            row->samples.pop_front();
        const auto& [firstAt, firstBytes] = row->samples.front();
        const qint64 span = at - firstAt;
        row->info.bytesPerSecond = span >= 200 ? double(progress.bytesDone - firstBytes) * 1000.0 / double(span) : 0;
        // The first progress moves the row to Running directly rather than through setStage, and
        // tells the windows at once; later progress is throttled.
        if (row->info.stage != TransferStage::Running) {
            row->info.stage = TransferStage::Running;
            touch(id, true);
            return;
        }
        touch(id, false);
    }

    // Disconnecting before deleteLater keeps any signal the sender still emits, finished() above
    // all, from reaching the service for a row that has moved on.
    void dropSender(Row& row)
    {
        if (row.sender) {
            QObject::disconnect(row.sender, nullptr, q, nullptr);
            row.sender->deleteLater();
        }
        row.sender = nullptr;
    }

    void dropReceiver(Row& row)
    {
        if (row.receiver) {
            QObject::disconnect(row.receiver, nullptr, q, nullptr);
            row.receiver->deleteLater();
        }
        row.receiver = nullptr;
    }

    // The row loses its channel first and the service's connections are cut, so a close made here
    // never runs channelLost. A delayed close uses the channel as the timer's context, so a
    // channel destroyed before then drops the timer.
    void dropChannel(Row& row, int afterMs = 0)
    {
        QPointer<LinkConnection> channel = std::exchange(row.channel, nullptr);
        if (!channel)
            return;
        QObject::disconnect(channel, nullptr, q, nullptr);
        if (afterMs == 0) {
            channel->close();
            return;
        }
        QTimer::singleShot(afterMs, channel, [channel] {
            if (channel)
                channel->close();
        });
    }

    // Sending ---------------------------------------------------------------

    // The sender's signals reach the row of its id (they all come from the
    // event loop, after start() or restore() chose it).
    void wireSender(const QByteArray& id, Row& row, TransferSender* sender)
    {
        // Fields left from an earlier attempt are reset, since offerAgain reuses the row for a new
        // sender.
        row.sender = sender;
        row.unsent.clear();
        row.lastFromPeer = 0;
        row.cancelling = false;
        // The channel is opened only once the offer is prepared; until then the row stays
        // Preparing without a channel.
        QObject::connect(sender, &TransferSender::offered, q, [this, id](int fileCount, qint64 total, int leftOut) {
            Row* r = find(id);
            if (!r)
                return;
            r->info.fileCount = fileCount;
            r->info.totalSize = total;
            if (leftOut > 0)
                r->info.sentence = QStringLiteral("%1 of the chosen items could not be offered.").arg(leftOut);
            openChannel(id);
        });
        QObject::connect(sender, &TransferSender::send, q, [this, id](TransferMessageType type, const QByteArray& p) {
            Row* r = find(id);
            if (!r)
                return;
            // The names shown come from the offer itself, replacing the ones send() took from the
            // chosen paths.
            if (type == TransferMessageType::Offer) {
                if (const auto offer = decodeOffer(p))
                    r->info.names = topLevelNames(*offer);
            }
            if (r->channel && r->channel->isReady())
                r->channel->sendTransfer(quint8(type), p);
            else
                r->unsent.append({quint8(type), p});
        });
        QObject::connect(sender, &TransferSender::progress, q,
                         [this, id](const TransferProgress& p) { noteProgress(id, p); });
        QObject::connect(sender, &TransferSender::finished, q,
                         [this, id](bool ok, const QString& sentence) { senderFinished(id, ok, sentence); });
    }

    // The stage follows what happened last. Example: the peer's last message was DECLINE and the
    // sender ends not ok, so the row becomes Declined; with no decline or cancel from either side
    // it becomes Failed.
    void senderFinished(const QByteArray& id, bool ok, const QString& sentence)
    {
        Row* row = find(id);
        if (!row)
            return;
        TransferStage stage = TransferStage::Failed;
        if (ok)
            stage = TransferStage::Done;
        else if (row->lastFromPeer == quint8(TransferMessageType::Decline))
            stage = TransferStage::Declined;
        else if (row->cancelling || row->lastFromPeer == quint8(TransferMessageType::Cancel))
            stage = TransferStage::Cancelled;
        dropSender(*row);
        // Done: the receiver may still be naming the last files; it closes.
        dropChannel(*row, ok ? kDoneChannelGraceMs : 0);
        // A finished send shows as complete even if the last progress report came short of the
        // total.
        if (ok)
            row->info.progress.bytesDone = row->info.totalSize;
        // A finished send keeps the row's own sentence, such as how many items were left out;
        // otherwise the sender's sentence is shown.
        setStage(id, stage, ok ? row->info.sentence : sentence);
    }

    // At most one channel per row. If the link cannot open one, the sender goes and the row waits
    // with the link's error, to be offered again by retryWaiting or peerHeard.
    void openChannel(const QByteArray& id)
    {
        Row* row = find(id);
        if (!row || row->channel || !link)
            return;
        QString error;
        LinkConnection* channel = link->openTransferChannel(row->info.peer, &error);
        if (!channel) {
            dropSender(*row);
            setStage(id, TransferStage::Waiting, error);
            return;
        }
        row->channel = channel;
        QObject::connect(channel, &LinkConnection::ready, q, [this, id] {
            Row* r = find(id);
            if (!r || !r->channel || !r->channel->isReady())
                return;
            // The queue is taken whole before sending, so it is sent once and in order; the row
            // then counts as offered.
            for (const auto& [type, payload] : std::exchange(r->unsent, {}))
                r->channel->sendTransfer(type, payload);
            if (r->info.stage == TransferStage::Preparing || r->info.stage == TransferStage::Waiting)
                setStage(id, TransferStage::Offered);
        });
        QObject::connect(channel, &LinkConnection::transferReceived, q, [this, id](quint8 type, const QByteArray& p) {
            Row* r = find(id);
            if (!r || !r->sender)
                return;
            // Noted before the sender handles it, so a finished() raised while handling already
            // sees it.
            r->lastFromPeer = type;
            r->sender->receive(TransferMessageType(type), p);
        });
        // Write reports give the sender back room in its window of DATA in flight.
        QObject::connect(channel, &LinkConnection::payloadWritten, q, [this, id](qint64 bytes) {
            if (Row* r = find(id); r && r->sender)
                r->sender->linkWrote(bytes);
        });
        QObject::connect(channel, &LinkConnection::closed, q, [this, id] { channelLost(id); });
    }

    // The channel ended before the transfer did.
    void channelLost(const QByteArray& id)
    {
        // The closed channel is only forgotten here; a row already in a final stage stays as it
        // is.
        Row* row = find(id);
        if (!row)
            return;
        row->channel = nullptr;
        if (isOver(row->info.stage))
            return;
        if (row->info.direction == TransferDirection::Sending) {
            dropSender(*row); // its state file stays: offered again under the same id
            setStage(id, TransferStage::Waiting,
                     QStringLiteral("The connection to %1 ended; the transfer goes on when %1 is back.")
                         .arg(shownText(row->info.peer)));
        } else {
            dropReceiver(*row);
            setStage(id, TransferStage::Waiting,
                     QStringLiteral("The connection to %1 ended; the transfer goes on when %1 sends again.")
                         .arg(shownText(row->info.peer)));
        }
    }

    // A waiting (or stopped) sending transfer, offered again from its state file.
    bool offerAgain(const QByteArray& id, QString* error)
    {
        // Only a sending row with neither sender nor channel can be offered again, and only to a
        // peer the link knows whose key has not changed. A state file that will not restore leaves
        // the row as it was.
        Row* row = find(id);
        if (!row || row->info.direction != TransferDirection::Sending || row->sender || row->channel || !link)
            return false;
        const auto peer = link->peer(row->info.peer);
        if (!peer) {
            if (error)
                *error = QStringLiteral("%1 does not speak the Kestro link; files go only to computers that do.")
                             .arg(shownText(row->info.peer));
            return false;
        }
        if (peer->keyChanged) {
            if (error)
                *error = blockedStatus(row->info.peer);
            return false;
        }
        auto* sender = new TransferSender(row->peerText, config.stateFolder, q);
        if (!sender->restore(senderStatePath(config.stateFolder, id), error)) {
            delete sender;
            return false;
        }
        wireSender(id, *row, sender);
        row->info.sentence.clear();
        // Preparing is set directly and announced with touch, so ended() is not raised and the
        // sentence stays cleared.
        row->info.stage = TransferStage::Preparing;
        touch(id, true);
        return true;
    }

    // Only a live peer whose key is unchanged gets its waiting sends offered again.
    void peerHeard(const QByteArray& name)
    {
        if (!link)
            return;
        const auto peer = link->peer(name);
        if (!peer || peer->status != LinkPeerStatus::Live || peer->keyChanged)
            return;
        const QString text = displayText(name);
        const QList<QByteArray> ids = order;
        for (const QByteArray& id : ids) {
            Row* row = find(id);
            if (!row || row->info.direction != TransferDirection::Sending || row->info.stage != TransferStage::Waiting)
                continue;
            // A row restored from its state file holds the peer name from the file's text, which
            // may differ from the link's name; matching the shown text adopts the link's name.
            if (row->info.peer != name && row->peerText == text)
                row->info.peer = name; // a row restored from its state file meets its peer
            if (row->info.peer == name)
                offerAgain(id, nullptr);
        }
    }

    // Each peer with a waiting send is asked once per tick, however many sends wait for it.
    void retryWaiting()
    {
        QSet<QByteArray> names;
        for (const Row& row : std::as_const(rows))
            if (row.info.direction == TransferDirection::Sending && row.info.stage == TransferStage::Waiting)
                names.insert(row.info.peer);
        for (const QByteArray& name : names)
            peerHeard(name);
    }

    // Receiving -------------------------------------------------------------

    struct Incoming {
        QByteArray name;
        QPointer<LinkConnection> channel;
        QPointer<TransferReceiver> receiver;
        // What the offer holds, for a row that a resumed transfer makes.
        QStringList names;
        int fileCount = 0;
        qint64 totalSize = 0;
    };

    // A channel over the limits is closed before any receiver exists: the peer's unfinished
    // receiving rows plus its channels not yet read reach kMaxTransfersPerPeer, or
    // kMaxOffersWaiting offers wait already.
    void channelArrived(const QByteArray& name, LinkConnection* channel)
    {
        if (openWith(name, TransferDirection::Receiving) + pendingFrom(name) >= kMaxTransfersPerPeer
            || offersWaiting() >= kMaxOffersWaiting) {
            channel->close();
            return;
        }
        auto* receiver = new TransferReceiver(displayText(name), config.stateFolder, q);
        incoming.append({name, channel, receiver, {}, 0, 0});
        // The receiver or channel is the context of each connection, so the connection ends when
        // either object goes.
        QObject::connect(channel, &LinkConnection::transferReceived, receiver,
                         [this, receiver, channel](quint8 type, const QByteArray& payload) {
                             // The offer's counts are noted first, so the Incoming entry holds
                             // them by the time the receiver handles the offer.
                             if (type == quint8(TransferMessageType::Offer))
                                 noteOffer(receiver, payload);
                             receiver->receive(TransferMessageType(type), payload);
                             // Reading pauses while the receiver is busy and resumes on
                             // readyForMore, so the peer's DATA waits in the link instead of
                             // piling up here.
                             if (receiver->isBusy())
                                 channel->setReadPaused(true);
                         });
        QObject::connect(receiver, &TransferReceiver::readyForMore, channel,
                         [channel] { channel->setReadPaused(false); });
        QObject::connect(receiver, &TransferReceiver::send, channel,
                         [channel](TransferMessageType type, const QByteArray& payload) {
                             channel->sendTransfer(quint8(type), payload);
                         });
        QObject::connect(receiver, &TransferReceiver::offered, q,
                         [this, receiver](const QStringList& names, int count, qint64 total, const QString&) {
                             offerKnown(receiver, names, count, total, false, QString());
                         });
        QObject::connect(receiver, &TransferReceiver::resuming, q,
                         [this, receiver](const QString& folder) { offerKnown(receiver, {}, 0, 0, true, folder); });
        QObject::connect(receiver, &TransferReceiver::finished, q,
                         [this, receiver](bool ok, const QString& s) { receiverFinished(receiver, ok, s); });
        // A channel that closes before its offer is read takes its receiver with it.
        QObject::connect(channel, &LinkConnection::closed, q, [this, receiver] { incomingLost(receiver); });
    }

    // Only a channel still waiting is noted; an offer that will not decode leaves the counts at
    // zero.
    void noteOffer(const TransferReceiver* receiver, const QByteArray& payload)
    {
        const qsizetype at = incomingOf(receiver);
        const std::optional<TransferOffer> offer = at < 0 ? std::nullopt : decodeOffer(payload);
        if (!offer)
            return;
        incoming[at].names = topLevelNames(*offer);
        incoming[at].fileCount = offer->fileCount();
        incoming[at].totalSize = offer->totalSize();
    }

    int pendingFrom(const QByteArray& name) const
    {
        int pending = 0;
        for (const Incoming& in : incoming)
            if (in.name == name)
                ++pending;
        return pending;
    }

    qsizetype incomingOf(const TransferReceiver* receiver) const
    {
        for (qsizetype i = 0; i < incoming.size(); ++i)
            if (incoming[i].receiver == receiver)
                return i;
        return -1;
    }

    // The offer decoded: the channel and its receiver become a row (or take
    // up the row of the same transfer that waits).
    void offerKnown(TransferReceiver* receiver, const QStringList& names, int count, qint64 total, bool resuming,
                    const QString& folder)
    {
        // The entry is taken out whatever follows. A row of the same id is taken up only when it
        // receives from the same peer and has no channel and no other receiver; otherwise this
        // receiver and channel are dropped.
        const qsizetype at = incomingOf(receiver);
        if (at < 0)
            return;
        const Incoming in = incoming.takeAt(at);
        const QByteArray id = receiver->id();
        Row* row = find(id);
        if (row
            && (row->info.direction != TransferDirection::Receiving || row->info.peer != in.name
                || (row->receiver && row->receiver != receiver) || row->channel)) {
            // Another transfer's id, or one that runs already: not this channel's.
            QObject::disconnect(receiver, nullptr, q, nullptr);
            receiver->deleteLater();
            if (in.channel)
                in.channel->close();
            return;
        }
        if (!row) {
            TransferInfo info;
            info.id = id;
            info.direction = TransferDirection::Receiving;
            info.peer = in.name;
            row = &add(id, info);
            row->peerText = displayText(in.name);
        }
        row->receiver = receiver;
        row->channel = in.channel;
        row->cancelling = false;
        // A resuming receiver reports only its folder, so names and counts come from the offer
        // noted in noteOffer.
        row->info.names = resuming ? in.names : names;
        row->info.fileCount = resuming ? in.fileCount : count;
        row->info.totalSize = resuming ? in.totalSize : total;
        row->info.sentence.clear();
        // From here on a closed channel makes the row wait rather than dropping an incoming entry.
        QObject::disconnect(in.channel, &LinkConnection::closed, q, nullptr);
        QObject::connect(in.channel, &LinkConnection::closed, q, [this, id] { channelLost(id); });
        QObject::connect(receiver, &TransferReceiver::progress, q,
                         [this, id](const TransferProgress& p) { noteProgress(id, p); });
        if (resuming) {
            row->info.folder = folder;
            setStage(id, TransferStage::Running);
            return;
        }
        // Accepting unasked needs a verified pin, an unchanged key and the config callback saying
        // yes; the stage is set to Offered first so acceptRow's check passes.
        const auto peer = link ? link->peer(in.name) : std::nullopt;
        const bool verified = peer && peer->pin && peer->pin->verified && !peer->keyChanged;
        if (verified && config.acceptVerifiedWithoutAsking && config.acceptVerifiedWithoutAsking()) {
            row->info.autoAccepted = true;
            row->info.stage = TransferStage::Offered;
            acceptRow(id);
            return;
        }
        row->info.autoAccepted = false;
        row->info.stage = TransferStage::Waiting; // so that setStage tells
        setStage(id, TransferStage::Offered);
        emit q->offerArrived(id);
    }

    // Only an offered row with a receiver is accepted. Without a downloadFolder callback the
    // folder is empty and is passed to the receiver as it is.
    void acceptRow(const QByteArray& id)
    {
        Row* row = find(id);
        if (!row || !row->receiver || row->info.stage != TransferStage::Offered)
            return;
        row->info.folder = config.downloadFolder ? config.downloadFolder() : QString();
        // Made when first needed, the user's alone; the receiver refuses
        // what it cannot use (a link, say) with a sentence.
        if (!row->info.folder.isEmpty())
            makeOwnFolder(row->info.folder);
        row->receiver->accept(row->info.folder);
        setStage(id, TransferStage::Running);
    }

    // Stage choice: a failure while still Offered counts as declined; a failure after this side
    // asked to cancel, or whose sentence holds the user-cancelled text, counts as cancelled; any
    // other failure is Failed.
    void receiverFinished(TransferReceiver* receiver, bool ok, const QString& sentence)
    {
        if (const qsizetype at = incomingOf(receiver); at >= 0) {
            // Refused before it became a row (an offer that did not decode).
            const Incoming in = incoming.takeAt(at);
            QObject::disconnect(receiver, nullptr, q, nullptr);
            receiver->deleteLater();
            if (in.channel)
                in.channel->close();
            return;
        }
        const QByteArray id = receiver->id();
        Row* row = find(id);
        // A receiver that no longer owns its row's id is ignored.
        if (!row || row->receiver != receiver)
            return;
        TransferStage stage = ok ? TransferStage::Done : TransferStage::Failed;
        if (!ok && row->info.stage == TransferStage::Offered)
            stage = TransferStage::Declined;
        else if (!ok && (row->cancelling || sentence.contains(cancelReasonText(CancelReason::UserCancelled))))
            stage = TransferStage::Cancelled;
        dropReceiver(*row);
        dropChannel(*row); // what it said last still goes out first
        setStage(id, stage, sentence);
    }

    // Only entries still waiting are dropped here; once a row exists, channelLost handles the
    // close.
    void incomingLost(TransferReceiver* receiver)
    {
        const qsizetype at = incomingOf(receiver);
        if (at < 0)
            return;
        incoming.removeAt(at);
        QObject::disconnect(receiver, nullptr, q, nullptr);
        receiver->deleteLater();
    }

    TransferService* q;
    // The link may go before the service; every use checks it.
    QPointer<LinkService> link;
    TransferServiceConfig config;
    QHash<QByteArray, Row> rows;
    QList<QByteArray> order;
    QList<Incoming> incoming; // channels whose offer is not read yet
    QSet<QByteArray> dirty;
    // Single-shot, started by touch for the remaining throttle time.
    QTimer changedTimer;
    QTimer retryTimer;
    // Started once in the constructor; the speed samples are measured on it.
    QElapsedTimer clock;
};

// The folder mode is set only when the folder could be made and is the user's own. The retry timer
// repeats every retryEvery for as long as the service lives.
TransferService::TransferService(LinkService* link, TransferServiceConfig config, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, link, std::move(config)))
{
    if (d->config.stateFolder.isEmpty())
        d->config.stateFolder = defaultStateFolder();
    if (makeOwnFolder(d->config.stateFolder) && isOwnFolder(d->config.stateFolder))
        ::chmod(QFile::encodeName(d->config.stateFolder).constData(), kPrivateFolderMode);
    d->clock.start();
    d->changedTimer.setSingleShot(true);
    d->changedTimer.callOnTimeout(this, [this] { d->flushDirty(); });
    d->retryTimer.callOnTimeout(this, [this] { d->retryWaiting(); });
    d->retryTimer.start(d->config.retryEvery);
    connect(link, &LinkService::transferChannel, this,
            [this](const QByteArray& name, LinkConnection* channel) { d->channelArrived(name, channel); });
    connect(link, &LinkService::peerChanged, this, [this](const QByteArray& name) { d->peerHeard(name); });
}

// Closing keeps every state file: what was under way goes on at the next start.
TransferService::~TransferService()
{
    // The engines stop here and now (their workers finish what they hold
    // in hand), so a service started next over the same folders finds
    // their files at rest.
    for (auto& row : d->rows) {
        if (row.sender) {
            QObject::disconnect(row.sender, nullptr, this, nullptr);
            delete row.sender.data();
        }
        if (row.receiver) {
            QObject::disconnect(row.receiver, nullptr, this, nullptr);
            delete row.receiver.data();
        }
        // Each row's channel is closed too, without running channelLost.
        d->dropChannel(row);
    }
    // Channels whose offer was never read go as well, with their receivers.
    for (const auto& in : std::as_const(d->incoming)) {
        if (in.receiver) {
            QObject::disconnect(in.receiver, nullptr, this, nullptr);
            delete in.receiver.data();
        }
        if (in.channel) {
            QObject::disconnect(in.channel, nullptr, this, nullptr);
            in.channel->close();
        }
    }
}

// State files go under the platform's generic data location.
QString TransferService::defaultStateFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/kestro/transfers");
}

// Each pending send becomes a Waiting row unless its state file cannot be read or its id is a row
// already; an offer that will not decode leaves names and counts empty.
void TransferService::restore()
{
    for (const QString& path : pendingSends(d->config.stateFolder)) {
        QString error;
        const std::optional<SenderState> state = loadSenderState(path, &error);
        if (!state || d->rows.contains(state->id))
            continue;
        const std::optional<TransferOffer> offer = decodeOffer(state->offer);
        TransferInfo info;
        info.id = state->id;
        info.direction = TransferDirection::Sending;
        // The peer is the text from the state file; peerHeard later matches it to the link's name.
        info.peer = state->peer.toUtf8();
        info.stage = TransferStage::Waiting;
        if (offer) {
            info.names = topLevelNames(*offer);
            info.fileCount = offer->fileCount();
            info.totalSize = offer->totalSize();
        }
        Private::Row& row = d->add(state->id, info);
        row.peerText = state->peer;
        d->touch(state->id, true);
    }
    // Peers heard already: their transfers go on now.
    if (!d->link)
        return;
    for (const LinkPeerInfo& peer : d->link->peers())
        d->peerHeard(peer.name);
}

// Checks run in order: the link knows the peer, its key is unchanged, fewer than
// kMaxTransfersPerPeer sends to it are open, and at least one chosen path exists or is a link, a
// dangling one included. The sender starts before the row is made, since the row is keyed by the
// id it picks.
bool TransferService::send(const QByteArray& name, const QStringList& paths, QByteArray* id, QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const auto peer = d->link ? d->link->peer(name) : std::nullopt;
    if (!peer)
        return fail(QStringLiteral("%1 does not speak the Kestro link; files go only to computers that do.")
                        .arg(shownText(name)));
    if (peer->keyChanged)
        return fail(blockedStatus(name));
    if (d->openWith(name, TransferDirection::Sending) >= kMaxTransfersPerPeer)
        return fail(QStringLiteral("%1 transfers to %2 are open already; wait for one to end.")
                        .arg(kMaxTransfersPerPeer)
                        .arg(shownText(name)));
    QStringList names;
    for (const QString& path : paths) {
        const QFileInfo file(path);
        if (file.exists() || file.isSymLink())
            names.append(file.fileName());
    }
    if (names.isEmpty())
        return fail(QStringLiteral("Nothing of what was chosen can be read."));
    auto* sender = new TransferSender(displayText(name), d->config.stateFolder, this);
    sender->start(paths);
    const QByteArray transferId = sender->id();
    TransferInfo info;
    info.id = transferId;
    info.direction = TransferDirection::Sending;
    info.peer = name;
    info.names = names;
    info.stage = TransferStage::Preparing;
    Private::Row& row = d->add(transferId, info);
    row.peerText = displayText(name);
    d->wireSender(transferId, row, sender);
    d->touch(transferId, true);
    if (id)
        *id = transferId;
    return true;
}

void TransferService::accept(const QByteArray& id)
{
    d->acceptRow(id);
}

// Only an offered receiving row can be declined; one without a receiver is marked Declined at
// once.
void TransferService::decline(const QByteArray& id)
{
    Private::Row* row = d->find(id);
    if (!row || row->info.direction != TransferDirection::Receiving || row->info.stage != TransferStage::Offered)
        return;
    row->cancelling = true;
    if (row->receiver)
        row->receiver->decline(); // finished() follows
    else
        d->setStage(id, TransferStage::Declined);
}

// With an engine the stage follows from its finished(); a row without one only loses its channel
// and becomes Cancelled here.
void TransferService::cancel(const QByteArray& id)
{
    Private::Row* row = d->find(id);
    if (!row || isOver(row->info.stage))
        return;
    row->cancelling = true;
    if (row->sender) {
        row->sender->cancel(); // finished() follows
        return;
    }
    if (row->receiver) {
        row->receiver->cancel();
        return;
    }
    d->dropChannel(*row);
    d->setStage(id, TransferStage::Cancelled, QStringLiteral("The transfer was cancelled."));
}

// Only a sending row that was cancelled, failed or waits can be offered again, and only while its
// state file is still there.
bool TransferService::retry(const QByteArray& id, QString* error)
{
    Private::Row* row = d->find(id);
    if (!row || row->info.direction != TransferDirection::Sending
        || (row->info.stage != TransferStage::Cancelled && row->info.stage != TransferStage::Failed
            && row->info.stage != TransferStage::Waiting)) {
        if (error)
            *error = QStringLiteral("That transfer cannot be offered again.");
        return false;
    }
    if (!QFileInfo::exists(senderStatePath(d->config.stateFolder, id))) {
        if (error)
            *error = QStringLiteral("That transfer cannot be offered again; send the files anew.");
        return false;
    }
    return d->offerAgain(id, error);
}

// Only a row in a final stage is removed; a sending row's state file goes with it, so restore()
// will not bring it back.
void TransferService::clear(const QByteArray& id)
{
    Private::Row* row = d->find(id);
    if (!row || !isOver(row->info.stage))
        return;
    if (row->info.direction == TransferDirection::Sending)
        removeSenderState(d->config.stateFolder, id);
    d->dropSender(*row);
    d->dropReceiver(*row);
    d->dropChannel(*row);
    d->rows.remove(id);
    d->order.removeAll(id);
    d->dirty.remove(id);
}

// Rows come in the order they were added.
QList<TransferInfo> TransferService::transfers() const
{
    QList<TransferInfo> list;
    list.reserve(d->order.size());
    for (const QByteArray& id : std::as_const(d->order))
        list.append(d->rows.value(id).info);
    return list;
}

std::optional<TransferInfo> TransferService::transfer(const QByteArray& id) const
{
    const auto it = d->rows.constFind(id);
    if (it == d->rows.cend())
        return std::nullopt;
    return it->info;
}
