/*
 * Draws each bevel that is not None as a one-pixel frame, the outer at the edge and the inner a
 * pixel further in; raised is light top and left, dark bottom and right, lowered the reverse.
 */
#include "ui/BevelPanel.h"

#include <QPainter>

BevelPanel::BevelPanel(Bevel outer, Bevel inner, QWidget* parent)
    : QWidget(parent)
    , m_outer(outer)
    , m_inner(inner)
{
    // The palette fills the background, so paintEvent only draws frames.
    setAutoFillBackground(true);
}

int BevelPanel::borderWidth() const
{
    return (m_outer != Bevel::None ? 1 : 0) + (m_inner != Bevel::None ? 1 : 0);
}

void BevelPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QRect frame = rect();
    for (const Bevel bevel : {m_outer, m_inner}) {
        if (bevel == Bevel::None)
            continue;
        const QColor lit = palette().color(QPalette::Light);
        const QColor shade = palette().color(QPalette::Dark);
        const QColor& topLeft = bevel == Bevel::Raised ? lit : shade;
        const QColor& bottomRight = bevel == Bevel::Raised ? shade : lit;
        p.fillRect(frame.left(), frame.top(), frame.width(), 1, topLeft);
        p.fillRect(frame.left(), frame.top(), 1, frame.height(), topLeft);
        p.fillRect(frame.left(), frame.bottom(), frame.width(), 1, bottomRight);
        p.fillRect(frame.right(), frame.top(), 1, frame.height(), bottomRight);
        // With the outer bevel None, the inner one lands on the edge itself.
        frame.adjust(1, 1, -1, -1);
    }
}

void BevelPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    emit resized();
}
