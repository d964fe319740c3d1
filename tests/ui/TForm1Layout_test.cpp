// The main window: the layout and the controls as designed.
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

// The central widget is 573×429. The list takes the top 88 px and Panel1 the remaining 341. Inside
// Panel1, the strip (119) at y 2, then the pool (186), then the tool bar (32) stack up:
// 2+119+186+32+2 = 341. Widths are 573−4 = 569.
TEST_F(MainWindowTest, TheLayoutAsDesigned)
{
    createForm();
    form->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Kestro"));
    ASSERT_EQ(form->centralWidget()->size(), QSize(573, 429));
    EXPECT_EQ(form->ListView1->geometry(), QRect(0, 0, 573, 88));
    EXPECT_EQ(form->Panel1->geometry(), QRect(0, 88, 573, 341));
    EXPECT_EQ(form->Panel2->geometry(), QRect(2, 2, 569, 119));
    EXPECT_EQ(form->Memo1->geometry(), QRect(2, 121, 569, 186));
    EXPECT_EQ(form->ToolBar1->geometry(), QRect(2, 307, 569, 32));
    EXPECT_EQ(form->Label3->geometry(), QRect(1, 1, 567, 13));
    EXPECT_EQ(form->Shape1->geometry(), QRect(8, 24, 129, 65));
    EXPECT_EQ(form->Shape2->geometry(), QRect(144, 24, 137, 65));
    EXPECT_EQ(form->Label4->geometry(), QRect(288, 24, 129, 73));
    EXPECT_EQ(form->Label1->pos(), QPoint(32, 48));
    EXPECT_EQ(form->Label2->pos(), QPoint(200, 48));

    // Every extra pixel goes to the chat pool; widths follow the window.
    form->resize(800, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(form->ListView1->geometry(), QRect(0, 0, 800, 88));
    EXPECT_EQ(form->Panel2->geometry(), QRect(2, 2, 796, 119));
    EXPECT_EQ(form->Memo1->geometry(), QRect(2, 121, 796, 357));
    EXPECT_EQ(form->ToolBar1->geometry(), QRect(2, 478, 796, 32));
    EXPECT_EQ(form->Label3->geometry(), QRect(1, 1, 794, 13));
    EXPECT_EQ(form->Shape1->geometry(), QRect(8, 24, 129, 65));

    // The entry line is docked only at first activation, so the test waits for it. Docked, it
    // spans the strip's inner width, 796−2 = 794.
    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
    EXPECT_EQ(form->Edit1->geometry(), QRect(1, 97, 794, 21)) << "docked across the strip";
    form->resize(500, 700);
    QCoreApplication::processEvents();
    EXPECT_EQ(form->Edit1->geometry(), QRect(1, 97, 494, 21));
    // This is the same sum at 700 px tall: 457.
    EXPECT_EQ(form->Memo1->height(), 700 - 88 - 4 - 119 - 32);
}

TEST_F(MainWindowTest, TheControlsAsDesigned)
{
    createForm();
    PeerList* list = form->ListView1;
    ASSERT_EQ(list->model()->columnCount(), 2);
    EXPECT_EQ(list->model()->headerData(0, Qt::Horizontal), QStringLiteral("Name"));
    EXPECT_EQ(list->model()->headerData(1, Qt::Horizontal), QStringLiteral("IP address"));
    EXPECT_EQ(list->header()->sectionSize(0), 290);
    EXPECT_EQ(list->header()->sectionSize(1), 131);
    EXPECT_TRUE(list->header()->sectionsClickable());
    EXPECT_FALSE(list->isSortingEnabled());
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    // The form starts with one row, "My computer" at 127.0.0.1.
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{"My computer", "127.0.0.1"}}));
    EXPECT_EQ(form->ImageList1.size(), 1);
    EXPECT_EQ(form->ImageList1.at(0).size(), QSize(16, 16));
    EXPECT_FALSE(list->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    const QPalette palette = list->palette();
    // With the inactive highlight equal to the inactive base colour, a selected row looks
    // unselected whenever the list lacks focus.
    EXPECT_EQ(palette.color(QPalette::Inactive, QPalette::Highlight), palette.color(QPalette::Inactive, QPalette::Base))
        << "no selection shows without the focus";

    EXPECT_EQ(poolLines(*form), QStringList{QStringLiteral("------------------- [subnet chat pool]")});
    EXPECT_FALSE(form->Memo1->isReadOnly());
    EXPECT_EQ(form->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(form->Label1->text(), QStringLiteral("Send message"));
    EXPECT_EQ(form->Label2->text(), QStringLiteral("Chat"));
    EXPECT_EQ(form->Label4->text(), QStringLiteral("Drag and drop computers on the commands listed here."));
    EXPECT_TRUE(form->Label4->wordWrap());
    EXPECT_EQ(form->Shape1->fill(), QColor(Qt::white));
    EXPECT_EQ(form->Shape2->fill(), QColor(192, 192, 192));

    // Drawing order in the strip: Shape1, Label1, Shape2, Label3, Label4, Label2.
    const QObjectList children = form->Panel2->children();
    const QList<QObject*> expected = {form->Shape1, form->Label1, form->Shape2,
                                      form->Label3, form->Label4, form->Label2};
    QList<QObject*> drawn;
    for (QObject* child : children)
        if (expected.contains(child))
            drawn.append(child);
    EXPECT_EQ(drawn, expected);

    EXPECT_EQ(form->ToolButton1->text(), QStringLiteral("Read mail"));
    EXPECT_EQ(form->ToolButton2->text(), QStringLiteral("Configure"));
    EXPECT_EQ(form->TransfersButton->text(), QStringLiteral("Transfers"));
    EXPECT_EQ(form->ToolButton4->text(), QStringLiteral("Exit program"));
    // ToolButton3 is an 8 px spacer. ToolButton4 sits right after it, and Transfers sits after
    // ToolButton4 with another 8 px gap.
    EXPECT_EQ(form->ToolButton3->width(), 8);
    EXPECT_EQ(form->ToolButton4->x(), form->ToolButton3->x() + 8) << "the designed buttons keep their places";
    EXPECT_EQ(form->TransfersButton->x(), form->ToolButton4->x() + form->ToolButton4->width() + 8);
    for (QToolButton* button : {form->ToolButton1, form->ToolButton2, form->TransfersButton, form->ToolButton4}) {
        // The tip names the command's shortcut.
        EXPECT_TRUE(button->toolTip().contains(button->shortcut().toString(QKeySequence::NativeText)));
        EXPECT_GE(button->width(), 65);
        // All four buttons share ToolButton1's width, which is at least 65.
        EXPECT_EQ(button->width(), form->ToolButton1->width());
    }

    const QList<QAction*> items = form->PopupMenu1->actions();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items.at(0)->text(), QStringLiteral("&Restore"));
    EXPECT_EQ(items.at(1)->text(), QStringLiteral("&Transfers"));
    EXPECT_TRUE(items.at(2)->isSeparator());
    EXPECT_EQ(items.at(3)->text(), QStringLiteral("&Close"));
    // Restore is the tray menu's default and is shown in bold.
    EXPECT_EQ(form->PopupMenu1->defaultAction(), form->Restore1);
    EXPECT_TRUE(form->Restore1->font().bold());
    EXPECT_EQ(form->notify1->Popupmenu, form->PopupMenu1);
    EXPECT_EQ(form->notify1->Hint, QStringLiteral("Kestro"));
    EXPECT_TRUE(form->notify1->RestoreOnDBL);

    EXPECT_EQ(form->udpSocket1->Location(), QByteArray("192.168.0.255"));
    EXPECT_FALSE(form->udpSocket1->ReverseDNS);
    EXPECT_EQ(designedPort, 1025);
    EXPECT_EQ(designedSendport, 1025);
}

TEST_F(MainWindowTest, ThePeerListShowsItsSelectionOnlyWithTheFocus)
{
    startForm();
    // Making the form the active window lets the list really take focus, and the test compares
    // Active palette colours.
    QApplication::setActiveWindow(form.get());
    const auto selectionShows = [this] {
        const QPalette palette = form->ListView1->palette();
        return palette.color(QPalette::Active, QPalette::Highlight) != palette.color(QPalette::Active, QPalette::Base);
    };
    form->ListView1->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(form->ListView1->hasFocus());
    EXPECT_TRUE(selectionShows());

    form->Edit1->setFocus();
    QCoreApplication::processEvents();
    EXPECT_FALSE(selectionShows()) << "focus in the entry line hides the peer list's selection";
}

TEST_F(MainWindowTest, FocusStartsInTheEntryLineAndTabCyclesThreeControls)
{
    startForm();
    form->activateWindow();
    ASSERT_TRUE(runEventLoopUntil([this] { return QApplication::activeWindow() == form.get(); }));
    EXPECT_EQ(QApplication::focusWidget(), form->Edit1);

    // Four Tabs from the entry line go list, pool, entry line and back to the list, which closes
    // the cycle.
    QWidget* expected[] = {form->ListView1, form->Memo1, form->Edit1, form->ListView1};
    for (QWidget* next : expected) {
        pressKey(QApplication::focusWidget(), Qt::Key_Tab, QStringLiteral("\t"));
        EXPECT_EQ(QApplication::focusWidget(), next);
    }
    // The pool still has one line, so a Tab there moved focus and did not insert a tab character.
    EXPECT_EQ(poolLines(*form).size(), 1) << "a tab in the chat pool moves on and types nothing";
    // These controls take no focus, so they never enter the Tab cycle.
    for (QWidget* other : std::initializer_list<QWidget*>{form->ToolButton1, form->ToolButton2, form->ToolButton4,
                                                          form->Label3, form->Shape1})
        EXPECT_EQ(other->focusPolicy(), Qt::NoFocus);
}

} // namespace
