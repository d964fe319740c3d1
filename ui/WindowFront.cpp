/*
 * Un-minimises a window while keeping its other state flags, then shows, raises and activates it.
 */
#include "ui/WindowFront.h"

#include <QWidget>

void bringToFront(QWidget* window)
{
    if (window->windowState().testFlag(Qt::WindowMinimized))
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}
