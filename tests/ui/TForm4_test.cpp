/*
 * Drives the TForm4 message window end to end. Each test opens it with SendMessageTo, changes
 * Memo1 by typing, inserting or pasting, and then sends with Button1Click or closes it. The
 * fixture wires a real TudpSocket through a SendPath into the form, so a sent mail is a real
 * datagram that reaches a loopback receiver. A sentinel datagram sent afterwards proves that
 * nothing went out before it. Text limits are counted in UTF-8 bytes of mailText(), where each
 * line break costs two bytes as CR LF. TearDown fails any test that leaves socket errors or
 * recorded notices behind, so tests that expect questions or beeps clear the recorder.
 */
#include "ui/TForm4.h"

#include "ui/SendPath.h"

#include "core/Notices.h"
#include "core/Tpacket.h"
#include "net/TudpSocket.h"
#include "tests/support/KeyInput.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/NoticeRecorder.h"
#include "ui/SendPath.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QTextCursor>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <optional>

namespace {

using testsupport::LoopbackSocket;
using testsupport::pressKey;
using testsupport::typeText;

bool isValidUtf8(const QByteArray& bytes)
{
    // Stateless decoding keeps no partial sequence between calls, so a character cut at the end of
    // the bytes counts as an error here instead of being held back. The decoded string is thrown
    // away and only the error flag is the result.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes);
    return !decoder.hasError();
}

// Payload that sendSentinel puts on the wire; a receive() equal to it means the sentinel came
// before any mail.
const QByteArray kSentinel = QByteArrayLiteral("sentinel");

// Builds the SendPath the form sends through, with the sender name already set, so the fixture can
// create it in a member initializer.
SendPath withSenderName(TudpSocket& socket, const NameBuf& name)
{
    SendPath path(socket);
    path.setSenderName(name);
    return path;
}

class TForm4Test : public testing::Test {
protected:
    void SetUp() override
    {
        // Both loopback receivers must be bound before anything is sent to them.
        ASSERT_TRUE(receiver.bound());
        ASSERT_TRUE(other.bound());
        // Every socket error is kept as text with its number, so TearDown can print it and fail
        // the test.
        socket.OnError = [this](const QByteArray& msg, int num) {
            reports.append(QString::fromLatin1(msg) + QLatin1Char(' ') + QString::number(num));
        };
        socket.Port = 0; // any free local port
        // setSendport takes the port in network byte order, hence htons on the receiver's
        // host-order port.
        socket.setSendport(htons(static_cast<std::uint16_t>(receiver.port())));
        socket.Open();
        ASSERT_TRUE(socket.opened);
    }

    void TearDown() override
    {
        // Notices the recorder saw and the test did not clear count as failures too, one per line
        // in the message.
        for (const QString& event : recorder.events)
            reports.append(event);
        EXPECT_TRUE(reports.isEmpty()) << reports.join(QLatin1Char('\n')).toStdString();
    }

    // A datagram that follows anything the window sent: if it arrives first,
    // the window sent nothing to that address.
    void sendSentinel(const QByteArray& address)
    {
        socket.SetLocation(address);
        int length = static_cast<int>(kSentinel.size());
        socket.SendBuffer(kSentinel.constData(), length);
    }

    // Members are built in declaration order. other reuses receiver's port, so it must follow
    // receiver, sendPath needs socket and namebuf, and form needs sendPath. With two addresses on
    // one port, SetLocation alone picks which one receives.
    LoopbackSocket receiver{"127.0.0.1"};
    LoopbackSocket other{"127.0.0.2", receiver.port()};
    TudpSocket socket;
    // The name every mail must carry byte for byte in its name field.
    NameBuf namebuf = makeNameBuf("sender name");
    SendPath sendPath = withSenderName(socket, namebuf);
    TForm4 form{sendPath};
    QStringList reports; // the socket's errors
    testsupport::NoticeRecorder recorder;
};

// Checks one mail datagram: exactly kWireSize bytes, kind byte mkMail, a 16-bit text length stored
// low byte first at offsets 1 and 2, the raw name field from offset 3, and the text from offset 33
// padded with zero bytes. For text "ab" the length bytes are 2 and 0, and the tail is "ab" and
// then kWireSize - 35 zeros. A failed ASSERT returns only from this helper.
void expectMail(const std::optional<QByteArray>& received, const NameBuf& namebuf, const QByteArray& text)
{
    ASSERT_TRUE(received) << "nothing arrived";
    const QByteArray& datagram = *received;
    ASSERT_EQ(datagram.size(), kWireSize) << datagram.constData();
    EXPECT_EQ(static_cast<unsigned char>(datagram[0]), mkMail);
    const int textlen = static_cast<unsigned char>(datagram[1]) | (static_cast<unsigned char>(datagram[2]) << 8);
    EXPECT_EQ(textlen, text.size());
    EXPECT_EQ(datagram.mid(3, kNameSize), QByteArray(namebuf.data(), kNameSize));
    QByteArray expectedText = text;
    // The text and its zero padding together fill the kWireSize - 33 bytes after the name field.
    expectedText.append(kWireSize - 33 - text.size(), '\0');
    EXPECT_EQ(datagram.mid(33), expectedText);
}

TEST_F(TForm4Test, SendMessageToGreetsThePeerWithTheCaretOnTheThirdLine)
{
    form.SendMessageTo("alpha", "192.168.0.7");

    EXPECT_TRUE(form.isVisible());
    // The peer name is wrapped in U+2068 and U+2069, the Unicode first-strong isolate marks, so a
    // right-to-left name cannot reorder the rest of the title.
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Send message to \u2068alpha\u2069"));
    EXPECT_EQ(form.targetAddress, QByteArray("192.168.0.7"));
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("Hi, alpha\n\n"));
    // Block 2 is the third line, the empty one after the greeting and the blank line.
    EXPECT_EQ(form.Memo1->textCursor().blockNumber(), 2);
    EXPECT_TRUE(form.Memo1->textCursor().atEnd());
    // mailText turns each line break of the memo into CR LF, so the 11 characters shown become 13
    // bytes.
    EXPECT_EQ(form.mailText(), QByteArray("Hi, alpha\r\n\r\n"));
}

TEST_F(TForm4Test, OkSendsOneMailDatagramToTheTargetThenClearsAndHides)
{
    // The 450-character case fills kMailTextMax exactly. The line wider than the memo shows that
    // soft wrapping adds no line break to the mail. The multi-byte case checks that mailText is
    // UTF-8, and its expected bytes are split into two literals because an e right after \x9f
    // would be read as another hex digit.
    const struct {
        const char* name;
        std::function<void(TForm4&)> edit;
        QByteArray text;
    } cases[] = {
        {"greeting only", [](TForm4&) {}, "Hi, alpha\r\n\r\n"},
        {"emptied memo", [](TForm4& f) { f.Memo1->clear(); }, ""},
        {"450 characters", [](TForm4& f) { f.Memo1->setPlainText(QString(450, QLatin1Char('x'))); },
         QByteArray(450, 'x')},
        {"several typed lines", [](TForm4& f) { typeText(f.Memo1, QStringLiteral("first\nsecond")); },
         "Hi, alpha\r\n\r\nfirst\r\nsecond"},
        {"a typed final line break", [](TForm4& f) { typeText(f.Memo1, QStringLiteral("bye\n")); },
         "Hi, alpha\r\n\r\nbye\r\n"},
        {"a line wider than the memo", [](TForm4& f) { f.Memo1->setPlainText(QString(300, QLatin1Char('w'))); },
         QByteArray(300, 'w')},
        {"multi-byte text", [](TForm4& f) { f.Memo1->insertPlainText(QStringLiteral("Gr\u00fc\u00dfe \U0001F600")); },
         "Hi, alpha\r\n\r\nGr\xc3\xbc\xc3\x9f"
         "e \xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses the one form; SendMessageTo restores the greeting and the target
        // before each edit.
        form.SendMessageTo("alpha", "127.0.0.1");
        c.edit(form);

        form.Button1Click();

        expectMail(receiver.receive(), namebuf, c.text);
        EXPECT_FALSE(form.isVisible());
        EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    }
}

TEST_F(TForm4Test, ASecondDropRetargetsAndDiscardsUnsentText)
{
    form.SendMessageTo("alpha", "127.0.0.2");
    typeText(form.Memo1, QStringLiteral("for alpha only"));

    form.SendMessageTo("beta", "127.0.0.1");

    EXPECT_EQ(form.windowTitle(), QStringLiteral("Send message to \u2068beta\u2069"));
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("Hi, beta\n\n"));
    form.Button1Click();
    expectMail(receiver.receive(), namebuf, "Hi, beta\r\n\r\n");
    sendSentinel("127.0.0.2");
    EXPECT_EQ(other.receive(), kSentinel);
}

TEST_F(TForm4Test, CancelTheCloseBoxEnterAndEscapeSendNothing)
{
    const struct {
        const char* name;
        std::function<void(TForm4&)> act;
        // Set for the Enter cases: Enter in the memo or on the dialog neither sends nor closes.
        bool staysOpen;
    } cases[] = {
        {"Cancel", [](TForm4& f) { f.Button2Click(); }, false},
        {"close box", [](TForm4& f) { f.close(); }, false},
        {"Escape", [](TForm4& f) { pressKey(f.Memo1, Qt::Key_Escape); }, false},
        {"Enter in the memo", [](TForm4& f) { pressKey(f.Memo1, Qt::Key_Return, QStringLiteral("\r")); }, true},
        {"Enter on the dialog", [](TForm4& f) { pressKey(&f, Qt::Key_Enter, QStringLiteral("\r")); }, true},
    };
    // Typed text makes Escape and the close box ask first. Answering Discard lets them close, and
    // the recorder is cleared at the end so TearDown does not count those questions as failures.
    recorder.answer = QStringLiteral("Discard");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.SendMessageTo("alpha", "127.0.0.1");
        typeText(form.Memo1, QStringLiteral("not sent"));

        c.act(form);

        EXPECT_EQ(form.isVisible(), c.staysOpen);
        // The sentinel to the same receiver must be the first datagram there, so no case sent a
        // mail before it.
        sendSentinel("127.0.0.1");
        EXPECT_EQ(receiver.receive(), kSentinel);
    }
    recorder.clear();
}

TEST_F(TForm4Test, EscapeAndTheCloseBoxAskFirstWhenTheMemoHoldsTypedText)
{
    // The question names the peer inside the same isolate marks as the title.
    const QString question = QStringLiteral("The message to \u2068alpha\u2069 is not sent yet. Discard it?");
    // Only text that differs from the greeting and is not empty makes closing ask. The untouched
    // greeting and the emptied memo close at once, while an edited greeting asks like typed text.
    const struct {
        const char* name;
        std::function<void(TForm4&)> close;
        std::function<void(TForm4&)> edit;
        QString answer;
        bool asked;
        bool staysOpen;
    } cases[] = {
        {"Escape, greeting only", [](TForm4& f) { pressKey(f.Memo1, Qt::Key_Escape); }, [](TForm4&) {}, QString(),
         false, false},
        {"Escape, emptied memo", [](TForm4& f) { pressKey(f.Memo1, Qt::Key_Escape); },
         [](TForm4& f) { f.Memo1->clear(); }, QString(), false, false},
        {"Escape, typed text, keep writing", [](TForm4& f) { pressKey(f.Memo1, Qt::Key_Escape); },
         [](TForm4& f) { typeText(f.Memo1, QStringLiteral("words")); }, QStringLiteral("Keep writing"), true, true},
        {"Escape, typed text, discard", [](TForm4& f) { pressKey(f.Memo1, Qt::Key_Escape); },
         [](TForm4& f) { typeText(f.Memo1, QStringLiteral("words")); }, QStringLiteral("Discard"), true, false},
        {"Escape, greeting edited", [](TForm4& f) { pressKey(f.Memo1, Qt::Key_Escape); },
         [](TForm4& f) { f.Memo1->setPlainText(QStringLiteral("Hello alpha")); }, QStringLiteral("Keep writing"), true,
         true},
        {"close box, typed text, keep writing", [](TForm4& f) { f.close(); },
         [](TForm4& f) { typeText(f.Memo1, QStringLiteral("words")); }, QStringLiteral("Keep writing"), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.SendMessageTo("alpha", "127.0.0.1");
        c.edit(form);
        const QString before = form.Memo1->toPlainText();
        // Cleared after SendMessageTo and the edit, so only questions raised by the close itself
        // are counted.
        recorder.clear();
        recorder.answer = c.answer;

        c.close(form);

        EXPECT_EQ(recorder.questions.size(), c.asked ? 1U : 0U);
        if (c.asked) {
            EXPECT_EQ(recorder.questions.front(), question);
        }
        EXPECT_EQ(form.isVisible(), c.staysOpen);
        if (c.staysOpen) {
            EXPECT_EQ(form.Memo1->toPlainText(), before) << "the text stays as it was";
        }
        // hide() puts the window away without the close question, ready for the next case.
        form.hide();
    }
    recorder.clear();
}

TEST_F(TForm4Test, TheLineUnderTheMemoSaysHowManyBytesTheMailStillTakes)
{
    // The greeting costs 13 bytes, so 437 left means kMailTextMax is 450. hello takes 5 more
    // (432), a line break 2 as CR LF (435), three Cyrillic letters 2 bytes each (431), and one
    // emoji 4 bytes (433).
    const struct {
        const char* name;
        QString typed;
        QString shown;
    } cases[] = {
        {"greeting only", QString(), QStringLiteral("437 bytes left")},
        {"ASCII", QStringLiteral("hello"), QStringLiteral("432 bytes left")},
        {"a line break is CR LF", QStringLiteral("\n"), QStringLiteral("435 bytes left")},
        {"Cyrillic", QStringLiteral("\u041f\u0440\u0438"), QStringLiteral("431 bytes left")},
        {"emoji", QStringLiteral("\U0001F600"), QStringLiteral("433 bytes left")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.SendMessageTo("alpha", "127.0.0.1");
        form.Memo1->insertPlainText(c.typed);
        EXPECT_EQ(form.bytesLeftLabel->text(), c.shown);
        // bytesLeft must match the limit minus the UTF-8 size of mailText, not the count of
        // characters shown.
        EXPECT_EQ(form.bytesLeft(), TForm4::kMailTextMax - form.mailText().size());
    }
    // 450 one-byte characters replace the greeting and leave no room, which the label shows as
    // Full.
    form.Memo1->setPlainText(QString(450, QLatin1Char('x')));
    EXPECT_EQ(form.bytesLeftLabel->text(), QStringLiteral("Full"));
    // The label sits beside the buttons, inside the fixed window.
    EXPECT_TRUE(form.rect().contains(form.bytesLeftLabel->geometry()));
    EXPECT_FALSE(form.bytesLeftLabel->geometry().intersects(form.Button2->geometry()));
    EXPECT_FALSE(form.bytesLeftLabel->geometry().intersects(form.Memo1->geometry()));
    // Reaching the limit through setPlainText raises no notice.
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(TForm4Test, APasteThatDoesNotFitIsRefusedWholeWithAWord)
{
    // 1,079 bytes of Cyrillic, as a user pasted them.
    const QString cyrillic = QString(539, QChar(0x0436)) + QStringLiteral("!");
    // A paste is either taken whole or refused whole with one beep, and the label then says how
    // far it overshot. The Cyrillic text is 1,079 bytes plus the greeting's 13, which makes 1,092,
    // or 642 over 450. 110 emoji are 440 bytes, plus 13 makes 453, 3 over. 200 two-byte letters
    // leave 450 - 413 = 37.
    const struct {
        const char* name;
        QString clipboard;
        bool selectAll;
        QString after; // empty: unchanged
        QString shown;
    } cases[] = {
        {"long Cyrillic after the greeting", cyrillic, false, QString(),
         QStringLiteral("642 bytes too long: nothing was added.")},
        {"one surrogate pair too many", QStringLiteral("\U0001F600").repeated(110), false, QString(),
         QStringLiteral("3 bytes too long: nothing was added.")},
        {"what fits is taken whole", QString(200, QChar(0x0436)), false,
         QStringLiteral("Hi, alpha\n\n") + QString(200, QChar(0x0436)), QStringLiteral("37 bytes left")},
        {"replacing the whole memo makes room", QString(225, QChar(0x0436)), true, QString(225, QChar(0x0436)),
         QStringLiteral("Full")},
        {"pasted CR LF counts as one line break", QStringLiteral("a\r\nb"), false, QStringLiteral("Hi, alpha\n\na\nb"),
         QStringLiteral("433 bytes left")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.SendMessageTo("alpha", "127.0.0.1");
        // With everything selected the paste replaces the greeting, so 225 two-byte letters fill
        // exactly 450 bytes.
        if (c.selectAll)
            form.Memo1->selectAll();
        const QString before = form.Memo1->toPlainText();
        recorder.clear();
        // A pasted CR LF lands as a single line break in the memo, so "a\r\nb" costs 4 bytes: 13 +
        // 4 = 17, which leaves 433.
        QApplication::clipboard()->setText(c.clipboard);

        form.Memo1->paste();

        EXPECT_EQ(form.Memo1->toPlainText(), c.after.isEmpty() ? before : c.after);
        EXPECT_EQ(form.bytesLeftLabel->text(), c.shown);
        // A refused paste, seen as an unchanged memo, beeps exactly once; a paste that is taken is
        // silent.
        EXPECT_EQ(recorder.beeps, c.after.isEmpty() ? 1 : 0);
        EXPECT_LE(form.mailText().size(), TForm4::kMailTextMax);
    }
    recorder.clear();
}

TEST_F(TForm4Test, TheMailTextStopsAt450BytesAndIsNeverCutInsideACharacter)
{
    // 448, 449 and 450 one-byte letters sit right at the limit, so one more multi-byte character
    // or line break either just fits or just overflows.
    const QString a448(448, QLatin1Char('a'));
    const QString a449(449, QLatin1Char('a'));
    const QString a450(450, QLatin1Char('a'));
    // 449 plus 2 bytes for é is 451 and is refused, while 448 plus 2 fits exactly; 448 plus 3 for
    // € is refused. Inserted text that does not fit is taken back whole: 150 times "ab\n" is 450
    // characters but 600 bytes.
    const struct {
        const char* name;
        QString before;
        int cursor; // -1: at the end
        std::function<void(QPlainTextEdit*)> input;
        QString after;
    } cases[] = {
        {"a two-byte character one byte short is refused", a449, -1,
         [](QPlainTextEdit* m) { typeText(m, QStringLiteral("\u00e9")); }, a449},
        {"a two-byte character that fits is taken", a448, -1,
         [](QPlainTextEdit* m) { typeText(m, QStringLiteral("\u00e9")); }, a448 + QStringLiteral("\u00e9")},
        {"a three-byte character two bytes short is refused", a448, -1,
         [](QPlainTextEdit* m) { typeText(m, QStringLiteral("\u20ac")); }, a448},
        {"a line break counts two", a449, -1, [](QPlainTextEdit* m) { typeText(m, QStringLiteral("\n")); }, a449},
        {"a line break that fits", a448, -1, [](QPlainTextEdit* m) { typeText(m, QStringLiteral("\n")); },
         a448 + QStringLiteral("\n")},
        {"typing into the middle of a full memo", a450, 100,
         [](QPlainTextEdit* m) { typeText(m, QStringLiteral("b")); }, a450},
        {"an insert beyond the limit is taken back whole", QString(), -1,
         [](QPlainTextEdit* m) { m->insertPlainText(QString(300, QChar(0x00e9))); }, QString()},
        {"an insert of four-byte characters is taken back whole", QString(), -1,
         [](QPlainTextEdit* m) { m->insertPlainText(QStringLiteral("\U0001F600").repeated(200)); }, QString()},
        {"an insert into the middle leaves the text around it", QStringLiteral("head tail"), 5,
         [](QPlainTextEdit* m) { m->insertPlainText(QString(500, QLatin1Char('x'))); }, QStringLiteral("head tail")},
        {"inserted line breaks count two", QString(), -1,
         [](QPlainTextEdit* m) { m->insertPlainText(QStringLiteral("ab\n").repeated(150)); }, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.SendMessageTo("alpha", "127.0.0.1");
        form.Memo1->setPlainText(c.before);
        QTextCursor cursor = form.Memo1->textCursor();
        if (c.cursor < 0)
            cursor.movePosition(QTextCursor::End);
        else
            cursor.setPosition(c.cursor);
        form.Memo1->setTextCursor(cursor);

        recorder.clear();

        c.input(form.Memo1);

        EXPECT_EQ(form.Memo1->toPlainText(), c.after);
        // An unchanged memo means the input was refused, and each refusal must beep once.
        EXPECT_EQ(recorder.beeps, c.after == c.before ? 1 : 0) << "a refusal is heard";
        // Cleared so that the beeps do not reach TearDown as reports.
        recorder.clear();
        const QByteArray text = form.mailText();
        EXPECT_LE(text.size(), TForm4::kMailTextMax);
        EXPECT_TRUE(isValidUtf8(text));
        // Cancel hides the form before the next case reopens it.
        form.Button2Click();
    }
}

TEST_F(TForm4Test, TabOrderIsMemoThenOkThenCancel)
{
    // The chain also holds the memo's scroll bars, which take no tab focus.
    const auto nextTabStop = [](QWidget* w) {
        do
            w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus));
        return w;
    };
    // Tab goes from the memo to OK, then Cancel, then back to the memo.
    EXPECT_EQ(nextTabStop(form.Memo1), form.Button1);
    EXPECT_EQ(nextTabStop(form.Button1), form.Button2);
    EXPECT_EQ(nextTabStop(form.Button2), form.Memo1);
    // With tabChangesFocus set, Tab in the memo moves the focus instead of typing a tab character.
    EXPECT_TRUE(form.Memo1->tabChangesFocus());
    form.SendMessageTo("alpha", "127.0.0.1");
    // Opening the window puts the focus in the memo, so typing starts there.
    EXPECT_EQ(form.focusWidget(), form.Memo1);
}

} // namespace
