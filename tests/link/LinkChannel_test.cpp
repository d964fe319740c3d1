/*
 * Runs link channels between real TLS endpoints on loopback, with three identities kept in
 * temporary folders: alpha connects, bravo listens, and mallory supplies a fingerprint that
 * neither side pins. The fixture's listen builds bravo's server, which admits one fingerprint from
 * the local host only. It records the connection the server hands over and every mail that
 * connection receives. Each test calls connectLink, then spins the event loop until the client is
 * ready and the server has handed over its side, and only then sends. The cases cover mail and its
 * ack, refusal of the wrong certificate from either end, refusal of plain, TLS 1.2 and
 * certificate-less clients, the cap on connections still being checked, transfer frames and their
 * written-byte count, channels dedicated to one kind, and backpressure while reading is paused.
 */
#include "link/LinkChannel.h"

#include "tests/support/EventLoop.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using testsupport::runEventLoopFor;
using testsupport::runEventLoopUntil;

namespace {

// A fixed 16-byte id that serves as every mail id. In the other-kind test it is also a 16-byte
// transfer payload.
const QByteArray kId = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// Two users, each with an identity of their own, on loopback.
class LinkChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each identity has its own folder, so the three identities have distinct certificates and
        // fingerprints.
        alpha = LinkIdentity::loadOrCreate(alphaDir.path()).identity;
        bravo = LinkIdentity::loadOrCreate(bravoDir.path()).identity;
        mallory = LinkIdentity::loadOrCreate(malloryDir.path()).identity;
        ASSERT_TRUE(alpha && bravo && mallory);
    }

    // bravo listens and lets in the certificate `allowed`.
    std::unique_ptr<LinkServer> listen(const QByteArray& allowed, int handshakeTimeoutMs = 10000)
    {
        // The check captures `allowed` by value, so it keeps working after the argument is gone.
        // It passes a peer only when the address is loopback and the fingerprint matches exactly.
        auto server = std::make_unique<LinkServer>(
            *bravo, [allowed](const QHostAddress& address, const QByteArray& fp) {
                return address == QHostAddress(QHostAddress::LocalHost) && fp == allowed;
            });
        // Tests that expect refusals shorten this timeout: 300 ms for bad clients and 400 ms for
        // idle ones. That way a silent socket is dropped well within the event-loop wait.
        server->setHandshakeTimeout(handshakeTimeoutMs);
        // Port 0 lets the system pick a free port; tests read it back through serverPort().
        EXPECT_TRUE(server->listen(QHostAddress(QHostAddress::LocalHost), 0));
        // `accepted` is a QPointer, so it turns null if the connection object is destroyed. The
        // mail hook uses c as its context, so it goes away with that connection.
        QObject::connect(server.get(), &LinkServer::connectionReady, server.get(), [this](LinkConnection* c) {
            accepted = c;
            QObject::connect(c, &LinkConnection::mailReceived, c, [this](const QByteArray& id, const QByteArray& text) {
                received.append({id, text});
            });
        });
        return server;
    }

    // The client-side check ignores the address and compares only the server's fingerprint.
    static LinkPeerCheck expecting(const QByteArray& fingerprint)
    {
        return [fingerprint](const QHostAddress&, const QByteArray& fp) { return fp == fingerprint; };
    }

    QTemporaryDir alphaDir, bravoDir, malloryDir;
    std::optional<LinkIdentity> alpha, bravo, mallory;
    QPointer<LinkConnection> accepted;
    QList<std::pair<QByteArray, QByteArray>> received;
};

} // namespace

TEST_F(LinkChannel, TwoPeersExchangeAMailAndItsAck)
{
    const auto server = listen(alpha->fingerprint());
    QObject owner;
    LinkConnection* client = connectLink(*alpha, QHostAddress(QHostAddress::LocalHost), server->serverPort(),
                                         expecting(bravo->fingerprint()), &owner);
    QList<QByteArray> acks;
    QObject::connect(client, &LinkConnection::ackReceived, client, [&acks](const QByteArray& id) { acks.append(id); });
    // Both conditions are needed: the client finishing its handshake does not mean the server has
    // already emitted connectionReady.
    ASSERT_TRUE(runEventLoopUntil([&] { return client->isReady() && accepted; }));
    EXPECT_EQ(bravo->fingerprint(), client->peerFingerprint());
    EXPECT_EQ(alpha->fingerprint(), accepted->peerFingerprint());

    // The 16-byte prefix plus kMaxMailText - 16 filler bytes makes the mail exactly kMaxMailText
    // long, the largest text expected to go through whole.
    const QByteArray text = "the password is " + QByteArray(kMaxMailText - 16, 'x');
    ASSERT_TRUE(client->sendMail(kId, text));
    ASSERT_TRUE(runEventLoopUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(kId, received.first().first);
    EXPECT_EQ(text, received.first().second);

    // The ack travels the other way, from the server's accepted side to the client, which records
    // it through ackReceived.
    ASSERT_TRUE(accepted->sendAck(kId));
    ASSERT_TRUE(runEventLoopUntil([&] { return !acks.isEmpty(); }));
    EXPECT_EQ(QList<QByteArray>{kId}, acks);
}

TEST_F(LinkChannel, APeerShowingAnotherCertificateIsRefused)
{
    struct Case {
        const char* name;
        bool serverAllowsClient;
        bool clientAllowsServer;
    };
    // In the first case the client pins mallory, so the client refuses bravo. In the second case
    // the server pins mallory, so the server refuses alpha.
    const Case cases[] = {
        {"server shows another certificate than pinned", true, false},
        {"client shows another certificate than pinned", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's fields are shared across loop iterations, so each case starts from no
        // accepted connection and no mail.
        accepted = nullptr;
        received.clear();
        const auto server = listen(c.serverAllowsClient ? alpha->fingerprint() : mallory->fingerprint());
        QObject owner;
        LinkConnection* client = connectLink(
            *alpha, QHostAddress(QHostAddress::LocalHost), server->serverPort(),
            expecting(c.clientAllowsServer ? bravo->fingerprint() : mallory->fingerprint()), &owner);
        int closed = 0;
        QObject::connect(client, &LinkConnection::closed, client, [&closed] { ++closed; });
        // A client that passed its own check sends at once; the refusing
        // server must not take it.
        QObject::connect(client, &LinkConnection::ready, client, [client] { client->sendMail(kId, "secret"); });
        ASSERT_TRUE(runEventLoopUntil([&] { return closed > 0; }));
        // Fifty more milliseconds of event loop let a second closed signal show up, which the
        // expectation of exactly one would then catch.
        runEventLoopFor(50);
        EXPECT_EQ(1, closed);
        EXPECT_FALSE(client->isReady());
        EXPECT_TRUE(received.isEmpty());
        // Only a refusing server is sure never to hand over a connection. When the client refuses,
        // the server side is checked only for having received no mail.
        if (!c.serverAllowsClient) {
            EXPECT_TRUE(accepted.isNull());
        }
        // After the refusal a send must fail rather than queue.
        EXPECT_FALSE(client->sendMail(kId, "after the refusal"));
    }
}

TEST_F(LinkChannel, PlainAndOldTlsClientsAreRefused)
{
    enum class Client { PlainText, PlainIdle, Tls12, TlsWithoutCertificate };
    struct Case {
        const char* name;
        Client client;
    };
    const Case cases[] = {
        {"plain TCP client sending text", Client::PlainText},
        {"plain TCP client saying nothing", Client::PlainIdle},
        {"TLS 1.2 client", Client::Tls12},
        {"TLS 1.3 client without a certificate", Client::TlsWithoutCertificate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        accepted = nullptr;
        // The 300 ms handshake timeout bounds how long the silent plain client can hold its
        // connection.
        const auto server = listen(alpha->fingerprint(), 300);
        std::unique_ptr<QTcpSocket> socket;
        bool encrypted = false;
        if (c.client == Client::PlainText || c.client == Client::PlainIdle) {
            socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress(QHostAddress::LocalHost), server->serverPort());
            ASSERT_TRUE(socket->waitForConnected(5000));
            if (c.client == Client::PlainText)
                socket->write(encodeMailFrame(kId, "plain"));
        } else {
            auto* tls = new QSslSocket;
            socket.reset(tls);
            // VerifyNone means this client does not check bravo, so any refusal must come from the
            // server.
            QSslConfiguration configuration = linkTlsConfiguration(*alpha, QSslSocket::VerifyNone);
            if (c.client == Client::Tls12) {
                // Pinning the client to TLS 1.2 means the handshake must fail, which the encrypted
                // flag below checks.
                configuration.setProtocol(QSsl::TlsV1_2);
            } else {
                // An empty certificate and key make the client present no certificate at all.
                configuration.setLocalCertificate(QSslCertificate());
                configuration.setPrivateKey(QSslKey());
            }
            tls->setSslConfiguration(configuration);
            QObject::connect(tls, &QSslSocket::encrypted, tls, [&encrypted] { encrypted = true; });
            // If the server ever let the handshake finish, this mail frame would reach `received`
            // and fail the test.
            QObject::connect(tls, &QSslSocket::encrypted, tls, [tls] { tls->write(encodeMailFrame(kId, "tls")); });
            tls->connectToHostEncrypted(QStringLiteral("127.0.0.1"), server->serverPort());
        }
        // Each case ends only when the server has dropped the socket.
        ASSERT_TRUE(runEventLoopUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }));
        EXPECT_TRUE(accepted.isNull());
        EXPECT_TRUE(received.isEmpty());
        if (c.client == Client::Tls12) {
            EXPECT_FALSE(encrypted);
        }
    }
}

TEST_F(LinkChannel, IdleConnectionsCannotCrowdOutAPeer)
{
    const auto server = listen(alpha->fingerprint(), 400);
    // At most two connections may be awaiting their check at once; the third is closed straight
    // away.
    server->setMaxUnchecked(2);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), server->serverPort());
    }
    // The one beyond the ceiling is turned away at once.
    ASSERT_TRUE(runEventLoopUntil([&] { return idle[2]->state() == QAbstractSocket::UnconnectedState; }));
    // The first idle socket is still connected here and is dropped only later, by the 400 ms
    // handshake timeout.
    EXPECT_EQ(QAbstractSocket::ConnectedState, idle[0]->state());

    // Once the idle ones have timed out, a peer gets in.
    ASSERT_TRUE(runEventLoopUntil([&] { return idle[0]->state() == QAbstractSocket::UnconnectedState; }));
    QObject owner;
    LinkConnection* client = connectLink(*alpha, QHostAddress(QHostAddress::LocalHost), server->serverPort(),
                                         expecting(bravo->fingerprint()), &owner);
    EXPECT_TRUE(runEventLoopUntil([&] { return client->isReady() && accepted; }));
}

namespace {

QByteArray numbered(int n, qsizetype size)
{
    // The payload is filled with a letter chosen by n and starts with n as four zero-padded
    // digits. For example, numbered(3, 8) is "0003dddd", so the arrival order can be read back
    // with first(4).toInt().
    QByteArray payload(size, static_cast<char>('a' + n % 26));
    payload.replace(0, 4, QByteArray::number(n).rightJustified(4, '0'));
    return payload;
}

// These frame type bytes are passed to sendTransfer; type 2 below is refused as not a transfer
// frame.
constexpr quint8 kOffer = 16;
constexpr quint8 kAccept = 17;
constexpr quint8 kData = 20;
constexpr quint8 kEntryDone = 21;

} // namespace

TEST_F(LinkChannel, TransferFramesGoBothWaysAndTheirPayloadIsCountedOutExactly)
{
    const auto server = listen(alpha->fingerprint());
    QObject owner;
    LinkConnection* client = connectLink(*alpha, QHostAddress(QHostAddress::LocalHost), server->serverPort(),
                                         expecting(bravo->fingerprint()), &owner);
    ASSERT_TRUE(runEventLoopUntil([&] { return client->isReady() && accepted; }));
    QList<std::pair<quint8, QByteArray>> atServer, atClient;
    QObject::connect(accepted, &LinkConnection::transferReceived, accepted,
                     [&](quint8 type, const QByteArray& payload) {
                         atServer.append({type, payload});
                     });
    QObject::connect(client, &LinkConnection::transferReceived, client, [&](quint8 type, const QByteArray& payload) {
        atClient.append({type, payload});
    });
    qint64 written = 0;
    QObject::connect(client, &LinkConnection::payloadWritten, client, [&](qint64 bytes) { written += bytes; });

    // Each big data frame is 28 bytes plus 256 KiB. The 29-byte frame carries a single byte beyond
    // the 28 that, alone, count as no file bytes.
    const QList<std::pair<quint8, QByteArray>> sent = {
        {kOffer, numbered(0, 24)},     {kData, numbered(1, 28 + 256 * 1024)},
        {kData, numbered(2, 29)},      {kData, numbered(3, 28 + 256 * 1024)},
        {kEntryDone, numbered(4, 20)},
    };
    // Here total is 24 + 262172 + 29 + 262172 + 20 = 524417, and payloadWritten must add up to
    // exactly that.
    qint64 total = 0;
    for (const auto& [type, payload] : sent) {
        ASSERT_TRUE(client->sendTransfer(type, payload));
        total += payload.size();
    }
    EXPECT_FALSE(client->sendTransfer(kData, QByteArray(28, 'x'))); // no file bytes
    EXPECT_FALSE(client->sendTransfer(2, QByteArray(16, 'x')));     // not a transfer frame
    // Sending transfer frames dedicated this channel to transfers, so mail on it is refused, and
    // the server's side reports Transfer as well.
    EXPECT_FALSE(client->sendMail(kId, "on a transfer channel"));
    ASSERT_TRUE(runEventLoopUntil([&] { return atServer.size() == sent.size() && written == total; }));
    EXPECT_EQ(sent, atServer);
    EXPECT_EQ(LinkCarries::Transfer, accepted->carries());

    ASSERT_TRUE(accepted->sendTransfer(kAccept, numbered(5, 16)));
    ASSERT_TRUE(runEventLoopUntil([&] { return !atClient.isEmpty(); }));
    EXPECT_EQ((QList<std::pair<quint8, QByteArray>>{{kAccept, numbered(5, 16)}}), atClient);
    // Twenty more milliseconds show that the client's written count does not grow past total once
    // the server's frame has come back.
    runEventLoopFor(20);
    EXPECT_EQ(total, written);
    EXPECT_TRUE(client->isReady());
}

TEST_F(LinkChannel, AFrameOfTheOtherKindEndsTheChannel)
{
    struct Case {
        const char* name;
        LinkCarries clientCarries;
        bool serverSendsMail;
    };
    const Case cases[] = {
        {"mail on a transfer channel", LinkCarries::Transfer, true},
        {"a transfer frame on a mail channel", LinkCarries::Mail, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        accepted = nullptr;
        const auto server = listen(alpha->fingerprint());
        QObject owner;
        LinkConnection* client = connectLink(*alpha, QHostAddress(QHostAddress::LocalHost), server->serverPort(),
                                             expecting(bravo->fingerprint()), &owner);
        // Dedication is allowed before the handshake ends, and a second dedication to the other
        // kind is refused.
        ASSERT_TRUE(client->dedicate(c.clientCarries));
        EXPECT_FALSE(
            client->dedicate(c.clientCarries == LinkCarries::Mail ? LinkCarries::Transfer : LinkCarries::Mail));
        int delivered = 0;
        bool closed = false;
        QObject::connect(client, &LinkConnection::mailReceived, client, [&] { ++delivered; });
        QObject::connect(client, &LinkConnection::transferReceived, client, [&] { ++delivered; });
        QObject::connect(client, &LinkConnection::closed, client, [&] { closed = true; });
        ASSERT_TRUE(runEventLoopUntil([&] { return client->isReady() && accepted; }));
        if (c.serverSendsMail)
            ASSERT_TRUE(accepted->sendMail(kId, "mail"));
        else
            ASSERT_TRUE(accepted->sendTransfer(kAccept, kId));
        ASSERT_TRUE(runEventLoopUntil([&] { return closed; }));
        EXPECT_EQ(0, delivered);
    }
}

// The receiver stops reading: the sender's socket takes only what the
// buffers on the way hold, far less than it has to send; reading again,
// every frame arrives in order.
TEST_F(LinkChannel, PausedReadingHoldsTheSenderBackUntilItGoesOn)
{
    const auto server = listen(alpha->fingerprint());
    QObject owner;
    LinkConnection* client = connectLink(*alpha, QHostAddress(QHostAddress::LocalHost), server->serverPort(),
                                         expecting(bravo->fingerprint()), &owner);
    ASSERT_TRUE(runEventLoopUntil([&] { return client->isReady() && accepted; }));
    // Reading is paused before anything is sent, so no frame can be delivered early.
    accepted->setReadPaused(true);
    QList<int> arrived;
    QObject::connect(accepted, &LinkConnection::transferReceived, accepted,
                     [&](quint8, const QByteArray& payload) { arrived.append(payload.first(4).toInt()); });
    qint64 written = 0;
    QObject::connect(client, &LinkConnection::payloadWritten, client, [&](qint64 bytes) { written += bytes; });

    // Here 192 frames × 262172 bytes is 50,337,024 bytes in all.
    constexpr int kFrames = 192; // 48 MiB, far more than the socket buffers on the way hold
    constexpr qsizetype kPayload = 28 + 256 * 1024;
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(client->sendTransfer(kData, numbered(i, kPayload)));
    // Until nothing more moves for a while.
    qint64 seen = -1;
    // The loop waits until written has stayed unchanged for five 100 ms rounds in a row, meaning
    // the buffers are full.
    for (int settled = 0; settled < 5;) {
        runEventLoopFor(100);
        settled = written == seen ? settled + 1 : 0;
        seen = written;
    }
    EXPECT_TRUE(arrived.isEmpty());
    EXPECT_GT(written, 0);
    // Less than half, about 25 MB, is allowed to have left the sender while the receiver is
    // paused.
    EXPECT_LT(written, kFrames * kPayload / 2);

    accepted->setReadPaused(false);
    ASSERT_TRUE(runEventLoopUntil([&] { return arrived.size() == kFrames; }));
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(i, arrived[i]);
    // payloadWritten can lag behind delivery, so the test waits for the full 192 × 262172 bytes
    // separately.
    ASSERT_TRUE(runEventLoopUntil([&] { return written == kFrames * kPayload; }));
}
