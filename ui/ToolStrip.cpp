/*
 * Places caption-only tool buttons and gap widgets left to right at fixed positions. m_nextLeft
 * tracks where the next one starts, and paintEvent draws an etched edge along the top.
 */
#include "ui/ToolStrip.h"

#include <QPainter>
#include <QToolButton>

ToolStrip::ToolStrip(QWidget* parent)
    : QWidget(parent)
{ }

QToolButton* ToolStrip::addButton(const QString& caption, int width, int height)
{
    auto* button = new QToolButton(this);
    button->setText(caption);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Raised at rest, as a button looks: a flat caption reads as plain text.
    button->setAutoRaise(false);
    button->setFocusPolicy(Qt::NoFocus);
    // Widths 60, then a gap of 8, then 60 put the buttons at x 0 and x 68.
    button->setGeometry(m_nextLeft, kEdge, width, height);
    m_nextLeft += width;
    return button;
}

QWidget* ToolStrip::addSeparator(int width, int height)
{
    auto* gap = new QWidget(this);
    gap->setGeometry(m_nextLeft, kEdge, width, height);
    m_nextLeft += width;
    return gap;
}

void ToolStrip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // A dark line with a light line under it makes the etched look.
    p.fillRect(0, 0, width(), 1, palette().color(QPalette::Dark));
    p.fillRect(0, 1, width(), 1, palette().color(QPalette::Light));
}
