#include "ui/TForm4.h"

#include "core/Guard.h"
#include "core/TextCodec.h"
#include "ui/DialogButton.h"
#include "ui/MemoLines.h"
#include "ui/SendPath.h"
#include "ui/WindowFront.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

TForm4::TForm4(SendPath& sendPath, QWidget* parent)
    : PlainDialog(parent)
    , m_sendPath(sendPath)
{
    setWindowTitle(QStringLiteral("send message to"));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    setFixedSize(465, 166);
    move(164, 108);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setGeometry(0, 0, 465, 105);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setTabChangesFocus(true);

    // Enter in the memo starts a new line; on a focused button it presses it.
    Button1 = new DialogButton(QStringLiteral("OK"), this);
    Button1->setGeometry(120, 120, 89, 33);
    Button2 = new DialogButton(QStringLiteral("Cancel"), this);
    Button2->setGeometry(232, 120, 97, 33);

    setTabOrder(Memo1, Button1);
    setTabOrder(Button1, Button2);
    Memo1->setFocus();

    connect(Button1, &QPushButton::clicked, this, guarded(this, &TForm4::Button1Click));
    connect(Button2, &QPushButton::clicked, this, guarded(this, &TForm4::Button2Click));

    // The limit is checked once an edit is complete (changing the document
    // from inside contentsChange is not safe); contentsChange only says where.
    connect(Memo1->document(), &QTextDocument::contentsChange, this, [this](int position, int, int charsAdded) {
        m_changeStart = position;
        m_changeEnd = position + charsAdded;
    });
    connect(Memo1, &QPlainTextEdit::textChanged, this, [this] { enforceLimit(); });
}

QByteArray TForm4::mailText() const
{
    return wireText(memoLines(*Memo1->document()).join(QStringLiteral("\r\n")));
}

void TForm4::enforceLimit()
{
    if (m_enforcing)
        return;
    QTextDocument* const document = Memo1->document();
    int excess = static_cast<int>(mailText().size()) - kMailTextMax;
    if (excess <= 0)
        return;

    // The last character of the document is the implicit final paragraph
    // separator, which carries no text.
    const int lastPosition = document->characterCount() - 1;
    const int end = std::clamp(m_changeEnd, 0, lastPosition);
    const int start = std::clamp(m_changeStart, 0, end);

    // Whole characters are taken off the end of what was just typed or pasted,
    // then, should that not be enough, off the end of the text.
    const auto cutBack = [&](int from, int floor) {
        int cut = from;
        while (excess > 0 && cut > floor) {
            int width = 1;
            if (cut - 2 >= floor && document->characterAt(cut - 1).isLowSurrogate()
                && document->characterAt(cut - 2).isHighSurrogate())
                width = 2;
            QString character;
            for (int i = cut - width; i < cut; ++i)
                character += document->characterAt(i);
            excess -= wireCost(character);
            cut -= width;
        }
        return cut;
    };

    m_enforcing = true;
    QTextCursor cursor(document);
    cursor.joinPreviousEditBlock();
    const int cut = cutBack(end, start);
    if (cut < end) {
        cursor.setPosition(cut);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    if (excess > 0) {
        const int tail = document->characterCount() - 1;
        const int tailCut = cutBack(tail, 0);
        cursor.setPosition(tailCut);
        cursor.setPosition(tail, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.endEditBlock();
    m_enforcing = false;
}

void TForm4::SendMessageTo(const QByteArray& name, const QByteArray& address)
{
    Memo1->clear();
    targetAddress = address;
    // The greeting is part of the mail the user sends; the title only shows.
    const QString shownName = displayText(name);
    setWindowTitle(QStringLiteral("Send message to ") + shownText(name));
    Memo1->setPlainText(QStringLiteral("Hi, ") + shownName + QStringLiteral("\n\n"));
    Memo1->moveCursor(QTextCursor::End);
    Memo1->setFocus();
    bringToFront(this);
}

void TForm4::Button1Click()
{
    m_sendPath.sendMail(mailText(), targetAddress);
    Memo1->clear();
    hide();
}

void TForm4::Button2Click()
{
    hide();
}
