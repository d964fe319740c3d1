/*
 * Enforces the entry line's byte limit through a validator that measures each proposed text as it
 * would travel and refuses the whole edit when it is too big, handing the excess to refuse(). A
 * taken edit emits textChanged, which clears the refusal and repaints the counter drawn in the
 * right margin. Enter without Ctrl is offered to keyPress receivers before the line acts on it.
 */
#include "ui/EntryLine.h"

#include "core/Notices.h"
#include "core/TextFit.h"

#include <QKeyEvent>
#include <QPainter>
#include <QToolTip>
#include <QValidator>

#include <limits>

// Takes every edit that keeps the line within its bytes, whole, and refuses
// every other, whole.
class EntryLineLimit : public QValidator {
public:
    explicit EntryLineLimit(EntryLine* line)
        : QValidator(line)
        , m_line(line)
    { }

    State validate(QString& input, int& pos) const override
    {
        if (input.contains(QChar(u'\0'))) {
            // The cursor moves back by the NULs removed before it: "ab\0c" with pos 4 becomes
            // "abc" with pos 3.
            pos -= static_cast<int>(QStringView(input).left(pos).count(QChar(u'\0')));
            input = TextFit::withoutNul(input);
        }
        // With a limit of 10, text of 13 bytes gives over 3 and is refused; exactly 10 gives 0 and
        // is taken.
        const qsizetype over = TextFit::wireSize(input, TextFit::Breaks::AsTyped) - m_line->byteLimit();
        if (over > 0) {
            m_line->refuse(over);
            return Invalid;
        }
        return Acceptable;
    }

private:
    EntryLine* m_line;
};

EntryLine::EntryLine(QWidget* parent)
    : QLineEdit(parent)
    , m_byteLimit(TextFit::kChatBytes)
{
    // The validator alone bounds the text, so the widget's own character cap is lifted and never
    // cuts text silently.
    setMaxLength(std::numeric_limits<int>::max());
    setValidator(new EntryLineLimit(this));
    // Room at the right end for the counter, as wide as it ever gets.
    setTextMargins(0, 0, fontMetrics().horizontalAdvance(TextFit::bytesLeftText(m_byteLimit)) + 8, 0);
    connect(this, &QLineEdit::textChanged, this, &EntryLine::updateCounter);
}

int EntryLine::bytesLeft() const
{
    // Measured the same way as the validator, so at 0 any edit that adds a byte is refused.
    return m_byteLimit - static_cast<int>(TextFit::wireSize(text(), TextFit::Breaks::AsTyped));
}

QString EntryLine::counterText() const
{
    return TextFit::bytesLeftText(bytesLeft());
}

void EntryLine::updateCounter()
{
    // A refused edit leaves the text as it was and emits no textChanged, so the refusal lasts
    // until the next taken edit.
    m_refusal.clear();
    update();
}

void EntryLine::refuse(qsizetype over)
{
    m_refusal = TextFit::refusedText(over);
    beep();
    // The tip appears just below the line's left end.
    QToolTip::showText(mapToGlobal(QPoint(0, height())), m_refusal, this);
}

void EntryLine::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !event->modifiers().testFlag(Qt::ControlModifier)) {
        char key = '\r';
        emit keyPress(key);
        // A receiver zeroed the key: accepting the event keeps the Enter from reaching the line or
        // its parent.
        if (key == 0) {
            event->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void EntryLine::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::PlaceholderText));
    // Drawn after the base paint so it lies over the reserved margin, 4 pixels in from the right
    // edge.
    painter.drawText(rect().adjusted(0, 0, -4, 0), Qt::AlignRight | Qt::AlignVCenter, counterText());
}
