#pragma once

#include "link/LinkFrame.h"
#include "link/LinkIdentity.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <deque>
#include <functional>

// The link's channel: TLS 1.3 over TCP, both sides presenting their
// self-signed certificate. The handshake takes any certificate (there is no
// authority to check it against); what decides is the check that follows
// it: the peer's certificate fingerprint against the one it announced and
// the one pinned for its name. Until the check has passed nothing is sent
// and nothing received is read; when it fails the connection is closed.

// TCP port the link listens on unless the user sets another. Unprivileged,
// and below the range Linux hands out for outgoing connections.
inline constexpr quint16 kDefaultLinkPort = 26260;

// Whether the peer at address, showing the certificate with this SHA-256,
// may go on. It may be asked more than once for one connection (during the
// handshake and after it), so it only decides: pin a new peer on ready().
// What a channel carries: mail (MAIL and ACK) or one file transfer. Its
// first frame either way decides; a frame of the other kind ends it.
enum class LinkCarries { Undecided, Mail, Transfer };

using LinkPeerCheck = std::function<bool(const QHostAddress& address, const QByteArray& fingerprint)>;

// Our certificate and key, TLS 1.3 only, no sessions kept.
QSslConfiguration linkTlsConfiguration(const LinkIdentity& identity, QSslSocket::PeerVerifyMode mode);

class LinkConnection : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultHandshakeTimeoutMs = 10000;

    // Takes the socket (it becomes a child) and waits for its handshake.
    LinkConnection(QSslSocket* socket, LinkPeerCheck check, int handshakeTimeoutMs = kDefaultHandshakeTimeoutMs,
                   QObject* parent = nullptr);

    bool isReady() const { return m_ready; }
    QByteArray peerFingerprint() const { return m_peerFingerprint; }
    QHostAddress peerAddress() const;

    // False unless the channel is ready, carries mail (or nothing yet) and
    // the frame is well-formed.
    bool sendMail(const QByteArray& id, const QByteArray& text);
    bool sendAck(const QByteArray& id);
    // A transfer frame (type 16..22): false unless the channel is ready,
    // carries a transfer (or nothing yet) and the payload fits the type.
    // Frames wait in order here while the socket holds kWriteAhead bytes
    // not yet on their way; payloadWritten() counts them out.
    bool sendTransfer(quint8 type, const QByteArray& payload);
    // Fixes what the channel carries before any frame does; false when it
    // already carries the other kind.
    bool dedicate(LinkCarries what);
    LinkCarries carries() const { return m_carries; }
    // While paused nothing more is read: the socket's bounded buffer fills
    // and TCP holds the peer back. Reading goes on (later, from the event
    // loop) when unpaused.
    void setReadPaused(bool paused);
    bool isReadPaused() const { return m_paused; }
    // What was sent still goes out (for a while) after close().
    void close();

    // Plain bytes the socket holds, at most, before frames wait here.
    static constexpr qint64 kWriteAhead = qint64{1} * 1024 * 1024;
    // Bytes the socket reads ahead of what was taken from it.
    static constexpr qint64 kReadAhead = qint64{1} * 1024 * 1024;

signals:
    void ready();
    void mailReceived(const QByteArray& id, const QByteArray& text);
    void ackReceived(const QByteArray& id);
    void transferReceived(quint8 type, const QByteArray& payload);
    // Payload bytes of transfer frames that the socket took on their way
    // out (encrypted, handed to the network), frame headers not counted.
    void payloadWritten(qint64 bytes);
    void closed(); // once: refused, timed out, broken or ended

private:
    void onSslErrors(const QList<QSslError>& errors);
    bool passesCheck() const;
    void onEncrypted();
    void onDisconnected();
    void readFrames();
    void finishWhenRead();
    void deliver(const LinkFrame& frame);
    bool carry(LinkCarries what);
    void finish();
    bool send(const QByteArray& frame);
    void writeQueued(bool all);
    void onPlainWritten(qint64 bytes);

    struct Unwritten {
        qint64 header = 0;
        qint64 payload = 0;
    };

    QPointer<QSslSocket> m_socket;
    LinkPeerCheck m_check;
    QTimer m_handshakeTimer;
    LinkFrameDecoder m_decoder;
    QByteArray m_peerFingerprint;
    QHostAddress m_peerAddress;
    LinkCarries m_carries = LinkCarries::Undecided;
    std::deque<QByteArray> m_waiting;  // transfer frames not yet given to the socket
    std::deque<Unwritten> m_unwritten; // given to the socket, not yet taken out by it
    bool m_ready = false;
    bool m_closed = false;
    bool m_paused = false;
    bool m_peerGone = false;
};

// Connects to a peer's link; the connection says ready() or closed(),
// closed() at the latest handshakeTimeoutMs after the call. A localAddress
// that is not null is the one the connection comes from.
LinkConnection* connectLink(const LinkIdentity& identity, const QHostAddress& address, quint16 port,
                            LinkPeerCheck check, QObject* parent = nullptr,
                            int handshakeTimeoutMs = LinkConnection::kDefaultHandshakeTimeoutMs,
                            const QHostAddress& localAddress = QHostAddress());

// Accepts peers' connections; each one that passes the check is handed out.
class LinkServer : public QTcpServer {
    Q_OBJECT
public:
    LinkServer(const LinkIdentity& identity, LinkPeerCheck check, QObject* parent = nullptr);

    // Connections whose handshake or check is still under way, at most.
    static constexpr int kDefaultMaxUnchecked = 32;

    void setHandshakeTimeout(int ms) { m_handshakeTimeoutMs = ms; }
    void setMaxUnchecked(int count) { m_maxUnchecked = count; }

signals:
    // The connection is the server's child; the server deletes it (later)
    // once it has closed.
    void connectionReady(LinkConnection* connection);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslConfiguration m_configuration;
    LinkPeerCheck m_check;
    int m_handshakeTimeoutMs = LinkConnection::kDefaultHandshakeTimeoutMs;
    int m_maxUnchecked = kDefaultMaxUnchecked;
    int m_unchecked = 0;
};
