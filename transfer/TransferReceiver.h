#pragma once

#include "transfer/TransferMessages.h"
#include "transfer/TransferProgress.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>

class ReceiverWorker;

// The receiving end of one transfer from one sender. The link hands it the
// sender's messages (receive), naming the sender by the key it proved, and
// carries what it emits (send). Placing, writing and hashing run on a
// thread of its own.
//
// An offer is shown to the owner (offered) and nothing is written until
// accept(folder): then free space is checked, every entry is placed in the
// folder (a refused one is reported and skipped), a state file is kept in
// the state folder, and the bytes land in ".part" files that get their
// names only when their hash matches. An offer under the id of a transfer
// this owner accepted earlier goes on where that one stopped, without
// asking again: RESUME for each file held, then ACCEPT.
//
// While isBusy() the link should stop reading (its socket then holds the
// sender back); readyForMore() says when to go on. Memory stays bounded.
class TransferReceiver : public QObject {
    Q_OBJECT
public:
    TransferReceiver(QString senderName, QString stateFolder, QObject* parent = nullptr);
    ~TransferReceiver() override;

    void receive(TransferMessageType type, const QByteArray& payload);
    void accept(const QString& folder);
    void decline();
    void cancel();

    bool isBusy() const { return m_queued >= kTransferWindow; }
    const QByteArray& id() const { return m_offer.id; }
    const QString& senderName() const { return m_sender; }

signals:
    void send(TransferMessageType type, const QByteArray& payload);
    // For the owner to accept or decline: the top-level names offered.
    void offered(const QStringList& names, int fileCount, qint64 totalSize, const QString& sender);
    // An earlier accepted transfer goes on into folder.
    void resuming(const QString& folder);
    void entryRefused(int entry, const QString& sentence);
    void progress(const TransferProgress& progress);
    void readyForMore();
    // The end, well or not; the sentence says what happened when not (and
    // how many entries were refused when it went well otherwise).
    void finished(bool ok, const QString& sentence);

private:
    friend class ReceiverWorker;
    enum class Stage { Idle, Checking, Offered, Accepting, Receiving, Ended };
    void offerArrived(const QByteArray& payload);
    void askOwner();
    void resumingInto(const QString& folder);
    void arrivedEarlier();
    void accepted(const QList<TransferResume>& resumes, int refused, int filesHeld, qint64 bytesHeld);
    void consumed(qint64 payloadBytes, int entry, qint64 entryDone, qint64 added);
    void entryFinished(int entry);
    void declineWith(const QString& sentence);
    void failed(CancelReason reason, const QString& sentence);
    void end(bool ok, const QString& sentence);

    QString m_sender;
    QString m_stateFolder;
    Stage m_stage = Stage::Idle;
    QByteArray m_offerBytes;
    TransferOffer m_offer;
    int m_refused = 0;
    int m_filesEnded = 0;
    qint64 m_queued = 0;     // DATA bytes handed to the worker, not yet written
    bool m_heldBack = false; // isBusy() was seen: readyForMore() is owed
    TransferProgress m_progress;
    std::atomic_bool m_stop = false;
    QThread m_thread;
    std::unique_ptr<ReceiverWorker> m_worker;
};
