// The main window: creation, first activation, close and destruction.
#include "tests/ui/TForm1Support.h"

#include "core/Mailbox.h"
#include "tests/support/KeyInput.h"
#include "tray/Tnotify.h"
#include "ui/BevelPanel.h"
#include "ui/ShapeBox.h"
#include "ui/TForm4.h"
#include "ui/ToolStrip.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QToolButton>

#include <csignal>

using namespace form1test;

namespace {

using testsupport::pressKey;

TEST_F(MainWindowTest, FirstActivationRunsOnceAfterTheEventLoopStarts)
{
    createForm();
    // Creating and showing the form does nothing until events are processed. The entry line keeps
    // its undocked geometry and the socket stays closed.
    EXPECT_TRUE(form->firstActivate);
    EXPECT_EQ(form->Edit1->geometry(), QRect(8, 98, 401, 21));
    form->show();
    EXPECT_TRUE(form->firstActivate) << "nothing runs before the event loop";
    EXPECT_FALSE(form->udpSocket1->opened);

    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
    EXPECT_TRUE(form->entryLineDocked());
    EXPECT_EQ(form->Edit1->geometry(), QRect(1, 97, 567, 21));
    EXPECT_TRUE(rowsOf(*form).empty()) << "the creation-time row is gone";
    // "Mine" padded with NUL bytes to `kNameSize`; this is the fixed-width name carried in each
    // record.
    const QByteArray mine = QByteArray("Mine").leftJustified(kNameSize, '\0');
    EXPECT_EQ(QByteArray(form->namebuf.data(), kNameSize), mine);

    // First activation sends the join first and the who-is-there second, both with the padded
    // name.
    const std::optional<QByteArray> join = watcher.receive();
    const std::optional<QByteArray> enumeration = watcher.receive();
    ASSERT_TRUE(join && enumeration);
    EXPECT_EQ(recordOf(*join).kind, mkJoin);
    EXPECT_EQ(recordOf(*enumeration).kind, mkEnum);
    EXPECT_EQ(QByteArray(recordOf(*join).sender, kNameSize), mine);

    // Later activations send nothing and read no settings.
    writeIni("Renamed");
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(form.get(), &activate);
    form->hide();
    form->show();
    runEventLoopFor(20);
    EXPECT_FALSE(watcher.receiveNow());
    EXPECT_EQ(Tconfig.pcname, QByteArray("Mine"));
}

// An activation before showing still yields just one join and one who-is-there.
TEST_F(MainWindowTest, ActivationComesBeforeShowingToo)
{
    createForm();
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(form.get(), &activate);
    form->show();
    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
    runEventLoopFor(10);
    ASSERT_TRUE(watcher.receive());
    ASSERT_TRUE(watcher.receive());
    EXPECT_FALSE(watcher.receiveNow()) << "one join and one who-is-there";
}

TEST_F(MainWindowTest, TheNameIsFixedAtFirstActivation)
{
    writeIni("A name longer than twenty-nine bytes");
    createForm();
    form->show();
    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
    // The long name keeps its first 29 bytes plus a closing NUL, filling `kNameSize` (30) bytes.
    EXPECT_EQ(QByteArray(form->namebuf.data(), kNameSize), QByteArray("A name longer than twenty-nin") + '\0');
    Tconfig.pcname = "Changed later";
    form->Edit1->setText(QStringLiteral("hi"));
    // These two receives drain the join and who-is-there so that the next receive is the chat
    // record.
    ASSERT_TRUE(watcher.receive());
    ASSERT_TRUE(watcher.receive());
    pressKey(form->Edit1, Qt::Key_Return, QStringLiteral("\r"));
    const std::optional<QByteArray> sent = watcher.receive();
    ASSERT_TRUE(sent);
    // The record carries the name fixed at activation, not the later `Tconfig.pcname`.
    EXPECT_EQ(QByteArray(recordOf(*sent).sender), QByteArray("A name longer than twenty-nin"));
}

TEST_F(MainWindowTest, CreationLoadsTheMailbox)
{
    ASSERT_TRUE(writeFile(QStringLiteral("messages.txt"), "one\r\ntwo"));
    createForm();
    // The CRLF-separated file "one\r\ntwo" loads as two items, with no error event.
    EXPECT_EQ(form->mailbox.items(), (QList<QByteArray>{"one", "two"}));
    EXPECT_TRUE(form->firstActivate);
    EXPECT_FALSE(form->exiting);
    EXPECT_TRUE(events.empty());
}

class MainWindowWithoutMailboxTest : public MainWindowTest {
protected:
    void SetUp() override
    {
        // With this off, messages.txt does not exist when the form is created.
        createMailbox = false;
        MainWindowTest::SetUp();
    }
};

TEST_F(MainWindowWithoutMailboxTest, AMissingMailboxIsReportedOnceAndStartUpGoesOn)
{
    createForm();
    // The missing file is reported exactly once, and the form is not left exiting.
    EXPECT_EQ(events, (std::vector<QString>{"error: Cannot open file messages.txt."}));
    EXPECT_TRUE(form->firstActivate);
    EXPECT_FALSE(form->exiting);
    EXPECT_TRUE(form->mailbox.items().isEmpty());

    form->show();
    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
    EXPECT_TRUE(form->udpSocket1->opened);
    EXPECT_EQ(events.size(), 1u);

    Tconfig.broadcast = QByteArrayLiteral("127.0.0.1");
    form.reset();
    // Destroying the form writes the empty mailbox, which creates the file.
    EXPECT_EQ(readFile(QStringLiteral("messages.txt")), QByteArray()) << "the end of the run creates the file";
}

TEST_F(MainWindowTest, DestructionBroadcastsTheLeaveAndSavesTheMailbox)
{
    startForm();
    // The mail cannot reach the file when it arrives; the end of the run writes it.
    ASSERT_TRUE(QFile::remove(QStringLiteral("messages.txt")));
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("messages.txt")));
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Alpha", "keep me")});
    ASSERT_TRUE(QDir().rmdir(QStringLiteral("messages.txt")));
    form.reset();

    const std::optional<QByteArray> leave = watcher.receive();
    ASSERT_TRUE(leave);
    ASSERT_EQ(leave->size(), kWireSize);
    EXPECT_EQ(recordOf(*leave).kind, mkLeave);
    EXPECT_EQ(QByteArray(recordOf(*leave).sender), QByteArray("Mine"));
    // One entry: "FROM : " and the name, a dashed line, the text, a longer dashed line, then three
    // CRLFs.
    EXPECT_EQ(readFile(QStringLiteral("messages.txt")), "FROM : Alpha\r\n--------\r\nkeep me\r\n---------\r\n\r\n\r\n");
}

TEST_F(MainWindowTest, TheCloseRule)
{
    startForm();
    form->exiting = false;
    // While `exiting` is clear, close is refused and the window goes to the tray instead.
    EXPECT_FALSE(form->close()) << "refused while exiting is clear";
    EXPECT_TRUE(form->notify1->hidden) << "and the window goes to the tray";
    EXPECT_EQ(terminations, 0);

    // The window is restored from the tray before the second close, which then goes through and
    // ends the program once.
    form->notify1->Restore();
    form->exiting = true;
    EXPECT_TRUE(form->close());
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(terminations, 1) << "the program ends";
}

TEST_F(MainWindowTest, ExitProgramSetsExitingAndCloses)
{
    startForm();
    form->ToolButton4->click();
    EXPECT_TRUE(form->exiting);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(terminations, 1);
}

TEST_F(MainWindowTest, EndOfSessionSignalsEndTheProgram)
{
    // Each signal gets a fresh form. The loop waits until the window is hidden, then checks that
    // the close ran instead of going to the tray.
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        startForm();
        ASSERT_FALSE(form->exiting);
        ASSERT_EQ(::raise(signal), 0);
        EXPECT_TRUE(runEventLoopUntil([this] { return !form->isVisible(); }));
        EXPECT_TRUE(form->exiting);
        EXPECT_FALSE(form->notify1->hidden) << "the close proceeded instead of going to the tray";
        EXPECT_EQ(terminations, 1);
        // The count is reset and the form destroyed so that the next signal starts clean. The
        // destruction also sends the leave checked next.
        terminations = 0;
        form.reset();
        const std::optional<QByteArray> leave = watcher.receive();
        ASSERT_TRUE(leave);
        EXPECT_EQ(recordOf(*leave).kind, mkLeave);
    }
}

} // namespace
