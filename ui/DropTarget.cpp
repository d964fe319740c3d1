/*
 * Decides drags, drops and clicks for the objects whose events it is given: a drag from its
 * PeerList is accepted unless a dragOver handler refuses it, dropped files only while a row is
 * selected, and a left press then release inside the same widget makes a click.
 */
#include "ui/DropTarget.h"

#include "ui/PeerList.h"

#include <QDropEvent>
#include <QMouseEvent>
#include <QWidget>

DropRules::DropRules(PeerList* source, QObject* parent)
    : QObject(parent)
    , m_source(source)
{ }

bool DropRules::handle(QObject* target, QEvent* event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: break;
    // Any other event goes to click handling, which returns false for what it does not take.
    default: return handleClick(target, event);
    }
    auto* drag = static_cast<QDropEvent*>(event);
    // The source handed on is the list itself, never a row of it.
    QObject* source = m_source->isOwnDrag(drag->mimeData()) ? m_source : nullptr;
    if (!source) {
        const QStringList files = PeerList::droppedFiles(drag->mimeData());
        // Files from elsewhere need a selected row; otherwise the drag is refused, yet the event
        // still counts as handled.
        if (files.isEmpty() || m_source->selectedRow() < 0) {
            drag->ignore();
            return true;
        }
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        if (event->type() == QEvent::Drop)
            emit filesDropped(files);
        return true;
    }
    bool accept = true;
    // Directly connected handlers may clear accept to refuse; with none connected the drag is
    // accepted.
    emit dragOver(target, source, accept);
    if (!accept) {
        drag->ignore();
        return true;
    }
    drag->acceptProposedAction();
    if (event->type() == QEvent::Drop)
        emit dragDrop(target, source);
    return true;
}

bool DropRules::handleClick(QObject* target, QEvent* event)
{
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    mouse->accept();
    if (event->type() == QEvent::MouseButtonPress) {
        m_pressed = target;
        return true;
    }
    const auto* widget = qobject_cast<QWidget*>(target);
    // A click needs the release inside the pressed widget's own rectangle; a release elsewhere
    // only forgets the press.
    const bool isClick = m_pressed == target && widget && widget->rect().contains(mouse->position().toPoint());
    m_pressed = nullptr;
    if (isClick)
        emit clicked(target);
    return true;
}
