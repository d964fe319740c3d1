/*
 * Paints the whole rectangle black, then the fill inset one pixel per side; WA_OpaquePaintEvent
 * lets Qt skip erasing first.
 */
#include "ui/ShapeBox.h"

#include <QPainter>

ShapeBox::ShapeBox(const QColor& fill, QWidget* parent)
    : QWidget(parent)
    , m_fill(fill)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ShapeBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    p.fillRect(rect().adjusted(1, 1, -1, -1), m_fill);
}
