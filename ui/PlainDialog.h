#pragma once

#include <QDialog>

class QKeyEvent;

// A dialog with a title bar and a close button whose keys do what
// the window's own buttons say: neither Enter nor Escape acts on their own.
class PlainDialog : public QDialog {
    Q_OBJECT
public:
    explicit PlainDialog(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
