#include "ui/DropTarget.h"

#include "ui/PeerList.h"

#include <QDropEvent>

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
    default: return false;
    }
    auto* drag = static_cast<QDropEvent*>(event);
    // The source handed on is the list itself, never a row of it.
    QObject* source = m_source->isOwnDrag(drag->mimeData()) ? m_source : nullptr;
    bool accept = source != nullptr;
    if (source)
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
