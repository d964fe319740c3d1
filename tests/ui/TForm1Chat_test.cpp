// The main window: the entry line and the chat pool.
#include "tests/ui/TForm1Support.h"

#include "core/Mailbox.h"
#include "tests/support/KeyInput.h"
#include "tray/Tnotify.h"
#include "ui/BevelPanel.h"
#include "ui/ExtraConfig.h"
#include "ui/ShapeBox.h"
#include "ui/TForm4.h"
#include "ui/ToolStrip.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QTextDocument>
#include <QToolButton>

#include <csignal>

using namespace form1test;

namespace {

using testsupport::pressKey;

// One row of the table: the entry line as typed, the bytes the record's text field must hold, and
// the textlen the record must carry. The rows show textlen counting the terminator: the empty line
// gives 1, "x" gives 2, and 499 bytes give 500.
struct ChatCase {
    const char* name;
    QString entry;
    QByteArray text; // what travels up to the terminator
    int textlen;
};

TEST_F(MainWindowTest, EnterBroadcastsTheEntryLineAsAChatRecord)
{
    // The text field keeps at most 499 bytes, so 500 or 600 typed characters both arrive as 499
    // with textlen 500. "Grüße" is 7 UTF-8 bytes, so textlen 8. Three hundred é are 600 bytes;
    // cutting between characters leaves 249 × 2 = 498 bytes, and the row still expects textlen
    // 500.
    const ChatCase cases[] = {
        {"empty line", QString(), QByteArray(), 1},
        {"one character", QStringLiteral("x"), "x", 2},
        {"498 characters", QString(498, QLatin1Char('a')), QByteArray(498, 'a'), 499},
        {"499 characters arrive whole", QString(499, QLatin1Char('b')), QByteArray(499, 'b'), 500},
        {"500 characters lose the last", QString(500, QLatin1Char('c')), QByteArray(499, 'c'), 500},
        {"600 characters lose the tail", QString(600, QLatin1Char('d')), QByteArray(499, 'd'), 500},
        {"typed text travels as UTF-8", QStringLiteral("Grüße"),
         "Gr\xc3\xbc\xc3\x9f"
         "e",
         8},
        // 498 bytes of whole characters rather than 499 with half of one.
        {"a long line is cut between characters", QString(300, QChar(0xe9)), QByteArray("\xc3\xa9").repeated(249), 500},
    };
    startForm();
    for (const ChatCase& c : cases) {
        SCOPED_TRACE(c.name);
        form->Edit1->setText(c.entry);
        int returnSeen = 0;
        // Counts returnPressed to prove the Enter is taken before the line edit sees it. The
        // connection is dropped at the end of each row, so the lambda never outlives the
        // loop-local counter it captures.
        const auto connection = QObject::connect(form->Edit1, &QLineEdit::returnPressed, [&] { ++returnSeen; });
        pressKey(form->Edit1, Qt::Key_Return, QStringLiteral("\r"));
        QObject::disconnect(connection);

        // Each row must put exactly one record on the wire, and it must be the full fixed size
        // however short the text is.
        const std::optional<QByteArray> sent = watcher.receive();
        ASSERT_TRUE(sent);
        ASSERT_EQ(sent->size(), kWireSize);
        const Tpacket record = recordOf(*sent);
        EXPECT_EQ(record.kind, mkChat);
        EXPECT_EQ(textlenOf(record), c.textlen);
        // The sender field is the own name padded with zero bytes to the full kNameSize.
        EXPECT_EQ(QByteArray(record.sender, kNameSize), QByteArray("Mine").leftJustified(kNameSize, '\0'));
        // Takes all kTextCap - 1 bytes, not just up to the first zero, so that bytes left behind
        // by an earlier, longer row would show up as a mismatch.
        const QByteArray wireTextBytes(record.text, kTextCap - 1);
        EXPECT_EQ(wireTextBytes, c.text.leftJustified(kTextCap - 1, '\0')) << "zero after the text";
        EXPECT_TRUE(form->Edit1->text().isEmpty()) << "the entry line is emptied";
        EXPECT_EQ(returnSeen, 0) << "the Enter never reaches the entry line";
        // The chat goes to the loopback address the fixture configured.
        EXPECT_EQ(form->udpSocket1->Location(), QByteArray("127.0.0.1"));
        // The pool still holds only its header, so the form does not echo its own line; it shows
        // only what comes back over the network.
        EXPECT_EQ(poolLines(*form), QStringList{QString::fromLatin1(kChatPoolHeader)}) << "nothing is appended locally";
    }
}

TEST_F(MainWindowTest, TheKeypadEnterSendsAndOtherKeysReachTheEntryLine)
{
    startForm();
    pressKey(form->Edit1, Qt::Key_A, QStringLiteral("a"));
    pressKey(form->Edit1, Qt::Key_B, QStringLiteral("b"));
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("ab"));
    // Plain letters send nothing; receiveNow only checks for a record and does not wait for one.
    EXPECT_FALSE(watcher.receiveNow());

    // The keypad Enter carries KeypadModifier and must send just like Return.
    pressKey(form->Edit1, Qt::Key_Enter, QStringLiteral("\r"), Qt::KeypadModifier);
    const std::optional<QByteArray> sent = watcher.receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(QByteArray(recordOf(*sent).text), QByteArray("ab"));
    EXPECT_TRUE(form->Edit1->text().isEmpty());
}

// The broadcast address is changed only after the form has started. The record still reaches the
// second socket, so the address is read at each send.
TEST_F(MainWindowTest, EachChatGoesToTheBroadcastAddressReadAtThatMoment)
{
    startForm();
    LoopbackSocket other("127.0.0.6");
    ASSERT_TRUE(other.bound());
    form->udpSocket1->setSendport(swapped(other.port()));
    Tconfig.broadcast = QByteArrayLiteral("127.0.0.6");
    form->Edit1->setText(QStringLiteral("moved"));
    pressKey(form->Edit1, Qt::Key_Return, QStringLiteral("\r"));
    const std::optional<QByteArray> sent = other.receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(QByteArray(recordOf(*sent).text), QByteArray("moved"));
    EXPECT_EQ(form->udpSocket1->Location(), QByteArray("127.0.0.6"));
}

// 100 records arrive in one feed and give 101 pool lines, the header plus one line per record.
// Both the name and the text are wrapped in U+2068/U+2069 isolates.
TEST_F(MainWindowTest, ABurstOfChatLinesAllReachThePool)
{
    startForm();
    LoopbackSocket peer("127.0.0.2");
    std::vector<QByteArray> burst;
    burst.reserve(100);
    for (int i = 0; i < 100; ++i)
        burst.push_back(datagram(mkChat, "Alpha", "line " + QByteArray::number(i)));
    feed(peer, burst);
    const QStringList lines = poolLines(*form);
    ASSERT_EQ(lines.size(), 101);
    EXPECT_EQ(lines.at(1), QStringLiteral("<\u2068Alpha\u2069> \u2068line 0\u2069"));
    EXPECT_EQ(lines.last(), QStringLiteral("<\u2068Alpha\u2069> \u2068line 99\u2069"));
}

// A flood of chat costs a bounded pool: the newest lines stay under the
// header, and a smaller limit in More settings trims at once.
TEST_F(MainWindowTest, ThePoolKeepsTheNewestLinesUpToItsLimit)
{
    startForm();
    // The limit counts chat lines only; the header is kept on top of it.
    extraConfig.poolLines = 150;
    LoopbackSocket peer("127.0.0.2");
    std::vector<QByteArray> burst;
    burst.reserve(200);
    for (int i = 0; i < 200; ++i)
        burst.push_back(datagram(mkChat, "Alpha", "line " + QByteArray::number(i)));
    feed(peer, {burst.begin(), burst.begin() + 100});
    feed(peer, {burst.begin() + 100, burst.end()});
    QStringList lines = poolLines(*form);
    ASSERT_EQ(lines.size(), 151);
    EXPECT_EQ(lines.at(0), QString::fromLatin1(kChatPoolHeader));
    EXPECT_EQ(lines.at(1), QStringLiteral("<\u2068Alpha\u2069> \u2068line 50\u2069"));
    EXPECT_EQ(lines.last(), QStringLiteral("<\u2068Alpha\u2069> \u2068line 199\u2069"));
    EXPECT_FALSE(form->Memo1->document()->isUndoAvailable()) << "nothing of the flood stays on the undo stack";

    const ExtraSettings before = extraConfig;
    extraConfig.poolLines = 100;
    form->extraSettingsApplied(before, extraConfig);
    lines = poolLines(*form);
    ASSERT_EQ(lines.size(), 101);
    EXPECT_EQ(lines.at(1), QStringLiteral("<\u2068Alpha\u2069> \u2068line 100\u2069"));

    // A flood larger than the whole pool within one frame.
    burst.clear();
    // 400 lines in one feed against a limit of 100 leave only "flood 300" to "flood 399".
    for (int i = 0; i < 400; ++i)
        burst.push_back(datagram(mkChat, "Beta", "flood " + QByteArray::number(i)));
    feed(peer, burst);
    lines = poolLines(*form);
    ASSERT_EQ(lines.size(), 101);
    EXPECT_EQ(lines.at(0), QString::fromLatin1(kChatPoolHeader));
    EXPECT_EQ(lines.at(1), QStringLiteral("<\u2068Beta\u2069> \u2068flood 300\u2069"));
    EXPECT_EQ(lines.last(), QStringLiteral("<\u2068Beta\u2069> \u2068flood 399\u2069"));
    // Restores the default settings so the lowered limit does not carry over into later tests.
    extraConfig = ExtraSettings();
}

// Forged joins beyond the list's cap are ignored, and the status line says
// so once, not once a join.
TEST_F(MainWindowTest, JoinsBeyondTheListsCapAreToldOnce)
{
    startForm();
    form->roster->clear();
    // Fills the roster to exactly kMaxRows. A full list alone changes nothing on the status line.
    for (int i = 0; i < Roster::kMaxRows; ++i)
        form->AddPC("peer" + QByteArray::number(i), "10.0.0.1");
    EXPECT_EQ(form->Label3->text(), QStringLiteral("Kestro - subnet messenger"));
    // A duplicate join adds no row, so it does not count as an overflow.
    form->AddPC("peer0", "10.0.0.1"); // already listed: nothing to tell
    EXPECT_EQ(form->Label3->text(), QStringLiteral("Kestro - subnet messenger"));
    form->AddPC("one too many", "10.0.0.2");
    EXPECT_EQ(form->Label3->text(),
              QStringLiteral("The list is full (4096 computers); further computers are not listed."));
    // The status line is cleared by hand, so a second notice would show up again; its staying
    // empty proves the cap is reported only once.
    form->Label3->setText(QString());
    form->AddPC("two too many", "10.0.0.2");
    EXPECT_EQ(form->Label3->text(), QString());
    EXPECT_EQ(form->roster->size(), Roster::kMaxRows);
}

} // namespace
