/*
 * Tests DesktopNotifier against a fake notification server on a private D-Bus: what each call
 * sends, how a burst merges, which actions reach its signals, how withdrawing closes
 * notifications, and that a missing service or bus logs nothing. The fixture checks the bus per
 * test, creates the notifier lazily on its own connection, and starts the server only when a test
 * calls startServer, so a test can run without a service first. Replies arrive asynchronously, so
 * checks wait with runEventLoopUntil, while runEventLoopFor gives time for something that must not
 * happen.
 */
#include "tray/DesktopNotifier.h"

#include "tests/support/EventLoop.h"
#include "tests/support/PrivateBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using testsupport::FakeNotificationServer;
using testsupport::PrivateBus;
using testsupport::runEventLoopFor;
using testsupport::runEventLoopUntil;

// Counts every message Qt would log while alive.
class LogCounter {
public:
    // The count is static because a Qt message handler is a plain function with no object, so
    // every instance shares it and each construction resets it; the previous handler is kept for
    // the destructor to put back.
    LogCounter()
    {
        s_count = 0;
        m_old = qInstallMessageHandler(&LogCounter::handle);
    }
    ~LogCounter() { qInstallMessageHandler(m_old); }
    // Copying is disabled, since each copy's destructor would restore the old handler again.
    LogCounter(const LogCounter&) = delete;
    LogCounter& operator=(const LogCounter&) = delete;
    int count() const { return s_count; }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString&) { ++s_count; }
    static inline int s_count = 0;
    QtMessageHandler m_old = nullptr;
};

class DesktopNotifierTest : public testing::Test {
protected:
    // Every test here needs the private bus daemon; without it nothing can be checked.
    void SetUp() override { ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start"; }

    // The server takes its own connection, apart from the notifier's, so calls between them cross
    // the bus as between two programs.
    void startServer()
    {
        server = std::make_unique<FakeNotificationServer>();
        ASSERT_TRUE(server->serve(bus.connect(QStringLiteral("server"))));
    }
    // Created on first use, so a test may start the server before or after the notifier exists;
    // the same notifier serves the whole test.
    DesktopNotifier& notifier()
    {
        if (!m_notifier)
            m_notifier = std::make_unique<DesktopNotifier>(bus.connect(QStringLiteral("program")),
                                                           QStringLiteral("kestro"));
        return *m_notifier;
    }
    // Waits until at least count notifications have reached the server and tells whether that
    // happened in time.
    bool serverGot(qsizetype count)
    {
        return runEventLoopUntil([&] { return server->notifications.size() >= count; });
    }

    PrivateBus bus;
    std::unique_ptr<FakeNotificationServer> server;

private:
    std::unique_ptr<DesktopNotifier> m_notifier;
};

} // namespace

TEST_F(DesktopNotifierTest, NotifyCarriesTheTextTheProgramAndTheOpenAction)
{
    startServer();
    notifier().show(QStringLiteral("New mail from alice"), QString());
    ASSERT_TRUE(serverGot(1));
    const FakeNotificationServer::Notification& shown = server->notifications.at(0);
    EXPECT_EQ(QStringLiteral("Kestro"), shown.appName);
    // replaces_id 0 asks for a new notification, and the actions list alternates key and label, so
    // two entries are the single default action.
    EXPECT_EQ(0u, shown.replacesId);
    EXPECT_EQ(QStringLiteral("kestro"), shown.appIcon);
    EXPECT_EQ(QStringLiteral("New mail from alice"), shown.summary);
    EXPECT_EQ(QString(), shown.body);
    ASSERT_EQ(2, shown.actions.size());
    EXPECT_EQ(QStringLiteral("default"), shown.actions.at(0));
    EXPECT_EQ(QStringLiteral("kestro"), shown.hints.value(QStringLiteral("desktop-entry")).toString());
    EXPECT_EQ(QStringLiteral("im.received"), shown.hints.value(QStringLiteral("category")).toString());
    EXPECT_EQ(1, shown.hints.value(QStringLiteral("urgency")).toInt());
    // By the notification spec, an expire timeout of -1 leaves expiry to the server and urgency 1
    // is normal.
    EXPECT_EQ(-1, shown.expireTimeout);
    // The id comes in the server's reply, so shownId matches only after the event loop has run.
    EXPECT_TRUE(runEventLoopUntil([&] { return notifier().shownId() == shown.id; }));
}

TEST_F(DesktopNotifierTest, ABurstIsOneNotificationShowingTheNewestText)
{
    startServer();
    // Five calls with no event loop between them: the server must receive the first at once and
    // afterwards only the newest, all under one id.
    for (int i = 1; i <= 5; ++i)
        notifier().show(QStringLiteral("New mail from peer%1").arg(i), QStringLiteral("%1 new mails").arg(i));
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return !server->notifications.isEmpty() && server->notifications.last().summary.endsWith("peer5"); }));
    // Extra time lets any late call arrive, so the count of two checked below is final.
    runEventLoopFor(100);
    const uint id = server->notifications.first().id;
    for (const auto& shown : server->notifications)
        EXPECT_EQ(id, shown.id) << shown.summary.toStdString();
    EXPECT_EQ(QStringLiteral("5 new mails"), server->notifications.last().body);
    // The first, then the newest: the ones between were never worth a call.
    EXPECT_EQ(2, server->notifications.size());

    notifier().show(QStringLiteral("New mail from peer6"), QString());
    ASSERT_TRUE(serverGot(3));
    // A later show passes the on-screen notification's id as replaces_id instead of opening a new
    // one.
    EXPECT_EQ(id, server->notifications.last().replacesId);
}

TEST_F(DesktopNotifierTest, OnlyTheDefaultActionOfItsOwnNotificationActivates)
{
    startServer();
    int activated = 0;
    QObject::connect(&notifier(), &DesktopNotifier::activated, [&] { ++activated; });
    notifier().show(QStringLiteral("New mail from alice"), QString());
    ASSERT_TRUE(serverGot(1));
    const uint id = server->notifications.at(0).id;
    ASSERT_TRUE(runEventLoopUntil([&] { return notifier().shownId() == id; }));

    // A default action on an id that is not the notifier's, and a key other than default on its
    // own id, must both be ignored.
    server->invokeAction(id + 100, QStringLiteral("default")); // another program's notification
    server->invokeAction(id, QStringLiteral("other"));
    runEventLoopFor(200);
    EXPECT_EQ(0, activated);

    server->invokeAction(id, QStringLiteral("default"));
    EXPECT_TRUE(runEventLoopUntil([&] { return activated == 1; }));
}

TEST_F(DesktopNotifierTest, WithdrawClosesTheShownNotificationEvenOneStillOnItsWay)
{
    startServer();
    notifier().show(QStringLiteral("New mail from alice"), QString());
    // The show call has no id yet; withdraw must still close that notification once the id
    // arrives, and then shownId goes back to 0.
    notifier().withdraw(); // before the service has answered with the id
    ASSERT_TRUE(runEventLoopUntil([&] { return server->closed.size() == 1; }));
    EXPECT_EQ(server->notifications.at(0).id, server->closed.at(0));
    EXPECT_EQ(0u, notifier().shownId());

    notifier().show(QStringLiteral("New mail from bob"), QString());
    ASSERT_TRUE(serverGot(2));
    // After a close, the next show starts a fresh notification rather than replacing the closed
    // id.
    EXPECT_EQ(0u, server->notifications.at(1).replacesId) << "a closed notification is not replaced";
    ASSERT_TRUE(runEventLoopUntil([&] { return notifier().shownId() != 0; }));
    notifier().withdraw();
    ASSERT_TRUE(runEventLoopUntil([&] { return server->closed.size() == 2; }));
    EXPECT_EQ(server->notifications.at(1).id, server->closed.at(1));
}

TEST_F(DesktopNotifierTest, WithoutAServiceNothingBreaksAndNothingIsLogged)
{
    // The bus runs but no server holds the notification name, so every call fails; twenty shows
    // and a withdraw must stay silent, leave no shown id and fire no activation.
    LogCounter log;
    int activated = 0;
    QObject::connect(&notifier(), &DesktopNotifier::activated, [&] { ++activated; });
    for (int i = 0; i < 20; ++i)
        notifier().show(QStringLiteral("New mail from alice"), QString());
    notifier().withdraw();
    runEventLoopFor(300);
    EXPECT_EQ(0, log.count());
    EXPECT_EQ(0u, notifier().shownId());
    EXPECT_EQ(0, activated);

    // The service appears later: the next mail is shown.
    startServer();
    notifier().show(QStringLiteral("New mail from bob"), QString());
    ASSERT_TRUE(serverGot(1));
    EXPECT_EQ(QStringLiteral("New mail from bob"), server->notifications.at(0).summary);
}

TEST(DesktopNotifierNoBus, WithoutABusNothingBreaksAndNothingIsLogged)
{
    LogCounter log;
    // A connection looked up by a name that was never connected is not connected, so this notifier
    // has no bus at all.
    DesktopNotifier notifier(QDBusConnection(QStringLiteral("never-connected")), QStringLiteral("kestro"));
    notifier.show(QStringLiteral("New mail from alice"), QString());
    notifier.withdraw();
    runEventLoopFor(50);
    EXPECT_EQ(0, log.count());
    EXPECT_EQ(0u, notifier.shownId());
}

TEST_F(DesktopNotifierTest, BodiesAreEscapedOnlyForAServiceThatReadsMarkup)
{
    // Only &, < and > are escaped, so an existing &amp; becomes &amp;amp;; quotes and the newline
    // pass unchanged.
    EXPECT_EQ(QStringLiteral("a &lt;b&gt;&amp;amp;&lt;/b&gt;\n\"c'"),
              DesktopNotifier::bodyMarkup(QStringLiteral("a <b>&amp;</b>\n\"c'")));

    startServer();
    // The body is escaped only when the server lists body-markup among its capabilities; the
    // summary stays plain because the spec gives it no markup.
    server->capabilities.append(QStringLiteral("body-markup"));
    notifier().show(QStringLiteral("New mail from <alice>"), QStringLiteral("<i>x</i> & y"));
    ASSERT_TRUE(serverGot(1));
    EXPECT_EQ(QStringLiteral("&lt;i&gt;x&lt;/i&gt; &amp; y"), server->notifications.at(0).body);
    EXPECT_EQ(QStringLiteral("New mail from <alice>"), server->notifications.at(0).summary) << "plain by the protocol";
}

TEST_F(DesktopNotifierTest, ToldNoticesStandApartAndSayWhenNobodyShowsThem)
{
    int unanswered = 0;
    // With no server, tell reports through its callback that nobody will show the notice.
    notifier().tell(QStringLiteral("Kestro is still running"), QStringLiteral("a & b"), [&] { ++unanswered; });
    EXPECT_TRUE(runEventLoopUntil([&] { return unanswered == 1; })) << "no service";

    startServer();
    notifier().show(QStringLiteral("New mail from alice"), QString());
    ASSERT_TRUE(serverGot(1));
    ASSERT_TRUE(runEventLoopUntil([&] { return notifier().shownId() != 0; }));
    // With a server, tell sends its own notification without actions, leaving the mail's
    // notification and shownId alone, and the callback stays uncalled.
    notifier().tell(QStringLiteral("Kestro is still running"), QStringLiteral("a & b"), [&] { ++unanswered; });
    ASSERT_TRUE(serverGot(2));
    const auto& told = server->notifications.at(1);
    EXPECT_EQ(0u, told.replacesId) << "the mail's notification stays";
    EXPECT_TRUE(told.actions.isEmpty());
    EXPECT_EQ(QStringLiteral("a & b"), told.body) << "this service reads no markup";
    runEventLoopFor(100);
    EXPECT_EQ(1, unanswered);
    EXPECT_EQ(server->notifications.at(0).id, notifier().shownId());

    // With no bus at all, tell still reports through its callback.
    DesktopNotifier noBus(QDBusConnection(QStringLiteral("never-connected")), QStringLiteral("kestro"));
    noBus.tell(QStringLiteral("s"), QStringLiteral("b"), [&] { ++unanswered; });
    EXPECT_TRUE(runEventLoopUntil([&] { return unanswered == 2; }));
}

// An offer asks with its answers as actions; the answer names the question,
// another question's id or a closed one says nothing, and a question
// answered in the window takes its notification away, even one on its way.
TEST_F(DesktopNotifierTest, QuestionsCarryTheirAnswersAndGoWhenAnsweredElsewhere)
{
    startServer();
    QList<QPair<QString, QString>> answers;
    QObject::connect(&notifier(), &DesktopNotifier::answered, [&](const QString& question, const QString& key) {
        answers.append({question, key});
    });
    // Each answer becomes a key and label pair in the actions list, and the body is sent plain
    // because this server reads no markup.
    notifier().ask(
        QStringLiteral("offer-1"), QStringLiteral("bravo offers you files"), QStringLiteral("a <b>.txt"),
        {{QStringLiteral("accept"), QStringLiteral("Accept")}, {QStringLiteral("decline"), QStringLiteral("Decline")}});
    notifier().show(QStringLiteral("New mail from alice"), QString());
    ASSERT_TRUE(serverGot(2));
    const auto question = std::find_if(server->notifications.cbegin(), server->notifications.cend(),
                                       [](const auto& n) { return n.summary.contains("offers"); });
    ASSERT_NE(question, server->notifications.cend());
    EXPECT_EQ((QStringList{"accept", "Accept", "decline", "Decline"}), question->actions);
    EXPECT_EQ(QStringLiteral("a <b>.txt"), question->body) << "a service without markup gets it plain";
    // An expire timeout of 0 keeps the question on screen until it is answered or withdrawn.
    EXPECT_EQ(0, question->expireTimeout) << "waits for the answer";
    const uint id = question->id;
    ASSERT_NE(id, notifier().shownId()) << "mail does not replace the question";

    // An answer key on the mail's notification is not an answer to any question, so nothing is
    // reported.
    server->invokeAction(notifier().shownId(), QStringLiteral("accept")); // the mail's notification
    runEventLoopFor(200);
    EXPECT_TRUE(answers.isEmpty());
    server->invokeAction(id, QStringLiteral("decline"));
    ASSERT_TRUE(runEventLoopUntil([&] { return !answers.isEmpty(); }));
    EXPECT_EQ(qMakePair(QStringLiteral("offer-1"), QStringLiteral("decline")), answers.at(0));
    // An answered question is forgotten, so a second action on its id reports nothing.
    server->invokeAction(id, QStringLiteral("accept")); // once answered, no more
    runEventLoopFor(200);
    EXPECT_EQ(1, answers.size());

    // Withdrawn before the service even answered: it is closed once it has an id.
    notifier().ask(QStringLiteral("offer-2"), QStringLiteral("charlie offers you files"), QString(),
                   {{QStringLiteral("accept"), QStringLiteral("Accept")}});
    // Withdrawn before its id is known, the question is closed as soon as the server's reply
    // brings the id.
    notifier().withdrawQuestion(QStringLiteral("offer-2"));
    ASSERT_TRUE(runEventLoopUntil([&] {
        return !server->notifications.isEmpty() && server->notifications.last().summary.startsWith("charlie")
            && server->closed.contains(server->notifications.last().id);
    }));
    // A question with no answers is still sent, and withdrawing it after it is shown closes its
    // id.
    notifier().ask(QStringLiteral("offer-3"), QStringLiteral("delta offers you files"), QString(), {});
    ASSERT_TRUE(runEventLoopUntil([&] { return server->notifications.last().summary.startsWith("delta"); }));
    const uint shown = server->notifications.last().id;
    runEventLoopFor(100);
    notifier().withdrawQuestion(QStringLiteral("offer-3"));
    EXPECT_TRUE(runEventLoopUntil([&] { return server->closed.contains(shown); }));
}
