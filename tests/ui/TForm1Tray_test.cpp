/*
 * Checks how the main window behaves with its tray icon, driving it through `notify1`, its menu
 * actions, `close()` and `bringToFront()` after the shared fixture has started it. Each test then
 * reads four things: the tray's `hidden` flag, the window's visibility and minimised state, the
 * `terminations` counter that stands in for ending the application, and what reached the watcher.
 * The watcher shows whether a leave went out. Tests that loop over cases reset the window at the
 * end of each pass and take its leave off the watcher, so the next pass starts with nothing
 * pending.
 */
#include "tests/ui/TForm1Support.h"

#include "tray/Tnotify.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QToolButton>

using namespace form1test;

namespace {

// The tray steps of the main window. Offscreen there is no notification
// area, so going to the tray minimises; `hidden` is the tray state either way.

TEST_F(MainWindowTest, TheIconIsAddedAtFirstActivationAndTrayModeHidesTheWindow)
{
    // With systray=1 in the settings, the first activation is expected to put the window straight
    // into the tray.
    ASSERT_TRUE(writeFile(m_dir.filePath(QStringLiteral("Kestro.ini")),
                          "[main]\r\npcname=Mine\r\nsystray=1\r\nbroadcast=127.0.0.1\r\n"));
    startForm();
    EXPECT_TRUE(form->notify1->trayIcon()->isVisible()) << "the icon is there from the first activation";
    EXPECT_TRUE(form->notify1->hidden) << "tray-only mode puts the window away at once";
    EXPECT_TRUE(form->isMinimized() || !form->isVisible());
    // The tray icon's right-click menu is the window's own popup menu, so Restore and Close there
    // are the same actions the later tests trigger.
    EXPECT_EQ(form->notify1->trayIcon()->contextMenu(), form->PopupMenu1);
}

TEST_F(MainWindowTest, WithoutTrayModeTheWindowStaysAndTheIconIsThere)
{
    startForm();
    EXPECT_TRUE(form->notify1->trayIcon()->isVisible());
    EXPECT_FALSE(form->notify1->hidden);
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isMinimized());
}

TEST_F(MainWindowTest, ClosingWithExitingClearGoesToTheTrayAndRunsOn)
{
    startForm();
    // While `exiting` is false, a close is refused, and the window goes to the tray instead of
    // ending.
    EXPECT_FALSE(form->close());
    EXPECT_TRUE(form->notify1->hidden);
    EXPECT_TRUE(form->notify1->trayIcon()->isVisible()) << "the single icon stays";
    EXPECT_EQ(terminations, 0);
    EXPECT_FALSE(form->close()) << "again from the tray: still refused";
    EXPECT_EQ(terminations, 0);
    // receiveNow checks without waiting; a leave here would mean the refused close had still
    // announced the window's departure.
    EXPECT_FALSE(watcher.receiveNow()) << "no leave while the program runs on";
}

TEST_F(MainWindowTest, ClosingWithExitingSetEndsWithoutGoingToTheTray)
{
    startForm();
    // Once `exiting` is set, the close is accepted and ends the program exactly once, without a
    // trip to the tray first.
    form->exiting = true;
    EXPECT_TRUE(form->close());
    EXPECT_FALSE(form->notify1->hidden);
    EXPECT_EQ(terminations, 1);
}

TEST_F(MainWindowTest, MailWhileHiddenRestoresBeforeTheNotice)
{
    startForm();
    form->notify1->ToTray();
    ASSERT_TRUE(form->notify1->hidden);
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Alpha", "wake up")});
    // Three beeps are recorded while still hidden, and only the notice comes after the restore;
    // the recorder's tag shows the tray state at each moment.
    EXPECT_EQ(events,
              (std::vector<QString>{"beep [hidden]", "beep [hidden]", "beep [hidden]",
                                    "notice: You have new mail from \u2068Alpha\u2069"}));
    EXPECT_FALSE(form->notify1->hidden);
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isMinimized());

    // Shown already: beeps, then the notice, nothing else changes.
    events.clear();
    // The second mail arrives with the window already shown, so every event lacks the hidden tag.
    feed(peer, {datagram(mkMail, "Beta", "again")});
    EXPECT_EQ(events,
              (std::vector<QString>{"beep", "beep", "beep", "notice: You have new mail from \u2068Beta\u2069"}));
}

TEST_F(MainWindowTest, RestoreFromTheMenuBringsTheWindowBack)
{
    startForm();
    form->notify1->ToTray();
    form->Restore1->trigger();
    EXPECT_FALSE(form->notify1->hidden);
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isMinimized());
    EXPECT_FALSE(form->exiting);
    EXPECT_EQ(terminations, 0);
}

// A second start of the program hands over: wherever the window was, it
// comes back shown and in its normal state, and the program runs on.
TEST_F(MainWindowTest, ASecondStartBringsTheWindowToTheFront)
{
    // Each case puts the window away in a different manner before calling bringToFront, which
    // stands for what a second start does.
    const struct {
        const char* name;
        void (*putAway)(TForm1&);
    } cases[] = {
        {"from the tray", [](TForm1& f) { f.notify1->ToTray(); }},
        {"minimised by the user", [](TForm1& f) { f.showMinimized(); }},
        {"hidden", [](TForm1& f) { f.hide(); }},
        {"already shown", [](TForm1&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startForm();
        c.putAway(*form);
        form->bringToFront();
        EXPECT_TRUE(form->isVisible());
        EXPECT_FALSE(form->isMinimized());
        EXPECT_FALSE(form->notify1->hidden);
        EXPECT_FALSE(form->exiting);
        EXPECT_EQ(terminations, 0);
        EXPECT_FALSE(watcher.receiveNow()) << "nothing goes on the wire";
        // Destroying the window sends its leave, which the next line takes off the watcher before
        // the next case starts.
        form.reset();
        ASSERT_TRUE(watcher.receive()) << "its leave, so the next case starts clean";
    }
}

TEST_F(MainWindowTest, CloseFromTheMenuRestoresThenEndsTheProgram)
{
    for (const bool startHidden : {true, false}) {
        SCOPED_TRACE(startHidden ? "from the tray" : "while shown");
        startForm();
        if (startHidden)
            form->notify1->ToTray();
        // Close in the menu first restores the window from the tray, then sets `exiting` and
        // closes, which is why `hidden` is false but the window is not visible.
        form->Close1->trigger();
        EXPECT_FALSE(form->notify1->hidden) << "the windows came back first";
        EXPECT_TRUE(form->exiting);
        EXPECT_FALSE(form->isVisible()) << "then the close proceeded";
        EXPECT_EQ(terminations, 1);
        form.reset();
        // The leave is the one datagram expected after the reset; its kind is checked in the
        // record.
        const std::optional<QByteArray> leave = watcher.receive();
        ASSERT_TRUE(leave);
        EXPECT_EQ(recordOf(*leave).kind, mkLeave);
        // Reset by hand, because the fixture is not rebuilt between the two passes.
        terminations = 0;
    }
}

TEST_F(MainWindowTest, ExitProgramEndsEvenInTrayMode)
{
    ASSERT_TRUE(writeFile(m_dir.filePath(QStringLiteral("Kestro.ini")),
                          "[main]\r\npcname=Mine\r\nsystray=1\r\nbroadcast=127.0.0.1\r\n"));
    startForm();
    // Restore first, so the window is shown and the Exit button can be clicked in tray mode.
    form->notify1->Restore();
    form->ToolButton4->click();
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(form->isVisible());
}

} // namespace
