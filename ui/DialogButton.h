#pragma once

#include <QPushButton>

// A push button that Enter presses, as Space does, while it has the focus.
// It is never a default button: Enter anywhere else in its window presses
// nothing.
class DialogButton : public QPushButton {
    Q_OBJECT
public:
    DialogButton(const QString& caption, QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
