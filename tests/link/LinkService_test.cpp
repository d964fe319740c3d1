/*
 * Drives two or three loopback Node instances through LinkService and checks mail delivery,
 * acknowledgement and storing. It also covers holding and retrying mail, an outbox that survives
 * restarts, key pinning and blocking on a changed key, the bounded peer table, silence timeouts
 * and the refusal of planted files. Each test starts nodes over their own temporary folders and
 * introduces them by handing announcements over by hand. It then spins the event loop until one of
 * the signal lists that Node records changes. Some tests skip a node and open a LinkConnection
 * with connectLink, speaking for a copied identity directly.
 */
#include "link/LinkService.h"

#include "core/OwnFile.h"
#include "tests/link/LinkTestNode.h"
#include "tests/support/EventLoop.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using testsupport::runEventLoopFor;
using testsupport::runEventLoopUntil;
using namespace std::chrono_literals;

using testsupport::introduce;
using testsupport::kLoopback;
using testsupport::Node;
using testsupport::StoredMail;

namespace {

// Expects the mail to be queued with an id of kMailIdSize bytes, and returns that id so a test can
// match it against a later delivered or held signal. The checks are EXPECT, not ASSERT, so on
// failure the test goes on and the returned id may be empty.
QByteArray sendOk(Node& from, const QByteArray& to, const QByteArray& text)
{
    QByteArray id;
    QString error;
    EXPECT_EQ(LinkSendResult::Queued, from.service->sendMail(to, text, &id, &error)) << error.toStdString();
    EXPECT_EQ(kMailIdSize, id.size());
    return id;
}

} // namespace

TEST(LinkService, MailIsDeliveredAcknowledgedAndStoredOnce)
{
    Node alpha("alpha"), bravo("bravo");
    alpha.start();
    bravo.start();
    introduce(alpha, bravo);

    // The prefix is 19 bytes, so the text totals kMaxMailText - 1 bytes: just under the limit,
    // with a CR LF that must arrive unchanged.
    const QByteArray text = "line one\r\nline two " + QByteArray(kMaxMailText - 20, 'x');
    const QByteArray id = sendOk(alpha, "bravo", text);
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.delivered.isEmpty(); }));
    // Keeps running after the first delivery so that a second delivery or a second store would
    // show in the counts below.
    runEventLoopFor(50);

    EXPECT_EQ((QList<std::pair<QByteArray, QByteArray>>{{"bravo", id}}), alpha.delivered);
    ASSERT_EQ(1, bravo.stored.size());
    EXPECT_EQ("alpha", bravo.stored[0].name);
    EXPECT_EQ(text, bravo.stored[0].text);
    // Every node listens on kLoopback, so that is the sender address the store callback sees.
    EXPECT_EQ(kLoopback, bravo.stored[0].from);
    EXPECT_TRUE(alpha.held.isEmpty());
    EXPECT_EQ(0, alpha.outboxCount("bravo"));
    // The first channel pinned each side's key on the other.
    ASSERT_TRUE(alpha.service->peer("bravo")->pin);
    EXPECT_EQ(bravo.service->identity().fingerprint(), alpha.service->peer("bravo")->pin->fingerprint);
    EXPECT_TRUE(bravo.service->isPinned("alpha"));
    EXPECT_EQ(alpha.service->shortCodeFor("bravo"), bravo.service->shortCodeFor("alpha"));

    // The two users read the code to each other and found it equal.
    QString error;
    ASSERT_TRUE(alpha.service->markVerified("bravo", &error)) << error.toStdString();
    EXPECT_TRUE(alpha.service->peer("bravo")->pin->verified);
    // charlie was never pinned, so there is nothing to verify and an error is reported.
    EXPECT_FALSE(alpha.service->markVerified("charlie", &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(LinkService, SendRefusesWhatTheLinkCannotCarry)
{
    Node alpha("alpha"), bravo("bravo");
    alpha.start();
    bravo.start();
    alpha.hear(bravo);
    struct Case {
        const char* name;
        QByteArray to;
        QByteArray text;
        LinkSendResult result;
    };
    // The first case is refused before any frame is built because the name is not in the peer
    // table; the second is one byte over the limit.
    const Case cases[] = {
        {"a name that never announced the link", "charlie", "hello", LinkSendResult::NotLink},
        {"a text longer than a frame holds", "bravo", QByteArray(kMaxMailText + 1, 'x'), LinkSendResult::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(c.result, alpha.service->sendMail(c.to, c.text, nullptr, &error));
        // Only Failed fills in the error text; NotLink returns with it empty.
        EXPECT_EQ(c.result == LinkSendResult::Failed, !error.isEmpty());
    }
    // Neither refused send left anything in bravo's outbox.
    EXPECT_EQ(0, alpha.outboxCount("bravo"));
}

TEST(LinkService, MailToAPeerThatIsDownIsHeldAndDeliveredWhenItIsHeardAgain)
{
    Node alpha("alpha"), bravo("bravo");
    alpha.start();
    bravo.start();
    introduce(alpha, bravo);
    bravo.stop(); // its port now refuses

    const QByteArray first = sendOk(alpha, "bravo", "first");
    const QByteArray second = sendOk(alpha, "bravo", "second");
    // The channel to the closed port fails, and held is emitted once for each mail.
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.held.size() == 2; }));
    runEventLoopFor(50);
    EXPECT_EQ((QList<std::pair<QByteArray, QByteArray>>{{"bravo", first}, {"bravo", second}}), alpha.held);
    EXPECT_EQ(2, alpha.outboxCount("bravo"));

    // Back, it asks who is there and hears alpha's announcement first.
    bravo.start();
    // bravo's new service is bound to a freshly assigned port, and bravo hears alpha first so that
    // it will accept alpha's channel.
    bravo.hear(alpha);
    // bravo never left alpha's table, so the answer is Known rather than Reply, yet the new port
    // in the announcement is the one the held mail goes to.
    EXPECT_EQ(LinkHeard::Known, alpha.hear(bravo)); // live all along; its new port counts
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.delivered.size() == 2; }));
    runEventLoopFor(50);
    ASSERT_EQ(2, bravo.stored.size());
    EXPECT_EQ("first", bravo.stored[0].text);
    EXPECT_EQ("second", bravo.stored[1].text);
    // Still two: the successful retry did not emit held again for mails already reported.
    EXPECT_EQ(2, alpha.held.size()); // each said once
    EXPECT_EQ(0, alpha.outboxCount("bravo"));
}

TEST(LinkService, TheSenderAnnouncesItselfBeforeItsChannelToAReceiverThatNeverHeardIt)
{
    Node alpha("alpha"), bravo("bravo");
    alpha.start();
    bravo.start();
    // Only alpha has heard; bravo has no entry for alpha and would refuse its channel.
    alpha.hear(bravo); // bravo started after alpha's last announcement
    QList<QHostAddress> announcedBeforeConnecting;
    // Stands in for the network: whenever alpha announces itself to an address, bravo hears
    // alpha's announcement at once, before the channel is opened.
    QObject::connect(alpha.service.get(), &LinkService::announceTo, alpha.service.get(),
                     [&](const QHostAddress& address) {
                         announcedBeforeConnecting.append(address);
                         bravo.hear(alpha); // the datagram arrives
                     });

    sendOk(alpha, "bravo", "let in");
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.delivered.isEmpty(); }));
    // Exactly one announcement, to loopback, came ahead of the channel that delivered the mail.
    EXPECT_EQ(QList<QHostAddress>{kLoopback}, announcedBeforeConnecting);
    ASSERT_EQ(1, bravo.stored.size());
    EXPECT_EQ("alpha", bravo.stored[0].name);
}

TEST(LinkService, APeerThatRefusedUsIsNotTriedAgainOnEachOfItsAnnouncements)
{
    Node alpha("alpha"), bravo("bravo");
    alpha.start();
    bravo.start();
    alpha.hear(bravo); // bravo does not know alpha: it refuses alpha's channel
    sendOk(alpha, "bravo", "refused at first");
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.held.isEmpty(); }));
    // announcedTo counts the tries here, because each channel attempt is preceded by one
    // announcement.
    EXPECT_EQ(1, alpha.announcedTo.size()); // one try, announced before it

    // Its announcements answering ours would each set off another try.
    for (int i = 0; i < 3; ++i)
        alpha.hear(bravo);
    runEventLoopFor(100);
    // Repeats of an unchanged announcement after a refusal set off no new try.
    EXPECT_EQ(1, alpha.announcedTo.size());
    EXPECT_TRUE(bravo.stored.isEmpty());

    // Something new in its announcement (it restarted) is worth a try at once.
    bravo.start();
    bravo.hear(alpha);
    alpha.hear(bravo);
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.delivered.isEmpty(); }));
    // The second try was again preceded by an announcement, so the count is now 2.
    EXPECT_EQ(2, alpha.announcedTo.size());
    ASSERT_EQ(1, bravo.stored.size());
}

TEST(LinkService, OutboxOutlivesARestartOfTheSender)
{
    Node alpha("alpha"), bravo("bravo");
    alpha.start();
    bravo.start();
    introduce(alpha, bravo);
    bravo.stop();
    const QByteArray id = sendOk(alpha, "bravo", "kept across the restart");
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.held.isEmpty(); }));

    // Restarting over the same folder replaces the in-memory peer table, but the outbox is read
    // back from the folder.
    alpha.start();
    bravo.start();
    EXPECT_FALSE(alpha.service->speaksLink("bravo")); // not heard since the restart
    bravo.hear(alpha);
    // The peer table is empty after the restart, so bravo counts as new and gets a Reply.
    EXPECT_EQ(LinkHeard::Reply, alpha.hear(bravo));
    // The mail sent before the restart was reloaded from the folder.
    EXPECT_EQ(1, alpha.outboxCount("bravo"));
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.delivered.isEmpty(); }));
    EXPECT_EQ(id, alpha.delivered[0].second);

    // Delivered means gone from the file too.
    alpha.start();
    alpha.hear(bravo);
    runEventLoopFor(100);
    EXPECT_EQ(0, alpha.outboxCount("bravo"));
    // bravo.stored lives in the Node, not the service, so it counts across all of bravo's
    // restarts.
    ASSERT_EQ(1, bravo.stored.size());
    EXPECT_EQ("kept across the restart", bravo.stored[0].text);
}

TEST(LinkService, AMailTheReceiverCannotStoreIsNotAcknowledgedAndIsTriedAgain)
{
    Node alpha("alpha"), bravo("bravo");
    // With a 50 ms retry, the 200 ms wait below covers several attempts.
    alpha.retryEvery = 50ms;
    alpha.start();
    bravo.start();
    introduce(alpha, bravo);
    // The store callback now returns false, and bravo must not acknowledge a mail it could not
    // store.
    bravo.accepting = false;

    const QByteArray id = sendOk(alpha, "bravo", "disk full");
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.held.isEmpty(); }));
    runEventLoopFor(200); // several tries
    EXPECT_TRUE(alpha.delivered.isEmpty());
    EXPECT_EQ(1, alpha.outboxCount("bravo"));
    // held is emitted once for the mail, however many retries fail.
    EXPECT_EQ(1, alpha.held.size());

    bravo.accepting = true;
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.delivered.isEmpty(); }));
    EXPECT_EQ(id, alpha.delivered[0].second);
    ASSERT_EQ(1, bravo.stored.size());
    EXPECT_EQ("disk full", bravo.stored[0].text);
}

TEST(LinkService, ARepeatedMailIsAcknowledgedButNotStoredAgainEvenAfterARestart)
{
    Node alpha("alpha"), bravo("bravo");
    alpha.start();
    bravo.start();
    // bravo hears alpha so that it has an entry for alpha's key and accepts the channel that uses
    // it.
    bravo.hear(alpha);
    const LinkIdentity identity = alpha.service->identity();
    const QByteArray bravoKey = bravo.service->identity().fingerprint();
    alpha.stop(); // its identity speaks for itself below
    // The same 16-byte id is sent in every round, so rounds two and three are repeats of the
    // first.
    const QByteArray id = QByteArray::fromHex("0123456789abcdef0123456789abcdef");

    for (const char* round : {"first send", "the repeat", "the repeat after the receiver restarted"}) {
        SCOPED_TRACE(round);
        // The third round runs against a new service over the same folder, so spotting the repeat
        // must not depend on in-memory state of the old service.
        if (QByteArrayView(round).endsWith("restarted"))
            bravo.start();
        // The channel is created with owner as its last argument; owner lives only for this round.
        QObject owner;
        LinkConnection* channel = connectLink(
            identity, kLoopback, bravo.service->port(),
            [&bravoKey](const QHostAddress&, const QByteArray& fp) { return fp == bravoKey; }, &owner);
        QList<QByteArray> acks;
        QObject::connect(channel, &LinkConnection::ackReceived, channel,
                         [&acks](const QByteArray& ack) { acks.append(ack); });
        ASSERT_TRUE(runEventLoopUntil([&] { return channel->isReady(); }));
        ASSERT_TRUE(channel->sendMail(id, "only once"));
        ASSERT_TRUE(runEventLoopUntil([&] { return !acks.isEmpty(); }));
        EXPECT_EQ(QList<QByteArray>{id}, acks);
        // bravo.stored persists across the restart, so 1 here means only the first round stored
        // the mail, while every round still got its ack.
        EXPECT_EQ(1, bravo.stored.size());
    }
}

TEST(LinkService, OnlyItsReceiverCanAcknowledgeAMail)
{
    Node alpha("alpha"), bravo("bravo"), charlie("charlie");
    alpha.start();
    bravo.start();
    charlie.start();
    alpha.hear(bravo);
    alpha.hear(charlie);
    // charlie is stopped after being heard, so the mail for charlie is held and stays in alpha's
    // outbox.
    charlie.stop();
    const QByteArray forCharlie = sendOk(alpha, "charlie", "for charlie only");
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.held.isEmpty(); }));

    // bravo, on a channel of its own, acknowledges charlie's mail.
    const LinkIdentity bravoIdentity = bravo.service->identity();
    const QByteArray alphaKey = alpha.service->identity().fingerprint();
    bravo.stop();
    QObject owner;
    LinkConnection* channel = connectLink(
        bravoIdentity, kLoopback, alpha.service->port(),
        [&alphaKey](const QHostAddress&, const QByteArray& fp) { return fp == alphaKey; }, &owner);
    // The raw channel speaks with bravo's identity. Waiting until alpha has pinned bravo means the
    // ack below arrives on a channel alpha has accepted as bravo.
    ASSERT_TRUE(runEventLoopUntil([&] { return channel->isReady() && alpha.service->isPinned("bravo"); }));
    // Acknowledges an id that belongs to charlie's outbox entry, not to any mail sent to bravo.
    ASSERT_TRUE(channel->sendAck(forCharlie));
    runEventLoopFor(100);
    EXPECT_TRUE(alpha.delivered.isEmpty());
    // The ack from the wrong peer neither emitted delivered nor removed the mail.
    EXPECT_EQ(1, alpha.outboxCount("charlie"));
}

TEST(LinkService, AChannelFromAnUnknownCertificateIsRefused)
{
    Node bravo("bravo"), alpha("alpha");
    bravo.start();
    alpha.start();
    QTemporaryDir malloryFolder;
    // A key loaded from a fresh folder, which no node has ever heard or pinned.
    const auto mallory = LinkIdentity::loadOrCreate(malloryFolder.path()).identity;
    ASSERT_TRUE(mallory);
    const QByteArray bravoKey = bravo.service->identity().fingerprint();

    struct Case {
        const char* name;
        bool bravoKnowsAlpha; // pinned, announced from loopback, where mallory connects from
        bool mismatch;
    };
    const Case cases[] = {
        {"nobody announced it", false, false},
        {"from the address of a pinned peer", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases run in order; only the second pins alpha on bravo, and that pin is what turns
        // mallory's loopback connection into a mismatch for alpha.
        if (c.bravoKnowsAlpha) {
            introduce(alpha, bravo);
            sendOk(alpha, "bravo", "pins alpha on bravo");
            ASSERT_TRUE(runEventLoopUntil([&] { return bravo.service->isPinned("alpha"); }));
        }
        QObject owner;
        LinkConnection* channel = connectLink(
            *mallory, kLoopback, bravo.service->port(),
            [&bravoKey](const QHostAddress&, const QByteArray& fp) { return fp == bravoKey; }, &owner);
        bool closed = false;
        QObject::connect(channel, &LinkConnection::closed, channel, [&closed] { closed = true; });
        // Tries to send the moment the channel is ready; the loop below waits for bravo to close
        // it.
        QObject::connect(channel, &LinkConnection::ready, channel,
                         [channel] { channel->sendMail(QByteArray(kMailIdSize, 'm'), "forged"); });
        ASSERT_TRUE(runEventLoopUntil([&] { return closed; }));
        runEventLoopFor(50);
        for (const StoredMail& mail : bravo.stored)
            EXPECT_NE("forged", mail.text);
        // With nothing pinned for the address, the channel is simply refused. When alpha is pinned
        // and announced from loopback, another certificate from there is recorded as a mismatch
        // for alpha.
        EXPECT_EQ(c.mismatch, bravo.mismatches.contains("alpha"));
        if (c.mismatch) {
            EXPECT_TRUE(bravo.service->peer("alpha")->keyChanged);
            EXPECT_EQ(mallory->fingerprint(), bravo.service->peer("alpha")->changedKey);
            // alpha announcing its pinned key again is not enough; the
            // channel bravo then opens to it, proving that key, is.
            bravo.hear(alpha);
            EXPECT_TRUE(bravo.service->peer("alpha")->keyChanged);
            ASSERT_TRUE(runEventLoopUntil([&] { return !bravo.service->peer("alpha")->keyChanged; }));
        }
    }
}

TEST(LinkService, AnotherKeyForAPinnedNameBlocksTheLinkUntilAccepted)
{
    // impostor has its own folder and so its own key, but it announces the name bravo.
    Node alpha("alpha"), bravo("bravo"), impostor("bravo");
    alpha.start();
    bravo.start();
    impostor.start();
    introduce(alpha, bravo);
    sendOk(alpha, "bravo", "to the real bravo");
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.delivered.size() == 1; }));

    // A contradicting announcement still gets a Reply, but it records the new key as changedKey
    // and leaves the pin as it was.
    EXPECT_EQ(LinkHeard::Reply, alpha.hear(impostor));
    auto info = alpha.service->peer("bravo");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->keyChanged);
    EXPECT_EQ(impostor.service->identity().fingerprint(), info->changedKey);
    EXPECT_EQ(bravo.service->identity().fingerprint(), info->pin->fingerprint);
    // While keyChanged is set, sending to the name is refused before anything is queued.
    EXPECT_EQ(LinkSendResult::Blocked, alpha.service->sendMail("bravo", "secret", nullptr, nullptr));
    runEventLoopFor(100);
    EXPECT_TRUE(impostor.stored.isEmpty());

    // The user compared codes and took the new key.
    QString error;
    // Accepting moves changedKey into the pin and clears verified, as the checks below show.
    ASSERT_TRUE(alpha.service->acceptNewKey("bravo", &error)) << error.toStdString();
    info = alpha.service->peer("bravo");
    EXPECT_FALSE(info->keyChanged);
    EXPECT_EQ(impostor.service->identity().fingerprint(), info->pin->fingerprint);
    EXPECT_FALSE(info->pin->verified);
    // impostor must hear alpha before it will accept alpha's channel.
    impostor.hear(alpha);
    sendOk(alpha, "bravo", "after accepting");
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.delivered.size() == 2; }));
    ASSERT_EQ(1, impostor.stored.size());
    EXPECT_EQ("after accepting", impostor.stored[0].text);

    // The key now pinned is the one a repeat of the old announcement contradicts.
    EXPECT_EQ(LinkHeard::Reply, alpha.hear(bravo));
    // The real bravo's unchanged announcement is now the contradicting one.
    EXPECT_TRUE(alpha.service->peer("bravo")->keyChanged);
}

TEST(LinkService, AManInTheMiddleShowingAnotherCertificateIsRefusedUntilThePinnedKeyIsProved)
{
    Node alpha("alpha"), bravo("bravo"), mallory("mallory");
    alpha.start();
    bravo.start();
    mallory.start();
    introduce(alpha, bravo);
    sendOk(alpha, "bravo", "pins bravo");
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.delivered.size() == 1; }));

    // mallory claims bravo's name and key, but its port and certificate are
    // its own. (alpha restarts so that no channel to bravo is open.)
    alpha.start();
    // Carries bravo's name and pinned key, so only the channel can reveal the difference.
    LinkAnnouncement forged = bravo.announcement();
    forged.port = mallory.service->port();
    // The third argument is the hearer's own name.
    EXPECT_EQ(LinkHeard::Reply, alpha.service->heard(forged, kLoopback, "alpha")); // new since the restart
    const QByteArray id = sendOk(alpha, "bravo", "for bravo only");
    // The channel to mallory's port shows mallory's certificate instead of the pinned key. That
    // sets keyChanged and emits keyMismatch, and the mail is held rather than sent.
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.mismatches.isEmpty(); }));
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.held.isEmpty(); }));
    EXPECT_EQ(QList<QByteArray>{"bravo"}, alpha.mismatches);
    auto info = alpha.service->peer("bravo");
    EXPECT_TRUE(info->keyChanged);
    EXPECT_EQ(mallory.service->identity().fingerprint(), info->changedKey);
    EXPECT_TRUE(mallory.stored.isEmpty());
    EXPECT_EQ(LinkSendResult::Blocked, alpha.service->sendMail("bravo", "more", nullptr, nullptr));

    // An announcement alone does not lift what a channel showed; the channel
    // it leads to proves the pinned key, and the held mail goes.
    alpha.hear(bravo);
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.delivered.size() == 2; }));
    EXPECT_EQ(id, alpha.delivered[1].second);
    EXPECT_FALSE(alpha.service->peer("bravo")->keyChanged);
    // The successful channel to the real bravo clears keyChanged without emitting another
    // mismatch.
    EXPECT_EQ(1, alpha.mismatches.size());
    EXPECT_TRUE(mallory.stored.isEmpty());
}

TEST(LinkService, HeardAnswersNewChangedAndOwnAnnouncements)
{
    QTemporaryDir keys;
    const auto carolIdentity = LinkIdentity::loadOrCreate(keys.filePath(QStringLiteral("carol"))).identity;
    const auto otherIdentity = LinkIdentity::loadOrCreate(keys.filePath(QStringLiteral("other"))).identity;
    ASSERT_TRUE(carolIdentity && otherIdentity);
    const QByteArray carolKey = carolIdentity->fingerprint();
    const QByteArray otherKey = otherIdentity->fingerprint();

    Node alpha("alpha");
    // The folder is created and carol is pinned through PinStore before start, so the service
    // loads that pin from the folder's pins file.
    ASSERT_TRUE(makeOwnFolder(alpha.config().folder));
    PinStore pins(QDir(alpha.config().folder).filePath(QStringLiteral("pins")));
    ASSERT_TRUE(pins.load());
    ASSERT_TRUE(pins.pin("carol", carolKey));
    alpha.start();
    const QByteArray ownKey = alpha.service->identity().fingerprint();

    struct Step {
        const char* name;
        QByteArray peer;
        QByteArray key;
        LinkHeard expected;
        bool keyChanged;
    };
    const Step steps[] = {
        {"a new peer", "bravo", otherKey, LinkHeard::Reply, false},
        {"the same peer again", "bravo", otherKey, LinkHeard::Known, false},
        {"our own announcement", "alpha", ownKey, LinkHeard::Ignored, false},
        {"our key under another name", "echo", ownKey, LinkHeard::Ignored, false},
        {"a pinned name with its key", "carol", carolKey, LinkHeard::Reply, false},
        {"the pinned name again", "carol", carolKey, LinkHeard::Known, false},
        {"the pinned name with another key", "carol", otherKey, LinkHeard::Reply, true},
        {"that other key again", "carol", otherKey, LinkHeard::Reply, true},
        {"the pinned key once more", "carol", carolKey, LinkHeard::Known, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Fields are name, version, port and key; the port is never connected to here, because
        // heard only updates the table.
        const LinkAnnouncement announcement{s.peer, kLinkVersion, 26260, s.key};
        EXPECT_EQ(s.expected, alpha.service->heard(announcement, kLoopback, "alpha"));
        const auto info = alpha.service->peer(s.peer);
        // An announcement carrying our own name or our own key is ignored and leaves no table
        // entry.
        if (s.expected == LinkHeard::Ignored) {
            EXPECT_FALSE(info);
            continue;
        }
        ASSERT_TRUE(info);
        EXPECT_EQ(s.keyChanged, info->keyChanged);
        // announced always follows the latest key heard, even when it contradicts the pin.
        EXPECT_EQ(s.key, info->announced);
    }
    // Only bravo and carol entered the table; alpha and echo were ignored.
    EXPECT_EQ(2, alpha.service->peers().size());

    // The table is bounded: a flood of names beyond it is ignored, known ones still count.
    for (int i = alpha.service->peers().size(); i < 4096; ++i)
        alpha.service->heard({"p" + QByteArray::number(i), kLinkVersion, 26260, otherKey}, kLoopback, "alpha");
    EXPECT_EQ(LinkHeard::Ignored,
              alpha.service->heard({"one too many", kLinkVersion, 26260, otherKey}, kLoopback, "alpha"));
    EXPECT_FALSE(alpha.service->speaksLink("one too many"));
    EXPECT_EQ(LinkHeard::Known, alpha.service->heard({"bravo", kLinkVersion, 26260, otherKey}, kLoopback, "alpha"));
}

TEST(LinkService, APeerThatFallsSilentIsGoneThenRemovedButItsPinAndMailStay)
{
    // Both nodes read the same fake time, which starts at 0 and moves only when the test assigns
    // *now. Timers such as the heartbeat still run in real time.
    auto now = std::make_shared<std::chrono::milliseconds>(0);
    auto clock = [now] { return *now; };
    Node alpha("alpha", clock), bravo("bravo", clock);
    alpha.heartbeat = 20ms;
    alpha.goneAfter = 75s;
    alpha.removeAfter = 150s;
    alpha.start();
    bravo.start();
    introduce(alpha, bravo);
    sendOk(alpha, "bravo", "pins bravo");
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.delivered.size() == 1; }));
    const LinkAnnouncement lastWord = bravo.announcement();
    bravo.stop();
    sendOk(alpha, "bravo", "waits in the outbox");
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.held.isEmpty(); }));

    // Each heartbeat announces us to every link peer.
    alpha.announcedTo.clear();
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.announcedTo.size() >= 2; }));
    EXPECT_EQ(kLoopback, alpha.announcedTo.first());

    *now = 74s;
    runEventLoopFor(50);
    EXPECT_EQ(LinkPeerStatus::Live, alpha.service->peer("bravo")->status);

    *now = 76s;
    ASSERT_TRUE(runEventLoopUntil([&] {
        const auto info = alpha.service->peer("bravo");
        return info && info->status == LinkPeerStatus::Gone;
    }));
    EXPECT_TRUE(alpha.service->speaksLink("bravo"));

    // Heard once more (its last datagram was late): back, and answered.
    EXPECT_EQ(LinkHeard::Reply, alpha.service->heard(lastWord, kLoopback, "alpha"));
    EXPECT_EQ(LinkPeerStatus::Live, alpha.service->peer("bravo")->status);
    runEventLoopFor(100); // tried again: still held, but said only once
    EXPECT_EQ(1, alpha.held.size());
    *now = 76s + 76s;
    ASSERT_TRUE(runEventLoopUntil([&] {
        const auto info = alpha.service->peer("bravo");
        return info && info->status == LinkPeerStatus::Gone;
    }));

    *now = 76s + 151s;
    ASSERT_TRUE(runEventLoopUntil([&] { return !alpha.removed.isEmpty(); }));
    EXPECT_EQ(QList<QByteArray>{"bravo"}, alpha.removed);
    EXPECT_FALSE(alpha.service->speaksLink("bravo"));
    EXPECT_FALSE(alpha.service->peer("bravo"));
    EXPECT_EQ(LinkSendResult::NotLink, alpha.service->sendMail("bravo", "to nobody", nullptr, nullptr));
    // Removal drops only the table entry; the pin and the outbox file stay.
    EXPECT_TRUE(alpha.service->isPinned("bravo"));

    // Back after being removed: new to the table, and its mail goes.
    bravo.start();
    // It is new to the table again, so it gets a Reply, and the mail still in the outbox goes.
    EXPECT_EQ(LinkHeard::Reply, alpha.hear(bravo));
    ASSERT_TRUE(runEventLoopUntil([&] { return alpha.delivered.size() == 2; }));
    EXPECT_EQ("waits in the outbox", bravo.stored.last().text);
}

TEST(LinkService, StartRefusesFilesOthersPlantedInTheFolder)
{
    // Each round plants one of the service's files as a symbolic link to a target that does not
    // exist yet.
    for (const char* file : {"pins", "outbox", "received"}) {
        SCOPED_TRACE(file);
        Node alpha("alpha");
        const QString folder = alpha.config().folder;
        ASSERT_TRUE(makeOwnFolder(folder));
        const QString planted = QDir(folder).filePath(QString::fromLatin1(file));
        const QString target = alpha.folder.filePath(QStringLiteral("target"));
        ASSERT_TRUE(QFile::link(target, planted));

        LinkService service(alpha.config());
        QString error;
        EXPECT_FALSE(service.start(&error));
        EXPECT_FALSE(service.running());
        EXPECT_TRUE(error.contains(planted)) << error.toStdString();
        // The target was never created, so start failed before opening any of the planted paths
        // for writing.
        EXPECT_FALSE(QFileInfo::exists(target)); // nothing written through the link
        EXPECT_EQ(0, service.port());
    }
}
