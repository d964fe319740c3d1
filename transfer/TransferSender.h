#pragma once

#include "transfer/TransferMessages.h"
#include "transfer/TransferProgress.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>

class SenderWorker;

// The sending end of one transfer. The link hands it the peer's messages
// (receive) and carries what it emits (send), one payload per frame. All
// reading and hashing runs on a thread of its own; this object only moves
// payloads, so the thread that owns it stays free for the network.
//
// Flow: start() walks and hashes the chosen paths and sends the OFFER
// (keeping a state file, so that restore() can offer it again after this
// program was killed); RESUMEs are noted; on ACCEPT the files go out in
// the offer's order. At most kTransferWindow bytes of DATA are handed to
// the link before it reports them written (linkWrote).
class TransferSender : public QObject {
    Q_OBJECT
public:
    TransferSender(QString peerName, QString stateFolder, QObject* parent = nullptr);
    ~TransferSender() override;

    // A new transfer of the chosen files and folders.
    void start(const QStringList& chosen);
    // The transfer a state file describes, offered again under its id when
    // the files are still the ones offered. False when it cannot be read
    // or names another peer.
    bool restore(const QString& statePath, QString* error);

    void receive(TransferMessageType type, const QByteArray& payload);
    // The link wrote this many bytes of what was sent out of its buffer.
    void linkWrote(qint64 bytes);
    void cancel();

    const QByteArray& id() const { return m_id; }
    const QString& peerName() const { return m_peer; }

signals:
    void send(TransferMessageType type, const QByteArray& payload);
    // The offer went out: what it holds (left out: what could not be offered).
    void offered(int fileCount, qint64 totalSize, int leftOut);
    void progress(const TransferProgress& progress);
    // The end, well or not; the sentence says what happened when not.
    void finished(bool ok, const QString& sentence);

private:
    friend class SenderWorker;
    enum class Stage { Idle, Preparing, Offered, Sending, Ended };
    void prepared(const QByteArray& offer, int leftOut);
    void fromWorker(TransferMessageType type, const QByteArray& payload, int entry, qint64 dataBytes);
    void topUp();
    void failed(CancelReason reason, const QString& sentence);
    void end(bool ok, const QString& sentence, bool keepState);

    QString m_peer;
    QString m_stateFolder;
    QByteArray m_id;
    Stage m_stage = Stage::Idle;
    TransferOffer m_offer;
    QList<TransferResume> m_resumes;
    TransferProgress m_progress;
    qint64 m_inFlight = 0; // handed to the link, not yet written
    qint64 m_granted = 0;  // the worker may still produce this much
    bool m_workerDone = false;
    std::atomic_bool m_stop = false;
    QThread m_thread;
    std::unique_ptr<SenderWorker> m_worker;
};
