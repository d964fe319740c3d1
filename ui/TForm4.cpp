/*
 * Runs the compose window for one mail to one peer and keeps the memo within the byte limit of a
 * single mail. ComposeMemo asks fitsWith before a typed key or a paste goes in, and refuses the
 * whole edit when the resulting wire size would pass m_textMax. Text that arrives any other way is
 * caught afterwards by enforceLimit, which uses the range that contentsChange recorded.
 * SendMessageTo sets the peer, the limit and the greeting, and openFor and closeAsking put a draft
 * behind a question, with m_asking allowing one question at a time. Button1Click hands the text to
 * the link route when it takes it, otherwise to the send path.
 */
#include "ui/TForm4.h"

#include "core/Guard.h"
#include "core/Notices.h"
#include "core/TextCodec.h"
#include "core/TextFit.h"
#include "link/LinkTexts.h"
#include "ui/DialogButton.h"
#include "ui/MemoLines.h"
#include "ui/SendPath.h"
#include "ui/WindowFront.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace {

// The memo as positions count it: one character per line break.
QString documentText(const QTextDocument& document)
{
    QString text;
    // Blocks are joined by one '\n' with none after the last, so an index into this string equals
    // a QTextCursor position; for example, blocks "Hi," and "" give "Hi,\n", of length 4.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block != document.begin())
            text += QLatin1Char('\n');
        text += block.text();
    }
    return text;
}

} // namespace

// The memo asks its window before it takes typed, pasted or dropped text, so
// an edit that does not fit is refused as a whole.
class ComposeMemo : public QPlainTextEdit {
public:
    // Keeps the window so the key and paste handlers can call its private fitsWith, which the
    // friend declaration allows.
    explicit ComposeMemo(TForm4* form)
        : QPlainTextEdit(form)
        , m_form(form)
    { }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        const QString typed = event->text();
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        // Only keys that insert are checked: Enter counts as one line break and other keys as
        // their printable text. Keys with Ctrl, Alt or Meta and non-printing keys pass unchecked,
        // and a paste shortcut reaches insertFromMimeData instead.
        const bool inserts = plain && (enter || (!typed.isEmpty() && typed.front().isPrint()));
        // A refused key is accepted so it goes no further and the memo stays as it was; fitsWith
        // has already shown the refusal and beeped. A read-only memo inserts nothing, so it is not
        // checked.
        if (inserts && !isReadOnly() && !m_form->fitsWith(enter ? QStringLiteral("\n") : typed)) {
            event->accept();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }

    void insertFromMimeData(const QMimeData* source) override
    {
        // Data without text is left to the base class unchanged.
        if (!source->hasText()) {
            QPlainTextEdit::insertFromMimeData(source);
            return;
        }
        // The filtered text is both what is measured and what is inserted, so the size checked is
        // the size that lands.
        const QString text = TextFit::withoutNul(source->text());
        if (!m_form->fitsWith(text))
            return;
        // A fresh QMimeData holding only that text stands in for the source, so nothing else the
        // source carries is inserted.
        QMimeData plain;
        plain.setText(text);
        QPlainTextEdit::insertFromMimeData(&plain);
    }

private:
    TForm4* m_form;
};

TForm4::TForm4(SendPath& sendPath, QWidget* parent)
    : PlainDialog(parent)
    , m_sendPath(sendPath)
{
    setWindowTitle(QStringLiteral("send message to"));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    setFixedSize(465, 166);
    move(164, 108);

    // A ComposeMemo rather than a plain editor, so typing and pasting go through the limit checks.
    Memo1 = new ComposeMemo(this);
    Memo1->setGeometry(0, 0, 465, 105);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves focus to OK instead of typing a tab character, which fits the tab order set below.
    Memo1->setTabChangesFocus(true);

    // Enter in the memo starts a new line; on a focused button it presses it.
    Button1 = new DialogButton(QStringLiteral("OK"), this);
    Button1->setGeometry(120, 120, 89, 33);
    Button2 = new DialogButton(QStringLiteral("Cancel"), this);
    Button2->setGeometry(232, 120, 97, 33);

    // Right of the buttons: room for two lines.
    bytesLeftLabel = new QLabel(this);
    bytesLeftLabel->setTextFormat(Qt::PlainText);
    bytesLeftLabel->setWordWrap(true);
    bytesLeftLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    bytesLeftLabel->setGeometry(337, 120, 124, 33);
    // No peer is set yet, so this reports against the default kMailTextMax.
    showBytesLeft();

    // Left of the buttons: whether this mail can be confirmed.
    deliveryLabel = new QLabel(this);
    deliveryLabel->setTextFormat(Qt::PlainText);
    deliveryLabel->setWordWrap(true);
    deliveryLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    deliveryLabel->setGeometry(4, 108, 112, 56);

    setTabOrder(Memo1, Button1);
    setTabOrder(Button1, Button2);
    Memo1->setFocus();

    connect(Button1, &QPushButton::clicked, this, guarded(this, &TForm4::Button1Click));
    connect(Button2, &QPushButton::clicked, this, guarded(this, &TForm4::Button2Click));

    // The limit is checked once an edit is complete (changing the document
    // from inside contentsChange is not safe); contentsChange only says where.
    connect(Memo1->document(), &QTextDocument::contentsChange, this, [this](int position, int, int charsAdded) {
        // position + charsAdded ends the inserted range; pasting 5 characters at 10 records
        // 10..15. Only the latest change is kept, so enforceLimit takes back just the last edit.
        m_changeStart = position;
        m_changeEnd = position + charsAdded;
    });
    // textChanged comes after the edit is complete, so enforceLimit may change the document here.
    connect(Memo1, &QPlainTextEdit::textChanged, this, [this] { enforceLimit(); });
}

QByteArray TForm4::mailText() const
{
    // The bytes that are sent; bytesLeft and enforceLimit measure this same value.
    return wireText(memoLines(*Memo1->document()).join(QStringLiteral("\r\n")));
}

int TForm4::bytesLeft() const
{
    // Negative when the memo is already over; with m_textMax 450 and 460 bytes of text it gives
    // -10.
    return m_textMax - static_cast<int>(mailText().size());
}

void TForm4::showBytesLeft()
{
    bytesLeftLabel->setText(TextFit::bytesLeftText(bytesLeft()));
}

void TForm4::refuse(qsizetype over)
{
    // The refusal replaces the bytes-left text until a later edit that fits calls showBytesLeft
    // again.
    bytesLeftLabel->setText(TextFit::refusedText(over));
    beep();
}

bool TForm4::fitsWith(const QString& inserted)
{
    const QTextCursor cursor = Memo1->textCursor();
    const QString text = documentText(*Memo1->document());
    // The selection is replaced by inserted; text "abcd" with selection 1..3 and inserted "X"
    // gives "aXd". Selection positions index documentText directly.
    const QString after = text.left(cursor.selectionStart()) + inserted + text.mid(cursor.selectionEnd());
    const qsizetype over = TextFit::wireSize(after, TextFit::Breaks::CrLf) - m_textMax;
    // over of 0 means exactly full, which still fits.
    if (over <= 0)
        return true;
    refuse(over);
    return false;
}

// Whatever reached the memo without being asked first (an input method, a
// program's own insert) is taken back as a whole when it does not fit.
void TForm4::enforceLimit()
{
    // The removals below change the document and emit textChanged again; this flag stops that
    // nested call.
    if (m_enforcing)
        return;
    QTextDocument* const document = Memo1->document();
    // Measured before anything is removed, so the refusal reports how far the edit went over.
    const int over = static_cast<int>(mailText().size()) - m_textMax;
    if (over <= 0) {
        showBytesLeft();
        return;
    }

    // The last character of the document is the implicit final paragraph
    // separator, which carries no text.
    const int lastPosition = document->characterCount() - 1;
    // The recorded range is clamped into the current document, and start never passes end, so the
    // selection is never reversed.
    const int end = std::clamp(m_changeEnd, 0, lastPosition);
    const int start = std::clamp(m_changeStart, 0, end);

    m_enforcing = true;
    QTextCursor cursor(document);
    // The removal joins the edit block that caused it, so one undo step covers both.
    cursor.joinPreviousEditBlock();
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    // Should that not be enough, whole characters come off the end.
    const QString text = documentText(*document);
    // fittingPrefix gives how many characters fit in m_textMax; everything from there to End is
    // cut when removing the inserted range was not enough.
    const qsizetype keep = TextFit::fittingPrefix(text, m_textMax, TextFit::Breaks::CrLf);
    if (keep < text.size()) {
        cursor.setPosition(static_cast<int>(keep));
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.endEditBlock();
    m_enforcing = false;
    // Runs after the edit block is closed and reports the over measured before the removal.
    refuse(over);
}

void TForm4::SendMessageTo(const QByteArray& name, const QByteArray& address)
{
    Memo1->clear();
    targetAddress = address;
    m_peerName = name;
    // speaksLink is optional; without it every peer gets kMailTextMax.
    const bool link = m_linkRoute.speaksLink && m_linkRoute.speaksLink(name);
    m_textMax = link ? kLinkMailTextMax : kMailTextMax;
    deliveryLabel->setText(link ? QStringLiteral("Encrypted; delivery is confirmed (Kestro link).")
                                : noConfirmationNote(name));
    deliveryLabel->setToolTip(deliveryLabel->text());
    // The greeting is part of the mail the user sends; the title only shows.
    const QString shownName = displayText(name);
    setWindowTitle(QStringLiteral("Send message to ") + shownText(name));
    Memo1->setPlainText(QStringLiteral("Hi, ") + shownName + QStringLiteral("\n\n"));
    // The greeting is stored in the same form hasDraft compares against, so a memo that holds only
    // the greeting is no draft.
    m_greeting = documentText(*Memo1->document());
    // The cursor goes after the greeting, so typing continues below it.
    Memo1->moveCursor(QTextCursor::End);
    Memo1->setFocus();
    bringToFront(this);
}

void TForm4::openFor(const QByteArray& name, const QByteArray& address)
{
    if (!hasDraft()) {
        SendMessageTo(name, address);
        return;
    }
    // The same peer at the same address keeps the draft; the window only comes to the front.
    if (name == m_peerName && address == targetAddress) {
        bringToFront(this);
        return;
    }
    // While a question is open, further requests are dropped rather than queued.
    if (m_asking)
        return;
    m_asking = true;
    askUser(draftQuestion() + QStringLiteral(" Discard it and write to %1?").arg(shownText(name)),
            {QStringLiteral("Discard"), QStringLiteral("Keep writing")},
            [self = QPointer<TForm4>(this), name, address](int answer) {
                if (!self)
                    return;
                self->m_asking = false;
                if (answer == 0)
                    self->SendMessageTo(name, address);
                else
                    bringToFront(self);
            });
}

void TForm4::Button1Click()
{
    const QByteArray text = mailText();
    // Without a send function the result is NotLink. Taken falls through to clearing and hiding
    // with no datagram, and Refused returns with the text kept.
    const LinkSend overLink = m_linkRoute.send ? m_linkRoute.send(m_peerName, text) : LinkSend::NotLink;
    if (overLink == LinkSend::Refused)
        return;
    if (overLink == LinkSend::NotLink) {
        // The peer stopped speaking the link while the window was open: a
        // datagram carries no more than the base protocol's mail.
        if (text.size() > kMailTextMax) {
            // For example, 500 bytes after the peer left the link are refused by 50, and nothing
            // is sent.
            refuse(text.size() - kMailTextMax);
            return;
        }
        m_sendPath.sendMail(text, targetAddress);
    }
    Memo1->clear();
    hide();
}

void TForm4::Button2Click()
{
    hide();
}

bool TForm4::hasDraft() const
{
    // A hidden window never holds a draft, and text that is only whitespace is no draft either.
    if (!isVisible())
        return false;
    const QString text = documentText(*Memo1->document());
    return text != m_greeting && !text.trimmed().isEmpty();
}

QString TForm4::draftQuestion() const
{
    return QStringLiteral("The message to %1 is not sent yet.").arg(shownText(m_peerName));
}

void TForm4::discardDraft()
{
    Memo1->clear();
    hide();
}

void TForm4::closeAsking()
{
    if (!hasDraft()) {
        hide();
        return;
    }
    if (m_asking)
        return;
    // Works like openFor's question; an answer other than 0 leaves the window and its text as they
    // are.
    m_asking = true;
    askUser(draftQuestion() + QStringLiteral(" Discard it?"),
            {QStringLiteral("Discard"), QStringLiteral("Keep writing")}, [self = QPointer<TForm4>(this)](int answer) {
                if (!self)
                    return;
                self->m_asking = false;
                if (answer == 0)
                    self->discardDraft();
            });
}

void TForm4::keyPressEvent(QKeyEvent* event)
{
    // Only Escape without modifiers is routed through closeAsking; every other key goes to
    // PlainDialog.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        guarded(this, &TForm4::closeAsking)();
        return;
    }
    PlainDialog::keyPressEvent(event);
}

void TForm4::closeEvent(QCloseEvent* event)
{
    if (!hasDraft()) {
        PlainDialog::closeEvent(event);
        return;
    }
    // With a draft, the close is ignored and the answer decides; Discard then hides the window
    // through discardDraft.
    event->ignore();
    guarded(this, &TForm4::closeAsking)();
}
