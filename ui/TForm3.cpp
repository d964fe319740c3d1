#include "ui/TForm3.h"

#include "core/Guard.h"
#include "core/Mailbox.h"
#include "core/TextCodec.h"
#include "ui/DialogButton.h"
#include "ui/MemoLines.h"
#include "ui/Pictures.h"
#include "ui/WindowFront.h"

#include <QFrame>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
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

} // namespace

TForm3::TForm3(Mailbox& mailbox, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_mailbox(mailbox)
{
    setWindowTitle(QStringLiteral("Messages"));
    setWindowIcon(mainWindowIcon());
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    // The frame's top-left corner, as the main window's; the size is the client's.
    move(200, 108);
    resize(435, 300);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setTabChangesFocus(true);

    Panel1 = new QFrame(this);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setFixedHeight(41);
    // Placed, not laid out: the buttons keep their places when the window is resized.
    Button1 = new DialogButton(QStringLiteral("Clear"), Panel1);
    Button1->setGeometry(8, 8, 97, 25);
    Button2 = new DialogButton(QStringLiteral("save && close"), Panel1);
    Button2->setGeometry(296, 8, 121, 25);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Memo1, 1);
    layout->addWidget(Panel1);

    setTabOrder(Memo1, Button1);
    setTabOrder(Button1, Button2);

    connect(Button1, &QPushButton::clicked, this, guarded(this, &TForm3::Button1Click));
    connect(Button2, &QPushButton::clicked, this, guarded(this, &TForm3::Button2Click));
    m_mailbox.setReceivedListener([this](const QByteArray&) { runGuarded([this] { mailArrived(); }); });
}

TForm3::~TForm3()
{
    m_mailbox.setReceivedListener({});
}

void TForm3::mailArrived()
{
    if (!isVisible())
        return; // the next "Read mail" fills the memo from the mailbox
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
    // Open with edits not saved yet: they stay, and the window comes to the front.
    if (isVisible() && Memo1->document()->isModified()) {
        appendToMemo(m_mailbox.receivedSince(m_receivedAtFill));
        showInSizeState();
        return;
    }
    m_originalBytes.clear();
    QString text;
    // Decoded line by line: an entry may hold a name in one encoding and a
    // text in another.
    for (const QByteArray& line : parseMailboxText(serializeMailbox(m_mailbox.items()))) {
        const QString shown = memoText(line);
        m_originalBytes[shown].append(line);
        text += shown;
        text += QLatin1Char('\n');
    }
    Memo1->setPlainText(text);
    m_receivedAtFill = m_mailbox.receivedCount();

    showInSizeState();
}

void TForm3::showInSizeState()
{
    Qt::WindowStates state = windowState() & ~Qt::WindowMinimized;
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
    Memo1->clear();
    Memo1->document()->setModified(true); // an edit like any other, until saved
}

void TForm3::Button2Click()
{
    QList<QByteArray> items = memoItems();
    items += m_mailbox.receivedSince(m_receivedAtFill);
    m_mailbox.replace(std::move(items));
    m_mailbox.save();
    hide();
}
