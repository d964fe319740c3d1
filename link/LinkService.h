#pragma once

#include "core/LinkAnnouncement.h"
#include "link/LinkChannel.h"
#include "link/LinkIdentity.h"
#include "link/PinStore.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class LinkOutbox;
class ReceivedMailIds;

// Everything the program does over the link, without a window: the user's
// identity and the peers' pins, the server, one channel per peer for mail,
// the outbox that keeps what a peer has not acknowledged, and who of the
// link peers is still there.
//
// The main window feeds it what arrives on UDP port 260 of the link's kind
// (heard()), sends the records it asks for (announceTo), and shows what it
// says (peerChanged, peerRemoved, delivered, held, mailArrived).
//
// Peers are known by name. A name is pinned to the certificate of the
// first channel that proves the key its announcement named; from then on a
// channel to or from that name must show that certificate. An announcement
// or a channel that shows another key for a pinned name sets keyChanged:
// nothing goes over the link to that name until the user accepts the new
// key (acceptNewKey). An announcement naming the pinned key again lifts a
// block an announcement set; a block a channel set lasts until a channel
// proves the pinned key (tried while the name announces that key), since
// anyone on the subnet can send an announcement.
//
// Liveness: each link peer gets our announcement by unicast every
// heartbeat; one not heard for goneAfter is gone, for removeAfter it is
// removed (peerRemoved). Peers of the base protocol are never tracked here.

struct LinkServiceConfig {
    QString folder;                  // key, certificate, pins, outbox, received ids (0700)
    quint16 port = kDefaultLinkPort; // 0: any free port (tests)
    QHostAddress listenAddress = QHostAddress::AnyIPv4;
    std::chrono::milliseconds heartbeat{30000};
    std::chrono::milliseconds goneAfter{75000};
    std::chrono::milliseconds removeAfter{150000};
    std::chrono::milliseconds retryEvery{10000}; // a held mail to a live peer is tried again
    int handshakeTimeoutMs = LinkConnection::kDefaultHandshakeTimeoutMs;
    // Milliseconds of a steady clock; tests put their own here.
    std::function<std::chrono::milliseconds()> clock;
};

enum class LinkPeerStatus {
    Live, // heard within goneAfter
    Gone, // silent for goneAfter, still listed
};

struct LinkPeerInfo {
    QByteArray name;
    QHostAddress address;    // the announcement's source
    quint16 port = 0;        // the announcement's TCP port
    QByteArray announced;    // fingerprint the latest announcement named (32 bytes)
    std::optional<Pin> pin;  // none before the first channel
    bool keyChanged = false; // announced or shown key differs from the pin: link blocked
    QByteArray changedKey;   // that other fingerprint, what acceptNewKey() pins
    LinkPeerStatus status = LinkPeerStatus::Live;
    int outboxCount = 0; // mails kept for this name, not yet acknowledged
};

// What the main window should do after heard().
enum class LinkHeard {
    Ignored, // our own announcement, or refused (full table)
    Known,   // a live peer heard again: nothing to send
    Reply,   // new, back after gone, or changed: answer with our announcement to its address
};

enum class LinkSendResult {
    Queued,  // in the outbox on disk; delivered() or held() follows
    Blocked, // the name's key changed: nothing sent, nothing kept
    NotLink, // the name does not speak the link: use the base protocol
    Failed,  // the outbox could not be written (error says why): nothing sent
};

class LinkService : public QObject {
    Q_OBJECT
public:
    explicit LinkService(LinkServiceConfig config, QObject* parent = nullptr);
    ~LinkService() override;

    // Loads (first start: makes) the identity, loads pins, outbox and
    // received ids, and listens. False, with a sentence for the user, when
    // the link cannot run; the program then goes on with the base protocol
    // only and sends no announcement.
    bool start(QString* error = nullptr);
    bool running() const;
    const LinkIdentity& identity() const; // only while running
    quint16 port() const;                 // the port actually listened on

    // Our announcement record for this sender name.
    Tpacket announcement(const NameBuf& name) const;

    // A link announcement heard on UDP from `from`. ownName: this
    // instance's name (its own announcement comes back by broadcast).
    LinkHeard heard(const LinkAnnouncement& announcement, const QHostAddress& from, const QByteArray& ownName);

    // Whether the name speaks the link (an announcement was heard, not
    // removed since).
    bool speaksLink(const QByteArray& name) const;
    std::optional<LinkPeerInfo> peer(const QByteArray& name) const;
    QList<LinkPeerInfo> peers() const;

    // A mail the user sent to name (up to kMaxMailText bytes, CR LF lines,
    // the program's 8-bit text). Queued mail goes as soon as the peer is
    // reachable; an id is returned for delivered()/held().
    LinkSendResult sendMail(const QByteArray& name, const QByteArray& text, QByteArray* id = nullptr,
                            QString* error = nullptr);

    // The pin is trusted for a UDP mail that claims this name: true when the
    // name is pinned (such mail did not come over the link: "not verified").
    bool isPinned(const QByteArray& name) const;

    // The user's answers in the peer details.
    bool acceptNewKey(const QByteArray& name, QString* error = nullptr);
    bool markVerified(const QByteArray& name, QString* error = nullptr);
    // The code both people read aloud: from our fingerprint and the name's
    // pinned one (or, before a pin, the announced one). Empty when unknown.
    QString shortCodeFor(const QByteArray& name) const;

    // The window stores a mail that arrived over the link (the same entry as
    // a mail of the base protocol) and says whether it is on disk; only then
    // is it acknowledged. A mail id already stored is acknowledged again
    // without being stored twice.
    using StoreMail = std::function<bool(const QByteArray& name, const QByteArray& text, const QHostAddress& from)>;
    void setStoreMail(StoreMail store);

    // A channel of its own to name for one file transfer, checked as a mail
    // channel is (the pinned key, or before a pin the announced one, pinned
    // once the channel proves it) and never used for mail. It says ready()
    // or closed(); it is the service's and is deleted (later) once closed.
    // Null, with a sentence for the user, when the name does not speak the
    // link or its key changed.
    LinkConnection* openTransferChannel(const QByteArray& name, QString* error = nullptr);

signals:
    // Send our announcement to this address (heartbeat, or delivery is due).
    void announceTo(const QHostAddress& address);
    // Anything shown about the name changed: status, pin, key, outbox.
    void peerChanged(const QByteArray& name);
    // Silent for removeAfter: its row goes; also forgotten here.
    void peerRemoved(const QByteArray& name, const QHostAddress& address);
    // The peer acknowledged the mail: it is on its disk.
    void delivered(const QByteArray& name, const QByteArray& id);
    // A try to deliver failed; the mail stays in the outbox (said once per mail).
    void held(const QByteArray& name, const QByteArray& id);
    // A channel showed a certificate other than the pinned one (refused).
    void keyMismatch(const QByteArray& name, const QHostAddress& address);
    // A checked channel from name whose first frame was a transfer frame,
    // taken off the mail channels: connect to its transferReceived(), and
    // that first frame follows as soon as this returns. Like the mail
    // channels it is deleted (later) once closed. Without a receiver of
    // this signal such channels are closed.
    void transferChannel(const QByteArray& name, LinkConnection* connection);

private:
    struct Peer;
    struct Private;
    std::unique_ptr<Private> d;
};
