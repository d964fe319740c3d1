#pragma once

#include <QLineEdit>

// The entry line: a one-line text box that hands the Enter key (the main
// keyboard's or the keypad's, without Ctrl) to its owner as a carriage
// return before it acts on it. A receiver that sets the character to NUL
// swallows the key, so the line never sees it; any other key reaches the
// line untouched.
//
// It holds no more than one chat record carries (its UTF-8 bytes), so a
// line is never cut on the way: typing, pasting or dropping text beyond
// that is refused as a whole, and says so in a tip at the line. How many
// bytes are left shows at the line's right end.
class EntryLine : public QLineEdit {
    Q_OBJECT
public:
    explicit EntryLine(QWidget* parent = nullptr);

    int byteLimit() const { return m_byteLimit; }
    int bytesLeft() const;
    // What the right end of the line shows: "499 bytes left".
    QString counterText() const;
    // Why the latest refused edit was refused; empty once an edit is taken.
    const QString& refusal() const { return m_refusal; }

signals:
    // Emitted with '\r'; set key to 0 to swallow the Enter.
    void keyPress(char& key);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    friend class EntryLineLimit;
    void refuse(qsizetype over);
    void updateCounter();

    int m_byteLimit;
    QString m_refusal;
};
