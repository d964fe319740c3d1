#include "link/LinkService.h"

#include "tests/link/LinkTestNode.h"
#include "tests/support/EventLoop.h"

#include <QPointer>

#include <gtest/gtest.h>

using testsupport::introduce;
using testsupport::Node;
using testsupport::runEventLoopFor;
using testsupport::runEventLoopUntil;

namespace {

constexpr quint8 kOffer = 16;
constexpr quint8 kAccept = 17;
constexpr quint8 kData = 20;

using Frames = QList<std::pair<quint8, QByteArray>>;

// What a node's transfer side would see: the channels handed over, and
// every frame on them.
struct Taker {
    explicit Taker(LinkService* service)
    {
        QObject::connect(service, &LinkService::transferChannel, service,
                         [this](const QByteArray& name, LinkConnection* connection) {
                             names.append(name);
                             channel = connection;
                             if (pauseAtOnce)
                                 connection->setReadPaused(true);
                             QObject::connect(connection, &LinkConnection::transferReceived, connection,
                                              [this](quint8 type, const QByteArray& payload) {
                                                  frames.append({type, payload});
                                              });
                         });
    }

    QList<QByteArray> names;
    QPointer<LinkConnection> channel;
    Frames frames;
    bool pauseAtOnce = false;
};

QByteArray sendMail(Node& from, const QByteArray& to, const QByteArray& text)
{
    QByteArray id;
    EXPECT_EQ(LinkSendResult::Queued, from.service->sendMail(to, text, &id, nullptr));
    return id;
}

} // namespace

TEST(LinkServiceTransfer, AChannelOfItsOwnCarriesFramesBothWaysFromTheFirstOne)
{
    Node alpha("alpha"), bravo("bravo");
    alpha.start();
    bravo.start();
    introduce(alpha, bravo);
    Taker atBravo(bravo.service.get());

    QString error;
    QPointer<LinkConnection> channel = alpha.service->openTransferChannel("bravo", &error);
    ASSERT_TRUE(channel) << error.toStdString();
    Frames atAlpha;
    QObject::connect(channel, &LinkConnection::transferReceived, channel, [&](quint8 type, const QByteArray& payload) {
        atAlpha.append({type, payload});
    });
    ASSERT_TRUE(runEventLoopUntil([&] { return channel->isReady(); }));
    // The first channel proved bravo's key: it is pinned, as for mail.
    ASSERT_TRUE(alpha.service->peer("bravo")->pin);
    EXPECT_EQ(bravo.service->identity().fingerprint(), alpha.service->peer("bravo")->pin->fingerprint);

    // Sent at once after ready: the first frame reaches the taker after the handover.
    const Frames sent = {{kOffer, QByteArray(24, 'o')}, {kData, QByteArray(4096, 'd')}, {kData, QByteArray(29, 'e')}};
    for (const auto& [type, payload] : sent)
        ASSERT_TRUE(channel->sendTransfer(type, payload));
    ASSERT_TRUE(runEventLoopUntil([&] { return atBravo.frames.size() == sent.size(); }));
    EXPECT_EQ(sent, atBravo.frames);
    EXPECT_EQ(QList<QByteArray>{"alpha"}, atBravo.names);
    ASSERT_TRUE(atBravo.channel->sendTransfer(kAccept, QByteArray(16, 'a')));
    ASSERT_TRUE(runEventLoopUntil([&] { return !atAlpha.isEmpty(); }));
    EXPECT_EQ((Frames{{kAccept, QByteArray(16, 'a')}}), atAlpha);

    // Never used for mail, either way.
    sendMail(alpha, "bravo", "to bravo");
    sendMail(bravo, "alpha", "to alpha");
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.delivered.size() == 1 && bravo.delivered.size() == 1; }));
    EXPECT_EQ(3, atBravo.frames.size());
    EXPECT_EQ(1, atAlpha.size());
    EXPECT_TRUE(channel->isReady());
    EXPECT_TRUE(atBravo.channel->isReady());

    // Closed by one side, the other hears it and the service lets it go.
    channel->close();
    ASSERT_TRUE(runEventLoopUntil([&] { return atBravo.channel.isNull() && channel.isNull(); }));
}

TEST(LinkServiceTransfer, MailGoesOnWhileATransferChannelIsHeldBack)
{
    Node alpha("alpha"), bravo("bravo");
    alpha.start();
    bravo.start();
    introduce(alpha, bravo);
    Taker atBravo(bravo.service.get());
    atBravo.pauseAtOnce = true;

    QPointer<LinkConnection> channel = alpha.service->openTransferChannel("bravo");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(runEventLoopUntil([&] { return channel->isReady(); }));
    qint64 written = 0;
    QObject::connect(channel, &LinkConnection::payloadWritten, channel, [&](qint64 bytes) { written += bytes; });
    ASSERT_TRUE(channel->sendTransfer(kOffer, QByteArray(24, 'o')));
    constexpr int kFrames = 160; // 40 MiB: more than the way to bravo holds
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(channel->sendTransfer(kData, QByteArray(28 + 256 * 1024, 'd')));
    ASSERT_TRUE(runEventLoopUntil([&] { return atBravo.channel; }));

    const QByteArray there = sendMail(alpha, "bravo", "while the transfer waits");
    const QByteArray back = sendMail(bravo, "alpha", "and back");
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.delivered.size() == 1 && bravo.delivered.size() == 1; }));
    EXPECT_EQ("while the transfer waits", bravo.stored.value(0).text);
    EXPECT_EQ("and back", alpha.stored.value(0).text);
    EXPECT_LT(written, qint64{kFrames} * (28 + 256 * 1024));
    EXPECT_TRUE(channel->isReady());

    atBravo.channel->setReadPaused(false);
    ASSERT_TRUE(runEventLoopUntil([&] { return atBravo.frames.size() == kFrames + 1; }));
}

TEST(LinkServiceTransfer, NamesWithoutTheLinkOrWithAChangedKeyGetNoChannel)
{
    Node alpha("alpha"), bravo("bravo"), impostor("bravo");
    alpha.start();
    bravo.start();
    impostor.start();
    introduce(alpha, bravo);
    sendMail(alpha, "bravo", "pins bravo");
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.delivered.size() == 1; }));
    struct Case {
        const char* name;
        QByteArray to;
        const char* says;
    };
    const Case cases[] = {
        {"a name never heard on the link", "charlie", "does not speak the Kestro link"},
        {"a name whose key changed", "bravo", "'s key has changed. See Peer details."},
    };
    alpha.hear(impostor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(nullptr, alpha.service->openTransferChannel(c.to, &error));
        EXPECT_TRUE(error.contains(QString::fromLatin1(c.says))) << error.toStdString();
    }
}

// A channel whose pinned peer shows another key on a transfer channel is
// refused as a mail channel would be, and the name is blocked.
TEST(LinkServiceTransfer, AnotherCertificateOnATransferChannelIsRefused)
{
    Node alpha("alpha"), bravo("bravo"), impostor("bravo");
    alpha.start();
    bravo.start();
    impostor.start();
    introduce(alpha, bravo);
    sendMail(alpha, "bravo", "pins bravo");
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.delivered.size() == 1; }));
    // The impostor now listens where bravo was announced, announcing bravo's key.
    LinkAnnouncement forged = impostor.announcement();
    forged.fingerprint = bravo.service->identity().fingerprint();
    alpha.service->heard(forged, testsupport::kLoopback, "alpha");
    Taker atImpostor(impostor.service.get());
    impostor.hear(alpha);

    QPointer<LinkConnection> channel = alpha.service->openTransferChannel("bravo");
    ASSERT_TRUE(channel);
    bool ready = false;
    QObject::connect(channel, &LinkConnection::ready, channel, [&] { ready = true; });
    ASSERT_TRUE(runEventLoopUntil([&] { return channel.isNull(); }));
    EXPECT_FALSE(ready);
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.service->peer("bravo")->keyChanged; }));
    EXPECT_TRUE(atImpostor.names.isEmpty());
}

// bravo has mail for alpha that cannot go (alpha's port is closed to it),
// when alpha opens a transfer channel to bravo: the mail must not take that
// channel, which a MAIL would end before its offer is read.
TEST(LinkServiceTransfer, WaitingMailNeverTakesAnIncomingTransferChannel)
{
    Node alpha("alpha"), bravo("bravo");
    alpha.start();
    bravo.start();
    alpha.hear(bravo);
    LinkAnnouncement closedPort = alpha.announcement();
    closedPort.port = 1; // nothing listens there
    bravo.service->heard(closedPort, QHostAddress(QHostAddress::LocalHost), "bravo");
    sendMail(bravo, "alpha", "waits for alpha");
    ASSERT_TRUE(runEventLoopUntil([&] { return !bravo.held.isEmpty(); }));

    Taker atBravo(bravo.service.get());
    QPointer<LinkConnection> channel = alpha.service->openTransferChannel("bravo");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(runEventLoopUntil([&] { return channel->isReady(); }));
    ASSERT_TRUE(channel->sendTransfer(kOffer, QByteArray(24, 'o')));
    ASSERT_TRUE(runEventLoopUntil([&] { return !atBravo.frames.isEmpty(); }));
    runEventLoopFor(200);
    EXPECT_TRUE(channel && channel->isReady()) << "the transfer channel lives on";
    EXPECT_TRUE(alpha.stored.isEmpty());
    EXPECT_EQ(1, bravo.outboxCount("alpha"));
}
