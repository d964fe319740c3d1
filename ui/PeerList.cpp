/*
 * Implements the peer list's mouse, keyboard, drag-and-drop and menu behaviour over a QTreeView.
 * The press, move and release handlers share m_pressed and m_dragged to decide whether a left
 * press on a selected row becomes a drag, whose data carries a token naming this list. Drops are
 * taken only from file managers, only on a row, and only when every URL is a local path. The
 * selection highlight is hidden while unfocused by swapping the palette's highlight colours for
 * the plain ones. Context menus use popup(), and their commands act on the row selected when they
 * run.
 */
#include "ui/PeerList.h"

#include "core/Roster.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>

namespace {

QByteArray ownToken(const PeerList* list)
{
    // The process id and this list's address, e.g. "4242:140737" for pid 4242; two lists in one
    // process differ by address, and the same address in another process differs by pid.
    return QByteArray::number(QCoreApplication::applicationPid()) + ':'
        + QByteArray::number(reinterpret_cast<quintptr>(list));
}

} // namespace

const QString& PeerList::dragMimeType()
{
    // Built once, on the first call.
    static const QString type = QStringLiteral("application/x-kestro-peer");
    return type;
}

PeerList::PeerList(QWidget* parent)
    : QTreeView(parent)
{
    m_rowMenu = new QMenu(this);
    connect(m_rowMenu->addAction(QStringLiteral("Send message\u2026")), &QAction::triggered, this,
            &PeerList::sendMessageRequested);
    connect(m_rowMenu->addAction(QStringLiteral("Peer details\u2026")), &QAction::triggered, this,
            &PeerList::peerDetailsRequested);
    // After the commands that were there first, so that their places stay.
    connect(m_rowMenu->addAction(QStringLiteral("Send files\u2026")), &QAction::triggered, this,
            &PeerList::sendFilesRequested);
    connect(m_rowMenu->addAction(QStringLiteral("Send a folder\u2026")), &QAction::triggered, this,
            &PeerList::sendFolderRequested);
    // One action in both menus, so it triggers the same way whichever menu shows it.
    refreshAction = new QAction(QStringLiteral("Refresh list"), this);
    refreshAction->setShortcut(QKeySequence(Qt::Key_F5));
    refreshAction->setToolTip(QStringLiteral("Asks again who is there; computers that left unseen drop off."));
    m_rowMenu->addSeparator();
    m_rowMenu->addAction(refreshAction);
    m_listMenu = new QMenu(this);
    m_listMenu->addAction(refreshAction);
    // Captured before the first showSelection(false), so it keeps the real highlight colours that
    // showSelection(true) restores.
    m_focusedPalette = palette();
    showSelection(false);
    // Files from a file manager, dropped on a row (the list's own rows are
    // dragged out, never dropped here).
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(false);
}

QStringList PeerList::droppedFiles(const QMimeData* payload)
{
    QStringList paths;
    if (!payload || !payload->hasUrls())
        return paths;
    for (const QUrl& url : payload->urls()) {
        // One URL that is not a local file rejects the whole drop: a local file together with a
        // web link gives an empty list.
        if (!url.isLocalFile() || url.toLocalFile().isEmpty())
            return {};
        paths.append(url.toLocalFile());
    }
    return paths;
}

void PeerList::dragEnterEvent(QDragEnterEvent* event)
{
    if (droppedFiles(event->mimeData()).isEmpty() || isOwnDrag(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void PeerList::dragMoveEvent(QDragMoveEvent* event)
{
    // Over the empty part below the rows the drag is ignored, so a drop there is refused.
    const QModelIndex row = indexAt(event->position().toPoint());
    if (!row.isValid() || droppedFiles(event->mimeData()).isEmpty() || isOwnDrag(event->mimeData())) {
        event->ignore();
        return;
    }
    // The row the files would go to shows as selected.
    setCurrentIndex(row.siblingAtColumn(0));
    showSelection(true);
    event->setDropAction(Qt::CopyAction);
    // Accepting with the row's rectangle lets Qt skip further move events while the cursor stays
    // inside it.
    event->accept(visualRect(row));
}

void PeerList::dropEvent(QDropEvent* event)
{
    const QModelIndex row = indexAt(event->position().toPoint());
    const QStringList paths = droppedFiles(event->mimeData());
    // Done before any early return, so the highlight that dragMoveEvent turned on goes back to
    // what the focus calls for, whether or not the drop is taken.
    showSelection(hasFocus());
    if (!row.isValid() || paths.isEmpty() || isOwnDrag(event->mimeData())) {
        event->ignore();
        return;
    }
    setCurrentIndex(row.siblingAtColumn(0));
    event->setDropAction(Qt::CopyAction);
    event->accept();
    emit filesDropped(paths);
}

void PeerList::showSelection(bool shown)
{
    QPalette shownPalette = m_focusedPalette;
    if (!shown) {
        for (const auto group : {QPalette::Active, QPalette::Inactive}) {
            // Only the Active and Inactive groups change; selected rows then look like unselected
            // ones.
            shownPalette.setColor(group, QPalette::Highlight, shownPalette.color(group, QPalette::Base));
            shownPalette.setColor(group, QPalette::HighlightedText, shownPalette.color(group, QPalette::Text));
        }
    }
    setPalette(shownPalette);
}

void PeerList::focusInEvent(QFocusEvent* event)
{
    showSelection(true);
    QTreeView::focusInEvent(event);
}

void PeerList::focusOutEvent(QFocusEvent* event)
{
    showSelection(false);
    QTreeView::focusOutEvent(event);
}

void PeerList::setRoster(Roster* roster, const QIcon& picture)
{
    m_roster = roster;
    // Set before setModel, so the view's first painting already has the picture.
    roster->setRowDecoration(QVariant::fromValue(picture));
    setModel(roster);
}

int PeerList::selectedRow() const
{
    const QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
    // Before setModel there is no selection model; that gives -1, as does an empty selection.
    return rows.isEmpty() ? -1 : rows.first().row();
}

QMimeData* PeerList::makeDragData() const
{
    auto* payload = new QMimeData;
    payload->setData(dragMimeType(), ownToken(this));
    return payload;
}

bool PeerList::isOwnDrag(const QMimeData* payload) const
{
    return payload && payload->data(dragMimeType()) == ownToken(this);
}

void PeerList::mousePressEvent(QMouseEvent* event)
{
    // The base runs first, so the press has already updated the selection when the drag state is
    // reset.
    QTreeView::mousePressEvent(event);
    m_dragged = false;
    // Only a left press on a row can start a drag; any other press clears m_pressed.
    m_pressed = event->button() == Qt::LeftButton && indexAt(event->position().toPoint()).isValid();
    if (m_pressed) {
        m_pressPos = event->position().toPoint();
        m_pressIndex = indexAt(m_pressPos);
    }
}

void PeerList::mouseMoveEvent(QMouseEvent* event)
{
    // Without a pending left press the base handles the move as usual.
    if (!m_pressed || !(event->buttons() & Qt::LeftButton)) {
        QTreeView::mouseMoveEvent(event);
        return;
    }
    // While the press may still become a drag, moving does not select other rows.
    if (m_dragged)
        return;
    const QPoint moved = event->position().toPoint() - m_pressPos;
    // Each axis is tested alone: a move of (4, 4) stays a press, (5, 0) may start the drag.
    if (qAbs(moved.x()) < kDragDistance && qAbs(moved.y()) < kDragDistance)
        return;
    // A press that left its row unselected, such as a Ctrl+click that deselected it, never drags.
    if (!m_pressIndex.isValid() || !selectionModel()->isSelected(m_pressIndex))
        return;
    beginDrag();
}

void PeerList::mouseReleaseEvent(QMouseEvent* event)
{
    // Copied before both flags are reset, since the reset must happen on either path.
    const bool dragged = m_dragged;
    m_pressed = false;
    m_dragged = false;
    if (dragged) {
        // After a drag the base release is skipped, so the release does not also act as a click on
        // the row.
        setState(NoState);
        return;
    }
    QTreeView::mouseReleaseEvent(event);
}

void PeerList::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QModelIndex row = indexAt(event->position().toPoint());
    const bool send = event->button() == Qt::LeftButton && row.isValid() && state() != EditingState;
    if (send)
        setCurrentIndex(row.siblingAtColumn(0));
    // Also keeps the first click from opening the name for editing.
    QTreeView::mouseDoubleClickEvent(event);
    if (send)
        emit sendMessageRequested();
}

void PeerList::beginDrag()
{
    // Set before exec, so moves that arrive while the drag runs return early in mouseMoveEvent.
    m_dragged = true;
    emit dragStarting();
    auto* drag = new QDrag(this); // deleted by Qt when the drag ends
    drag->setMimeData(makeDragData());
    // exec returns only when the drag is dropped or cancelled; only a copy is offered.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
    // The view's state is reset whatever the drag's result.
    setState(NoState);
}

void PeerList::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // While a name is being edited in place, Enter confirms the edit there.
    if (enter && state() != EditingState && selectedRow() >= 0) {
        // Accepted, so the key is not also passed on to the parent widget.
        event->accept();
        emit sendMessageRequested();
        return;
    }
    QTreeView::keyPressEvent(event);
}

void PeerList::contextMenuEvent(QContextMenuEvent* event)
{
    QModelIndex row;
    QPoint at = event->globalPos();
    if (event->reason() == QContextMenuEvent::Mouse) {
        // The row under the pointer, invalid when the click is below the rows.
        row = indexAt(event->pos());
    } else {
        // The Menu key: the selected row, the menu below it.
        const int selected = selectedRow();
        // Falls back to the current index when nothing is selected; both may be invalid.
        row = selected >= 0 ? model()->index(selected, 0) : currentIndex();
        if (row.isValid())
            at = viewport()->mapToGlobal(visualRect(row.siblingAtColumn(0)).bottomLeft());
    }
    // No row: the menu of the empty part, which holds only "Refresh list".
    if (!row.isValid()) {
        event->accept();
        m_listMenu->popup(at);
        return;
    }
    // Selecting makes the row current and selects the whole of it.
    setCurrentIndex(row.siblingAtColumn(0));
    event->accept();
    // Not exec(): a nested event loop would let socket events re-enter. The
    // command takes the row selected when it is chosen, as a drop does.
    m_rowMenu->popup(at);
    // Opened from the keyboard, Enter chooses at once, as in desktop menus.
    if (event->reason() != QContextMenuEvent::Mouse)
        m_rowMenu->setActiveAction(m_rowMenu->actions().first());
}
