#include "link/LinkService.h"

#include "core/TextCodec.h"
#include "link/LinkOutbox.h"
#include "link/LinkTexts.h"
#include "link/ReceivedMailIds.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QPointer>
#include <QRandomGenerator>

#include <algorithm>
#include <list>
#include <utility>

namespace {

// A flood of forged names must not grow the table without end.
constexpr int kMaxPeers = 4096;
// Mail sent over one channel and not yet acknowledged, at most: enough to
// keep the channel busy, little enough that a burst of large mails does not
// sit in memory twice.
constexpr int kMaxInFlight = 64;
constexpr qint64 kMaxInFlightBytes = qint64{1} * 1024 * 1024;
// What was written to the outbox and the received ids reaches the disk
// this long after a burst, as the mailbox does.
constexpr int kSyncDelayMs = 100;
// A channel with mail in flight that has said nothing for this long is
// taken for stuck.
constexpr qint64 kAckPatienceMs = 60000;

// An announcement's source and a connection's peer, one of them perhaps
// an IPv4 address written as IPv6.
bool sameAddress(const QHostAddress& a, const QHostAddress& b)
{
    return a.isEqual(b, QHostAddress::TolerantConversion);
}

QString shown(const QByteArray& name)
{
    return QString::fromLatin1(name);
}

} // namespace

struct LinkService::Peer {
    QByteArray name;
    QHostAddress address;
    quint16 port = 0;
    QByteArray announced;
    std::chrono::milliseconds lastHeard{0};
    LinkPeerStatus status = LinkPeerStatus::Live;
    bool keyChanged = false;
    QByteArray changedKey;
    // A channel showed the other key (rather than an announcement): an
    // announcement naming the pinned key does not clear that, only a
    // channel proving the pinned key does.
    bool changedByChannel = false;
    // Our last channel to it ended before it said anything (with TLS 1.3
    // the server judges our certificate after we think we are through).
    // Its announcements, which answer ours, then wait for the retry: a peer
    // refusing us (it pinned another key of ours) would otherwise set off
    // one try per answer.
    bool refusedUs = false;
    std::list<QByteArray>::iterator order; // place in the liveness order
};

struct LinkService::Private {
    struct Channel {
        QPointer<LinkConnection> connection;
        QByteArray name; // whose it is: known from the start going out, from the check coming in
        bool outgoing = false;
        QList<QByteArray> inFlight; // sent, not yet acknowledged
        qint64 inFlightBytes = 0;
        bool active = true; // traffic since the last heartbeat
        QElapsedTimer lastTraffic;
        QByteArray shownKey;    // going out: the certificate shown when it was not the expected one
        bool heardFrom = false; // an acknowledgement or a mail came over it
    };

    Private(LinkService* owner, LinkServiceConfig c)
        : q(owner)
        , config(std::move(c))
    { }

    std::chrono::milliseconds now() const
    {
        if (config.clock)
            return config.clock();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }

    Peer* findPeer(const QByteArray& name)
    {
        const auto it = peers.find(name);
        return it == peers.end() ? nullptr : &*it;
    }

    std::optional<Pin> pinOf(const QByteArray& name) const { return pins ? pins->find(name) : std::nullopt; }

    void scheduleSync()
    {
        if (!syncTimer.isActive())
            syncTimer.start();
    }

    void syncFiles()
    {
        syncTimer.stop();
        if (outbox)
            outbox->sync();
        if (received)
            received->sync();
    }

    // The key the name must show on a channel: the pinned one, or before a
    // pin the one it announced.
    QByteArray expectedKey(const QByteArray& name) const
    {
        if (const auto pin = pinOf(name))
            return pin->fingerprint;
        const auto it = peers.constFind(name);
        return it == peers.cend() ? QByteArray() : it->announced;
    }

    // The name a channel from address showing fingerprint speaks for:
    // a name announced from that address with that key pinned (or announced
    // and not pinned yet), else any name pinned to that key.
    QByteArray nameFor(const QHostAddress& address, const QByteArray& fingerprint) const
    {
        QByteArray unpinned;
        for (auto it = peers.cbegin(); it != peers.cend(); ++it) {
            if (!sameAddress(it->address, address))
                continue;
            const auto pin = pinOf(it.key());
            if (pin && pin->fingerprint == fingerprint)
                return it.key();
            if (!pin && it->announced == fingerprint && unpinned.isEmpty())
                unpinned = it.key();
        }
        if (!unpinned.isEmpty())
            return unpinned;
        for (const Pin& pin : pins->pins())
            if (pin.fingerprint == fingerprint)
                return pin.name;
        return {};
    }

    bool checkIncoming(const QHostAddress& address, const QByteArray& fingerprint)
    {
        if (!nameFor(address, fingerprint).isEmpty())
            return true;
        // Refused. When it stands for a pinned name announced from there
        // (the only one, or the one that announced this key), that name's
        // link is blocked until the user accepts the key.
        QList<QByteArray> pinnedThere;
        QList<QByteArray> announcedIt;
        for (auto it = peers.cbegin(); it != peers.cend(); ++it) {
            if (!sameAddress(it->address, address) || !pinOf(it.key()))
                continue;
            pinnedThere.append(it.key());
            if (it->announced == fingerprint)
                announcedIt.append(it.key());
        }
        const QList<QByteArray> blamed = !announcedIt.isEmpty() ? announcedIt
            : pinnedThere.size() == 1                           ? pinnedThere
                                                                : QList<QByteArray>();
        for (const QByteArray& name : blamed)
            noteOtherKey(name, fingerprint, true);
        return false;
    }

    // A channel showed `key` for a pinned name. The check that finds it may
    // run inside the handshake, so what the window hears comes afterwards.
    void noteOtherKey(const QByteArray& name, const QByteArray& key, bool deferred)
    {
        Peer* peer = findPeer(name);
        if (!peer || (peer->keyChanged && peer->changedKey == key))
            return;
        peer->keyChanged = true;
        peer->changedKey = key;
        peer->changedByChannel = true;
        const QHostAddress address = peer->address;
        auto tell = [q = QPointer<LinkService>(q), name, address] {
            if (!q)
                return;
            emit q->keyMismatch(name, address);
            emit q->peerChanged(name);
        };
        if (deferred)
            QMetaObject::invokeMethod(q, tell, Qt::QueuedConnection);
        else
            tell();
    }

    // A channel proved the pinned key of name.
    void provedPin(const QByteArray& name)
    {
        Peer* peer = findPeer(name);
        if (!peer || !peer->keyChanged)
            return;
        peer->keyChanged = false;
        peer->changedKey.clear();
        peer->changedByChannel = false;
        emit q->peerChanged(name);
    }

    // A channel proved the key of name: the pinned one, or the announced
    // one before a pin, which it pins now. False when it must not go on.
    bool acceptProven(const QByteArray& name, const QByteArray& fingerprint)
    {
        switch (pins->decide(name, fingerprint)) {
        case PinDecision::Match: provedPin(name); return true;
        case PinDecision::Changed: return false;
        case PinDecision::Unknown:
            if (pins->pin(name, fingerprint))
                emit q->peerChanged(name);
            // Without the pin written the channel still proved the key the
            // name announced; the next one tries to pin it again.
            return true;
        }
        return false;
    }

    void addChannel(LinkConnection* connection, const QByteArray& name, bool outgoing)
    {
        Channel channel;
        channel.connection = connection;
        channel.name = name;
        channel.outgoing = outgoing;
        channel.lastTraffic.start();
        channels.insert(connection, channel);
        QObject::connect(
            connection, &LinkConnection::mailReceived, q,
            [this, connection](const QByteArray& id, const QByteArray& text) { onMail(connection, id, text); });
        QObject::connect(connection, &LinkConnection::ackReceived, q,
                         [this, connection](const QByteArray& id) { onAck(connection, id); });
        QObject::connect(connection, &LinkConnection::closed, q, [this, connection] { onClosed(connection); });
        QObject::connect(
            connection, &LinkConnection::transferReceived, q,
            [this, connection](quint8 type, const QByteArray& payload) { onTransferFrame(connection, type, payload); });
    }

    // The channel began with a transfer frame (a mail channel never gets
    // this far: the connection ends it): it leaves the mail channels.
    void onTransferFrame(LinkConnection* connection, quint8 type, const QByteArray& payload)
    {
        const auto it = channels.find(connection);
        if (it == channels.end())
            return;
        const bool takerThere = q->isSignalConnected(QMetaMethod::fromSignal(&LinkService::transferChannel));
        if (it->outgoing || !takerThere) {
            connection->close(); // we opened it for mail
            return;
        }
        const QByteArray name = it->name;
        channels.erase(it);
        QObject::disconnect(connection, nullptr, q, nullptr);
        if (ready.value(name) == connection) {
            ready.remove(name);
            for (auto other = channels.cbegin(); other != channels.cend(); ++other) {
                if (other->name == name && other->connection && other->connection->isReady()) {
                    ready.insert(name, other.key());
                    break;
                }
            }
        }
        const QPointer<LinkConnection> alive(connection);
        emit q->transferChannel(name, connection);
        // The frame that showed what the channel is for, now to its taker.
        if (alive && connection->isReady())
            emit connection->transferReceived(type, payload);
    }

    void onIncoming(LinkConnection* connection)
    {
        const QByteArray fingerprint = connection->peerFingerprint();
        const QByteArray name = nameFor(connection->peerAddress(), fingerprint);
        if (name.isEmpty() || !acceptProven(name, fingerprint)) {
            connection->close();
            return;
        }
        // Our mail goes on it only once its first frame showed it carries
        // mail: one that carries a transfer would end at our first MAIL.
        addChannel(connection, name, false);
    }

    void connectTo(const Peer& peer)
    {
        const QByteArray name = peer.name;
        const QHostAddress address = peer.address;
        const quint16 port = peer.port;
        // A peer that has not heard of us since it started lets our channel
        // in only once it has our announcement: it goes first.
        emit q->announceTo(address);
        if (connecting.contains(name) || !findPeer(name))
            return; // what the announcement set off already took care of it
        LinkConnection* connection = connectLink(
            *identity, address, port,
            [this, name](const QHostAddress&, const QByteArray& fingerprint) {
                const QByteArray expected = expectedKey(name);
                if (!expected.isEmpty() && fingerprint == expected)
                    return true;
                if (const auto it = channelOf(name); it != channels.end() && pinOf(name))
                    it->shownKey = fingerprint;
                return false;
            },
            q, config.handshakeTimeoutMs, sourceAddress());
        addChannel(connection, name, true);
        connecting.insert(name, connection);
        QObject::connect(connection, &LinkConnection::ready, q, [this, connection] { onOutgoingReady(connection); });
    }

    // A link told to listen on one address also connects from it: the
    // address its peers heard it from is the one they let in.
    QHostAddress sourceAddress() const
    {
        const QHostAddress& listen = config.listenAddress;
        const bool anywhere = listen == QHostAddress(QHostAddress::Any) || listen == QHostAddress(QHostAddress::AnyIPv4)
            || listen == QHostAddress(QHostAddress::AnyIPv6);
        return anywhere ? QHostAddress() : listen;
    }

    QHash<LinkConnection*, Channel>::iterator channelOf(const QByteArray& name)
    {
        LinkConnection* connection = connecting.value(name);
        return connection ? channels.find(connection) : channels.end();
    }

    void onOutgoingReady(LinkConnection* connection)
    {
        const auto it = channels.find(connection);
        if (it == channels.end())
            return;
        const QByteArray name = it->name;
        const QByteArray fingerprint = connection->peerFingerprint();
        if (connecting.value(name) == connection)
            connecting.remove(name);
        if (pins->decide(name, fingerprint) == PinDecision::Changed) {
            it->shownKey = fingerprint; // pinned since the check passed
            connection->close();
            return;
        }
        ready.insert(name, connection);
        acceptProven(name, fingerprint); // tells the window: nothing above may wait for it
        deliver(name);
    }

    // Sends what the name has in the outbox, as far as its ready channel
    // takes it; or opens one.
    void deliver(const QByteArray& name)
    {
        if (!outbox)
            return;
        Peer* peer = findPeer(name);
        if (peer && peer->keyChanged) {
            // Only a channel proving the pinned key may lift a block a
            // channel set; while the name announces that key, look again,
            // mail or not (what would the user send while it is blocked?).
            const auto pin = pinOf(name);
            if (peer->changedByChannel && pin && peer->announced == pin->fingerprint && !connecting.contains(name))
                connectTo(*peer);
            return;
        }
        if (outbox->countFor(name) == 0)
            return;
        if (LinkConnection* connection = ready.value(name)) {
            pump(connection);
            return;
        }
        if (peer && !connecting.contains(name))
            connectTo(*peer);
    }

    void pump(LinkConnection* connection)
    {
        const auto it = channels.find(connection);
        if (it == channels.end() || !connection->isReady())
            return;
        Channel& channel = *it;
        if (const Peer* peer = findPeer(channel.name); peer && peer->keyChanged)
            return;
        const QList<QByteArray> ids = outbox->idsFor(channel.name);
        for (const QByteArray& id : ids) {
            if (channel.inFlight.size() >= kMaxInFlight || channel.inFlightBytes >= kMaxInFlightBytes)
                break;
            if (inFlight.contains(id))
                continue;
            const LinkOutbox::Mail* mail = outbox->find(id);
            if (!mail || !connection->sendMail(id, mail->text))
                break;
            inFlight.insert(id, connection);
            channel.inFlight.append(id);
            channel.inFlightBytes += mail->text.size();
            channel.active = true;
            if (channel.inFlight.size() == 1)
                channel.lastTraffic.start();
        }
    }

    void onAck(LinkConnection* connection, const QByteArray& id)
    {
        const auto it = channels.find(connection);
        if (it == channels.end())
            return;
        it->active = true;
        it->heardFrom = true;
        it->lastTraffic.start();
        const QByteArray name = it->name;
        const LinkOutbox::Mail* mail = outbox->find(id);
        // Only the receiver may say its mail arrived.
        if (!mail || mail->name != name)
            return;
        if (it->inFlight.removeOne(id))
            it->inFlightBytes -= mail->text.size();
        if (inFlight.value(id) == connection)
            inFlight.remove(id);
        outbox->remove(id);
        scheduleSync();
        pump(connection);
        emit q->delivered(name, id);
        emit q->peerChanged(name);
    }

    void onMail(LinkConnection* connection, const QByteArray& id, const QByteArray& text)
    {
        const auto it = channels.find(connection);
        if (it == channels.end())
            return;
        it->active = true;
        it->heardFrom = true;
        it->lastTraffic.start();
        const QByteArray name = it->name;
        if (received->contains(name, id)) {
            connection->sendAck(id);
            carryOurMailOn(connection, name);
            return;
        }
        const QPointer<LinkConnection> alive(connection);
        const bool stored = storeMail && storeMail(name, text, connection->peerAddress());
        if (!alive)
            return;
        if (!stored) {
            // Not on disk, not acknowledged: the sender keeps it.
            connection->close();
            return;
        }
        // Stored first, then remembered, then acknowledged: a crash between
        // the store and the record lets the sender's repeat be stored a
        // second time, but no order of events loses the mail.
        received->record(name, id);
        scheduleSync();
        connection->sendAck(id);
        carryOurMailOn(connection, name);
    }

    // A channel the peer opened for mail may carry ours back (a peer we
    // cannot reach still reaches us).
    void carryOurMailOn(LinkConnection* connection, const QByteArray& name)
    {
        if (!connection->isReady() || ready.contains(name))
            return;
        ready.insert(name, connection);
        deliver(name);
    }

    void onClosed(LinkConnection* connection)
    {
        const auto it = channels.find(connection);
        if (it == channels.end())
            return;
        const Channel channel = *it;
        channels.erase(it);
        if (channel.outgoing)
            connection->deleteLater(); // the server deletes those it accepted
        const QByteArray& name = channel.name;
        if (ready.value(name) == connection)
            ready.remove(name);
        if (connecting.value(name) == connection)
            connecting.remove(name);
        for (const QByteArray& id : channel.inFlight)
            if (inFlight.value(id) == connection)
                inFlight.remove(id);
        if (Peer* peer = findPeer(name); peer && channel.outgoing)
            peer->refusedUs = !channel.heardFrom;
        if (!channel.shownKey.isEmpty())
            noteOtherKey(name, channel.shownKey, false);
        // Another channel of the name may take over what this one held.
        if (!ready.contains(name)) {
            for (auto other = channels.cbegin(); other != channels.cend(); ++other) {
                if (other->name == name && other->connection && other->connection->isReady()) {
                    ready.insert(name, other.key());
                    break;
                }
            }
        }
        if (LinkConnection* other = ready.value(name)) {
            pump(other);
            return;
        }
        if (connecting.contains(name) || !outbox)
            return;
        const bool tried = channel.outgoing || !channel.inFlight.isEmpty();
        if (!tried)
            return;
        QList<QByteArray> held;
        for (const QByteArray& id : outbox->idsFor(name))
            if (outbox->markHeld(id))
                held.append(id);
        for (const QByteArray& id : held)
            emit q->held(name, id);
    }

    void closeChannelsOf(const QByteArray& name)
    {
        QList<QPointer<LinkConnection>> toClose;
        for (auto it = channels.cbegin(); it != channels.cend(); ++it)
            if (it->name == name)
                toClose.append(it->connection);
        for (const auto& connection : toClose)
            if (connection)
                connection->close();
    }

    void heartbeat()
    {
        checkLiveness();
        QList<QHostAddress> addresses;
        addresses.reserve(peers.size());
        for (const Peer& peer : std::as_const(peers))
            addresses.append(peer.address);
        // An idle channel, quiet for a whole heartbeat, is closed: it costs
        // the peer a socket. So is a stuck one, whose mail waits for an
        // acknowledgement far longer than a store takes: another channel
        // may carry that mail.
        QList<QPointer<LinkConnection>> quiet;
        for (auto it = channels.begin(); it != channels.end(); ++it) {
            if (!it->connection || !it->connection->isReady())
                continue;
            if (it->inFlight.isEmpty() ? !it->active : it->lastTraffic.elapsed() > kAckPatienceMs)
                quiet.append(it->connection);
            it->active = false;
        }
        for (const auto& connection : quiet)
            if (connection)
                connection->close();
        for (const QHostAddress& address : addresses)
            emit q->announceTo(address);
    }

    void retry()
    {
        for (const QByteArray& name : outbox->names()) {
            const Peer* peer = findPeer(name);
            if (peer && peer->status == LinkPeerStatus::Live)
                deliver(name);
        }
    }

    // Peers in the order they were last heard, oldest first: the ones due
    // to go are always at the front.
    void checkLiveness()
    {
        const std::chrono::milliseconds at = now();
        QList<QByteArray> gone;
        QList<std::pair<QByteArray, QHostAddress>> removed;
        std::optional<std::chrono::milliseconds> next;
        auto due = [&next](std::chrono::milliseconds when) { next = next ? std::min(*next, when) : when; };
        for (auto it = order.begin(); it != order.end();) {
            Peer& peer = peers[*it];
            const auto silent = at - peer.lastHeard;
            if (silent >= config.removeAfter) {
                removed.append({peer.name, peer.address});
                peers.remove(*it);
                it = order.erase(it);
                continue;
            }
            if (silent < config.goneAfter) {
                due(peer.lastHeard + config.goneAfter);
                break;
            }
            if (peer.status != LinkPeerStatus::Gone) {
                peer.status = LinkPeerStatus::Gone;
                gone.append(peer.name);
            }
            due(peer.lastHeard + config.removeAfter);
            ++it;
        }
        if (next)
            livenessTimer.start(std::max<std::chrono::milliseconds>(*next - at, std::chrono::milliseconds(1)));
        for (const auto& [name, address] : removed)
            closeChannelsOf(name);
        for (const QByteArray& name : gone)
            emit q->peerChanged(name);
        for (const auto& [name, address] : removed)
            emit q->peerRemoved(name, address);
    }

    void armLiveness()
    {
        if (livenessTimer.isActive() || order.empty())
            return;
        const Peer& oldest = peers[order.front()];
        const auto wait = oldest.lastHeard + config.goneAfter - now();
        livenessTimer.start(std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(1)));
    }

    LinkService* q;
    LinkServiceConfig config;
    std::optional<LinkIdentity> identity;
    std::unique_ptr<PinStore> pins;
    std::unique_ptr<LinkOutbox> outbox;
    std::unique_ptr<ReceivedMailIds> received;
    std::unique_ptr<LinkServer> server;
    QHash<QByteArray, Peer> peers;
    std::list<QByteArray> order;
    QHash<LinkConnection*, Channel> channels;
    QHash<QByteArray, LinkConnection*> ready;      // the channel mail to the name goes over
    QHash<QByteArray, LinkConnection*> connecting; // one attempt at a time per name
    QHash<QByteArray, LinkConnection*> inFlight;   // mail id -> the channel carrying it
    StoreMail storeMail;
    QTimer heartbeatTimer;
    QTimer retryTimer;
    QTimer livenessTimer;
    QTimer syncTimer;
};

LinkService::LinkService(LinkServiceConfig config, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, std::move(config)))
{
    d->heartbeatTimer.callOnTimeout(this, [this] { d->heartbeat(); });
    d->retryTimer.callOnTimeout(this, [this] { d->retry(); });
    d->livenessTimer.setSingleShot(true);
    d->livenessTimer.callOnTimeout(this, [this] { d->checkLiveness(); });
    d->syncTimer.setSingleShot(true);
    d->syncTimer.setInterval(kSyncDelayMs);
    d->syncTimer.callOnTimeout(this, [this] { d->syncFiles(); });
}

LinkService::~LinkService()
{
    d->syncFiles();
    // The channels go first, while what their signals reach still exists.
    const auto channels = d->channels;
    d->channels.clear();
    for (auto it = channels.cbegin(); it != channels.cend(); ++it) {
        if (it->connection) {
            QObject::disconnect(it->connection, nullptr, this, nullptr);
            if (it->outgoing)
                delete it->connection.data();
        }
    }
    d->server.reset();
}

bool LinkService::start(QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (running())
        return true;
    LinkIdentity::Result loaded = LinkIdentity::loadOrCreate(d->config.folder);
    if (!loaded.identity)
        return fail(loaded.error);
    const QDir folder(d->config.folder);
    auto pins = std::make_unique<PinStore>(folder.filePath(QStringLiteral("pins")));
    auto outbox = std::make_unique<LinkOutbox>(folder.filePath(QStringLiteral("outbox")));
    auto received = std::make_unique<ReceivedMailIds>(folder.filePath(QStringLiteral("received")));
    QString why;
    if (!pins->load(&why) || !outbox->load(&why) || !received->load(&why))
        return fail(why);
    auto server = std::make_unique<LinkServer>(*loaded.identity,
                                               [this](const QHostAddress& address, const QByteArray& fingerprint) {
                                                   return d->checkIncoming(address, fingerprint);
                                               });
    server->setHandshakeTimeout(d->config.handshakeTimeoutMs);
    if (!server->listen(d->config.listenAddress, d->config.port))
        return fail(
            QStringLiteral("The link cannot listen on TCP port %1: %2").arg(d->config.port).arg(server->errorString()));
    connect(server.get(), &LinkServer::connectionReady, this,
            [this](LinkConnection* connection) { d->onIncoming(connection); });
    d->identity = std::move(loaded.identity);
    d->pins = std::move(pins);
    d->outbox = std::move(outbox);
    d->received = std::move(received);
    d->server = std::move(server);
    d->heartbeatTimer.start(d->config.heartbeat);
    d->retryTimer.start(d->config.retryEvery);
    return true;
}

bool LinkService::running() const
{
    return d->server != nullptr;
}

const LinkIdentity& LinkService::identity() const
{
    return *d->identity;
}

quint16 LinkService::port() const
{
    return d->server ? d->server->serverPort() : 0;
}

Tpacket LinkService::announcement(const NameBuf& name) const
{
    if (!running())
        return Tpacket{};
    return makeLinkAnnouncement(name, port(), d->identity->fingerprint());
}

LinkHeard LinkService::heard(const LinkAnnouncement& announcement, const QHostAddress& from, const QByteArray&)
{
    if (!running() || announcement.fingerprint == d->identity->fingerprint())
        return LinkHeard::Ignored;
    const QByteArray& name = announcement.name;
    auto it = d->peers.find(name);
    const bool isNew = it == d->peers.end();
    if (isNew) {
        if (d->peers.size() >= kMaxPeers)
            return LinkHeard::Ignored;
        it = d->peers.insert(name, Peer{});
        it->name = name;
        it->order = d->order.insert(d->order.end(), name);
    } else {
        d->order.splice(d->order.end(), d->order, it->order);
    }
    Peer& peer = *it;
    const bool wasGone = peer.status == LinkPeerStatus::Gone;
    bool changed = isNew || wasGone || peer.address != from || peer.port != announcement.port
        || peer.announced != announcement.fingerprint;
    peer.address = from;
    peer.port = announcement.port;
    peer.announced = announcement.fingerprint;
    peer.lastHeard = d->now();
    peer.status = LinkPeerStatus::Live;
    bool otherKey = false;
    if (const auto pin = d->pinOf(name)) {
        otherKey = pin->fingerprint != announcement.fingerprint;
        if (otherKey && (!peer.keyChanged || peer.changedKey != announcement.fingerprint)) {
            peer.keyChanged = true;
            peer.changedKey = announcement.fingerprint;
            peer.changedByChannel = false;
            changed = true;
        } else if (!otherKey && peer.keyChanged && !peer.changedByChannel) {
            peer.keyChanged = false;
            peer.changedKey.clear();
            changed = true;
        }
    }
    d->armLiveness();
    const bool tryNow = changed || !peer.refusedUs;
    if (changed)
        emit peerChanged(name);
    if (tryNow)
        d->deliver(name);
    return isNew || wasGone || otherKey ? LinkHeard::Reply : LinkHeard::Known;
}

bool LinkService::speaksLink(const QByteArray& name) const
{
    return d->peers.contains(name);
}

std::optional<LinkPeerInfo> LinkService::peer(const QByteArray& name) const
{
    const auto it = d->peers.constFind(name);
    if (it == d->peers.cend())
        return std::nullopt;
    LinkPeerInfo info;
    info.name = it->name;
    info.address = it->address;
    info.port = it->port;
    info.announced = it->announced;
    info.pin = d->pinOf(name);
    info.keyChanged = it->keyChanged;
    info.changedKey = it->changedKey;
    info.status = it->status;
    info.outboxCount = d->outbox ? d->outbox->countFor(name) : 0;
    return info;
}

QList<LinkPeerInfo> LinkService::peers() const
{
    QList<LinkPeerInfo> list;
    list.reserve(d->peers.size());
    for (auto it = d->peers.cbegin(); it != d->peers.cend(); ++it)
        list.append(*peer(it.key()));
    return list;
}

LinkSendResult LinkService::sendMail(const QByteArray& name, const QByteArray& text, QByteArray* id, QString* error)
{
    if (!running() || !speaksLink(name))
        return LinkSendResult::NotLink;
    if (text.size() > kMaxMailText) {
        if (error)
            *error = QStringLiteral("The mail is longer than %1 bytes, the most the link carries.").arg(kMaxMailText);
        return LinkSendResult::Failed;
    }
    if (d->peers[name].keyChanged)
        return LinkSendResult::Blocked;
    QByteArray mailId(kMailIdSize, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(mailId.data()), kMailIdSize / 4);
    if (!d->outbox->add(mailId, name, text, error))
        return LinkSendResult::Failed;
    d->scheduleSync();
    if (id)
        *id = mailId;
    emit peerChanged(name);
    d->deliver(name);
    return LinkSendResult::Queued;
}

bool LinkService::isPinned(const QByteArray& name) const
{
    return d->pinOf(name).has_value();
}

bool LinkService::acceptNewKey(const QByteArray& name, QString* error)
{
    Peer* peer = d->findPeer(name);
    if (!peer || !peer->keyChanged || !d->pins->accept(name, peer->changedKey)) {
        if (error)
            *error = QStringLiteral("The new key of %1 cannot be accepted.").arg(shown(name));
        return false;
    }
    peer->keyChanged = false;
    peer->changedKey.clear();
    peer->changedByChannel = false;
    // Channels still open proved the old key.
    d->closeChannelsOf(name);
    emit peerChanged(name);
    d->deliver(name);
    return true;
}

bool LinkService::markVerified(const QByteArray& name, QString* error)
{
    const auto pin = d->pinOf(name);
    if (!pin || !d->pins->markVerified(name, pin->fingerprint)) {
        if (error)
            *error = QStringLiteral("%1 cannot be marked verified.").arg(shown(name));
        return false;
    }
    emit peerChanged(name);
    return true;
}

QString LinkService::shortCodeFor(const QByteArray& name) const
{
    if (!running())
        return QString();
    const QByteArray other = d->expectedKey(name);
    return other.isEmpty() ? QString() : shortCode(d->identity->fingerprint(), other);
}

void LinkService::setStoreMail(StoreMail store)
{
    d->storeMail = std::move(store);
}

LinkConnection* LinkService::openTransferChannel(const QByteArray& name, QString* error)
{
    auto fail = [error](const QString& why) -> LinkConnection* {
        if (error)
            *error = why;
        return nullptr;
    };
    Peer* peer = running() ? d->findPeer(name) : nullptr;
    if (!peer)
        return fail(QStringLiteral("%1 does not speak the Kestro link; files go only to computers that do.")
                        .arg(shownText(name)));
    if (peer->keyChanged)
        return fail(blockedStatus(name));
    // Our announcement goes first, as for mail: a peer that has not heard
    // of us since it started lets us in only then.
    emit announceTo(peer->address);
    LinkConnection* connection = connectLink(
        *d->identity, peer->address, peer->port,
        [this, name](const QHostAddress&, const QByteArray& fingerprint) {
            const QByteArray expected = d->expectedKey(name);
            if (!expected.isEmpty() && fingerprint == expected)
                return true;
            if (d->pinOf(name))
                d->noteOtherKey(name, fingerprint, true);
            return false;
        },
        this, d->config.handshakeTimeoutMs, d->sourceAddress());
    connection->dedicate(LinkCarries::Transfer);
    connect(connection, &LinkConnection::ready, this, [this, connection, name] {
        const QByteArray fingerprint = connection->peerFingerprint();
        if (!d->acceptProven(name, fingerprint)) {
            d->noteOtherKey(name, fingerprint, false);
            connection->close();
        }
    });
    connect(connection, &LinkConnection::closed, connection, &QObject::deleteLater);
    return connection;
}
