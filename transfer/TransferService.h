#pragma once

#include "transfer/TransferProgress.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class LinkService;

// Files between Kestro computers, over the link: every transfer runs on a
// channel of its own (so a big one never holds up mail), one sender or
// receiver of the engine per transfer. The windows see transfers as rows
// (TransferInfo) and answer offers; everything else happens here.
//
// Sending: send() checks that the name speaks the link and that its key
// has not changed, opens a channel and offers. A transfer cut by either
// side (a kill, a cut cable, a cancel that the user retries) waits and is
// offered again under its id when the peer is heard again; the receiver
// goes on from what its ".part" files hold.
//
// Receiving: an offer is shown to the user (offerArrived) unless the
// sender's pin is verified and the user lets verified computers send
// without asking. Files land in the download folder the user set, read
// when the transfer is accepted.
//
// Limits against a flood of offers: a peer has at most
// kMaxTransfersPerPeer transfers open at once, and at most
// kMaxOffersWaiting offers wait for the user in all; channels beyond that
// are closed unanswered.

struct TransferServiceConfig {
    QString stateFolder; // the engine's state files (made 0700)
    // Where accepted files go, read at each accept.
    std::function<QString()> downloadFolder;
    // Whether offers from verified computers are taken without asking.
    std::function<bool()> acceptVerifiedWithoutAsking;
    // How often a waiting transfer is offered again while its peer is live
    // (it also goes at once when the peer comes back).
    std::chrono::milliseconds retryEvery{10000};
};

enum class TransferDirection { Sending, Receiving };

enum class TransferStage {
    Preparing, // sending: reading and hashing the chosen files
    Offered,   // sending: waiting for the peer's answer; receiving: waiting for ours
    Running,
    Waiting, // cut off; goes on when the peer is back (sending), or when it offers again (receiving)
    Done,
    Declined,
    Cancelled,
    Failed,
};

struct TransferInfo {
    QByteArray id; // the transfer id, 16 bytes
    TransferDirection direction = TransferDirection::Sending;
    QByteArray peer;   // the name on the other side
    QStringList names; // top-level names offered
    int fileCount = 0;
    qint64 totalSize = 0;
    TransferStage stage = TransferStage::Preparing;
    TransferProgress progress;
    QString currentName;       // the offered path of the file in hand (progress.entry)
    double bytesPerSecond = 0; // over the last few seconds; 0 when unknown
    QString folder;            // receiving: where the files go (once accepted)
    QString sentence;          // why it ended when it did not end well, or what was left out
    bool autoAccepted = false; // receiving: taken without asking (verified sender)
};

class TransferService : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxTransfersPerPeer = 4;
    static constexpr int kMaxOffersWaiting = 16;

    TransferService(LinkService* link, TransferServiceConfig config, QObject* parent = nullptr);
    ~TransferService() override;

    // $XDG_DATA_HOME/kestro/transfers
    static QString defaultStateFolder();

    // Transfers a kill left unfinished, found in the state folder: they
    // wait for their peer (sending). Call once, after the link started.
    void restore();

    // Offers the files and folders at paths to name. False, with a
    // sentence for the user, when the name does not speak the link, its
    // key changed, it has too many transfers open or nothing can be read.
    bool send(const QByteArray& name, const QStringList& paths, QByteArray* id = nullptr, QString* error = nullptr);

    // The user's answers to an offer (Offered, receiving).
    void accept(const QByteArray& id);
    void decline(const QByteArray& id);
    // Stops a transfer on both sides; what arrived whole stays, and a
    // sender's state stays for retry().
    void cancel(const QByteArray& id);
    // A sending transfer that was cancelled, failed or waits: offer again.
    bool retry(const QByteArray& id, QString* error = nullptr);
    // Forgets an ended row (the files stay where they are).
    void clear(const QByteArray& id);

    QList<TransferInfo> transfers() const; // in the order they began
    std::optional<TransferInfo> transfer(const QByteArray& id) const;

signals:
    // A peer offers files and the user is to answer (accept or decline).
    void offerArrived(const QByteArray& id);
    // A row appeared or changed (progress at most a few times a second).
    void changed(const QByteArray& id);
    // A transfer ended: Done, Declined, Cancelled or Failed.
    void ended(const QByteArray& id);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
