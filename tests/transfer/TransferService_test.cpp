/*
 * Runs transfer services over real link nodes on loopback and checks whole transfers end to end:
 * offers, accepting and declining, auto-accept for verified senders, refusals when sending,
 * resuming a cut transfer, restoring after a restart, and the limits on waiting offers. Each Side
 * owns a Node and a TransferService built over that node's link service, with state and downloads
 * in its own temporary folder. Each Side also records the ids from offerArrived and ended, so
 * tests can wait on them with runEventLoopUntil. Sources writes the files to send, and DataCounter
 * watches a receiving link, counting DATA bytes per channel and cutting a channel on demand. Tests
 * start each side, introduce the nodes, send, and drive the event loop until both sides report an
 * end.
 */
#include "transfer/TransferService.h"

#include "link/LinkService.h"
#include "tests/link/LinkTestNode.h"
#include "tests/support/EventLoop.h"
#include "tests/transfer/TransferTestFiles.h"
#include "transfer/TransferMessages.h"
#include "transfer/TransferState.h"

#include <QDir>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using testsupport::introduce;
using testsupport::Node;
using testsupport::runEventLoopFor;
using testsupport::runEventLoopUntil;
using namespace std::chrono_literals;

namespace {

// One user: the link on loopback and the transfer service over it, with
// its state and download folders in a folder of the test.
class Side {
public:
    // The downloads folder is made here, inside this side's temporary dir. A failure is recorded
    // as a test failure, but construction goes on.
    explicit Side(QByteArray name)
        : node(std::move(name))
    {
        EXPECT_TRUE(QDir().mkpath(downloads()));
    }

    // The node must run first: the service is built over node.service and is handed its pointer.
    void start()
    {
        node.start();
        startService();
    }

    // Can be called again to act as a restart. The old service is destroyed and a new one is built
    // over the same state folder, so whatever the old one kept there is found by restore.
    void startService()
    {
        // The old service is destroyed before the new one is constructed, so two services never
        // share the link and state folder at once.
        service.reset();
        TransferServiceConfig config;
        config.stateFolder = dir.filePath(QStringLiteral("state"));
        // Both options are callables capturing this, so the service reads a test's later change to
        // acceptVerified without being rebuilt. Member order destroys the service before the rest
        // of the Side.
        config.downloadFolder = [this] { return downloads(); };
        config.acceptVerifiedWithoutAsking = [this] { return acceptVerified; };
        // Copied when the service is built, so a test must set retryEvery before start or
        // startService.
        config.retryEvery = retryEvery;
        service = std::make_unique<TransferService>(node.service.get(), config);
        // Ids are appended in arrival order, so tests compare whole lists against the expected
        // ids.
        QObject::connect(service.get(), &TransferService::offerArrived, service.get(),
                         [this](const QByteArray& id) { offers.append(id); });
        QObject::connect(service.get(), &TransferService::ended, service.get(),
                         [this](const QByteArray& id) { endedIds.append(id); });
    }

    QString downloads() const { return dir.filePath(QStringLiteral("downloads")); }
    QString stateFolder() const { return dir.filePath(QStringLiteral("state")); }

    // A missing row reads as Preparing. A wait for Waiting or Done therefore keeps going instead
    // of failing on a row that is not there yet.
    TransferStage stageOf(const QByteArray& id) const
    {
        const auto info = service->transfer(id);
        return info ? info->stage : TransferStage::Preparing;
    }

    // Returns the new id. On failure, the service's error text goes into the test log and an empty
    // id is returned.
    QByteArray sendOk(const QByteArray& to, const QStringList& paths)
    {
        QByteArray id;
        QString error;
        EXPECT_TRUE(service->send(to, paths, &id, &error)) << error.toStdString();
        return id;
    }

    // The node first: the service must go before the link it uses.
    Node node;
    // Declared before the service, so the state and download folders are removed only after the
    // service is gone.
    QTemporaryDir dir;
    std::unique_ptr<TransferService> service;
    // Read through acceptVerifiedWithoutAsking each time the service asks, not copied into the
    // config.
    bool acceptVerified = false;
    // Kept short, so automatic re-offers come quickly. Tests that re-offer by hand set an hour so
    // no timer gets ahead of them.
    std::chrono::milliseconds retryEvery = 200ms;
    QList<QByteArray> offers;
    QList<QByteArray> endedIds;
};

// A folder of files to send: one file and a small tree.
class Sources {
public:
    // With the default size, the five files hold 3145745 + 5 + 300000 + 70000 = 3515750 bytes. The
    // empty file checks zero-length entries, and the nested folders check depth.
    explicit Sources(qsizetype bigSize = 3 * 1024 * 1024 + 17)
    {
        // The file helpers take native byte paths, so the root is converted once and joined by
        // hand.
        const QByteArray root = nativeOf(dir.path());
        EXPECT_TRUE(writeFileBytes(root + "/big.bin", patternBytes(bigSize, 1)));
        EXPECT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("tree/inner/deeper"))));
        EXPECT_TRUE(writeFileBytes(root + "/tree/a.txt", "alpha"));
        EXPECT_TRUE(writeFileBytes(root + "/tree/empty", ""));
        EXPECT_TRUE(writeFileBytes(root + "/tree/inner/b.bin", patternBytes(300000, 2)));
        EXPECT_TRUE(writeFileBytes(root + "/tree/inner/deeper/c.bin", patternBytes(70000, 3)));
    }

    QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }

    QTemporaryDir dir;
};

// The DATA bytes that arrive on each transfer channel a side is handed.
struct DataCounter {
    // Every channel handed to this link gets its own slot, in arrival order, so perChannel[1] is
    // the second channel's total.
    explicit DataCounter(LinkService* link)
    {
        QObject::connect(link, &LinkService::transferChannel, link, [this](const QByteArray&, LinkConnection* channel) {
            perChannel.append(0);
            // The index is captured by value, because perChannel grows as more channels arrive.
            const qsizetype index = perChannel.size() - 1;
            latest = channel;
            QObject::connect(channel, &LinkConnection::transferReceived, channel,
                             [this, index, channel](quint8 type, const QByteArray& payload) {
                                 if (type != quint8(TransferMessageType::Data))
                                     return;
                                 // Subtracts the DATA header, so the totals count file bytes only:
                                 // a payload of kDataHeaderSize + 1000 adds 1000.
                                 perChannel[index] += payload.size() - kDataHeaderSize;
                                 // cutWhen is cleared before the close, so one condition cuts one
                                 // channel and the channels after it run through.
                                 if (cutWhen && cutWhen()) {
                                     cutWhen = nullptr;
                                     channel->close();
                                 }
                             });
        });
    }

    QList<qint64> perChannel;
    // The QPointer goes null once the channel object is deleted.
    QPointer<LinkConnection> latest;
    std::function<bool()> cutWhen; // the receiving side closes the channel once this holds
};

// The stage as its integer, then bytes done and the sentence, for failure messages. A missing row
// gives "no row".
std::string describe(const Side& side, const QByteArray& id)
{
    const auto info = side.service->transfer(id);
    if (!info)
        return "no row";
    return std::to_string(int(info->stage)) + " " + std::to_string(info->progress.bytesDone) + " "
        + info->sentence.toStdString();
}

// Hidden files are listed too. An empty string comes back when there is no part or more than one,
// so the caller's isEmpty check also fails on an unexpected second part.
QString partFileIn(const QString& folder)
{
    const QStringList parts = QDir(folder).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden);
    return parts.size() == 1 ? QDir(folder).filePath(parts.first()) : QString();
}

} // namespace

TEST(TransferService, AFileAndATreeArriveByteForByte)
{
    Side alpha("alpha"), bravo("bravo");
    alpha.start();
    bravo.start();
    introduce(alpha.node, bravo.node);
    Sources sources;

    // Two paths are picked. The offer lists two top-level names but five files, because the tree
    // adds a.txt, empty, b.bin and c.bin.
    const QByteArray id = alpha.sendOk("bravo", {sources.path("big.bin"), sources.path("tree")});
    ASSERT_EQ(kTransferIdSize, id.size());
    ASSERT_TRUE(runEventLoopUntil([&] { return !bravo.offers.isEmpty(); }));
    ASSERT_EQ(QList<QByteArray>{id}, bravo.offers);
    const TransferInfo offered = *bravo.service->transfer(id);
    EXPECT_EQ(TransferDirection::Receiving, offered.direction);
    EXPECT_EQ(TransferStage::Offered, offered.stage);
    EXPECT_EQ("alpha", offered.peer);
    EXPECT_EQ((QStringList{QStringLiteral("big.bin"), QStringLiteral("tree")}), offered.names);
    EXPECT_EQ(5, offered.fileCount);
    // 3145745 for big.bin, 5 for a.txt, 0 for empty, 300000 and 70000: 3515750 in all.
    EXPECT_EQ(3 * 1024 * 1024 + 17 + 5 + 300000 + 70000, offered.totalSize);
    EXPECT_FALSE(offered.autoAccepted);
    // The sender's own row stays Offered until bravo answers.
    EXPECT_EQ(TransferStage::Offered, alpha.stageOf(id));

    bravo.service->accept(id);
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.endedIds.size() == 1 && bravo.endedIds.size() == 1; }));
    EXPECT_EQ(TransferStage::Done, alpha.stageOf(id)) << alpha.service->transfer(id)->sentence.toStdString();
    EXPECT_EQ(TransferStage::Done, bravo.stageOf(id)) << bravo.service->transfer(id)->sentence.toStdString();
    EXPECT_EQ(bravo.downloads(), bravo.service->transfer(id)->folder);
    EXPECT_EQ(offered.totalSize, bravo.service->transfer(id)->progress.bytesDone);
    EXPECT_EQ(5, bravo.service->transfer(id)->progress.filesDone);
    // treeOf maps relative paths to contents, so this compares every name and byte of the source
    // folder with the downloads.
    EXPECT_EQ(treeOf(sources.dir.path()), treeOf(bravo.downloads()));

    // Ended rows go when cleared; the files stay.
    bravo.service->clear(id);
    // clear drops the ended row from the service. The next line checks that the received files are
    // untouched.
    EXPECT_FALSE(bravo.service->transfer(id));
    EXPECT_EQ(treeOf(sources.dir.path()), treeOf(bravo.downloads()));
}

TEST(TransferService, ADeclinedOfferLeavesNothingOnDisk)
{
    Side alpha("alpha"), bravo("bravo");
    alpha.start();
    bravo.start();
    introduce(alpha.node, bravo.node);
    Sources sources;

    const QByteArray id = alpha.sendOk("bravo", {sources.path("tree")});
    ASSERT_TRUE(runEventLoopUntil([&] { return !bravo.offers.isEmpty(); }));
    // Declining ends both sides. The sender is also expected to drop what it kept for retries.
    bravo.service->decline(id);
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.endedIds.size() == 1 && bravo.endedIds.size() == 1; }));
    EXPECT_EQ(TransferStage::Declined, alpha.stageOf(id));
    EXPECT_EQ(TransferStage::Declined, bravo.stageOf(id));
    EXPECT_TRUE(treeOf(bravo.downloads()).isEmpty());
    // Nothing is left to offer again either.
    EXPECT_TRUE(pendingSends(alpha.stateFolder()).isEmpty());
    QString error;
    // With nothing kept, retry fails and must say why.
    EXPECT_FALSE(alpha.service->retry(id, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(TransferService, OnlyVerifiedSendersAreAcceptedWithoutAskingAndOnlyWhenTheUserSaysSo)
{
    struct Case {
        const char* name;
        bool verified;
        bool option;
        bool autoAccepted;
    };
    // Only the first case, verified with the option on, auto-accepts. Pinning alone is not enough.
    const Case cases[] = {
        {"verified, option on", true, true, true},
        {"verified, option off", true, false, false},
        {"pinned but not verified, option on", false, true, false},
        {"neither", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side alpha("alpha"), bravo("bravo");
        alpha.start();
        bravo.start();
        introduce(alpha.node, bravo.node);
        // Set before the offer arrives; the service reads it through the config callable.
        bravo.acceptVerified = c.option;
        // A mail pins alpha at bravo first.
        ASSERT_EQ(LinkSendResult::Queued, alpha.node.service->sendMail("bravo", "hello", nullptr, nullptr));
        ASSERT_TRUE(runEventLoopUntil([&] { return alpha.node.delivered.size() == 1; }));
        // Verification is marked on the receiving side, about the sender's name.
        if (c.verified) {
            ASSERT_TRUE(bravo.node.service->markVerified("alpha"));
        }
        Sources sources;
        const QByteArray id = alpha.sendOk("bravo", {sources.path("tree")});
        // Waits for bravo's row rather than an offer, because an auto-accepted transfer emits no
        // offerArrived.
        ASSERT_TRUE(runEventLoopUntil([&] { return bravo.service->transfer(id).has_value(); }));
        if (c.autoAccepted) {
            ASSERT_TRUE(runEventLoopUntil([&] { return bravo.endedIds.size() == 1; }));
            EXPECT_TRUE(bravo.offers.isEmpty());
            EXPECT_TRUE(bravo.service->transfer(id)->autoAccepted);
            EXPECT_EQ(TransferStage::Done, bravo.stageOf(id));
            EXPECT_EQ(treeOf(sources.dir.path()).value("tree/inner/b.bin"),
                      treeOf(bravo.downloads()).value("tree/inner/b.bin"));
        } else {
            // Nothing ends in these cases, so the loop runs a fixed 100 ms, then checks that the
            // offer still waits and that no file was written.
            runEventLoopFor(100);
            EXPECT_EQ(QList<QByteArray>{id}, bravo.offers);
            EXPECT_EQ(TransferStage::Offered, bravo.stageOf(id));
            EXPECT_FALSE(bravo.service->transfer(id)->autoAccepted);
            EXPECT_TRUE(treeOf(bravo.downloads()).isEmpty());
        }
    }
}

TEST(TransferService, NamesWithoutTheLinkOrWithAChangedKeyAreRefusedWithASentence)
{
    // The impostor uses bravo's name with its own node, so its key differs from the one alpha pins
    // below.
    Side alpha("alpha"), bravo("bravo"), impostor("bravo");
    alpha.start();
    bravo.start();
    impostor.start();
    introduce(alpha.node, bravo.node);
    // Delivering a mail to the real bravo pins bravo's key at alpha.
    ASSERT_EQ(LinkSendResult::Queued, alpha.node.service->sendMail("bravo", "pins bravo", nullptr, nullptr));
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.node.delivered.size() == 1; }));
    // Alpha now also hears the impostor, so the name bravo comes with a key other than the pinned
    // one.
    alpha.node.hear(impostor.node);
    Sources sources;
    struct Case {
        const char* name;
        QByteArray to;
        QStringList paths;
        const char* says;
    };
    const Case cases[] = {
        {"a name without the link", "charlie", {sources.path("tree")}, "does not speak the Kestro link"},
        {"a name whose key changed", "bravo", {sources.path("tree")}, "key has changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        // A null id pointer is passed: only the error is wanted.
        EXPECT_FALSE(alpha.service->send(c.to, c.paths, nullptr, &error));
        EXPECT_TRUE(error.contains(QString::fromLatin1(c.says))) << error.toStdString();
    }
    // A refused send leaves no row behind.
    EXPECT_TRUE(alpha.service->transfers().isEmpty());
}

// A file larger than what the buffers on the way hold, so that a cut
// finds the sender with bytes it has not handed to the link yet.
constexpr qsizetype kCutFileSize = qsizetype(40) * 1024 * 1024 + 5;

// The receiver's channel is cut early; offered again, the transfer goes
// on from what the ".part" holds: the second channel carries exactly the
// bytes that were missing, and the file arrives whole.
TEST(TransferService, ACutTransferResumesWithOnlyTheMissingBytes)
{
    Side alpha("alpha"), bravo("bravo");
    alpha.retryEvery = 1h; // offered again by hand below, once the part is measured
    alpha.start();
    bravo.start();
    introduce(alpha.node, bravo.node);
    Sources sources(kCutFileSize);
    const qint64 size = kCutFileSize;
    // Counts on bravo's side, the receiving end of each channel.
    DataCounter counter(bravo.node.service.get());

    const QByteArray id = alpha.sendOk("bravo", {sources.path("big.bin")});
    // Cut once bravo has written a part of the file.
    counter.cutWhen = [&] { return bravo.service->transfer(id)->progress.bytesDone >= qint64{1024} * 1024; };
    ASSERT_TRUE(runEventLoopUntil([&] { return !bravo.offers.isEmpty(); }));
    bravo.service->accept(id);
    // After the cut, both sides wait for a new channel instead of ending.
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return alpha.stageOf(id) == TransferStage::Waiting && bravo.stageOf(id) == TransferStage::Waiting; }));
    runEventLoopFor(100); // the cut receiver's worker stops
    const QString part = partFileIn(bravo.downloads());
    ASSERT_FALSE(part.isEmpty());
    // What the part holds on disk, measured after the worker has stopped, so it no longer grows.
    const qint64 held = QFileInfo(part).size();
    EXPECT_GT(held, 0);
    EXPECT_LT(held, size);

    QString error;
    // The re-offer by hand. retryEvery of an hour keeps the timer from racing it.
    ASSERT_TRUE(alpha.service->retry(id, &error)) << error.toStdString();
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.endedIds.size() == 1 && bravo.endedIds.size() == 1; }))
        << describe(alpha, id) << " | " << describe(bravo, id);
    EXPECT_EQ(TransferStage::Done, alpha.stageOf(id));
    EXPECT_EQ(TransferStage::Done, bravo.stageOf(id));
    EXPECT_EQ(QList<QByteArray>{id}, bravo.offers); // resumed without asking again
    ASSERT_EQ(2, counter.perChannel.size());
    // The second channel carries exactly what the part lacked. For example, a part holding 3 MiB
    // of the 40 MiB + 5 file leaves 37 MiB + 5 bytes to send.
    EXPECT_EQ(size - held, counter.perChannel[1]);
    EXPECT_EQ(readFileBytes(nativeOf(sources.path("big.bin"))),
              readFileBytes(nativeOf(bravo.downloads()) + "/big.bin"));
    // Once the transfer is Done, the sender keeps nothing to offer again.
    EXPECT_TRUE(pendingSends(alpha.stateFolder()).isEmpty());
}

// A sender that was closed mid-transfer finds its transfer at the next
// start and offers it again once the peer is live.
TEST(TransferService, ATransferLeftByAClosedSenderGoesOnAfterItsNextStart)
{
    Side alpha("alpha"), bravo("bravo");
    alpha.retryEvery = 1h; // offered again only by the next start
    alpha.start();
    bravo.start();
    introduce(alpha.node, bravo.node);
    Sources sources(kCutFileSize);
    DataCounter counter(bravo.node.service.get());
    // value(0) reads 0 until the first channel appears, so the condition is safe to call before
    // any channel exists.
    counter.cutWhen = [&] { return counter.perChannel.value(0) >= qint64{1024} * 1024; };

    const QByteArray id = alpha.sendOk("bravo", {sources.path("big.bin")});
    ASSERT_TRUE(runEventLoopUntil([&] { return !bravo.offers.isEmpty(); }));
    bravo.service->accept(id);
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.stageOf(id) == TransferStage::Waiting; }));
    // Destroys the sending service mid-transfer, then builds a new one over the same state folder
    // and restores from it.
    alpha.service.reset();
    alpha.startService();
    alpha.service->restore();
    // The restored service shows the one transfer it found on disk, under the same id.
    ASSERT_EQ(1, alpha.service->transfers().size());
    EXPECT_EQ(id, alpha.service->transfers().first().id);
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.endedIds.size() == 1 && bravo.endedIds.size() == 1; }))
        << describe(alpha, id) << " | " << describe(bravo, id) << " | " << counter.perChannel.size();
    EXPECT_EQ(TransferStage::Done, alpha.stageOf(id));
    EXPECT_EQ(TransferStage::Done, bravo.stageOf(id));
    EXPECT_EQ(readFileBytes(nativeOf(sources.path("big.bin"))),
              readFileBytes(nativeOf(bravo.downloads()) + "/big.bin"));
}

// Offers beyond what may wait for the user are closed unanswered, as are a
// peer's channels beyond its share.
TEST(TransferService, OffersBeyondTheLimitsAreClosed)
{
    Side bravo("bravo");
    bravo.start();
    // With kMaxTransfersPerPeer + 1 channels from each sender, the senders together offer more
    // than kMaxOffersWaiting.
    constexpr int kSenders = 5;
    std::vector<std::unique_ptr<Node>> senders;
    QHash<QByteArray, int> senderOf;
    int channelsOpen = 0;
    // Opens one channel to bravo and sends one offer on it once the channel is ready. Each close
    // counts the channel down.
    auto offerFrom = [&](int s, const QByteArray& id) {
        QPointer<LinkConnection> channel = senders[s]->service->openTransferChannel("bravo");
        ASSERT_TRUE(channel);
        ++channelsOpen;
        TransferOffer offer;
        offer.id = id;
        // One empty folder entry: no size and no hash, so the offer stays small and asks for no
        // disk room.
        offer.entries = {{EntryKind::Folder, "folder", 0, {}}};
        senderOf.insert(id, s);
        // The encoded bytes are captured by value, because the offer is local to this call.
        QObject::connect(channel, &LinkConnection::ready, channel, [channel, bytes = encodeOffer(offer)] {
            channel->sendTransfer(quint8(TransferMessageType::Offer), bytes);
        });
        QObject::connect(channel, &LinkConnection::closed, channel, [&channelsOpen] { --channelsOpen; });
    };
    for (int s = 0; s < kSenders; ++s) {
        senders.push_back(std::make_unique<Node>("sender" + QByteArray::number(s)));
        senders.back()->start();
        introduce(*senders.back(), bravo.node);
    }
    // Each sender opens one channel more than its share: 25 in all.
    for (int s = 0; s < kSenders; ++s)
        for (int i = 0; i <= TransferService::kMaxTransfersPerPeer; ++i)
            offerFrom(s, QByteArray::number(s * 100 + i).rightJustified(kTransferIdSize, 'x'));
    // Waits until exactly kMaxOffersWaiting offers reached the user and exactly that many channels
    // are still open. Every channel beyond that has been closed.
    ASSERT_TRUE(runEventLoopUntil([&] {
        return bravo.offers.size() == TransferService::kMaxOffersWaiting
            && channelsOpen == TransferService::kMaxOffersWaiting;
    })) << bravo.offers.size()
        << " offers, " << channelsOpen << " channels open";
    // A further 100 ms to make sure no late offer slips in after the limit was reached.
    runEventLoopFor(100);
    EXPECT_EQ(TransferService::kMaxOffersWaiting, bravo.offers.size());
    EXPECT_EQ(TransferService::kMaxOffersWaiting, bravo.service->transfers().size());
    QHash<int, int> perSender;
    for (const QByteArray& id : std::as_const(bravo.offers))
        ++perSender[senderOf.value(id)];
    // No single sender fills more than its share of the waiting offers.
    for (auto it = perSender.cbegin(); it != perSender.cend(); ++it)
        EXPECT_LE(it.value(), TransferService::kMaxTransfersPerPeer) << "sender" << it.key();

    // An answered offer makes room for its sender's next.
    const QByteArray answered = bravo.offers.first();
    // Declining answers the offer and frees a place for that same sender.
    bravo.service->decline(answered);
    ASSERT_TRUE(runEventLoopUntil([&] { return bravo.stageOf(answered) == TransferStage::Declined; }));
    // A fresh id from the sender whose offer was declined.
    offerFrom(senderOf.value(answered), QByteArray(kTransferIdSize, 'L'));
    // The declined id stays in offers, so the new one makes the count kMaxOffersWaiting + 1.
    ASSERT_TRUE(runEventLoopUntil([&] { return bravo.offers.size() == TransferService::kMaxOffersWaiting + 1; }));
    EXPECT_EQ(QByteArray(kTransferIdSize, 'L'), bravo.offers.last());
}
