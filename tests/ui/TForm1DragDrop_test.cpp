// The main window: dragging a peer onto the drop target.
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
#include <QDir>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QToolButton>
#include <QUrl>

#include <csignal>

using namespace form1test;

namespace {

using testsupport::pressKey;

struct DropCase {
    const char* name;
    bool ontoDropTarget; // Shape1/Label1, else Shape2/Label2
    bool fromPeerList;
    bool accepted;
};

// Each pair of controls gets drag-enter, and after an accepted entry also drag-move and
// drag-leave, at both the shape and its label. The two widgets are tested one by one, so each must
// answer on its own.
TEST_F(MainWindowTest, OnlyTheDropTargetAcceptsAndOnlyDragsOfThePeerList)
{
    startForm();
    const DropCase cases[] = {
        {"peer list onto the drop target", true, true, true},
        {"anything else onto the drop target", true, false, false},
        {"peer list onto the chat field", false, true, false},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        // makeDragData gives the payload a real drag from the peer list carries. The other cases
        // use a fresh QMimeData with only text; either way the unique_ptr owns it for the whole
        // case.
        std::unique_ptr<QMimeData> data(c.fromPeerList ? form->ListView1->makeDragData() : new QMimeData);
        if (!c.fromPeerList)
            data->setText(QStringLiteral("text from elsewhere"));
        // Shape and label share a spot on screen and either can be the widget under the pointer,
        // so both must give the same answer.
        const QList<QWidget*> targets = c.ontoDropTarget ? QList<QWidget*>{form->Shape1, form->Label1}
                                                         : QList<QWidget*>{form->Shape2, form->Label2};
        for (QWidget* target : targets) {
            const QPoint middle = target->rect().center();
            // The event only points at the mime data. data outlives every event built from it
            // because it lives until the end of the case.
            QDragEnterEvent enter(middle, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &enter);
            EXPECT_EQ(enter.isAccepted(), c.accepted);
            // A refused entry gets no moves or leave, just as a real drag sends nothing more to a
            // control that refused it.
            if (!enter.isAccepted())
                continue;
            // Moves go to the control that accepted the entry, which must keep accepting.
            QDragMoveEvent move(middle + QPoint(1, 1), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
            // A drag-move starts out accepted. Clearing it first means a true after sending can
            // only come from the handler.
            move.setAccepted(false);
            QApplication::sendEvent(target, &move);
            EXPECT_TRUE(move.isAccepted());
            // Ends this drag on the control, so the next target or case starts with no drag in
            // progress.
            QDragLeaveEvent leave;
            QApplication::sendEvent(target, &leave);
        }
    }
}

// Covers three outcomes: the list's drag with no current row is accepted but opens nothing;
// foreign text is refused at entry; the list's drag with row 1 current opens the compose window
// for that row's address.
TEST_F(MainWindowTest, DroppingASelectedPeerOpensTheComposeWindowForIt)
{
    startForm();
    TForm4 compose(form->sendPath());
    // compose is the third dialog, the one a drop on the target shows.
    form->attachDialogs(nullptr, nullptr, &compose);
    // Cleared so that row 0 is exactly Alpha and row 1 is Beta.
    form->roster->clear();
    form->AddPC("Alpha", "10.0.0.1");
    form->AddPC("Beta", "10.0.0.2");

    // As a drag ends over a control: it enters, and the drop goes where the entry was accepted.
    auto drop = [&](QWidget* target, const QMimeData* data) {
        QDragEnterEvent enter(target->rect().center(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        // A refused entry returns false without sending the drop, the way a real drag ends.
        if (!enter.isAccepted())
            return false;
        QDropEvent event(target->rect().center(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        // A drop event also starts out accepted, so it is cleared to make the result the handler's
        // own.
        event.setAccepted(false);
        QApplication::sendEvent(target, &event);
        return event.isAccepted();
    };
    std::unique_ptr<QMimeData> data(form->ListView1->makeDragData());

    // No selected row: nothing.
    EXPECT_TRUE(drop(form->Label1, data.get()));
    EXPECT_FALSE(compose.isVisible());

    form->ListView1->setCurrentIndex(form->roster->index(1, 0));
    QMimeData foreign;
    foreign.setText(QStringLiteral("Beta"));
    // The text names Beta, but it is not the list's drag payload, so the shape refuses the entry
    // and no drop is sent.
    EXPECT_FALSE(drop(form->Shape1, &foreign));
    EXPECT_FALSE(compose.isVisible());

    EXPECT_TRUE(drop(form->Label1, data.get()));
    EXPECT_TRUE(compose.isVisible());
    EXPECT_EQ(compose.targetAddress, QByteArray("10.0.0.2"));
    compose.hide();
    // Calls the drop handler directly with Memo1 as the source. Beta is still current, so only the
    // source differs from the drop that opened the window.
    form->Shape1DragDrop(form->Shape1, form->Memo1);
    EXPECT_FALSE(compose.isVisible()) << "a drop from another source does nothing";
}

// The threshold applies to each axis alone, not to the straight-line distance. (-4,-4) is about
// 5.7 pixels away yet starts nothing, while (-5,1) starts a drag because x alone reaches 5.
TEST_F(MainWindowTest, ADragStartsAfterFivePixels)
{
    startForm();
    form->AddPC("Alpha", "10.0.0.1");
    int drags = 0;
    QObject::connect(form->ListView1, &PeerList::dragStarting, [&] { ++drags; });
    QWidget* viewport = form->ListView1->viewport();
    const QPoint start = form->ListView1->visualRect(form->roster->index(0, 0)).center();

    auto mouse = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        // Press and release name the left button. A move names no button and reports only the
        // buttons held.
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, viewport->mapToGlobal(at), button, buttons, Qt::NoModifier);
        // Sent to the viewport, which is the widget an item view gets its mouse input through.
        QApplication::sendEvent(viewport, &event);
    };

    struct Move {
        const char* name;
        QPoint by;
        int drags;
    };
    const Move moves[] = {
        {"4 right", {4, 0}, 0}, {"4 down", {0, 4}, 0}, {"4 both ways", {-4, -4}, 0},
        {"5 right", {5, 0}, 1}, {"5 up", {0, -5}, 1},  {"5 left, 1 down", {-5, 1}, 1},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE(m.name);
        // Reset for each case so that every case counts only its own drag.
        drags = 0;
        mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
        // Makes sure the press hit row 0. Without this, a count of 0 could come from missing the
        // row rather than from a short move.
        ASSERT_TRUE(form->ListView1->selectionModel()->isRowSelected(0, {})) << "the press selects the row";
        mouse(QEvent::MouseMove, start + m.by, Qt::LeftButton);
        EXPECT_EQ(drags, m.drags);
        // The release ends the gesture, so the next case's press starts a new one.
        mouse(QEvent::MouseButtonRelease, start + m.by, Qt::NoButton);
    }

    // A move without the button held is no drag.
    drags = 0;
    // There was no press first and no button is held, so even 20 pixels starts no drag.
    mouse(QEvent::MouseMove, start + QPoint(20, 0), Qt::NoButton);
    EXPECT_EQ(drags, 0);
}

} // namespace

namespace {

// A file manager's drag: a URI list.
std::unique_ptr<QMimeData> filesFromAFileManager(const QList<QUrl>& urls)
{
    auto data = std::make_unique<QMimeData>();
    // setUrls stores the list in the URI-list format, the form in which file managers hand over
    // dragged files.
    data->setUrls(urls);
    return data;
}

// Sends enter, one move and the drop at the same point, and stops at the first refusal. It returns
// true only if all three were accepted. The move matters on the list's viewport, where the answer
// depends on what lies under the point.
bool dropAt(QWidget* target, QPoint at, const QMimeData* data)
{
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDragMoveEvent move(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    // Cleared first, as the move would otherwise count as accepted by default.
    move.setAccepted(false);
    QApplication::sendEvent(target, &move);
    if (!move.isAccepted())
        return false;
    QDropEvent event(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    event.setAccepted(false);
    QApplication::sendEvent(target, &event);
    return event.isAccepted();
}

} // namespace

// Files dropped on a row, or on "Send message" with a row selected, are for
// that row's computer; one without the link is refused with the reason.
// Only local files count, and the list's own drags stay what they were.
TEST_F(MainWindowTest, FilesDroppedOnAComputerAreForItAndRefusedWithoutTheLink)
{
    startForm();
    form->roster->clear();
    form->AddPC("Alpha", "10.0.0.1");
    form->AddPC("Beta", "10.0.0.2");
    QWidget* viewport = form->ListView1->viewport();
    const QPoint beta = form->ListView1->visualRect(form->roster->index(1, 0)).center();
    // Two pixels above the viewport's bottom edge. With only two rows, that spot is below every
    // row.
    const QPoint below = QPoint(beta.x(), viewport->height() - 2);
    const QString file = QDir::current().filePath(QStringLiteral("report.pdf"));
    const std::unique_ptr<QMimeData> local = filesFromAFileManager({QUrl::fromLocalFile(file)});
    // One file URL mixed with a web URL. The whole drop must be refused, not just the web part.
    const std::unique_ptr<QMimeData> remote = filesFromAFileManager(
        {QUrl::fromLocalFile(file), QUrl(QStringLiteral("https://example.org/a.pdf"))});
    const std::unique_ptr<QMimeData> own(form->ListView1->makeDragData());

    QStringList dropped;
    // Keeps only the last paths emitted, so an empty list afterwards means the signal never came.
    QObject::connect(form->ListView1, &PeerList::filesDropped, [&](const QStringList& paths) { dropped = paths; });
    EXPECT_FALSE(dropAt(viewport, beta, remote.get())) << "not every one a local file";
    EXPECT_FALSE(dropAt(viewport, beta, own.get())) << "a row dropped on the list";
    EXPECT_FALSE(dropAt(viewport, below, local.get())) << "below the rows";
    EXPECT_TRUE(dropped.isEmpty());
    // The refused drops also add no notice.
    EXPECT_TRUE(m_notices.messages.empty());

    // The files are taken and reported for Beta. Because Beta has not spoken the link, the refusal
    // then shows both as a notice and in Label3.
    EXPECT_TRUE(dropAt(viewport, beta, local.get()));
    EXPECT_EQ(QStringList{file}, dropped);
    // Dropping on a row also makes it the selected row.
    EXPECT_EQ(1, form->ListView1->selectedRow()) << "the row the files went to";
    const QString refusal = QStringLiteral("\u2068Beta\u2069 cannot receive files: it does not speak the Kestro link.");
    ASSERT_EQ(1u, m_notices.messages.size());
    EXPECT_EQ(refusal, m_notices.messages.back());
    EXPECT_EQ(refusal, form->Label3->text());

    // On "Send message": for the selected row; with none, refused.
    form->ListView1->setCurrentIndex(form->roster->index(0, 0));
    // Dropped on Label1, the files go to the selected row, Alpha, which is refused the same way.
    EXPECT_TRUE(dropAt(form->Label1, form->Label1->rect().center(), local.get()));
    ASSERT_EQ(2u, m_notices.messages.size());
    EXPECT_TRUE(m_notices.messages.back().startsWith(QStringLiteral("\u2068Alpha\u2069 cannot receive files")));
    form->ListView1->clearSelection();
    // With no row selected the drop is refused outright, and no second notice is added.
    EXPECT_FALSE(dropAt(form->Shape1, form->Shape1->rect().center(), local.get()));
    EXPECT_EQ(2u, m_notices.messages.size());
}
