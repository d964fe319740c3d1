// The main window: the status line.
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

TEST_F(MainWindowTest, SocketReportsReplaceTheStatusLine)
{
    // One socket report with the status text expected after it; num 0 means a closure rather than
    // an error.
    struct Report {
        const char* name;
        QByteArray msg;
        int num; // 0: a closure report
        QString shown;
    };
    // Applied in order, so each report replaces whatever the one before it left.
    const Report reports[] = {
        {"error", "Operation would block", 10035, "winsock UDP error :Operation would block 10035"},
        {"second error replaces the first", "Message too long", 10040, "winsock UDP error :Message too long 10040"},
        {"negative number keeps its sign", "odd", -7, "winsock UDP error :odd -7"},
        {"empty text", "", 10038, "winsock UDP error : 10038"},
        {"closure replaces an error", {}, 0, "UDP socket released"},
        {"error after closure", "x", 1, "winsock UDP error :x 1"},
    };
    createForm();
    EXPECT_FALSE(form->Label3->text().isEmpty()) << "a title shows first";
    for (const Report& r : reports) {
        SCOPED_TRACE(r.name);
        // A closure is reported through OnCloseSocket, and any other number through OnError with
        // its text.
        if (r.num == 0)
            form->udpSocket1->OnCloseSocket(form->udpSocket1);
        else
            form->udpSocket1->OnError(r.msg, r.num);
        EXPECT_EQ(form->Label3->text(), r.shown);
    }
    // No notice, beep or other recorded event may result from any of these reports.
    EXPECT_TRUE(events.empty()) << "socket trouble shows in the status line only";
}

TEST_F(MainWindowTest, AFailedSendShowsInTheStatusLineAsPlainText)
{
    createForm();
    // Plain text, so an error text from the socket cannot be read as rich text.
    EXPECT_EQ(form->Label3->textFormat(), Qt::PlainText);
    form->Ijoin(); // the socket is not open yet
    EXPECT_EQ(form->Label3->text(), QStringLiteral("winsock UDP error :Socket operation on non-socket 10038"));
}

TEST_F(MainWindowTest, APortHeldElsewhereStaysTheStatusLinesReport)
{
    createForm();
    LoopbackSocket holder("0.0.0.0");
    ASSERT_TRUE(holder.bound());
    // Pointing the window at a port the holder already holds makes its open fail with 10048 during
    // the first activation.
    form->udpSocket1->Port = swapped(holder.port());
    form->show();
    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));

    EXPECT_FALSE(form->udpSocket1->opened);
    EXPECT_EQ(form->Label3->text(), QStringLiteral("winsock UDP error :Address already in use 10048"));
    // The roster ends up empty even though the socket never opened.
    EXPECT_TRUE(rowsOf(*form).empty()) << "the creation-time row goes all the same";
    // With the socket closed, the window's first activation cannot reach the watcher.
    EXPECT_FALSE(watcher.receive(100)) << "nothing can be sent";
}

} // namespace
