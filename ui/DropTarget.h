#pragma once

#include <QObject>
#include <QStringList>

#include <utility>

class PeerList;
class QEvent;

// The rules of one drop target, which may be made of several widgets: a
// drag of the peer list is offered to the owner on entering and on every
// move (dragOver may revoke the acceptance), and a drop says so with the
// list as its source. A drag from anywhere else (another program, another
// window) is refused, except files from a file manager while a row of the
// list is selected.
class DropRules : public QObject {
    Q_OBJECT
public:
    DropRules(PeerList* source, QObject* parent);

    // True when the event was a drag event and has been answered.
    bool handle(QObject* target, QEvent* event);

signals:
    void dragOver(QObject* target, QObject* source, bool& accept);
    void dragDrop(QObject* target, QObject* source);
    void clicked(QObject* target);
    // Files or folders from a file manager dropped on the target while the
    // list has a row selected: for that row.
    void filesDropped(const QStringList& paths);

private:
    bool handleClick(QObject* target, QEvent* event);

    PeerList* m_source;
    QObject* m_pressed = nullptr; // the part the left button went down on
};

// A widget that is part of a drop target: it accepts drops and leaves its
// drag events to the target's rules.
template <class Widget> class DropTargetPart : public Widget {
public:
    template <class... Args>
    explicit DropTargetPart(DropRules* rules, Args&&... args)
        : Widget(std::forward<Args>(args)...)
        , m_rules(rules)
    {
        this->setAcceptDrops(true);
        this->setCursor(Qt::PointingHandCursor);
    }

protected:
    bool event(QEvent* event) override { return m_rules->handle(this, event) || Widget::event(event); }

private:
    DropRules* m_rules;
};
