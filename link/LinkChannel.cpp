#include "link/LinkChannel.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace {

// Read in pieces no larger than a frame, so one peer's burst is bounded.
constexpr qint64 kReadPiece = qint64{16} * 1024;

} // namespace

QSslConfiguration linkTlsConfiguration(const LinkIdentity& identity, QSslSocket::PeerVerifyMode mode)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_3OrLater);
    configuration.setLocalCertificate(identity.certificate());
    configuration.setPrivateKey(identity.privateKey());
    configuration.setPeerVerifyMode(mode);
    // No authority vouches for a peer; the fingerprint check does.
    configuration.setCaCertificates({});
    configuration.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
    configuration.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
    configuration.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
    return configuration;
}

LinkConnection::LinkConnection(QSslSocket* socket, LinkPeerCheck check, int handshakeTimeoutMs, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_check(std::move(check))
{
    m_socket->setParent(this);
    connect(m_socket, &QSslSocket::encrypted, this, &LinkConnection::onEncrypted);
    connect(m_socket, &QSslSocket::readyRead, this, &LinkConnection::readFrames);
    connect(m_socket, &QSslSocket::disconnected, this, &LinkConnection::finish);
    connect(m_socket, &QSslSocket::errorOccurred, this, [this] { close(); });
    connect(m_socket, &QSslSocket::sslErrors, this, &LinkConnection::onSslErrors);
    m_handshakeTimer.setSingleShot(true);
    connect(&m_handshakeTimer, &QTimer::timeout, this, [this] {
        if (!m_ready)
            close();
    });
    m_handshakeTimer.start(handshakeTimeoutMs);
}

QHostAddress LinkConnection::peerAddress() const
{
    return m_socket->peerAddress();
}

// Qt still judges the peer's certificate by the rules for certificates an
// authority signed: the server finds the client's self-signed, the client
// finds that it names no host. Neither means anything here, where the
// fingerprint stands for the peer: these two pass for a peer that passes
// the check, any other error ends the connection.
void LinkConnection::onSslErrors(const QList<QSslError>& errors)
{
    const bool onlyHostName = std::all_of(errors.begin(), errors.end(), [](const QSslError& error) {
        return error.error() == QSslError::HostNameMismatch || error.error() == QSslError::SelfSignedCertificate;
    });
    if (!onlyHostName || !passesCheck()) {
        close();
        return;
    }
    m_socket->ignoreSslErrors(errors);
}

bool LinkConnection::passesCheck() const
{
    const QByteArray fingerprint = certificateFingerprint(m_socket->peerCertificate());
    return !fingerprint.isEmpty() && m_check && m_check(m_socket->peerAddress(), fingerprint);
}

void LinkConnection::onEncrypted()
{
    if (m_closed)
        return;
    if (m_socket->sessionProtocol() != QSsl::TlsV1_3 || !passesCheck()) {
        close();
        return;
    }
    m_handshakeTimer.stop();
    m_peerFingerprint = certificateFingerprint(m_socket->peerCertificate());
    m_ready = true;
    emit ready();
    readFrames(); // what arrived with the handshake
}

void LinkConnection::readFrames()
{
    if (!m_ready || m_closed)
        return;
    std::array<char, kReadPiece> piece{};
    while (!m_closed && m_socket->bytesAvailable() > 0) {
        const qint64 n = m_socket->read(piece.data(), kReadPiece);
        if (n <= 0)
            break;
        QByteArrayView data(piece.data(), n);
        while (!data.isEmpty() && !m_closed) {
            data = data.sliced(m_decoder.feed(data));
            if (m_decoder.failed()) {
                close();
                return;
            }
            const auto frame = m_decoder.take();
            if (!frame)
                continue;
            switch (frame->type) {
            case LinkFrameType::Mail: {
                const LinkMail mail = mailOf(*frame);
                emit mailReceived(mail.id, mail.text);
                break;
            }
            case LinkFrameType::Ack: emit ackReceived(ackOf(*frame)); break;
            }
        }
    }
}

bool LinkConnection::send(const QByteArray& frame)
{
    if (!m_ready || m_closed || frame.isEmpty())
        return false;
    return m_socket->write(frame) == frame.size();
}

bool LinkConnection::sendMail(const QByteArray& id, const QByteArray& text)
{
    return send(encodeMailFrame(id, text));
}

bool LinkConnection::sendAck(const QByteArray& id)
{
    return send(encodeAckFrame(id));
}

void LinkConnection::close()
{
    if (m_closed)
        return;
    if (m_ready)
        m_socket->disconnectFromHost(); // what was written still goes
    else
        m_socket->abort(); // nothing of an unchecked peer is kept
    finish();
}

void LinkConnection::finish()
{
    if (m_closed)
        return;
    m_closed = true;
    m_ready = false;
    m_handshakeTimer.stop();
    emit closed();
}

LinkConnection* connectLink(const LinkIdentity& identity, const QHostAddress& address, quint16 port,
                            LinkPeerCheck check, QObject* parent, int handshakeTimeoutMs,
                            const QHostAddress& localAddress)
{
    auto* socket = new QSslSocket;
    // The client always gets the server's certificate; no chain is checked.
    socket->setSslConfiguration(linkTlsConfiguration(identity, QSslSocket::VerifyNone));
    if (!localAddress.isNull())
        socket->bind(localAddress);
    auto* connection = new LinkConnection(socket, std::move(check), handshakeTimeoutMs, parent);
    socket->connectToHostEncrypted(address.toString(), port);
    return connection;
}

LinkServer::LinkServer(const LinkIdentity& identity, LinkPeerCheck check, QObject* parent)
    : QTcpServer(parent)
    // QueryPeer asks the client for its certificate without judging it.
    , m_configuration(linkTlsConfiguration(identity, QSslSocket::QueryPeer))
    , m_check(std::move(check))
{ }

void LinkServer::incomingConnection(qintptr descriptor)
{
    if (m_unchecked >= m_maxUnchecked) {
        // Each one costs a handshake: a flood of connections waits its turn
        // in the kernel's backlog or is turned away, never piles up here.
        QTcpSocket refused;
        if (refused.setSocketDescriptor(descriptor))
            refused.abort();
        return;
    }
    auto* socket = new QSslSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(m_configuration);
    auto* connection = new LinkConnection(socket, m_check, m_handshakeTimeoutMs, this);
    ++m_unchecked;
    auto counted = std::make_shared<bool>(true);
    auto settle = [this, counted] {
        if (std::exchange(*counted, false))
            --m_unchecked;
    };
    connect(connection, &LinkConnection::ready, this, [this, connection, settle] {
        settle();
        emit connectionReady(connection);
    });
    connect(connection, &LinkConnection::closed, this, settle);
    connect(connection, &LinkConnection::closed, connection, &QObject::deleteLater);
    socket->startServerEncryption();
}
