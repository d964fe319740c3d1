#include "link/LinkChannel.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace {

// Read in pieces no larger than a frame, so one peer's burst is bounded.
constexpr qint64 kReadPiece = qint64{16} * 1024;
// A closed channel's socket gets this long to send what it still holds.
constexpr int kLingerMs = 10000;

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
    m_socket->setReadBufferSize(kReadAhead);
    connect(m_socket, &QSslSocket::encrypted, this, &LinkConnection::onEncrypted);
    connect(m_socket, &QSslSocket::readyRead, this, &LinkConnection::readFrames);
    connect(m_socket, &QSslSocket::disconnected, this, &LinkConnection::onDisconnected);
    connect(m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // The peer ending the channel shows as an error too; what it sent
        // before is still read.
        if (error == QAbstractSocket::RemoteHostClosedError && m_ready)
            return onDisconnected();
        close();
    });
    connect(m_socket, &QSslSocket::sslErrors, this, &LinkConnection::onSslErrors);
    connect(m_socket, &QSslSocket::bytesWritten, this, &LinkConnection::onPlainWritten);
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this, [this] { writeQueued(false); });
    m_handshakeTimer.setSingleShot(true);
    connect(&m_handshakeTimer, &QTimer::timeout, this, [this] {
        if (!m_ready)
            close();
    });
    m_handshakeTimer.start(handshakeTimeoutMs);
}

QHostAddress LinkConnection::peerAddress() const
{
    return m_socket ? m_socket->peerAddress() : m_peerAddress;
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
    m_peerAddress = m_socket->peerAddress();
    m_ready = true;
    emit ready();
    readFrames(); // what arrived with the handshake
}

void LinkConnection::readFrames()
{
    if (!m_ready || m_closed)
        return;
    std::array<char, kReadPiece> piece{};
    // Never more than the decoder wants: a pause between two frames leaves
    // the next one in the socket, where it holds the peer back.
    while (!m_closed && (!m_paused || m_peerGone) && m_socket->bytesAvailable() > 0) {
        const qint64 want = std::min<qint64>(m_decoder.wanted(), kReadPiece);
        const qint64 n = m_socket->read(piece.data(), want);
        if (n <= 0)
            break;
        QByteArrayView data(piece.data(), n);
        while (!data.isEmpty() && !m_closed) {
            data = data.sliced(m_decoder.feed(data));
            if (m_decoder.failed()) {
                close();
                return;
            }
            if (const auto frame = m_decoder.take())
                deliver(*frame);
        }
    }
    if (m_peerGone && !m_closed)
        finishWhenRead();
}

// After the peer's end: closed() once every byte it sent was read. What
// the socket has not decrypted yet gets one turn of the event loop.
void LinkConnection::finishWhenRead()
{
    if (!m_socket || m_socket->encryptedBytesAvailable() == 0)
        return finish();
    QTimer::singleShot(0, this, [this] {
        if (m_closed)
            return;
        if (m_socket && m_socket->bytesAvailable() > 0)
            return readFrames();
        finish();
    });
}

// The peer ended the channel: what it sent before still counts, paused or
// not (the socket's buffer bounds it).
void LinkConnection::onDisconnected()
{
    if (m_closed)
        return;
    if (!m_ready)
        return finish();
    m_peerGone = true;
    readFrames();
}

void LinkConnection::deliver(const LinkFrame& frame)
{
    const auto type = static_cast<std::uint8_t>(frame.type);
    if (!carry(isTransferFrame(type) ? LinkCarries::Transfer : LinkCarries::Mail)) {
        close();
        return;
    }
    switch (frame.type) {
    case LinkFrameType::Mail: {
        const LinkMail mail = mailOf(frame);
        emit mailReceived(mail.id, mail.text);
        return;
    }
    case LinkFrameType::Ack: emit ackReceived(ackOf(frame)); return;
    default: emit transferReceived(type, frame.payload); return;
    }
}

bool LinkConnection::carry(LinkCarries what)
{
    if (m_carries == LinkCarries::Undecided)
        m_carries = what;
    return m_carries == what;
}

bool LinkConnection::dedicate(LinkCarries what)
{
    return what != LinkCarries::Undecided && carry(what);
}

void LinkConnection::setReadPaused(bool paused)
{
    if (m_paused == paused)
        return;
    m_paused = paused;
    if (!paused)
        QMetaObject::invokeMethod(this, &LinkConnection::readFrames, Qt::QueuedConnection);
}

bool LinkConnection::send(const QByteArray& frame)
{
    if (!m_ready || m_closed || frame.isEmpty() || !carry(LinkCarries::Mail))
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

bool LinkConnection::sendTransfer(quint8 type, const QByteArray& payload)
{
    if (!m_ready || m_closed || m_carries == LinkCarries::Mail)
        return false;
    QByteArray frame = encodeTransferFrame(type, payload);
    if (frame.isEmpty())
        return false;
    carry(LinkCarries::Transfer);
    m_waiting.push_back(std::move(frame));
    writeQueued(false);
    return true;
}

// Hands waiting frames to the socket while it holds less than kWriteAhead
// (all of them when closing): what waits here is what the sender's own
// window holds back, so memory stays bounded however slow the network.
void LinkConnection::writeQueued(bool all)
{
    while (m_socket && !m_waiting.empty()
           && (all || m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() < kWriteAhead)) {
        const QByteArray frame = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (m_socket->write(frame) != frame.size()) {
            m_waiting.clear();
            return;
        }
        m_unwritten.push_back({kFrameHeaderSize, frame.size() - kFrameHeaderSize});
    }
}

// The socket counts plain bytes as it encrypts them; the frames given to
// it say which of those were payload.
void LinkConnection::onPlainWritten(qint64 bytes)
{
    qint64 payload = 0;
    while (bytes > 0 && !m_unwritten.empty()) {
        Unwritten& front = m_unwritten.front();
        const qint64 header = std::min(bytes, front.header);
        front.header -= header;
        bytes -= header;
        const qint64 body = std::min(bytes, front.payload);
        front.payload -= body;
        bytes -= body;
        payload += body;
        if (front.header == 0 && front.payload == 0)
            m_unwritten.pop_front();
    }
    if (!m_closed)
        writeQueued(false);
    if (payload > 0)
        emit payloadWritten(payload);
}

void LinkConnection::close()
{
    if (m_closed)
        return;
    if (m_ready && m_socket && m_socket->state() == QAbstractSocket::ConnectedState) {
        // What was written still goes: the socket lives on by itself until
        // it has sent it (or for kLingerMs), whatever becomes of this.
        writeQueued(true);
        QSslSocket* socket = m_socket;
        m_socket = nullptr;
        disconnect(socket, nullptr, this, nullptr);
        socket->setParent(nullptr);
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QAbstractSocket::errorOccurred, socket, &QObject::deleteLater);
        QTimer::singleShot(kLingerMs, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
    } else if (m_socket) {
        m_socket->abort(); // nothing of an unchecked peer is kept
    }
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
