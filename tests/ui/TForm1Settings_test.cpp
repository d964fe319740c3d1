// The main window and its settings: the welcome of the very first start,
// settings that apply at once, "Refresh list", and what the status line
// says of the broadcast address and of sends.
#include "tests/ui/TForm1Support.h"

#include "core/AddressText.h"
#include "core/Roster.h"
#include "core/TextCodec.h"
#include "core/UserName.h"
#include "net/NameCheck.h"
#include "tests/support/KeyInput.h"
#include "ui/PeerList.h"
#include "ui/SendPath.h"
#include "ui/TForm2.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

using namespace form1test;

namespace {

// Dereferences parseDottedQuad's result without a check, so both strings must be valid dotted
// quads.
InterfaceAddress interfaceAddress(const char* name, const char* address, const char* netmask)
{
    return {name, *parseDottedQuad(address), *parseDottedQuad(netmask)};
}

// A computer on two networks, the default route through eth0.
NetworkView twoNetworks()
{
    // Only the loopback entry is flagged; the first-start test expects the dialog to offer just
    // the two other networks' broadcasts.
    InterfaceAddress loopback = interfaceAddress("lo", "127.0.0.1", "255.0.0.0");
    loopback.loopback = true;
    return {{loopback, interfaceAddress("wlan0", "192.168.1.23", "255.255.255.0"),
             interfaceAddress("eth0", "10.231.57.4", "255.255.255.0")},
            "eth0"};
}

// One datagram the window sent, reduced to what these tests compare; the defaulted == compares
// kind, name and destination together.
struct Heard {
    std::uint8_t kind = 0;
    QByteArray name;
    QByteArray to; // the destination address
    bool operator==(const Heard&) const = default;
};

// Lets gtest print a Heard in failure messages as "kind name@address".
void PrintTo(const Heard& heard, std::ostream* os)
{
    *os << int(heard.kind) << ' ' << heard.name.toStdString() << '@' << heard.to.toStdString();
}

class MainWindowSettingsTest : public MainWindowTest {
protected:
    void SetUp() override
    {
        MainWindowTest::SetUp();
        // The watcher sets IP_PKTINFO on the base fixture's socket, so each datagram received
        // after this point carries the address it was sent to.
        m_destinations.emplace(watcher); // before anything is sent: the kernel tags datagrams as they come
    }

    void TearDown() override
    {
        // The dialog link is cut while the window still exists, before the base TearDown destroys
        // it.
        if (form)
            form->attachDialogs(nullptr, nullptr, nullptr);
        MainWindowTest::TearDown();
    }

    // Everything the window sent until nothing more comes for a moment.
    std::vector<Heard> drain() const
    {
        std::vector<Heard> all;
        // Each wait lasts up to 200 ms, so the loop ends at the first quiet gap of that length.
        while (const std::optional<Sent> sent = m_destinations->receive(200))
            all.push_back({sent->kind, sent->name, sent->to});
        return all;
    }

    // The window attached to a Configuration dialog, both seeing `view`.
    void attachDialog(const NetworkView& view = twoNetworks())
    {
        // Window and dialog each hold a copy of the same view, so both compute broadcasts from
        // identical interfaces.
        form->networkView = [view] { return view; };
        form2.networkView = [view] { return view; };
        form->attachDialogs(&form2, nullptr, nullptr);
    }

    // A port someone else holds: the window's socket cannot open, so
    // nothing it would send with the defaults can leave.
    void holdThePort()
    {
        ASSERT_TRUE(holder.bound());
        // The window's port goes through swapped, as the fixture does for the send port, so
        // opening collides with the holder's bound port.
        form->udpSocket1->Port = swapped(holder.port());
    }

    void activate()
    {
        form->show();
        // Returns once the first activation has run; firstActivate turning false marks it.
        ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
    }

    // OK in the Configuration dialog with these values.
    void configure(const QString& name, const QString& broadcast)
    {
        form2.ShowMe();
        form2.Edit2->setText(name);
        form2.Edit1->setText(broadcast);
        form2.Button1Click();
        // If OK did not close the dialog, the last recorded notice explains the rejection in the
        // failure message.
        ASSERT_FALSE(form2.isVisible()) << (m_notices.messages.empty() ? "" : m_notices.messages.back().toStdString());
    }

    // The same path the fixture's writeIni writes.
    QString iniPath() const { return m_dir.filePath(QStringLiteral("Kestro.ini")); }

    TForm2 form2;
    LoopbackSocket holder{"0.0.0.0"};

private:
    std::optional<DestinationWatcher> m_destinations;
};

TEST_F(MainWindowSettingsTest, TheFirstStartShowsTheWindowWithTheDialogInFrontOffering)
{
    // With the settings file gone and Tconfig cleared, the window treats this as the very first
    // start.
    ASSERT_TRUE(QFile::remove(iniPath()));
    Tconfig = {};
    createForm();
    holdThePort();
    attachDialog();
    activate();

    EXPECT_TRUE(form->isVisible()) << "not only the tray icon, whatever the tray setting";
    EXPECT_FALSE(form->notify1->hidden);
    EXPECT_TRUE(Tconfig.systray) << "the setting itself is the default";
    ASSERT_TRUE(form2.isVisible());
    ASSERT_TRUE(runEventLoopUntil([this] { return QApplication::activeWindow() == &form2; }))
        << "the dialog is in front";
    // The offered name is the account name cut to the dialog's typing limit, shown as displayText
    // renders it.
    EXPECT_EQ(form2.Edit2->text(), displayText(accountName(TForm2::kNameTypingMaxBytes)));
    EXPECT_EQ(form2.Edit1->text(), QStringLiteral("10.231.57.255")) << "the network of the default route";
    ASSERT_EQ(form2.broadcastBox->count(), 2);
    EXPECT_EQ(form2.broadcastBox->itemText(1), QStringLiteral("192.168.1.255"));
    EXPECT_TRUE(form2.CheckBox1->isChecked());

    form2.Button2Click(); // Cancel
    EXPECT_FALSE(QFileInfo::exists(iniPath())) << "Cancel writes nothing";
    EXPECT_EQ(Tconfig.pcname, QByteArray("setup"));
    EXPECT_EQ(Tconfig.broadcast, QByteArray("192.168.0.255"));
    EXPECT_EQ(QByteArray(form->namebuf.data()), QByteArray("setup"));
}

TEST_F(MainWindowSettingsTest, TheFirstStartsOkWritesTheSettingsAndTheNameTakesEffect)
{
    ASSERT_TRUE(QFile::remove(iniPath()));
    Tconfig = {};
    createForm();
    holdThePort();
    attachDialog();
    activate();
    ASSERT_TRUE(form2.isVisible());
    form2.Edit2->setText(QStringLiteral("Ada"));
    form2.Button1Click();

    EXPECT_FALSE(form2.isVisible());
    // The exact bytes: CRLF line ends, the typed name, systray=1 from the ticked box, and the
    // suggested broadcast.
    EXPECT_EQ(readFile(iniPath()), QByteArray("[main]\r\npcname=Ada\r\nsystray=1\r\nbroadcast=10.231.57.255\r\n"));
    EXPECT_EQ(QByteArray(form->namebuf.data()), QByteArray("Ada"));
    EXPECT_EQ(QByteArray(form->sendPath().senderName().data()), QByteArray("Ada"));
}

TEST_F(MainWindowSettingsTest, FromTheSecondStartOnTheTraySettingDecides)
{
    // A settings file already exists, so this is no first start and the dialog must stay closed.
    ASSERT_TRUE(writeFile(iniPath(), "[main]\r\npcname=Mine\r\nsystray=1\r\nbroadcast=127.0.0.1\r\n"));
    createForm();
    attachDialog();
    activate();
    EXPECT_FALSE(form2.isVisible());
    EXPECT_TRUE(form->notify1->hidden);
}

TEST_F(MainWindowSettingsTest, NewSettingsTakeEffectAtOnce)
{
    const struct {
        const char* name;
        QString pcname;
        QString broadcast;
        std::vector<Heard> heard;
        QByteArray ownRow; // its name afterwards
    } cases[] = {
        {"unchanged: nothing is sent", "Mine", "127.0.0.1", {}, "Mine"},
        {"a new name leaves under the old and joins under the new",
         "Yours",
         "127.0.0.1",
         {{mkLeave, "Mine", "127.0.0.1"}, {mkJoin, "Yours", "127.0.0.1"}},
         "Yours"},
        {"a new broadcast address is greeted",
         "Mine",
         "127.0.0.2",
         {{mkJoin, "Mine", "127.0.0.2"}, {mkEnum, "Mine", "127.0.0.2"}},
         "Mine"},
        {"both: the leave reaches the old and the new address",
         "Yours",
         "127.0.0.2",
         {{mkLeave, "Mine", "127.0.0.1"},
          {mkLeave, "Mine", "127.0.0.2"},
          {mkJoin, "Yours", "127.0.0.2"},
          {mkEnum, "Yours", "127.0.0.2"}},
         "Yours"},
    };
    // Each pass writes fresh settings, starts a new window and destroys it at the end, so no case
    // sees another's roster or traffic.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeIni("Mine");
        startForm();
        attachDialog();
        // The own join, as it comes back from the network, and another computer's.
        LoopbackSocket self("127.0.0.1");
        LoopbackSocket other("127.0.0.9");
        feed(self, {datagram(mkJoin, "Mine")});
        feed(other, {datagram(mkJoin, "Other")});

        configure(c.pcname, c.broadcast);

        EXPECT_EQ(drain(), c.heard);
        EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{c.ownRow, "127.0.0.1"}, {"Other", "127.0.0.9"}}))
            << "the own row follows in place";
        // The own datagrams coming back change nothing more.
        feed(self, {datagram(mkLeave, "Mine"), datagram(mkJoin, c.ownRow)});
        // Two rows still: neither the echoed leave nor the echoed join under the current name adds
        // or drops a row.
        EXPECT_EQ(rowsOf(*form).size(), 2U);
        form->Edit1->setText(QStringLiteral("hello"));
        // Return in the entry line sends the text as a chat to whatever broadcast address is now
        // configured.
        testsupport::pressKey(form->Edit1, Qt::Key_Return, QStringLiteral("\r"));
        EXPECT_EQ(drain(), (std::vector<Heard>{{mkChat, c.ownRow, c.broadcast.toLatin1()}}));

        Tconfig.broadcast = QByteArrayLiteral("127.0.0.1");
        form->attachDialogs(nullptr, nullptr, nullptr);
        form.reset();
        drain(); // the leave
    }
}

TEST_F(MainWindowSettingsTest, RefreshListKeepsTheOwnRowAndAsksWhoIsThere)
{
    startForm();
    LoopbackSocket self("127.0.0.1");
    LoopbackSocket other("127.0.0.9");
    // "Gone" joins before the own row exists and "Other" answers a who-is-there; Refresh is
    // expected to drop both.
    feed(other, {datagram(mkJoin, "Gone")});
    feed(self, {datagram(mkJoin, "Mine")});
    feed(other, {datagram(mkHere, "Other")});

    QAction* refresh = form->ListView1->refreshAction;
    EXPECT_EQ(refresh->shortcut(), QKeySequence(Qt::Key_F5));
    EXPECT_TRUE(form->actions().contains(refresh)) << "F5 works anywhere in the window";
    refresh->trigger();

    // Only the own row survives Refresh, and a single who-is-there goes to the broadcast address.
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{"Mine", "127.0.0.1"}}));
    EXPECT_EQ(drain(), (std::vector<Heard>{{mkEnum, "Mine", "127.0.0.1"}}));
    // A fresh answer from Other adds its row back after the own row.
    feed(other, {datagram(mkHere, "Other")});
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{"Mine", "127.0.0.1"}, {"Other", "127.0.0.9"}}));
}

TEST_F(MainWindowSettingsTest, TheStatusLineNamesABroadcastAddressOffTheNetworksBesideTheReport)
{
    createForm();
    holdThePort(); // nothing the window sends can leave
    attachDialog();
    activate();
    const QString report = QStringLiteral("winsock UDP error :Address already in use 10048");
    EXPECT_EQ(form->Label3->text(), report) << "loopback is on this computer";

    configure(QStringLiteral("Mine"), QStringLiteral("192.168.0.255"));
    const QString hint = QStringLiteral("Broadcast address 192.168.0.255 is on none of this computer's networks; "
                                        "use 10.231.57.255 (Configure)");
    // An address on none of the networks puts the hint first, then an em dash, then the existing
    // socket report.
    EXPECT_EQ(form->Label3->text(), hint + QStringLiteral(" \u2014 ") + report);

    // A later socket error replaces only the report part; the hint stays at the front.
    form->udpSocket1->OnError("Network is unreachable", 10051);
    EXPECT_TRUE(form->Label3->text().endsWith(QStringLiteral(" winsock UDP error :Network is unreachable 10051")))
        << form->Label3->text().toStdString();
    EXPECT_TRUE(form->Label3->text().startsWith(hint));

    configure(QStringLiteral("Mine"), QStringLiteral("10.231.57.255"));
    // A broadcast on one of the networks removes the hint and leaves the last report alone.
    EXPECT_EQ(form->Label3->text(), QStringLiteral("winsock UDP error :Network is unreachable 10051"));
}

TEST_F(MainWindowSettingsTest, ASendThatWorksClearsTheSendError)
{
    createForm();
    // The status line's first text, which a working send is expected to bring back.
    const QString title = form->Label3->text();
    form->Ijoin(); // the socket is not open yet
    EXPECT_EQ(form->Label3->text(), QStringLiteral("winsock UDP error :Socket operation on non-socket 10038"));
    form->udpSocket1->Open();
    ASSERT_TRUE(form->udpSocket1->opened);
    // Once the socket is open, the join leaves, the watcher gets it, and the send error is cleared
    // back to the title.
    form->Ijoin();
    ASSERT_TRUE(watcher.receive());
    EXPECT_EQ(form->Label3->text(), title);

    // A report that is no send failure stays.
    form->udpSocket1->OnCloseSocket(form->udpSocket1);
    form->Ijoin();
    ASSERT_TRUE(watcher.receive());
    // The closure report survives a successful send, as only send errors are cleared.
    EXPECT_EQ(form->Label3->text(), QStringLiteral("UDP socket released"));
}

} // namespace
