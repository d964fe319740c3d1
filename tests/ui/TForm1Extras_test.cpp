// The main window with the extra settings: extra addresses on every
// broadcast, the chat history, and new mail told to the desktop.

#include "tests/ui/TForm1Support.h"

#include "core/ExtraSettings.h"
#include "tests/support/KeyInput.h"
#include "tests/support/PrivateBus.h"
#include "tray/DesktopNotifier.h"
#include "tray/Tnotify.h"
#include "tray/TrayIconSizes.h"
#include "ui/ExtraConfig.h"
#include "ui/MoreSettings.h"
#include "ui/TForm2.h"
#include "ui/TForm3.h"

#include <QDate>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSystemTrayIcon>

using namespace form1test;

namespace {

using testsupport::FakeNotificationServer;
using testsupport::PrivateBus;

// Builds on the main window fixture. It points XDG_STATE_HOME into the test directory, where the
// history is written, and writes the ini file with an [extra] section.
class MainWindowExtrasTest : public MainWindowTest {
protected:
    void SetUp() override
    {
        MainWindowTest::SetUp();
        // The old value is saved so TearDown can put it back for later tests.
        m_savedStateHome = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("state"))));
    }
    void TearDown() override
    {
        MainWindowTest::TearDown();
        qputenv("XDG_STATE_HOME", m_savedStateHome);
        // Cleared so that extra settings read in one test are not seen by the next.
        extraConfig = {};
    }
    void writeExtra(const QByteArray& section) const
    {
        ASSERT_TRUE(writeFile(m_dir.filePath(QStringLiteral("Kestro.ini")),
                              "[main]\r\npcname=Mine\r\nsystray=0\r\nbroadcast=127.0.0.1\r\n[extra]\r\n" + section));
    }
    // Creates and shows the window; its first activation's sends stay on the watcher.
    void startWithExtras()
    {
        createForm();
        form->show();
        // firstActivate clears once the first activation has run, so its start-up sends have
        // already reached the watcher.
        ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
        ASSERT_TRUE(form->udpSocket1->opened) << form->Label3->text().toStdString();
        windowPort = boundWirePort(form->udpSocket1->sock);
    }
    QString historyFile() const
    {
        // The history file is named by day, as state/kestro/chat-YYYY-MM-DD.txt under the state
        // home, so a run that crosses midnight would look in the wrong file.
        return m_dir.filePath(QStringLiteral("state/kestro/chat-")) + QDate::currentDate().toString("yyyy-MM-dd")
            + ".txt";
    }

    // Records each datagram the form sends. drain returns what has piled up and empties it, so
    // each check sees only what came since the last one.
    DestinationWatcher sent{watcher};

private:
    QByteArray m_savedStateHome;
};

} // namespace

TEST_F(MainWindowExtrasTest, JoinWhoIsThereChatAndLeaveGoToTheBroadcastAndEachExtraAddress)
{
    // 127.0.0.1 is the broadcast address too: it gets each datagram once.
    writeExtra("addresses=127.0.0.2 127.0.0.1, 127.0.0.3\r\n");
    startWithExtras();
    // The extra addresses are split on spaces and a comma alike. Together with the broadcast
    // address that gives three destinations, and each start-up datagram goes to all of them.
    EXPECT_EQ(
        sent.drain(),
        QStringList({"8@127.0.0.1", "8@127.0.0.2", "8@127.0.0.3", "255@127.0.0.1", "255@127.0.0.2", "255@127.0.0.3"}));

    form->Edit1->setText(QStringLiteral("hello"));
    // Return in Edit1 sends the line to the same three destinations.
    testsupport::pressKey(form->Edit1, Qt::Key_Return, QStringLiteral("\r"));
    EXPECT_EQ(sent.drain(), QStringList({"3@127.0.0.1", "3@127.0.0.2", "3@127.0.0.3"}));

    // An answer goes to the asker's address alone.
    LoopbackSocket peer("127.0.0.9");
    feed(peer, {datagram(mkEnum, "Asker")});
    EXPECT_EQ(sent.drain(), QStringList({"7@127.0.0.9"}));

    // Destroying the form sends its leave to all three destinations.
    form.reset();
    EXPECT_EQ(sent.drain(), QStringList({"4@127.0.0.1", "4@127.0.0.2", "4@127.0.0.3"}));
}

TEST_F(MainWindowExtrasTest, AnAddressAddedInMoreSettingsIsGreetedAtOnceAndUsedFromThenOn)
{
    startWithExtras();
    EXPECT_EQ(sent.drain(), QStringList({"8@127.0.0.1", "255@127.0.0.1"}));
    TForm2 form2;
    form->attachDialogs(&form2, nullptr, nullptr);
    form2.moreSettings->ShowMe();
    form2.moreSettings->addressesEdit->setText(QStringLiteral("127.0.0.4 127.0.0.1"));
    form2.moreSettings->okClick();
    // The broadcast address already heard the join at start.
    EXPECT_EQ(sent.drain(), QStringList({"8@127.0.0.4", "255@127.0.0.4"}));
    // The edit text is saved exactly as typed, order included.
    EXPECT_TRUE(readFile(m_dir.filePath(QStringLiteral("Kestro.ini"))).contains("addresses=127.0.0.4 127.0.0.1\r\n"));

    form->Edit1->setText(QStringLiteral("next"));
    testsupport::pressKey(form->Edit1, Qt::Key_Return, QStringLiteral("\r"));
    EXPECT_EQ(sent.drain(), QStringList({"3@127.0.0.1", "3@127.0.0.4"}));

    // Reopened and confirmed unchanged: nobody is greeted twice.
    form2.moreSettings->ShowMe();
    form2.moreSettings->okClick();
    EXPECT_EQ(sent.drain(), QStringList());
    // form2 lives on the stack and goes before the fixture's form, so the form lets go of it
    // first.
    form->attachDialogs(nullptr, nullptr, nullptr);
}

// Feeds 300 chat lines, one mail and one chat with a line break. Each chat must be kept as one
// time-stamped line, and the mail must never be kept.
TEST_F(MainWindowExtrasTest, AChatBurstIsKeptLineByLineAndMailNever)
{
    writeExtra("history=1\r\n");
    startWithExtras();
    LoopbackSocket peer("127.0.0.2");
    std::vector<QByteArray> burst;
    burst.reserve(302);
    for (int i = 0; i < 300; ++i)
        burst.push_back(datagram(mkChat, "Alpha",
                                 "line " + QByteArray::number(i)
                                     + " gr\xc3\xbc\xc3\x9f"
                                       "e"));
    burst.push_back(datagram(mkMail, "Alpha", "private"));
    // A name that is not UTF-8 and a CRLF break. The history stores the name as UTF-8 and shows
    // the break as one symbol, so the entry stays on one line.
    burst.push_back(datagram(mkChat, "B\xf6rje", "two\r\nlines"));
    const QDate day = QDate::currentDate();
    feed(peer, burst);
    // If the date changed, historyFile would name another day's file and the counts below would
    // fail for the wrong reason.
    ASSERT_EQ(day, QDate::currentDate()) << "the day changed during the burst; run again";

    const QList<QByteArray> lines = readFile(historyFile()).split('\n');
    // The file ends with '\n', so splitting 301 lines gives 302 parts, and the last part is empty.
    ASSERT_EQ(lines.size(), 302) << "300 + 1 chat lines and the end of the last";
    // Every kept line starts with the time as HH:MM:SS and a space, followed by <name> text.
    const QRegularExpression stamped(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d (.*)$"));
    for (int i = 0; i < 300; ++i) {
        const QRegularExpressionMatch match = stamped.match(QString::fromUtf8(lines.at(i)));
        ASSERT_TRUE(match.hasMatch()) << lines.at(i).toStdString();
        EXPECT_EQ(QStringLiteral("<Alpha> line %1 gr\u00fc\u00dfe").arg(i), match.captured(1));
    }
    EXPECT_TRUE(lines.at(300).endsWith("<B\xc3\xb6rje> two\xe2\x86\xb5lines")) << lines.at(300).toStdString();
    EXPECT_EQ(QByteArray(), lines.at(301));
    // The mail's text must appear nowhere in the file.
    EXPECT_FALSE(readFile(historyFile()).contains("private"));
}

TEST_F(MainWindowExtrasTest, WithoutHistoryNothingIsKept)
{
    startWithExtras();
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkChat, "Alpha", "not kept")});
    // Without history=1 not even the state directory is created.
    EXPECT_FALSE(QFile::exists(m_dir.filePath(QStringLiteral("state/kestro"))));
}

// Adds a private D-Bus, and optionally a fake notification server on it. The notifier gets its own
// connection, and the Messages window (TForm3) reads the form's mailbox.
class MainWindowNotificationTest : public MainWindowExtrasTest {
protected:
    void SetUp() override
    {
        MainWindowExtrasTest::SetUp();
        ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
    }
    void TearDown() override
    {
        // The form holds raw pointers to the notifier and form3, so they are detached before those
        // objects go.
        if (form) {
            form->attachDialogs(nullptr, nullptr, nullptr);
            form->attachNotifier(nullptr);
        }
        // The Messages window listens to the main window's mailbox: it goes first.
        form3.reset();
        MainWindowExtrasTest::TearDown();
    }
    void startWithNotifier(bool withServer)
    {
        // The server joins the bus before the notifier is created, so the notifier can find it.
        // Without a server the notifier finds no service.
        if (withServer) {
            server = std::make_unique<FakeNotificationServer>();
            ASSERT_TRUE(server->serve(bus.connect(QStringLiteral("server"))));
        }
        notifier = std::make_unique<DesktopNotifier>(bus.connect(QStringLiteral("program")), QStringLiteral("kestro"));
        startWithExtras();
        form3 = std::make_unique<TForm3>(form->mailbox);
        form->attachDialogs(nullptr, form3.get(), nullptr);
        // Attached only after the form and form3 exist, so mail arriving from now on is notified.
        form->attachNotifier(notifier.get());
    }
    // The tray icon's tooltip, which shows the unread mail count.
    QString tip() const { return form->notify1->trayIcon()->toolTip(); }

    PrivateBus bus;
    std::unique_ptr<FakeNotificationServer> server;
    std::unique_ptr<DesktopNotifier> notifier;
    std::unique_ptr<TForm3> form3;
};

TEST_F(MainWindowNotificationTest, MailIsNotifiedByNameCountedInTheTipAndActivationOpensMessages)
{
    startWithNotifier(true);
    LoopbackSocket peer("127.0.0.2");
    EXPECT_EQ(QStringLiteral("Kestro"), tip());

    feed(peer, {datagram(mkMail, "Alpha", "first")});
    // Notifications travel over D-Bus, so the test waits until the server has received one.
    ASSERT_TRUE(runEventLoopUntil([&] { return server->notifications.size() == 1; }));
    EXPECT_EQ(QStringLiteral("Kestro"), server->notifications.at(0).appName);
    EXPECT_EQ(QStringLiteral("New mail from \u2068Alpha\u2069"), server->notifications.at(0).summary);
    // The mail text, wrapped in isolate marks, is followed by the sender's address on its own
    // line.
    EXPECT_EQ(QStringLiteral("\u2068first\u2069\nSent from 127.0.0.2"), server->notifications.at(0).body);
    EXPECT_EQ(QStringLiteral("Kestro - 1 new mail"), tip());
    EXPECT_EQ(events.back(), QStringLiteral("notice: You have new mail from \u2068Alpha\u2069"))
        << "the notice still comes";

    feed(peer, {datagram(mkMail, "B\xf6rje", "second")});
    ASSERT_TRUE(runEventLoopUntil([&] { return server->notifications.size() == 2; }));
    const auto& second = server->notifications.at(1);
    EXPECT_EQ(QStringLiteral("New mail from \u2068B\u00f6rje\u2069"), second.summary);
    EXPECT_EQ(QStringLiteral("\u2068second\u2069\nSent from 127.0.0.2\n2 new mails since Messages was last opened"),
              second.body);
    // The second mail updates the first notification through replacesId instead of adding another
    // one.
    EXPECT_EQ(server->notifications.at(0).id, second.replacesId) << "one notification, updated";
    EXPECT_EQ(QStringLiteral("Kestro - 2 new mails"), tip());

    ASSERT_FALSE(form3->isVisible());
    // In the notification protocol, "default" is the action a click on the notification body
    // sends.
    server->invokeAction(second.id, QStringLiteral("default"));
    ASSERT_TRUE(runEventLoopUntil([&] { return form3->isVisible(); }));
    EXPECT_TRUE(form3->Memo1->toPlainText().contains(QStringLiteral("second")));
    // Opening Messages resets the unread count, so the tip loses its suffix.
    EXPECT_EQ(QStringLiteral("Kestro"), tip());

    // Counting starts again from the opening.
    feed(peer, {datagram(mkMail, "Alpha", "third")});
    // The tip changes as soon as the mail is fed; the notification comes later over the bus.
    EXPECT_EQ(QStringLiteral("Kestro - 1 new mail"), tip());
    ASSERT_TRUE(runEventLoopUntil([&] { return server->notifications.size() == 3; }));
    EXPECT_EQ(QStringLiteral("\u2068third\u2069\nSent from 127.0.0.2"), server->notifications.at(2).body);

    // "Read mail" opens Messages too, and takes the notification away.
    const uint shown = server->notifications.at(2).id;
    // The notifier must know the id the server gave before it can ask for that notification to
    // close.
    ASSERT_TRUE(runEventLoopUntil([&] { return notifier->shownId() == shown; }));
    form->ToolButton1Click();
    ASSERT_TRUE(runEventLoopUntil([&] { return server->closed.contains(shown); }));
    EXPECT_EQ(QStringLiteral("Kestro"), tip());
}

TEST_F(MainWindowNotificationTest, TurnedOffNoNotificationButTheTipStillCounts)
{
    writeExtra("notify=0\r\n");
    startWithNotifier(true);
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Alpha", "first"), datagram(mkMail, "Alpha", "again")});
    // Nothing is expected to arrive, so the test waits a fixed time instead of for a condition.
    runEventLoopFor(200);
    EXPECT_TRUE(server->notifications.isEmpty());
    EXPECT_EQ(QStringLiteral("Kestro - 2 new mails"), tip());
}

TEST_F(MainWindowNotificationTest, WithoutANotificationServiceMailArrivesAsBeforeAndNothingIsLogged)
{
    startWithNotifier(false);
    // Counted from the first mail on: start-up has its own, unrelated reports.
    static QStringList* logged = nullptr;
    QStringList messages;
    logged = &messages;
    const QtMessageHandler old = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { logged->append(text); });
    LoopbackSocket peer("127.0.0.2");
    std::vector<QByteArray> mails;
    mails.reserve(20);
    for (int i = 0; i < 20; ++i)
        mails.push_back(datagram(mkMail, "Alpha", QByteArray::number(i)));
    feed(peer, mails);
    runEventLoopFor(300);
    // The old handler is restored before any check, so only the mails' run is captured.
    qInstallMessageHandler(old);
    EXPECT_EQ(QStringList(), messages);
    EXPECT_EQ(20u, form->mailbox.receivedCount());
    EXPECT_EQ(QStringLiteral("Kestro - 20 new mails"), tip());
    // Each of the 20 mails still gets its own notice without the service.
    EXPECT_EQ(
        std::count(events.begin(), events.end(), QStringLiteral("notice: You have new mail from \u2068Alpha\u2069")),
        20);
}

TEST_F(MainWindowNotificationTest, TheBodyIsEscapedForAServiceThatReadsMarkupAndTheTextCanBeHidden)
{
    const struct {
        const char* name;
        QByteArray extra;
        bool markup;
        QString body;
    } cases[] = {
        {"markup read: escaped", "", true,
         QStringLiteral("\u2068&lt;b&gt;&amp;amp;x&lt;/b&gt;\u21b5\u241b[1m\u2069\nSent from 127.0.0.2")},
        {"plain text: as it is", "", false,
         QStringLiteral("\u2068<b>&amp;x</b>\u21b5\u241b[1m\u2069\nSent from 127.0.0.2")},
        {"text hidden", "hidetext=1\r\n", true, QStringLiteral("Sent from 127.0.0.2")},
    };
    server = std::make_unique<FakeNotificationServer>();
    ASSERT_TRUE(server->serve(bus.connect(QStringLiteral("server"))));
    // The default capabilities are kept and restored each round, so body-markup from one case does
    // not carry into the next.
    const QStringList plainService = server->capabilities;
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (form) {
            form->attachNotifier(nullptr);
            // Set before the reset, the way the other tests end a form early.
            form->exiting = true;
            form.reset();
        }
        server->notifications.clear();
        server->capabilities = plainService;
        if (c.markup)
            server->capabilities.append(QStringLiteral("body-markup"));
        writeExtra(c.extra);
        // A notifier of a program started anew asks the service again.
        notifier = std::make_unique<DesktopNotifier>(bus.connect(QStringLiteral("program%1").arg(++round)),
                                                     QStringLiteral("kestro"));
        startWithExtras();
        form->attachNotifier(notifier.get());
        LoopbackSocket peer("127.0.0.2");
        // The sender and text contain tags, an entity, a CRLF and an escape character.
        feed(peer, {datagram(mkMail, "<i>Alpha</i>", "<b>&amp;x</b>\r\n\x1b[1m")});
        ASSERT_TRUE(runEventLoopUntil([&] { return server->notifications.size() == 1; }));
        EXPECT_EQ(QStringLiteral("New mail from \u2068<i>Alpha</i>\u2069"), server->notifications.at(0).summary)
            << "the summary is plain text by the notification protocol";
        // With markup, <, > and & are escaped, so &amp; becomes &amp;amp;. The plain case keeps
        // them. In both, the break and the escape character show as visible symbols. hidetext=1
        // leaves only the sender line.
        EXPECT_EQ(c.body, server->notifications.at(0).body);
        form->attachNotifier(nullptr);
    }
}

TEST_F(MainWindowNotificationTest, TheTrayIconIsMarkedWhileMailIsUnread)
{
    startWithNotifier(false);
    // The unmarked icon drawn at each tray size, as the baseline to compare against.
    const QIcon plain = atTraySizes(form->notify1->Icon);
    // Compares images at a device pixel ratio of 1, so screen scaling cannot make them differ.
    const auto differsAt = [&](int size) {
        return form->notify1->trayIcon()->icon().pixmap(QSize(size, size), 1.0).toImage()
            != plain.pixmap(QSize(size, size), 1.0).toImage();
    };
    for (const int size : trayIconSizes)
        EXPECT_FALSE(differsAt(size)) << size << " px: no mail, no mark";

    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Alpha", "first")});
    EXPECT_TRUE(form->notify1->unread());
    for (const int size : trayIconSizes)
        EXPECT_TRUE(differsAt(size)) << size << " px: marked while unread";
    feed(peer, {datagram(mkMail, "Alpha", "second")});
    EXPECT_TRUE(form->notify1->unread());

    // Opening Messages marks the mail as read, whatever the number of mails.
    form->ToolButton1Click(); // Messages opened: read
    EXPECT_FALSE(form->notify1->unread());
    for (const int size : trayIconSizes)
        EXPECT_FALSE(differsAt(size)) << size << " px: the mark is gone once read";
}

TEST_F(MainWindowNotificationTest, TheFirstCloseEverSaysWhereKestroWentThroughTheService)
{
    startWithNotifier(true);
    // close returns false because the window goes away while the program keeps running.
    EXPECT_FALSE(form->close());
    ASSERT_TRUE(runEventLoopUntil([&] { return server->notifications.size() == 1; }));
    const auto& told = server->notifications.at(0);
    EXPECT_EQ(QStringLiteral("Kestro is still running"), told.summary);
    // Offscreen there is no notification area: the window went to the taskbar.
    EXPECT_TRUE(told.body.contains(QStringLiteral("taskbar"))) << told.body.toStdString();
    EXPECT_TRUE(told.actions.isEmpty()) << "nothing to click: it opens no mail";
    // traytold=1 is saved, which is what keeps later starts from telling again.
    EXPECT_TRUE(readFile(m_dir.filePath(QStringLiteral("Kestro.ini"))).contains("\r\ntraytold=1\r\n"));

    // Shows the window again so that it can be closed a second time.
    form->Restore1Click();
    EXPECT_FALSE(form->close());
    runEventLoopFor(200);
    EXPECT_EQ(1, server->notifications.size()) << "once";

    // Nor at the next start.
    form->attachNotifier(nullptr);
    form3.reset();
    form->exiting = true;
    // The next start reads traytold=1 from the ini written above.
    form.reset();
    startWithNotifier(false);
    // The server from the first start is still on the bus. Clearing it leaves room only for what
    // the new start might send.
    server->notifications.clear();
    EXPECT_FALSE(form->close());
    runEventLoopFor(200);
    EXPECT_TRUE(server->notifications.isEmpty());
    EXPECT_TRUE(m_notices.messages.empty());
}

TEST_F(MainWindowNotificationTest, WithoutANotificationServiceTheFirstCloseShowsANotice)
{
    startWithNotifier(false);
    // With no notification service, the message falls back to a notice instead.
    EXPECT_FALSE(form->close());
    ASSERT_TRUE(runEventLoopUntil([&] { return !m_notices.messages.empty(); }));
    EXPECT_TRUE(m_notices.messages.front().startsWith(QStringLiteral("Kestro is still running. Closing the window")));
    form->Restore1Click();
    EXPECT_FALSE(form->close());
    runEventLoopFor(200);
    // A second close adds no second notice.
    EXPECT_EQ(1u, m_notices.messages.size());
}
