// The main window without a mouse: the peer list's keyboard path to the
// compose window, and what a screen reader is told about the controls.
#include "tests/support/KeyInput.h"
#include "tests/ui/TForm1Support.h"
#include "ui/ShapeBox.h"
#include "ui/TForm4.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>

#include <functional>

namespace {

using form1test::MainWindowTest;
using testsupport::pressKey;

class MainWindowKeyboardTest : public MainWindowTest {
protected:
    void SetUp() override
    {
        MainWindowTest::SetUp();
        startForm();
        compose = std::make_unique<TForm4>(form->sendPath());
        // Only the third dialog slot is filled: the compose window these tests watch for.
        form->attachDialogs(nullptr, nullptr, compose.get());
        form->roster->clear();
        form->AddPC("Alpha", "10.0.0.1");
        form->AddPC("Beta", "10.0.0.2");
    }

    void TearDown() override
    {
        // A row menu a test left open is closed here, so it does not stay on screen after the test
        // ends.
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
        compose.reset();
        MainWindowTest::TearDown();
    }

    // Column 0 of the roster at row `i`: `row(0)` is Alpha and `row(1)` is Beta.
    QModelIndex row(int i) const { return form->roster->index(i, 0); }

    // The row menu on screen, its one command chosen.
    static bool chooseSendMessage()
    {
        // Returns false, not a crash, when no QMenu is up, the menu is empty or its first command
        // is not "Send message…". The caller's ASSERT then reports that this way to the command is
        // missing.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || menu->actions().isEmpty())
            return false;
        QAction* command = menu->actions().first();
        if (command->text() != QStringLiteral("Send message\u2026"))
            return false;
        // The menu is closed before the command runs, as it would be after a real choice.
        menu->close();
        command->trigger();
        return true;
    }

    // A valid index aims at the centre of that row. Without one, the point is 5 px from the left
    // and 2 px above the viewport's bottom, which lies below both rows.
    void openRowMenu(QContextMenuEvent::Reason reason, const QModelIndex& at = {})
    {
        QWidget* viewport = form->ListView1->viewport();
        const QPoint pos = at.isValid() ? form->ListView1->visualRect(at).center() : QPoint(5, viewport->height() - 2);
        QContextMenuEvent event(reason, pos, viewport->mapToGlobal(pos));
        QApplication::sendEvent(viewport, &event);
    }

    std::unique_ptr<TForm4> compose;
};

// Each way starts from the same state: compose hidden, the list focused and Beta current. It must
// end with compose showing Beta's name between the isolate marks U+2068 and U+2069, and Beta's
// address.
TEST_F(MainWindowKeyboardTest, EnterAndTheRowMenuDoWhatADropOnSendMessageDoes)
{
    const struct {
        const char* name;
        std::function<bool()> act; // false: the way was not there
    } ways[] = {
        {"Enter",
         [this] {
             pressKey(form->ListView1, Qt::Key_Return, QStringLiteral("\r"));
             return true;
         }},
        {"keypad Enter",
         [this] {
             pressKey(form->ListView1, Qt::Key_Enter, QStringLiteral("\r"), Qt::KeypadModifier);
             return true;
         }},
        {"Menu key",
         [this] {
             // The keyboard menu opens at the point below the rows, so the command must act on the
             // current row, Beta, and not on the position.
             openRowMenu(QContextMenuEvent::Keyboard);
             return chooseSendMessage();
         }},
        {"right button on the row",
         [this] {
             openRowMenu(QContextMenuEvent::Mouse, row(1));
             return chooseSendMessage();
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Hiding compose on each pass makes the visibility check prove that this pass's way opened
        // it.
        compose->hide();
        form->ListView1->setFocus();
        form->ListView1->setCurrentIndex(row(1));
        ASSERT_TRUE(way.act());
        EXPECT_TRUE(compose->isVisible());
        EXPECT_EQ(compose->windowTitle(), QStringLiteral("Send message to \u2068Beta\u2069"));
        EXPECT_EQ(compose->targetAddress, QByteArray("10.0.0.2"));
    }
}

TEST_F(MainWindowKeyboardTest, TheRightButtonWritesToTheRowUnderIt)
{
    form->ListView1->setCurrentIndex(row(1));
    openRowMenu(QContextMenuEvent::Mouse, row(0));
    ASSERT_TRUE(chooseSendMessage());
    EXPECT_EQ(compose->targetAddress, QByteArray("10.0.0.1"));
}

// The commands keep their places as new ones come (the keyboard's way to
// Peer details is Menu, Down, Enter).
TEST_F(MainWindowKeyboardTest, TheRowMenuKeepsItsOrder)
{
    openRowMenu(QContextMenuEvent::Mouse, row(0));
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu);
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
    menu->close();
    EXPECT_EQ((QStringList{"Send message\u2026", "Peer details\u2026", "Send files\u2026", "Send a folder\u2026", "-",
                           "Refresh list"}),
              texts);
}

TEST_F(MainWindowKeyboardTest, WithoutASelectedRowOrWhileEditingNothingOpens)
{
    form->ListView1->setFocus();
    form->ListView1->clearSelection();
    form->ListView1->setCurrentIndex({});
    // With no current row, this Enter must open nothing. That is checked at the end, together with
    // the Enter pressed while editing.
    pressKey(form->ListView1, Qt::Key_Return, QStringLiteral("\r"));
    // Without a row the menu offers only "Refresh list".
    const auto onlyRefresh = [this] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // The action list must be exactly `refreshAction`, with no row commands and no separator.
        const bool only = menu && menu->actions() == QList<QAction*>{form->ListView1->refreshAction};
        if (menu)
            menu->close();
        return only;
    };
    openRowMenu(QContextMenuEvent::Keyboard);
    EXPECT_TRUE(onlyRefresh());
    // A mouse menu with no index is aimed below the two rows, into empty space.
    openRowMenu(QContextMenuEvent::Mouse); // below the rows
    EXPECT_TRUE(onlyRefresh());

    // Enter that confirms an in-place edit of a name is the edit's.
    form->ListView1->setCurrentIndex(row(0));
    form->ListView1->edit(row(0));
    const auto* editor = form->ListView1->findChild<QLineEdit*>();
    ASSERT_TRUE(editor && editor->isVisible());
    // The Return goes to the list while its line editor is open.
    pressKey(form->ListView1, Qt::Key_Return, QStringLiteral("\r"));
    EXPECT_FALSE(compose->isVisible());
}

TEST_F(MainWindowKeyboardTest, ScreenReadersAreToldWhatEachControlIsFor)
{
    const struct {
        const char* name;
        QWidget* widget;
    } controls[] = {
        {"drop target", form->Shape1},       {"drop target's words", form->Label1},
        {"Chat field", form->Shape2},        {"entry line", form->Edit1},
        {"chat pool", form->Memo1},          {"peer list", form->ListView1},
        {"Read mail", form->ToolButton1},    {"Configure", form->ToolButton2},
        {"Exit program", form->ToolButton4},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.name);
        // Every listed control must expose both a non-empty accessible Name and a non-empty
        // Description.
        QAccessibleInterface* seen = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_NE(seen, nullptr);
        EXPECT_FALSE(seen->text(QAccessible::Name).isEmpty());
        EXPECT_FALSE(seen->text(QAccessible::Description).isEmpty());
    }
    // The tool bar's captions stay as designed; their shortcuts are said.
    EXPECT_EQ(form->ToolButton1->text(), QStringLiteral("Read mail"));
    EXPECT_EQ(form->ToolButton2->text(), QStringLiteral("Configure"));
    EXPECT_EQ(form->ToolButton4->text(), QStringLiteral("Exit program"));
    for (QToolButton* button : {form->ToolButton1, form->ToolButton2, form->ToolButton4}) {
        SCOPED_TRACE(button->text().toStdString());
        ASSERT_FALSE(button->shortcut().isEmpty());
        // The shortcut must be set, and its platform-native text must appear in the accessible
        // description.
        EXPECT_TRUE(button->accessibleDescription().contains(button->shortcut().toString(QKeySequence::NativeText)));
    }
}

} // namespace
