// What the main window does with text the user typed elsewhere before it
// ends, and the ways to the compose window a user finds by looking.
#include "tests/support/KeyInput.h"
#include "tests/ui/TForm1Support.h"
#include "ui/ShapeBox.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"

#include <QAction>
#include <QApplication>
#include <QMouseEvent>
#include <QToolButton>

#include <functional>

namespace {

using form1test::MainWindowTest;
using form1test::recordOf;
using testsupport::typeText;

// Adds the messages and compose windows, attached to the form, so that ending the form finds
// something unsaved to ask about.
class MainWindowDraftTest : public MainWindowTest {
protected:
    // The messages window is built on the form's mailbox and the compose window on its send path.
    // The roster holds Alpha in row 0 and Beta in row 1. The question log is cleared so that
    // nothing asked during setup counts.
    void startWithDialogs()
    {
        startForm();
        messages = std::make_unique<TForm3>(form->mailbox);
        compose = std::make_unique<TForm4>(form->sendPath());
        form->attachDialogs(nullptr, messages.get(), compose.get());
        form->roster->clear();
        form->AddPC("Alpha", "10.0.0.1");
        form->AddPC("Beta", "10.0.0.2");
        m_notices.clear();
    }

    // The window goes; its leave is taken off the watcher, so the next case starts clean.
    void endWindow()
    {
        // Detaches the dialogs first and frees them before the form, so the form, while it is
        // being destroyed, does not reach windows that are already gone.
        form->attachDialogs(nullptr, nullptr, nullptr);
        compose.reset();
        messages.reset();
        form.reset();
        ASSERT_TRUE(watcher.receive()) << "the leave";
        // Resets the count so that each case of a table starts from zero terminations.
        terminations = 0;
    }

    void writeDraft()
    {
        // Opens the compose window to Peer at loopback and types past the greeting; the greeting
        // alone is not a draft.
        compose->SendMessageTo("Peer", "127.0.0.1");
        typeText(compose->Memo1, QStringLiteral("unsent words"));
    }

    void editMessages()
    {
        // Loads the mail first, then appends to the end of the document, which leaves edits the
        // file does not have yet.
        messages->ReadMail();
        QTextCursor end(messages->Memo1->document());
        end.movePosition(QTextCursor::End);
        end.insertText(QStringLiteral("my note"));
    }

    // Sends a synthetic press and release at the widget's centre straight to it. The release
    // reports no buttons held, as a real release does.
    static void click(QWidget* widget, Qt::MouseButton button = Qt::LeftButton)
    {
        const QPointF at = QRectF(widget->rect()).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), button, button, Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), button, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(widget, &release);
    }

    std::unique_ptr<TForm3> messages;
    std::unique_ptr<TForm4> compose;
};

// The expected questions. The peer's name is wrapped in isolates the same way the pool wraps
// names.
const QString kDraftQuestion = QStringLiteral(
    "The message to \u2068Peer\u2069 is not sent yet. Send it before Kestro ends?");
const QString kEditsQuestion = QStringLiteral(
    "Your changes to the stored mail are not saved. Save them before Kestro ends?");

TEST_F(MainWindowDraftTest, EndingWithAComposeDraftAsksSendDiscardOrCancel)
{
    // Each row pairs an ending path with the answer given to the question. "ends" tells whether
    // the program terminates, and "sent" whether the draft goes out as mail.
    const struct {
        const char* name;
        std::function<void(TForm1&)> end;
        bool fromTray;
        QString answer;
        bool ends;
        bool sent;
    } cases[] = {
        {"Exit program, Cancel", [](TForm1& f) { f.ToolButton4->click(); }, false, QStringLiteral("Cancel"), false,
         false},
        {"Exit program, Discard", [](TForm1& f) { f.ToolButton4->click(); }, false, QStringLiteral("Discard"), true,
         false},
        {"Exit program, Send", [](TForm1& f) { f.ToolButton4->click(); }, false, QStringLiteral("Send"), true, true},
        {"tray Close, Cancel", [](TForm1& f) { f.Close1->trigger(); }, true, QStringLiteral("Cancel"), false, false},
        {"tray Close, Discard", [](TForm1& f) { f.Close1->trigger(); }, true, QStringLiteral("Discard"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startWithDialogs();
        // Hidden to the tray first, so the test can check that the windows come back before the
        // question is asked.
        if (c.fromTray)
            form->notify1->ToTray();
        writeDraft();
        m_notices.answer = c.answer;

        c.end(*form);

        // Exactly one question is asked, whichever path ended the program.
        EXPECT_EQ(m_notices.questions, std::vector<QString>{kDraftQuestion});
        EXPECT_FALSE(form->notify1->hidden) << "the windows came back first";
        EXPECT_EQ(terminations, c.ends ? 1 : 0);
        EXPECT_EQ(form->exiting, c.ends);
        if (c.ends) {
            EXPECT_FALSE(compose->isVisible());
        } else {
            EXPECT_TRUE(form->isVisible());
            EXPECT_TRUE(compose->isVisible());
            // After Cancel, the draft is still in place, and its typed words are still at the end.
            EXPECT_TRUE(compose->Memo1->toPlainText().endsWith(QStringLiteral("unsent words")));
        }
        // Sending happens at once, so a non-blocking check is enough; with Discard or Cancel
        // nothing may be sent.
        const std::optional<QByteArray> sent = watcher.receiveNow();
        EXPECT_EQ(sent.has_value(), c.sent);
        if (sent) {
            Tpacket record = recordOf(*sent);
            EXPECT_EQ(record.kind, mkMail);
            // On the wire the greeting's line ends are CRLF, while the compose window shows "\n".
            EXPECT_EQ(decodeReceived(record).text, QByteArray("Hi, Peer\r\n\r\nunsent words"));
        }
        endWindow();
    }
}

TEST_F(MainWindowDraftTest, EndingWithUnsavedMessagesEditsAsksSaveDiscardOrCancel)
{
    // The file starts as "kept\r\n". Only Save appends the note, with a CRLF ending.
    const struct {
        const char* name;
        QString answer;
        bool ends;
        QByteArray file;
    } cases[] = {
        {"Cancel", QStringLiteral("Cancel"), false, "kept\r\n"},
        {"Discard", QStringLiteral("Discard"), true, "kept\r\n"},
        {"Save", QStringLiteral("Save"), true, "kept\r\nmy note\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is written before the windows start, so ReadMail loads "kept".
        ASSERT_TRUE(writeFile(QStringLiteral("messages.txt"), "kept\r\n"));
        startWithDialogs();
        editMessages();
        m_notices.answer = c.answer;

        form->ToolButton4->click();

        EXPECT_EQ(m_notices.questions, std::vector<QString>{kEditsQuestion});
        EXPECT_EQ(terminations, c.ends ? 1 : 0);
        EXPECT_EQ(messages->isVisible(), !c.ends);
        EXPECT_EQ(readFile(QStringLiteral("messages.txt")), c.file);
        if (!c.ends) {
            EXPECT_TRUE(messages->Memo1->toPlainText().endsWith(QStringLiteral("my note")));
        }
        endWindow();
    }
}

TEST_F(MainWindowDraftTest, ADraftAndEditsAreAskedAboutInTurnAndNothingElseAsks)
{
    startWithDialogs();
    writeDraft();
    editMessages();
    // A single answer, "Discard", serves both questions, which come one after the other.
    m_notices.answer = QStringLiteral("Discard");
    form->ToolButton4->click();
    EXPECT_EQ(m_notices.questions, (std::vector<QString>{kDraftQuestion, kEditsQuestion}));
    EXPECT_EQ(terminations, 1);
    endWindow();

    // The greeting alone is no draft; Messages opened and left alone has no edits.
    startWithDialogs();
    compose->SendMessageTo("Peer", "127.0.0.1");
    messages->ReadMail();
    form->ToolButton4->click();
    EXPECT_TRUE(m_notices.questions.empty());
    EXPECT_EQ(terminations, 1);
    endWindow();
}

TEST_F(MainWindowDraftTest, TheEndOfTheSessionNeverAsks)
{
    startWithDialogs();
    writeDraft();
    editMessages();
    // Ending the session terminates at once, without questions, even with both a draft and unsaved
    // edits.
    form->QueryEndSession();
    EXPECT_TRUE(m_notices.questions.empty());
    EXPECT_EQ(terminations, 1);
    endWindow();
}

TEST_F(MainWindowDraftTest, AClickOnSendMessageWritesToTheSelectedRow)
{
    startWithDialogs();
    // The same three steps are run for the rectangle and for its label. With no selected row
    // nothing opens, the right button is ignored, and a left click writes to row 1, which is Beta
    // at 10.0.0.2.
    for (QWidget* part : {static_cast<QWidget*>(form->Shape1), static_cast<QWidget*>(form->Label1)}) {
        SCOPED_TRACE(part == form->Shape1 ? "the rectangle" : "its words");
        compose->hide();
        form->ListView1->clearSelection();
        click(part);
        EXPECT_FALSE(compose->isVisible()) << "no row, no target";

        form->ListView1->setCurrentIndex(form->roster->index(1, 0));
        click(part, Qt::RightButton);
        EXPECT_FALSE(compose->isVisible()) << "only the left button";
        click(part);
        EXPECT_TRUE(compose->isVisible());
        EXPECT_EQ(compose->targetAddress, QByteArray("10.0.0.2"));
        EXPECT_EQ(compose->windowTitle(), QStringLiteral("Send message to \u2068Beta\u2069"));
    }
    endWindow();
}

TEST_F(MainWindowDraftTest, WritingToARowAgainNeverClearsADraftWithoutAsking)
{
    startWithDialogs();
    form->ListView1->setCurrentIndex(form->roster->index(1, 0));
    click(form->Shape1);
    typeText(compose->Memo1, QStringLiteral("words"));
    const QString draft = compose->Memo1->toPlainText();

    // A click on the row already being written to keeps the draft and asks nothing.
    click(form->Shape1); // the same row: the window comes to the front as it is
    EXPECT_TRUE(m_notices.questions.empty());
    EXPECT_EQ(compose->Memo1->toPlainText(), draft);

    form->ListView1->setCurrentIndex(form->roster->index(0, 0));
    const QString question = QStringLiteral(
        "The message to \u2068Beta\u2069 is not sent yet. Discard it and write to \u2068Alpha\u2069?");
    // "Keep writing" leaves both the target and the draft unchanged.
    m_notices.answer = QStringLiteral("Keep writing");
    click(form->Shape1);
    EXPECT_EQ(m_notices.questions, std::vector<QString>{question});
    EXPECT_EQ(compose->targetAddress, QByteArray("10.0.0.2"));
    EXPECT_EQ(compose->Memo1->toPlainText(), draft);

    m_notices.answer = QStringLiteral("Discard");
    // "Discard" moves the window to Alpha and replaces the text with a fresh greeting.
    click(form->Shape1);
    EXPECT_EQ(compose->targetAddress, QByteArray("10.0.0.1"));
    EXPECT_EQ(compose->Memo1->toPlainText(), QStringLiteral("Hi, Alpha\n\n"));
    endWindow();
}

TEST_F(MainWindowDraftTest, ADoubleClickOnARowWritesToThatRow)
{
    startWithDialogs();
    form->ListView1->setCurrentIndex(form->roster->index(1, 0));
    QWidget* viewport = form->ListView1->viewport();
    // The current row is Beta, but the clicks land on row 0, so the double-click must write to the
    // row under the pointer, which is Alpha.
    const QPointF at = form->ListView1->visualRect(form->roster->index(0, 0)).center();
    const auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        // Mouse events go to the viewport, because that is the widget that receives the clicks on
        // the list's rows.
        QApplication::sendEvent(viewport, &event);
    };
    send(QEvent::MouseButtonPress, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
    EXPECT_FALSE(compose->isVisible()) << "a single click only selects";
    send(QEvent::MouseButtonDblClick, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
    EXPECT_TRUE(compose->isVisible());
    EXPECT_EQ(compose->targetAddress, QByteArray("10.0.0.1"));
    endWindow();
}

TEST_F(MainWindowDraftTest, TipsNameTheKeyboardPaths)
{
    startWithDialogs();
    for (QWidget* target : {static_cast<QWidget*>(form->Shape1), static_cast<QWidget*>(form->Label1),
                            static_cast<QWidget*>(form->ListView1)}) {
        // Each of the three ways to compose must name the Enter key, the Menu key and the
        // double-click in its tooltip.
        EXPECT_TRUE(target->toolTip().contains(QStringLiteral("Enter")));
        EXPECT_TRUE(target->toolTip().contains(QStringLiteral("Menu key")));
        EXPECT_TRUE(target->toolTip().contains(QStringLiteral("double-click")));
    }
    for (QToolButton* button : {form->ToolButton1, form->ToolButton2, form->ToolButton4}) {
        SCOPED_TRACE(button->text().toStdString());
        ASSERT_FALSE(button->shortcut().isEmpty());
        // Each button's tooltip must show its shortcut in the platform's native spelling.
        EXPECT_TRUE(button->toolTip().contains(button->shortcut().toString(QKeySequence::NativeText)));
    }
    endWindow();
}

} // namespace
