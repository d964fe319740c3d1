#include "link/LinkService.h"

#include <QDir>

#include <utility>

struct LinkService::Peer {
    QByteArray name;
    QHostAddress address;
    quint16 port = 0;
    QByteArray announced;
    std::chrono::milliseconds lastHeard{0};
    LinkPeerStatus status = LinkPeerStatus::Live;
    bool keyChanged = false;
    QByteArray changedKey;
};

struct LinkService::Private {
    explicit Private(LinkServiceConfig c)
        : config(std::move(c))
    { }

    std::chrono::milliseconds now() const
    {
        if (config.clock)
            return config.clock();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }

    LinkServiceConfig config;
    std::optional<LinkIdentity> identity;
    std::unique_ptr<PinStore> pins;
    std::unique_ptr<LinkServer> server;
    QHash<QByteArray, Peer> peers;
    StoreMail storeMail;
};

namespace {

constexpr int kMaxPeers = 4096;

} // namespace

LinkService::LinkService(LinkServiceConfig config, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(std::move(config)))
{ }

LinkService::~LinkService() = default;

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
    auto pins = std::make_unique<PinStore>(QDir(d->config.folder).filePath(QStringLiteral("pins")));
    QString pinError;
    if (!pins->load(&pinError))
        return fail(pinError);
    auto server = std::make_unique<LinkServer>(*loaded.identity,
                                               [](const QHostAddress&, const QByteArray&) { return false; });
    server->setHandshakeTimeout(d->config.handshakeTimeoutMs);
    if (!server->listen(d->config.listenAddress, d->config.port))
        return fail(
            QStringLiteral("The link cannot listen on TCP port %1: %2").arg(d->config.port).arg(server->errorString()));
    d->identity = std::move(loaded.identity);
    d->pins = std::move(pins);
    d->server = std::move(server);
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
    return makeLinkAnnouncement(name, port(), d->identity->fingerprint());
}

LinkHeard LinkService::heard(const LinkAnnouncement& announcement, const QHostAddress& from, const QByteArray&)
{
    if (!running() || announcement.fingerprint == d->identity->fingerprint())
        return LinkHeard::Ignored;
    auto it = d->peers.find(announcement.name);
    const bool isNew = it == d->peers.end();
    if (isNew) {
        if (d->peers.size() >= kMaxPeers)
            return LinkHeard::Ignored;
        it = d->peers.insert(announcement.name, Peer{});
        it->name = announcement.name;
    }
    const bool wasGone = it->status == LinkPeerStatus::Gone;
    it->address = from;
    it->port = announcement.port;
    it->announced = announcement.fingerprint;
    it->lastHeard = d->now();
    it->status = LinkPeerStatus::Live;
    const auto pin = d->pins->find(announcement.name);
    it->keyChanged = pin && pin->fingerprint != announcement.fingerprint;
    it->changedKey = it->keyChanged ? announcement.fingerprint : QByteArray();
    emit peerChanged(announcement.name);
    return isNew || wasGone || it->keyChanged ? LinkHeard::Reply : LinkHeard::Known;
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
    info.pin = d->pins->find(name);
    info.keyChanged = it->keyChanged;
    info.changedKey = it->changedKey;
    info.status = it->status;
    return info;
}

QList<LinkPeerInfo> LinkService::peers() const
{
    QList<LinkPeerInfo> list;
    for (auto it = d->peers.cbegin(); it != d->peers.cend(); ++it)
        list.append(*peer(it.key()));
    return list;
}

LinkSendResult LinkService::sendMail(const QByteArray& name, const QByteArray&, QByteArray*, QString* error)
{
    if (!speaksLink(name))
        return LinkSendResult::NotLink;
    if (error)
        *error = QStringLiteral("Mail over the link is not available yet.");
    return LinkSendResult::Failed;
}

bool LinkService::isPinned(const QByteArray& name) const
{
    return d->pins && d->pins->find(name).has_value();
}

bool LinkService::acceptNewKey(const QByteArray& name, QString* error)
{
    const auto it = d->peers.find(name);
    if (it == d->peers.end() || !it->keyChanged || !d->pins->accept(name, it->changedKey)) {
        if (error)
            *error = QStringLiteral("The new key of %1 cannot be accepted.").arg(QString::fromLatin1(name));
        return false;
    }
    it->keyChanged = false;
    it->changedKey.clear();
    emit peerChanged(name);
    return true;
}

bool LinkService::markVerified(const QByteArray& name, QString* error)
{
    const auto pin = d->pins ? d->pins->find(name) : std::nullopt;
    if (!pin || !d->pins->markVerified(name, pin->fingerprint)) {
        if (error)
            *error = QStringLiteral("%1 cannot be marked verified.").arg(QString::fromLatin1(name));
        return false;
    }
    emit peerChanged(name);
    return true;
}

QString LinkService::shortCodeFor(const QByteArray& name) const
{
    if (!running())
        return QString();
    const auto pin = d->pins->find(name);
    if (pin)
        return shortCode(d->identity->fingerprint(), pin->fingerprint);
    const auto it = d->peers.constFind(name);
    if (it == d->peers.cend())
        return QString();
    return shortCode(d->identity->fingerprint(), it->announced);
}

void LinkService::setStoreMail(StoreMail store)
{
    d->storeMail = std::move(store);
}
