#pragma once

#include <QLineEdit>

// The entry line: a one-line text box with no length limit that hands the
// Enter key (the main keyboard's or the keypad's, without Ctrl) to its
// owner as a carriage return before it acts on it. A receiver that sets the
// character to NUL swallows the key, so the line never sees it; any other
// key reaches the line untouched.
class EntryLine : public QLineEdit {
    Q_OBJECT
public:
    explicit EntryLine(QWidget* parent = nullptr);

signals:
    // Emitted with '\r'; set key to 0 to swallow the Enter.
    void keyPress(char& key);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
