#include "ui/PeerList.h"

#include "core/TextCodec.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDrag>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>

namespace {

constexpr int kAddressRole = Qt::UserRole;

QByteArray ownToken(const PeerList* list)
{
    return QByteArray::number(QCoreApplication::applicationPid()) + ':'
           + QByteArray::number(reinterpret_cast<quintptr>(list));
}

} // namespace

const QString& PeerList::dragMimeType()
{
    static const QString type = QStringLiteral("application/x-kestro-peer");
    return type;
}

PeerList::PeerList(QWidget* parent)
    : QTreeWidget(parent)
{
    connect(this, &QTreeWidget::itemChanged, this, &PeerList::keepNameWithCaption);
    m_rowMenu = new QMenu(this);
    connect(m_rowMenu->addAction(QStringLiteral("Send message\u2026")), &QAction::triggered, this,
            &PeerList::sendMessageRequested);
    m_focusedPalette = palette();
    showSelection(false);
}

void PeerList::showSelection(bool shown)
{
    QPalette shownPalette = m_focusedPalette;
    if (!shown) {
        for (const auto group : {QPalette::Active, QPalette::Inactive}) {
            shownPalette.setColor(group, QPalette::Highlight, shownPalette.color(group, QPalette::Base));
            shownPalette.setColor(group, QPalette::HighlightedText, shownPalette.color(group, QPalette::Text));
        }
    }
    setPalette(shownPalette);
}

void PeerList::focusInEvent(QFocusEvent* event)
{
    showSelection(true);
    QTreeWidget::focusInEvent(event);
}

void PeerList::focusOutEvent(QFocusEvent* event)
{
    showSelection(false);
    QTreeWidget::focusOutEvent(event);
}

QByteArray PeerList::nameOf(const QTreeWidgetItem* row)
{
    return row->data(0, kNameRole).toByteArray();
}

QByteArray PeerList::addressOf(const QTreeWidgetItem* row)
{
    return row->data(1, kAddressRole).toByteArray();
}

QTreeWidgetItem* PeerList::appendRow(const QByteArray& name, const QByteArray& address)
{
    auto* row = new QTreeWidgetItem;
    row->setIcon(0, m_picture);
    row->setText(0, displayText(name));
    row->setData(0, kNameRole, name);
    row->setText(1, displayText(address));
    row->setData(1, kAddressRole, address);
    row->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable);
    addTopLevelItem(row); // the list owns it from here
    return row;
}

// A confirmed in-place edit renames the row: the name compared on arrival
// is what the row shows.
void PeerList::keepNameWithCaption(QTreeWidgetItem* row, int column)
{
    if (column != 0)
        return;
    if (displayText(nameOf(row)) != row->text(0))
        row->setData(0, kNameRole, wireText(row->text(0)));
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
    QTreeWidget::mousePressEvent(event);
    m_dragged = false;
    m_pressed = event->button() == Qt::LeftButton && indexAt(event->position().toPoint()).isValid();
    if (m_pressed) {
        m_pressPos = event->position().toPoint();
        m_pressIndex = indexAt(m_pressPos);
    }
}

void PeerList::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_pressed || !(event->buttons() & Qt::LeftButton)) {
        QTreeWidget::mouseMoveEvent(event);
        return;
    }
    // While the press may still become a drag, moving does not select other rows.
    if (m_dragged)
        return;
    const QPoint moved = event->position().toPoint() - m_pressPos;
    if (qAbs(moved.x()) < kDragDistance && qAbs(moved.y()) < kDragDistance)
        return;
    if (!m_pressIndex.isValid() || !selectionModel()->isSelected(m_pressIndex))
        return;
    beginDrag();
}

void PeerList::mouseReleaseEvent(QMouseEvent* event)
{
    const bool dragged = m_dragged;
    m_pressed = false;
    m_dragged = false;
    if (dragged) {
        setState(NoState);
        return;
    }
    QTreeWidget::mouseReleaseEvent(event);
}

void PeerList::beginDrag()
{
    m_dragged = true;
    emit dragStarting();
    auto* drag = new QDrag(this); // deleted by Qt when the drag ends
    drag->setMimeData(makeDragData());
    drag->exec(Qt::CopyAction, Qt::CopyAction);
    setState(NoState);
}

void PeerList::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // While a name is being edited in place, Enter confirms the edit there.
    if (enter && state() != EditingState && !selectedItems().isEmpty()) {
        event->accept();
        emit sendMessageRequested();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void PeerList::contextMenuEvent(QContextMenuEvent* event)
{
    QTreeWidgetItem* row = nullptr;
    QPoint at = event->globalPos();
    if (event->reason() == QContextMenuEvent::Mouse) {
        row = itemAt(event->pos());
    } else {
        // The Menu key: the selected row, the menu below it.
        const QList<QTreeWidgetItem*> selected = selectedItems();
        row = selected.isEmpty() ? currentItem() : selected.first();
        if (row)
            at = viewport()->mapToGlobal(visualItemRect(row).bottomLeft());
    }
    if (!row) {
        event->accept();
        return;
    }
    setCurrentItem(row);
    row->setSelected(true);
    event->accept();
    // Not exec(): a nested event loop would let socket events re-enter. The
    // command takes the row selected when it is chosen, as a drop does.
    m_rowMenu->popup(at);
    // Opened from the keyboard, Enter chooses at once, as in desktop menus.
    if (event->reason() != QContextMenuEvent::Mouse)
        m_rowMenu->setActiveAction(m_rowMenu->actions().first());
}
