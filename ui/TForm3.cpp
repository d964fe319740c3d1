#include "ui/TForm3.h"

#include "core/Guard.h"
#include "core/KestroError.h"
#include "core/Mailbox.h"
#include "core/Notices.h"
#include "core/TextCodec.h"
#include "ui/DialogButton.h"
#include "ui/MemoLines.h"
#include "ui/Pictures.h"
#include "ui/WindowFront.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHideEvent>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The characters the editor itself takes for line and frame breaks become a
// visible stand-in, so a line keeps its place; the line's own bytes go back
// to the file as long as the user leaves it alone.
QString memoText(const QByteArray& line)
{
    QString shown = displayText(line);
    for (QChar& c : shown)
        if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator || c == QChar(0xFDD0) || c == QChar(0xFDD1))
            c = QChar::ReplacementCharacter;
    return shown;
}

// What the window manager adds around a shown top-level window.
QMargins frameOf(const QWidget* window)
{
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

// The frame this window gets: its own once shown, else that of another
// framed window of the program (the main window is shown first), which the
// window manager decorates alike.
QMargins desktopFrame(const QWidget* self)
{
    if (self->testAttribute(Qt::WA_WState_Created) && !frameOf(self).isNull())
        return frameOf(self);
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        if (window == self || window->windowType() != Qt::Window || !window->testAttribute(Qt::WA_WState_Created)
            || window->windowFlags().testFlag(Qt::FramelessWindowHint))
            continue;
        const QMargins frame = frameOf(window);
        if (!frame.isNull())
            return frame;
    }
    return {};
}

} // namespace

TForm3::TForm3(Mailbox& mailbox, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_mailbox(mailbox)
{
    setWindowTitle(QStringLiteral("Messages"));
    setWindowIcon(mainWindowIcon());
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    // The frame's top-left corner, as the main window's. The outer size is
    // 435 x 300 frame included; the frame is known once a window has been
    // shown (see showInSizeState), until then the client takes it all.
    move(kNormalOuter.topLeft());
    resize(kNormalOuter.size());

    Memo1 = new QPlainTextEdit(this);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setTabChangesFocus(true);
    Memo1->setPlaceholderText(
        QStringLiteral("Nothing here. Ctrl+Z brings back what \"Clear\" took; the stored mail changes only with "
                       "\"save & close\"."));

    Panel1 = new QFrame(this);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setFixedHeight(41);
    // Placed, not laid out: the buttons keep their places when the window is resized.
    Button1 = new DialogButton(QStringLiteral("Clear"), Panel1);
    Button1->setGeometry(8, 8, 97, 25);
    Button1->setToolTip(QStringLiteral("Empties the text here; Ctrl+Z brings it back. The stored mail changes only "
                                       "with \"save & close\"."));
    Button2 = new DialogButton(QStringLiteral("save && close"), Panel1);
    Button2->setGeometry(296, 8, 121, 25);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Memo1, 1);
    layout->addWidget(Panel1);

    setTabOrder(Memo1, Button1);
    setTabOrder(Button1, Button2);

    m_fillTimer = new QTimer(this);
    m_fillTimer->setSingleShot(true);
    m_fillTimer->setInterval(0);
    connect(m_fillTimer, &QTimer::timeout, this, guarded(this, &TForm3::fillSome));

    connect(Button1, &QPushButton::clicked, this, guarded(this, &TForm3::Button1Click));
    connect(Button2, &QPushButton::clicked, this, guarded(this, &TForm3::Button2Click));
    m_mailbox.setReceivedListener([this](const QByteArray&) { runGuarded([this] { mailArrived(); }); });
}

TForm3::~TForm3()
{
    m_mailbox.setReceivedListener({});
    m_mailbox.detachSave();
    m_mailbox.closeView();
}

void TForm3::mailArrived()
{
    // Hidden, the next "Read mail" fills the memo from the mailbox; while a
    // save runs, the save takes the new mail after the memo's lines.
    if (!isVisible() || m_saving || m_filling)
        return;
    appendToMemo(m_mailbox.receivedSince(m_receivedAtFill));
}

void TForm3::appendToMemo(const QList<QByteArray>& items)
{
    m_receivedAtFill = m_mailbox.receivedCount();
    if (items.isEmpty())
        return;
    QTextDocument* document = Memo1->document();
    QString text;
    if (!document->lastBlock().text().isEmpty())
        text += QLatin1Char('\n');
    for (const QByteArray& line : parseMailboxText(serializeMailbox(items))) {
        const QString shown = memoText(line);
        m_originalBytes[shown].append(line);
        text += shown;
        text += QLatin1Char('\n');
    }
    // Not an edit of the user's: a memo left alone stays unmodified.
    const bool modified = document->isModified();
    QTextCursor end(document);
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    document->setModified(modified);
}

void TForm3::ReadMail()
{
    // Open with edits not saved yet, or busy filling or saving: it stays as
    // it is, and the window comes to the front.
    if (m_saving || m_filling || (isVisible() && Memo1->document()->isModified())) {
        if (!m_saving && !m_filling)
            appendToMemo(m_mailbox.receivedSince(m_receivedAtFill));
        showInSizeState();
        return;
    }
    const Mailbox::View view = m_mailbox.openView(kShownBytes);
    m_originalBytes.clear();
    Memo1->setPlainText(QString());
    m_fillBytes = view.bytes;
    m_fillNext = 0;
    m_receivedAtFill = m_mailbox.receivedCount();
    showOlderMail(view.olderBytes);
    fillSome(); // a small mailbox all at once
    showInSizeState();
}

void TForm3::fillSome()
{
    QTextDocument* document = Memo1->document();
    document->setUndoRedoEnabled(false); // the fill is no edit to undo
    // Whole lines, a slice's worth.
    const qsizetype end = endOfLineAt(m_fillBytes,
                                      std::min<qsizetype>(m_fillNext + kFillSliceBytes, m_fillBytes.size()));
    QString text;
    // Decoded line by line: an entry may hold a name in one encoding and a
    // text in another.
    for (const QByteArray& line : parseMailboxText(m_fillBytes.mid(m_fillNext, end - m_fillNext))) {
        const QString shown = memoText(line);
        m_originalBytes[shown].append(line);
        text += shown;
        text += QLatin1Char('\n');
    }
    m_fillNext = end;
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    document->setModified(false);
    if (m_fillNext < m_fillBytes.size()) {
        m_filling = true;
        updateBusy();
        m_fillTimer->start();
        return;
    }
    const bool wasFilling = m_filling;
    stopFilling();
    if (wasFilling)
        appendToMemo(m_mailbox.receivedSince(m_receivedAtFill)); // what came meanwhile
}

void TForm3::stopFilling()
{
    m_fillTimer->stop();
    m_fillBytes.clear();
    m_fillNext = 0;
    m_filling = false;
    Memo1->document()->setUndoRedoEnabled(true);
    updateBusy();
}

void TForm3::showOlderMail(qint64 olderBytes)
{
    m_olderBytes = olderBytes;
    if (olderBytes == 0) {
        if (olderMail)
            olderMail->hide();
        return;
    }
    if (!olderMail) {
        olderMail = new QLabel(this);
        olderMail->setTextFormat(Qt::PlainText);
        olderMail->setWordWrap(true);
        olderMail->setContentsMargins(4, 2, 4, 2);
        static_cast<QVBoxLayout*>(layout())->insertWidget(0, olderMail);
    }
    olderMail->setText(
        QStringLiteral("Only the newest mail is shown here. The %1 of older mail before it stays in %2 as it "
                       "is: \"Clear\" and \"save & close\" change only what is shown.")
            .arg(QLocale().formattedDataSize(olderBytes), QFileInfo(m_mailbox.path()).fileName()));
    olderMail->show();
}

void TForm3::showInSizeState()
{
    Qt::WindowStates state = windowState() & ~Qt::WindowMinimized;
    if (!m_shownBefore) {
        // The normal bounds hold the frame: the window manager keeps the
        // size a window is mapped with as the one to go back to.
        resize(kNormalOuter.size().shrunkBy(desktopFrame(this)));
    }
    if (!m_shownBefore || (!isVisible() && state.testFlag(Qt::WindowMaximized))) {
        // A window manager keeps the bounds a window is mapped with as the
        // ones to go back to on un-maximising; mapped maximised, those would
        // be the whole screen's. So it is mapped at its normal bounds (the
        // frame's corner where it was placed), then maximised.
        if (m_shownBefore) {
            const QRect normal = normalGeometry();
            setWindowState(state & ~Qt::WindowMaximized);
            setGeometry(normal);
        }
        show();
        state |= Qt::WindowMaximized;
    }
    m_shownBefore = true;
    setWindowState(state);
    bringToFront(this);
}

QList<QByteArray> TForm3::memoItems() const
{
    QStringList lines = memoLines(*Memo1->document());
    // The empty line after a final line break is no line of its own.
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();

    QHash<QString, QList<QByteArray>> unused = m_originalBytes;
    QList<QByteArray> items;
    items.reserve(lines.size());
    for (const QString& line : lines) {
        const auto original = unused.find(line);
        if (original != unused.end() && !original->isEmpty())
            items.append(original->takeFirst());
        else
            items.append(wireText(line));
    }
    return items;
}

void TForm3::Button1Click()
{
    // An edit like any other, until saved: Ctrl+Z in the memo brings the text back.
    QTextCursor cursor(Memo1->document());
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    cursor.endEditBlock();
    Memo1->document()->setModified(true);
    Memo1->setFocus();
}

bool TForm3::hasUnsavedEdits() const
{
    return isVisible() && !m_saving && !m_filling && Memo1->document()->isModified();
}

QString TForm3::editsQuestion()
{
    return QStringLiteral("Your changes to the stored mail are not saved.");
}

bool TForm3::saveEdits()
{
    runGuarded([this] { Button2Click(); });
    return !hasUnsavedEdits();
}

void TForm3::discardEdits()
{
    Memo1->document()->setModified(false);
    hide();
}

void TForm3::closeAsking()
{
    if (!hasUnsavedEdits()) {
        hide();
        return;
    }
    if (m_asking)
        return;
    m_asking = true;
    askUser(editsQuestion() + QStringLiteral(" Save them?"),
            {QStringLiteral("Save"), QStringLiteral("Discard"), QStringLiteral("Cancel")},
            [self = QPointer<TForm3>(this)](int answer) {
                if (!self)
                    return;
                self->m_asking = false;
                if (answer == 0)
                    self->saveEdits();
                else if (answer == 1)
                    self->discardEdits();
            });
}

void TForm3::closeEvent(QCloseEvent* event)
{
    if (!hasUnsavedEdits()) {
        QWidget::closeEvent(event);
        return;
    }
    event->ignore();
    guarded(this, &TForm3::closeAsking)();
}

void TForm3::Button2Click()
{
    // The mail that arrived since the memo last took some goes after its
    // lines; a large save ends later, in saveEnded.
    setSaving(true);
    try {
        m_mailbox.saveView(memoItems(), m_receivedAtFill, [this](const QString& error) { saveEnded(error); });
    } catch (const KestroError&) {
        setSaving(false);
        throw;
    }
}

void TForm3::saveEnded(const QString& error)
{
    setSaving(false);
    if (error.isEmpty()) {
        if (isVisible())
            hide();
        else
            m_mailbox.closeView(); // closed while the save ran
        return;
    }
    // The window stays open with the memo, which takes the mail that came
    // while the save ran; saving again keeps every entry once.
    appendToMemo(m_mailbox.receivedSince(m_receivedAtFill));
    runGuarded([&error] { throw KestroError(error.toStdString()); });
}

void TForm3::setSaving(bool saving)
{
    m_saving = saving;
    updateBusy();
}

void TForm3::updateBusy()
{
    const bool busy = m_saving || m_filling;
    Memo1->setReadOnly(busy);
    Button1->setEnabled(!busy);
    Button2->setEnabled(!busy);
    if (!m_saving)
        showOlderMail(m_olderBytes);
    else if (olderMail && m_olderBytes > 0)
        olderMail->setText(QStringLiteral("Saving..."));
}

void TForm3::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Minimised is still open; closed (the close box, after a save) is not:
    // the mailbox no longer keeps arriving mail for the memo.
    if (event->spontaneous())
        return;
    if (m_filling)
        stopFilling(); // the next "Read mail" fills it anew
    if (!m_saving)
        m_mailbox.closeView();
}
