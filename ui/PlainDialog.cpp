#include "ui/PlainDialog.h"

#include <QKeyEvent>

PlainDialog::PlainDialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
}

void PlainDialog::keyPressEvent(QKeyEvent* event)
{
    // QDialog would press a default button on Enter and hide on Escape.
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter: event->ignore(); return;
    default: QDialog::keyPressEvent(event);
    }
}
