/*
 * Drives the main chat window end to end through the MainWindowTest fixture, using real UDP
 * sockets on loopback addresses. Peer sockets feed records built by datagram into the form. The
 * tests then read the peer rows (rowsOf), the chat pool lines (poolLines), the mailbox, the status
 * label and the recorded events such as beeps, notices and errors. A watcher socket catches what
 * the form broadcasts. Tests that look at the window before its first activation use createForm
 * and show it themselves; the rest start from startForm. Sections cover receiving, chat sending,
 * mail, status reports, start and shutdown, layout, focus and drag and drop.
 */
#include "tests/ui/TForm1Support.h"

#include "core/Mailbox.h"
#include "tests/support/KeyInput.h"
#include "tray/Tnotify.h"
#include "ui/BevelPanel.h"
#include "ui/ShapeBox.h"
#include "ui/TForm4.h"
#include "ui/ToolStrip.h"

#include <QAction>
#include <QElapsedTimer>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QToolButton>

#include <csignal>

using namespace form1test;

namespace {

using testsupport::pressKey;

// ---------------------------------------------------------------- receiving

struct Incoming {
    // Each distinct 127.0.0.x address lets one host act as a separate peer, and it becomes the
    // address the form lists for that sender.
    const char* from; // the peer's loopback address
    // Record kind byte; values other than the mk constants are used to show that unknown kinds are
    // dropped.
    std::uint8_t kind;
    // Raw sender bytes, written into the record's name field without any re-encoding.
    QByteArray name;
    QByteArray text;
};

// One receive scenario: the datagrams fed in order, then the roster and chat pool expected after
// all of them.
struct DispatchCase {
    const char* name;
    std::vector<Incoming> incoming;
    std::vector<Row> rows;
    // Pool lines expected after the header line, which is rewritten before every case.
    QStringList poolAfterHeader;
};

// A single started form serves every case, so each iteration resets the roster, the pool and the
// event log first.
TEST_F(MainWindowTest, IncomingDatagramsKeepThePeerListAndThePool)
{
    // In "a listed name keeps its first address", Alpha from .3 (join) and from .4 (here) find
    // Alpha already listed at .2. They add nothing and change no address, so one row at .2
    // remains.
    const DispatchCase cases[] = {
        {"own join adds own row", {{"127.0.0.1", mkJoin, "Mine", {}}}, {{"Mine", "127.0.0.1"}}, {}},
        {"here adds the sender", {{"127.0.0.2", mkHere, "Beta", {}}}, {{"Beta", "127.0.0.2"}}, {}},
        {"a listed name keeps its first address",
         {{"127.0.0.2", mkJoin, "Alpha", {}}, {"127.0.0.3", mkJoin, "Alpha", {}}, {"127.0.0.4", mkHere, "Alpha", {}}},
         {{"Alpha", "127.0.0.2"}},
         {}},
        {"names differing in case are two rows",
         {{"127.0.0.2", mkJoin, "Alpha", {}}, {"127.0.0.3", mkHere, "alpha", {}}},
         {{"Alpha", "127.0.0.2"}, {"alpha", "127.0.0.3"}},
         {}},
        {"rows stay in arrival order",
         {{"127.0.0.3", mkJoin, "Zed", {}}, {"127.0.0.2", mkJoin, "Abe", {}}},
         {{"Zed", "127.0.0.3"}, {"Abe", "127.0.0.2"}},
         {}},
        {"leave removes the sender's row from any address",
         {{"127.0.0.2", mkJoin, "Alpha", {}}, {"127.0.0.3", mkJoin, "Beta", {}}, {"127.0.0.4", mkLeave, "Alpha", {}}},
         {{"Beta", "127.0.0.3"}},
         {}},
        {"leave of an unlisted name changes nothing",
         {{"127.0.0.2", mkJoin, "Alpha", {}}, {"127.0.0.3", mkLeave, "alpha", {}}},
         {{"Alpha", "127.0.0.2"}},
         {}},
        {"leave then join lists the name again at its new address",
         {{"127.0.0.2", mkJoin, "Alpha", {}}, {"127.0.0.2", mkLeave, "Alpha", {}}, {"127.0.0.3", mkJoin, "Alpha", {}}},
         {{"Alpha", "127.0.0.3"}},
         {}},
        {"chat appends a line and lists nobody",
         {{"127.0.0.2", mkChat, "Alpha", "hello there"}, {"127.0.0.3", mkChat, "Beta", ""}},
         {},
         {"<Alpha> hello there", "<Beta> "}},
        {"text on a presence datagram is not read",
         {{"127.0.0.2", mkJoin, "Alpha", "ignored text"}},
         {{"Alpha", "127.0.0.2"}},
         {}},
        {"unknown kinds are ignored",
         {{"127.0.0.2", 1, "One", "x"},
          {"127.0.0.2", 2, "Two", "x"},
          {"127.0.0.2", 5, "Five", "x"},
          {"127.0.0.2", 6, "Six", "x"},
          {"127.0.0.2", 9, "Nine", "x"},
          {"127.0.0.2", 128, "Big", "x"},
          {"127.0.0.2", 254, "Almost", "x"}},
         {},
         {}},
    };
    startForm();
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without these resets, rows and lines from earlier cases would leak into the next case's
        // expectations.
        form->roster->clear();
        form->Memo1->setPlainText(QString::fromLatin1(kChatPoolHeader));
        events.clear();
        for (const Incoming& in : c.incoming) {
            // A fresh socket per datagram makes the sender address of each record exactly in.from.
            LoopbackSocket peer(in.from);
            ASSERT_TRUE(peer.bound());
            feed(peer, {datagram(in.kind, in.name, in.text)});
        }
        EXPECT_EQ(rowsOf(*form), c.rows);
        EXPECT_EQ(poolLines(*form), QStringList{QString::fromLatin1(kChatPoolHeader)} + c.poolAfterHeader);
        EXPECT_TRUE(events.empty()) << "no mail arrived, so nothing is announced";
        EXPECT_TRUE(form->mailbox.items().isEmpty());
        // No case sends mkEnum, and the form replies only to that kind, so the watcher must stay
        // silent.
        EXPECT_FALSE(watcher.receiveNow()) << "only a who-is-there is answered";
    }
}

// The reply goes to the asker's source address and to the configured send port, not to the
// broadcast address.
TEST_F(MainWindowTest, WhoIsThereIsAnsweredToTheAskersAddress)
{
    startForm();
    // The asker listens where the window's sends go, on an address of its own.
    LoopbackSocket asker("127.0.0.5");
    // Points the form's send port at the asker's socket so the reply lands where the test reads
    // it; the port goes through swapped as setSendport expects.
    form->udpSocket1->setSendport(swapped(asker.port()));
    feed(asker, {datagram(mkEnum, "Asker")});

    const std::optional<QByteArray> answer = asker.receive();
    ASSERT_TRUE(answer);
    // Replies are whole fixed-size records of kWireSize bytes, the same size the form requires of
    // incoming records.
    ASSERT_EQ(answer->size(), kWireSize);
    const Tpacket record = recordOf(*answer);
    EXPECT_EQ(record.kind, mkHere);
    // A presence reply carries no text, so its length field is zero and its text area is all NUL
    // bytes.
    EXPECT_EQ(textlenOf(record), 0);
    // The sender field holds the configured name padded with NUL bytes to kNameSize.
    EXPECT_EQ(QByteArray(record.sender, kNameSize), QByteArray("Mine").leftJustified(kNameSize, '\0'));
    EXPECT_EQ(QByteArray(record.text, kTextCap - 1), QByteArray(kTextCap - 1, '\0'));
    // Location reports the last destination, so it proves the reply was addressed to the asker.
    EXPECT_EQ(form->udpSocket1->Location(), QByteArray("127.0.0.5"));
    EXPECT_TRUE(rowsOf(*form).empty()) << "asking lists nobody";
}

// Every datagram shorter than kWireSize is dropped whole, even one byte short; only the final
// complete join has any effect.
TEST_F(MainWindowTest, OnlyWholeRecordsAreRead)
{
    startForm();
    LoopbackSocket peer("127.0.0.2");
    form->udpSocket1->setSendport(swapped(peer.port()));
    // The cut points sit at and around field boundaries, so neither a missing name nor a missing
    // text is read as partial data.
    feed(peer, {
                   QByteArray(),                          // no kind at all
                   QByteArray(1, char(mkEnum)),           // a one-byte who-is-there
                   datagram(mkJoin, "Alpha").left(40),    // a join cut after the name
                   datagram(mkChat, "Gamma", "hello").left(33 + 5),
                   datagram(mkMail, "Delta", "mail").left(kWireSize - 1),
                   datagram(mkJoin, "Beta"),              // a whole record is read
               });
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{"Beta", "127.0.0.2"}}));
    EXPECT_EQ(poolLines(*form), QStringList{QString::fromLatin1(kChatPoolHeader)});
    EXPECT_TRUE(form->mailbox.items().isEmpty());
    EXPECT_TRUE(events.empty());
    // The one-byte who-is-there is dropped like the others, so no reply is sent.
    EXPECT_FALSE(peer.receiveNow()) << "a short who-is-there gets no answer";
}

// Replies to who-is-there are rate-limited per source address, so a flood from one asker cannot
// make the form send a reply for every request.
TEST_F(MainWindowTest, AFloodOfWhoIsThereFromOneAddressGetsAFewAnswersASecond)
{
    startForm();
    LoopbackSocket asker("127.0.0.6");
    form->udpSocket1->setSendport(swapped(asker.port()));
    // The bound on replies depends on how long the form took to take in the 40 requests, so that
    // time is measured.
    QElapsedTimer clock;
    clock.start();
    feed(asker, std::vector<QByteArray>(40, datagram(mkEnum, "Asker")));
    const qint64 elapsedMs = clock.elapsed();
    int answers = 0;
    // Keeps reading until 200 ms pass with nothing new, counting every reply that was queued.
    while (asker.receive(200))
        ++answers;
    // A burst of 4, then 4 a second: however slowly the 40 were handled.
    EXPECT_GE(answers, 4);
    // A burst of 4, plus one more per 250 ms of handling time, plus 1 of slack. If handling took
    // 1000 ms, at most 4 + 4 + 1 = 9 replies are allowed.
    EXPECT_LE(answers, 4 + static_cast<int>(elapsedMs / 250) + 1);
    // Fewer than 40 shows that at least one request went unanswered.
    EXPECT_LT(answers, 40);
    // Another asker is answered all the same.
    LoopbackSocket other("127.0.0.7");
    form->udpSocket1->setSendport(swapped(other.port()));
    feed(other, {datagram(mkEnum, "Other")});
    EXPECT_TRUE(other.receive());
}

// Names are matched by their exact bytes. Two byte forms that display alike are still two peers.
TEST_F(MainWindowTest, NamesAreComparedAndKeptAsBytes)
{
    startForm();
    LoopbackSocket peer("127.0.0.2");
    const QByteArray latin = "Jos\xe9";           // Windows-1252
    const QByteArray utf8 = "Jos\xc3\xa9";        // the same name as UTF-8 shows alike, and is another peer
    // The chat uses the Latin-1 bytes, and its text also carries a Latin-1 byte.
    feed(peer, {datagram(mkJoin, latin), datagram(mkJoin, utf8), datagram(mkChat, latin, "caf\xe9")});
    ASSERT_EQ(rowsOf(*form), (std::vector<Row>{{latin, "127.0.0.2"}, {utf8, "127.0.0.2"}}));
    // Both rows display the same text even though their stored bytes differ.
    EXPECT_EQ(form->roster->index(0, 0).data().toString(), QStringLiteral("José"));
    EXPECT_EQ(form->roster->index(1, 0).data().toString(), QStringLiteral("José"));
    EXPECT_EQ(poolLines(*form).last(), QStringLiteral("<José> café"));

    // Only the row whose bytes match the leave's name goes; the Latin-1 row stays.
    feed(peer, {datagram(mkLeave, utf8)});
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{latin, "127.0.0.2"}}));
}

// AddPC skips a name already listed. RemovePC takes out only the first row whose name matches and
// does nothing when no row matches.
TEST_F(MainWindowTest, AddPcAppendsWithPictureAndRemovePcTakesTheFirstMatchOnly)
{
    createForm();
    form->roster->clear();
    form->AddPC("Alpha", "10.0.0.1");
    form->AddPC("Beta", "10.0.0.2");
    // Alpha is already listed, so this second address is ignored rather than added or used to
    // update the row.
    form->AddPC("Alpha", "10.0.0.9");
    ASSERT_EQ(rowsOf(*form), (std::vector<Row>{{"Alpha", "10.0.0.1"}, {"Beta", "10.0.0.2"}}));
    // Each new row shows the roster's picture as its decoration icon.
    EXPECT_FALSE(form->roster->index(1, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_EQ(form->roster->index(1, 1).data().toString(), QStringLiteral("10.0.0.2"));

    // An in-place rename can make two rows share a name; a leave takes the first.
    form->roster->setData(form->roster->index(1, 0), QStringLiteral("Alpha"));
    form->RemovePC("Alpha");
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{"Alpha", "10.0.0.2"}}));
    form->RemovePC("Nobody");
    EXPECT_EQ(rowsOf(*form).size(), 1u);
}

// Editing a name in place changes the stored name bytes, and later arrivals are compared against
// the new name.
TEST_F(MainWindowTest, AConfirmedInPlaceEditRenamesTheRow)
{
    startForm();
    form->AddPC("Alpha", "10.0.0.1");
    const QModelIndex row = form->roster->index(0, 0);
    form->ListView1->setCurrentIndex(row);
    form->ListView1->edit(row);
    auto* editor = form->ListView1->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr) << "the name can be edited in place";
    editor->setText(QStringLiteral("Gärtner"));
    // Return commits the editor; processEvents lets the commit reach the model before the checks.
    pressKey(editor, Qt::Key_Return, QStringLiteral("\r"));
    QCoreApplication::processEvents();

    EXPECT_EQ(row.data().toString(), QStringLiteral("Gärtner"));
    // The edited text is stored as UTF-8 bytes, while the address is left untouched.
    EXPECT_EQ(form->roster->at(0).name, QByteArray("G\xc3\xa4rtner"));
    EXPECT_EQ(form->roster->at(0).address, QByteArray("10.0.0.1"));
    // Matches the renamed row byte for byte, so it is ignored. The Alpha that follows is no longer
    // listed and gets a new row at 10.0.0.8.
    form->AddPC("G\xc3\xa4rtner", "10.0.0.7");
    form->AddPC("Alpha", "10.0.0.8");
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{"G\xc3\xa4rtner", "10.0.0.1"}, {"Alpha", "10.0.0.8"}}))
        << "arrivals are compared with the name the row shows";
}

// ---------------------------------------------------------------- chat

struct ChatCase {
    const char* name;
    QString entry;
    // Bytes expected before the terminator; the rest of the text area must be NUL.
    QByteArray text; // what travels up to the terminator
    // Expected length field: one more than the UTF-8 byte count of the whole entry, capped at 500.
    // The bytes themselves are cut to at most 499.
    int textlen;
};

TEST_F(MainWindowTest, EnterBroadcastsTheEntryLineAsAChatRecord)
{
    // Worked limits: 499 b's gives 499 bytes and length 500. 500 c's is cut to 499 bytes, still
    // length 500. "Grüße" is 7 UTF-8 bytes, so length 8.
    const ChatCase cases[] = {
        {"empty line", QString(), QByteArray(), 1},
        {"one character", QStringLiteral("x"), "x", 2},
        {"498 characters", QString(498, QLatin1Char('a')), QByteArray(498, 'a'), 499},
        {"499 characters arrive whole", QString(499, QLatin1Char('b')), QByteArray(499, 'b'), 500},
        {"500 characters lose the last", QString(500, QLatin1Char('c')), QByteArray(499, 'c'), 500},
        {"600 characters lose the tail", QString(600, QLatin1Char('d')), QByteArray(499, 'd'), 500},
        {"typed text travels as UTF-8", QStringLiteral("Grüße"), "Gr\xc3\xbc\xc3\x9f" "e", 8},
        // 498 bytes of whole characters rather than 499 with half of one.
        {"a long line is cut between characters", QString(300, QChar(0xe9)),
         QByteArray("\xc3\xa9").repeated(249), 500},
    };
    startForm();
    for (const ChatCase& c : cases) {
        SCOPED_TRACE(c.name);
        form->Edit1->setText(c.entry);
        int returnSeen = 0;
        // Counts returnPressed to show the form takes the Enter key before the line edit handles
        // it.
        const auto connection = QObject::connect(form->Edit1, &QLineEdit::returnPressed, [&] { ++returnSeen; });
        pressKey(form->Edit1, Qt::Key_Return, QStringLiteral("\r"));
        // Disconnecting before the next iteration keeps a lambda that captured returnSeen by
        // reference from outliving it.
        QObject::disconnect(connection);

        const std::optional<QByteArray> sent = watcher.receive();
        ASSERT_TRUE(sent);
        ASSERT_EQ(sent->size(), kWireSize);
        const Tpacket record = recordOf(*sent);
        EXPECT_EQ(record.kind, mkChat);
        EXPECT_EQ(textlenOf(record), c.textlen);
        EXPECT_EQ(QByteArray(record.sender, kNameSize), QByteArray("Mine").leftJustified(kNameSize, '\0'));
        const QByteArray wireTextBytes(record.text, kTextCap - 1);
        EXPECT_EQ(wireTextBytes, c.text.leftJustified(kTextCap - 1, '\0')) << "zero after the text";
        EXPECT_TRUE(form->Edit1->text().isEmpty()) << "the entry line is emptied";
        EXPECT_EQ(returnSeen, 0) << "the Enter never reaches the entry line";
        EXPECT_EQ(form->udpSocket1->Location(), QByteArray("127.0.0.1"));
        // Sending does not add the line to the pool; the pool only grows from received datagrams.
        EXPECT_EQ(poolLines(*form), QStringList{QString::fromLatin1(kChatPoolHeader)})
            << "nothing is appended locally";
    }
}

// Keypad Enter sends just like Return, and ordinary keys are typed into the entry line.
TEST_F(MainWindowTest, TheKeypadEnterSendsAndOtherKeysReachTheEntryLine)
{
    startForm();
    pressKey(form->Edit1, Qt::Key_A, QStringLiteral("a"));
    pressKey(form->Edit1, Qt::Key_B, QStringLiteral("b"));
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("ab"));
    // Typing letters alone sends nothing.
    EXPECT_FALSE(watcher.receiveNow());

    pressKey(form->Edit1, Qt::Key_Enter, QStringLiteral("\r"), Qt::KeypadModifier);
    const std::optional<QByteArray> sent = watcher.receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(QByteArray(recordOf(*sent).text), QByteArray("ab"));
    EXPECT_TRUE(form->Edit1->text().isEmpty());
}

// The broadcast address is read from Tconfig at each send, so changing it after start redirects
// the next chat.
TEST_F(MainWindowTest, EachChatGoesToTheBroadcastAddressReadAtThatMoment)
{
    startForm();
    LoopbackSocket other("127.0.0.6");
    ASSERT_TRUE(other.bound());
    form->udpSocket1->setSendport(swapped(other.port()));
    // Changed after first activation; the next send must still pick it up.
    Tconfig.broadcast = QByteArrayLiteral("127.0.0.6");
    form->Edit1->setText(QStringLiteral("moved"));
    pressKey(form->Edit1, Qt::Key_Return, QStringLiteral("\r"));
    const std::optional<QByteArray> sent = other.receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(QByteArray(recordOf(*sent).text), QByteArray("moved"));
    EXPECT_EQ(form->udpSocket1->Location(), QByteArray("127.0.0.6"));
}

// A burst of 100 chats must all land in the pool, in order.
TEST_F(MainWindowTest, ABurstOfChatLinesAllReachThePool)
{
    startForm();
    LoopbackSocket peer("127.0.0.2");
    std::vector<QByteArray> burst;
    for (int i = 0; i < 100; ++i)
        burst.push_back(datagram(mkChat, "Alpha", "line " + QByteArray::number(i)));
    feed(peer, burst);
    const QStringList lines = poolLines(*form);
    // 101 lines: the header plus 100 chats.
    ASSERT_EQ(lines.size(), 101);
    EXPECT_EQ(lines.at(1), QStringLiteral("<Alpha> line 0"));
    EXPECT_EQ(lines.last(), QStringLiteral("<Alpha> line 99"));
    // Painting pauses for the burst, never for good.
    EXPECT_TRUE(runEventLoopUntil([this] { return form->Memo1->updatesEnabled(); }));
}

// ---------------------------------------------------------------- mail

TEST_F(MainWindowTest, MailIsStoredInTheFileAtOnceThenBeepedAndAnnounced)
{
    // An existing line in the mailbox file becomes the first mailbox item when the form starts.
    ASSERT_TRUE(writeFile(QStringLiteral("messages.txt"), "old line\r\n"));
    startForm();
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Alpha", "Hi\r\nthere")});

    // Entry format: FROM line, dashes, the body with its own CRLFs kept, a longer dash line, then
    // an empty line, all with CRLF endings.
    const QByteArray entry = "FROM : Alpha\r\n--------\r\nHi\r\nthere\r\n---------\r\n\r\n";
    ASSERT_EQ(form->mailbox.items(), (QList<QByteArray>{"old line", entry}));
    // The file is rewritten at once with each item followed by CRLF: "old line\r\n" + entry +
    // "\r\n".
    EXPECT_EQ(readFile(QStringLiteral("messages.txt")), "old line\r\n" + entry + "\r\n")
        << "a kill now loses nothing";
    // Three beeps come first, then a notice naming the sender.
    EXPECT_EQ(events, (std::vector<QString>{"beep", "beep", "beep", "notice: You have new mail from Alpha"}));
    EXPECT_TRUE(rowsOf(*form).empty()) << "mail is accepted from unlisted senders and lists nobody";
    EXPECT_FALSE(watcher.receiveNow()) << "nothing is sent back";
}

// An empty body still gets a full entry, and two mails in a row each get their own beeps and
// notice.
TEST_F(MainWindowTest, EmptyMailAndBackToBackMailEachGetTheirEntryAndNotice)
{
    startForm();
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Alpha", ""), datagram(mkMail, "Beta", "second")});
    ASSERT_EQ(form->mailbox.items(),
              (QList<QByteArray>{"FROM : Alpha\r\n--------\r\n\r\n---------\r\n\r\n",
                                 "FROM : Beta\r\n--------\r\nsecond\r\n---------\r\n\r\n"}));
    EXPECT_EQ(events, (std::vector<QString>{"beep", "beep", "beep", "notice: You have new mail from Alpha", "beep",
                                            "beep", "beep", "notice: You have new mail from Beta"}));
    // Each of the two entries parses back to six lines.
    EXPECT_EQ(parseMailboxText(readFile(QStringLiteral("messages.txt"))).size(), 12) << "six lines each";
}

// A failed save reports an error, then the mail is still kept in memory, beeped and announced.
TEST_F(MainWindowTest, MailThatCannotBeSavedIsStillKeptAndAnnounced)
{
    startForm();
    // A folder where the file should be: the save fails.
    ASSERT_TRUE(QFile::remove(QStringLiteral("messages.txt")));
    // A directory under the file's name makes creating the file fail.
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("messages.txt")));
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Alpha", "kept")});
    EXPECT_EQ(form->mailbox.items().size(), 1);
    // The save error is reported before the beeps and the notice.
    EXPECT_EQ(events, (std::vector<QString>{"error: Cannot create file messages.txt.", "beep", "beep", "beep",
                                            "notice: You have new mail from Alpha"}));

    // The next save that works writes it.
    ASSERT_TRUE(QDir().rmdir(QStringLiteral("messages.txt")));
    feed(peer, {datagram(mkMail, "Beta", "too")});
    // Once saving works again, the rewrite includes the earlier mail that could not be saved.
    EXPECT_TRUE(readFile(QStringLiteral("messages.txt")).startsWith("FROM : Alpha\r\n--------\r\nkept\r\n"));
}

// ---------------------------------------------------------------- status line

TEST_F(MainWindowTest, SocketReportsReplaceTheStatusLine)
{
    // One socket report and the status text it should leave behind.
    struct Report {
        const char* name;
        QByteArray msg;
        int num; // 0: a closure report
        // Error text is the fixed error prefix, then the message, a space and the number with its
        // sign.
        QString shown;
    };
    const Report reports[] = {
        {"error", "Operation would block", 10035, "winsock UDP error :Operation would block 10035"},
        {"second error replaces the first", "Message too long", 10040, "winsock UDP error :Message too long 10040"},
        {"negative number keeps its sign", "odd", -7, "winsock UDP error :odd -7"},
        {"empty text", "", 10038, "winsock UDP error : 10038"},
        {"closure replaces an error", {}, 0, "UDP socket released"},
        {"error after closure", "x", 1, "winsock UDP error :x 1"},
    };
    createForm();
    EXPECT_FALSE(form->Label3->text().isEmpty()) << "a title shows first";
    for (const Report& r : reports) {
        SCOPED_TRACE(r.name);
        // A zero number stands for a closure report and calls OnCloseSocket instead of OnError.
        if (r.num == 0)
            form->udpSocket1->OnCloseSocket(form->udpSocket1);
        else
            form->udpSocket1->OnError(r.msg, r.num);
        EXPECT_EQ(form->Label3->text(), r.shown);
    }
    // Socket reports change only the status label and never add beeps, notices or error events.
    EXPECT_TRUE(events.empty()) << "socket trouble shows in the status line only";
}

// A send before the socket is open fails, and the error shows as plain text in the status line.
TEST_F(MainWindowTest, AFailedSendShowsInTheStatusLineAsPlainText)
{
    createForm();
    EXPECT_EQ(form->Label3->textFormat(), Qt::PlainText);
    // The socket is not open before first activation, so this join fails.
    form->Ijoin(); // the socket is not open yet
    EXPECT_EQ(form->Label3->text(), QStringLiteral("winsock UDP error :Socket operation on non-socket 10038"));
}

// Binding fails when another socket holds the port, and the status keeps that error instead of
// being overwritten later.
TEST_F(MainWindowTest, APortHeldElsewhereStaysTheStatusLinesReport)
{
    createForm();
    // Bound to every interface, so the form cannot bind the same port.
    LoopbackSocket holder("0.0.0.0");
    ASSERT_TRUE(holder.bound());
    // Set before show so that first activation tries to bind this port.
    form->udpSocket1->Port = swapped(holder.port());
    form->show();
    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));

    EXPECT_FALSE(form->udpSocket1->opened);
    EXPECT_EQ(form->Label3->text(), QStringLiteral("winsock UDP error :Address already in use 10048"));
    // The row added at creation is cleared even though the bind failed.
    EXPECT_TRUE(rowsOf(*form).empty()) << "the creation-time row goes all the same";
    EXPECT_FALSE(watcher.receive(100)) << "nothing can be sent";
}

// ---------------------------------------------------------------- life

TEST_F(MainWindowTest, FirstActivationRunsOnceAfterTheEventLoopStarts)
{
    // First activation runs from the event loop after show. It docks the entry line, clears the
    // roster, fixes the name and broadcasts a join then a who-is-there.
    createForm();
    EXPECT_TRUE(form->firstActivate);
    // Undocked geometry as created; docking later moves and stretches the entry line.
    EXPECT_EQ(form->Edit1->geometry(), QRect(8, 98, 401, 21));
    form->show();
    EXPECT_TRUE(form->firstActivate) << "nothing runs before the event loop";
    EXPECT_FALSE(form->udpSocket1->opened);

    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
    EXPECT_TRUE(form->entryLineDocked());
    // Docked across the strip: one pixel in from the left and as wide as the strip minus 2.
    EXPECT_EQ(form->Edit1->geometry(), QRect(1, 97, 567, 21));
    EXPECT_TRUE(rowsOf(*form).empty()) << "the creation-time row is gone";
    const QByteArray mine = QByteArray("Mine").leftJustified(kNameSize, '\0');
    // The name buffer holds the configured name padded with NUL bytes to kNameSize.
    EXPECT_EQ(QByteArray(form->namebuf.data(), kNameSize), mine);

    // The join comes first, then the who-is-there.
    const std::optional<QByteArray> join = watcher.receive();
    const std::optional<QByteArray> enumeration = watcher.receive();
    ASSERT_TRUE(join && enumeration);
    EXPECT_EQ(recordOf(*join).kind, mkJoin);
    EXPECT_EQ(recordOf(*enumeration).kind, mkEnum);
    EXPECT_EQ(QByteArray(recordOf(*join).sender, kNameSize), mine);

    // Later activations send nothing and read no settings.
    writeIni("Renamed");
    // Explicit activation plus a hide and show: none of these may repeat the first-activation
    // steps.
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(form.get(), &activate);
    form->hide();
    form->show();
    runEventLoopFor(20);
    EXPECT_FALSE(watcher.receiveNow());
    EXPECT_EQ(Tconfig.pcname, QByteArray("Mine"));
}

// An activation event before the window is shown still leads to exactly one join and one
// who-is-there.
TEST_F(MainWindowTest, ActivationComesBeforeShowingToo)
{
    createForm();
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(form.get(), &activate);
    form->show();
    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
    // Extra event-loop time lets any duplicate pair arrive before the final check.
    runEventLoopFor(10);
    ASSERT_TRUE(watcher.receive());
    ASSERT_TRUE(watcher.receive());
    EXPECT_FALSE(watcher.receiveNow()) << "one join and one who-is-there";
}

// The name is cut to fit the field and fixed when first activation runs.
TEST_F(MainWindowTest, TheNameIsFixedAtFirstActivation)
{
    writeIni("A name longer than twenty-nine bytes");
    createForm();
    form->show();
    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
    // The field takes 29 bytes of the name followed by a NUL.
    EXPECT_EQ(QByteArray(form->namebuf.data(), kNameSize), QByteArray("A name longer than twenty-nin") + '\0');
    // Changing the configuration afterwards does not change the sender of later records.
    Tconfig.pcname = "Changed later";
    form->Edit1->setText(QStringLiteral("hi"));
    // Drains the join and the who-is-there so the next receive is the chat.
    ASSERT_TRUE(watcher.receive());
    ASSERT_TRUE(watcher.receive());
    pressKey(form->Edit1, Qt::Key_Return, QStringLiteral("\r"));
    const std::optional<QByteArray> sent = watcher.receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(QByteArray(recordOf(*sent).sender), QByteArray("A name longer than twenty-nin"));
}

TEST_F(MainWindowTest, CreationLoadsTheMailbox)
{
    // Lines split on CRLF, so "one\r\ntwo" loads as two items; the last line needs no line ending.
    ASSERT_TRUE(writeFile(QStringLiteral("messages.txt"), "one\r\ntwo"));
    createForm();
    EXPECT_EQ(form->mailbox.items(), (QList<QByteArray>{"one", "two"}));
    EXPECT_TRUE(form->firstActivate);
    EXPECT_FALSE(form->exiting);
    EXPECT_TRUE(events.empty());
}

// Runs the same fixture without a mailbox file.
class MainWindowWithoutMailboxTest : public MainWindowTest {
protected:
    void SetUp() override
    {
        // Set before the base SetUp so the fixture sees it while preparing its files.
        createMailbox = false;
        MainWindowTest::SetUp();
    }
};

TEST_F(MainWindowWithoutMailboxTest, AMissingMailboxIsReportedOnceAndStartUpGoesOn)
{
    createForm();
    // A missing file is reported once during creation, and the window is still built.
    EXPECT_EQ(events, (std::vector<QString>{"error: Cannot open file messages.txt."}));
    EXPECT_TRUE(form->firstActivate);
    EXPECT_FALSE(form->exiting);
    EXPECT_TRUE(form->mailbox.items().isEmpty());

    form->show();
    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
    EXPECT_TRUE(form->udpSocket1->opened);
    // Still one event: first activation does not report the missing file again.
    EXPECT_EQ(events.size(), 1u);

    // Keeps the leave sent at destruction on loopback.
    Tconfig.broadcast = QByteArrayLiteral("127.0.0.1");
    // Destruction saves the mailbox, which creates the file even with no items.
    form.reset();
    EXPECT_EQ(readFile(QStringLiteral("messages.txt")), QByteArray()) << "the end of the run creates the file";
}

TEST_F(MainWindowTest, DestructionBroadcastsTheLeaveAndSavesTheMailbox)
{
    startForm();
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Alpha", "keep me")});
    // Removing the file means whatever is read afterwards was written during destruction.
    ASSERT_TRUE(QFile::remove(QStringLiteral("messages.txt")));
    form.reset();

    const std::optional<QByteArray> leave = watcher.receive();
    ASSERT_TRUE(leave);
    ASSERT_EQ(leave->size(), kWireSize);
    EXPECT_EQ(recordOf(*leave).kind, mkLeave);
    // Compared as a C string, so the NUL padding ends the name.
    EXPECT_EQ(QByteArray(recordOf(*leave).sender), QByteArray("Mine"));
    EXPECT_EQ(readFile(QStringLiteral("messages.txt")), "FROM : Alpha\r\n--------\r\nkeep me\r\n---------\r\n\r\n\r\n");
}

// close is refused and the window goes to the tray unless exiting is set. With exiting set, the
// window closes and the program ends, counted by terminations.
TEST_F(MainWindowTest, TheCloseRule)
{
    startForm();
    form->exiting = false;
    EXPECT_FALSE(form->close()) << "refused while exiting is clear";
    EXPECT_TRUE(form->notify1->hidden) << "and the window goes to the tray";
    EXPECT_EQ(terminations, 0);

    // Brings the window back from the tray before the second close.
    form->notify1->Restore();
    form->exiting = true;
    EXPECT_TRUE(form->close());
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(terminations, 1) << "the program ends";
}

// The exit button sets exiting and then closes through the same rule.
TEST_F(MainWindowTest, ExitProgramSetsExitingAndCloses)
{
    startForm();
    form->ToolButton4->click();
    EXPECT_TRUE(form->exiting);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(terminations, 1);
}

TEST_F(MainWindowTest, EndOfSessionSignalsEndTheProgram)
{
    // Each signal ends the session through the event loop. The form is rebuilt for each signal,
    // and its destruction broadcasts a leave.
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        startForm();
        ASSERT_FALSE(form->exiting);
        ASSERT_EQ(::raise(signal), 0);
        EXPECT_TRUE(runEventLoopUntil([this] { return !form->isVisible(); }));
        EXPECT_TRUE(form->exiting);
        EXPECT_FALSE(form->notify1->hidden) << "the close proceeded instead of going to the tray";
        EXPECT_EQ(terminations, 1);
        // The fixture's count carries over between iterations, so it is reset here.
        terminations = 0;
        form.reset();
        const std::optional<QByteArray> leave = watcher.receive();
        ASSERT_TRUE(leave);
        EXPECT_EQ(recordOf(*leave).kind, mkLeave);
    }
}

// ---------------------------------------------------------------- layout

TEST_F(MainWindowTest, TheLayoutAsDesigned)
{
    // Fixed design geometry at 573×429, then checks how it follows a resize.
    createForm();
    form->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Kestro"));
    // The list takes 88 pixels and Panel1 the remaining 341. In the strip, 2 + 119 (Panel2) + 186
    // (pool) + 32 (toolbar) + 2 = 341.
    ASSERT_EQ(form->centralWidget()->size(), QSize(573, 429));
    EXPECT_EQ(form->ListView1->geometry(), QRect(0, 0, 573, 88));
    EXPECT_EQ(form->Panel1->geometry(), QRect(0, 88, 573, 341));
    EXPECT_EQ(form->Panel2->geometry(), QRect(2, 2, 569, 119));
    EXPECT_EQ(form->Memo1->geometry(), QRect(2, 121, 569, 186));
    EXPECT_EQ(form->ToolBar1->geometry(), QRect(2, 307, 569, 32));
    EXPECT_EQ(form->Label3->geometry(), QRect(1, 1, 567, 13));
    EXPECT_EQ(form->Shape1->geometry(), QRect(8, 24, 129, 65));
    EXPECT_EQ(form->Shape2->geometry(), QRect(144, 24, 137, 65));
    EXPECT_EQ(form->Label4->geometry(), QRect(288, 24, 129, 73));
    EXPECT_EQ(form->Label1->pos(), QPoint(32, 48));
    EXPECT_EQ(form->Label2->pos(), QPoint(200, 48));

    // Every extra pixel goes to the chat pool; widths follow the window.
    form->resize(800, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(form->ListView1->geometry(), QRect(0, 0, 800, 88));
    EXPECT_EQ(form->Panel2->geometry(), QRect(2, 2, 796, 119));
    EXPECT_EQ(form->Memo1->geometry(), QRect(2, 121, 796, 357));
    EXPECT_EQ(form->ToolBar1->geometry(), QRect(2, 478, 796, 32));
    EXPECT_EQ(form->Label3->geometry(), QRect(1, 1, 794, 13));
    EXPECT_EQ(form->Shape1->geometry(), QRect(8, 24, 129, 65));

    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
    // The docked entry line spans the strip minus 2 pixels: 796 − 2 = 794.
    EXPECT_EQ(form->Edit1->geometry(), QRect(1, 97, 794, 21)) << "docked across the strip";
    form->resize(500, 700);
    QCoreApplication::processEvents();
    EXPECT_EQ(form->Edit1->geometry(), QRect(1, 97, 494, 21));
    // 700 − 88 − 4 − 119 − 32 = 457 pixels for the pool.
    EXPECT_EQ(form->Memo1->height(), 700 - 88 - 4 - 119 - 32);
}

TEST_F(MainWindowTest, TheControlsAsDesigned)
{
    createForm();
    PeerList* list = form->ListView1;
    ASSERT_EQ(list->model()->columnCount(), 2);
    EXPECT_EQ(list->model()->headerData(0, Qt::Horizontal), QStringLiteral("Name"));
    EXPECT_EQ(list->model()->headerData(1, Qt::Horizontal), QStringLiteral("IP address"));
    // Column widths, header settings and the single row added at creation, as designed.
    EXPECT_EQ(list->header()->sectionSize(0), 290);
    EXPECT_EQ(list->header()->sectionSize(1), 131);
    EXPECT_TRUE(list->header()->sectionsClickable());
    EXPECT_FALSE(list->isSortingEnabled());
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{"My computer", "127.0.0.1"}}));
    EXPECT_EQ(form->ImageList1.size(), 1);
    EXPECT_EQ(form->ImageList1.at(0).size(), QSize(16, 16));
    EXPECT_FALSE(list->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    const QPalette palette = list->palette();
    // An inactive highlight equal to the base color hides the selection whenever the list lacks
    // focus.
    EXPECT_EQ(palette.color(QPalette::Inactive, QPalette::Highlight), palette.color(QPalette::Inactive, QPalette::Base))
        << "no selection shows without the focus";

    EXPECT_EQ(poolLines(*form), QStringList{QStringLiteral("------------------- [subnet chat pool]")});
    EXPECT_FALSE(form->Memo1->isReadOnly());
    EXPECT_EQ(form->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(form->Label1->text(), QStringLiteral("Send message"));
    EXPECT_EQ(form->Label2->text(), QStringLiteral("Chat"));
    EXPECT_EQ(form->Label4->text(), QStringLiteral("Drag and drop computers on the commands listed here."));
    EXPECT_TRUE(form->Label4->wordWrap());
    EXPECT_EQ(form->Shape1->fill(), QColor(Qt::white));
    EXPECT_EQ(form->Shape2->fill(), QColor(192, 192, 192));

    // Drawing order in the strip: Shape1, Label1, Shape2, Label3, Label4, Label2.
    const QObjectList children = form->Panel2->children();
    const QList<QObject*> expected = {form->Shape1, form->Label1, form->Shape2, form->Label3, form->Label4, form->Label2};
    QList<QObject*> drawn;
    for (QObject* child : children)
        if (expected.contains(child))
            drawn.append(child);
    EXPECT_EQ(drawn, expected);

    EXPECT_EQ(form->ToolButton1->text(), QStringLiteral("Read mail"));
    EXPECT_EQ(form->ToolButton2->text(), QStringLiteral("Configure"));
    EXPECT_EQ(form->ToolButton4->text(), QStringLiteral("Exit program"));
    EXPECT_EQ(form->ToolButton3->width(), 8);
    for (QToolButton* button : {form->ToolButton1, form->ToolButton2, form->ToolButton4}) {
        EXPECT_TRUE(button->toolTip().isEmpty());
        EXPECT_GE(button->width(), 65);
        EXPECT_EQ(button->width(), form->ToolButton1->width());
    }

    const QList<QAction*> items = form->PopupMenu1->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items.at(0)->text(), QStringLiteral("&Restore"));
    EXPECT_TRUE(items.at(1)->isSeparator());
    EXPECT_EQ(items.at(2)->text(), QStringLiteral("&Close"));
    EXPECT_EQ(form->PopupMenu1->defaultAction(), form->Restore1);
    EXPECT_TRUE(form->Restore1->font().bold());
    EXPECT_EQ(form->notify1->Popupmenu, form->PopupMenu1);
    EXPECT_EQ(form->notify1->Hint, QStringLiteral("Kestro"));
    EXPECT_TRUE(form->notify1->RestoreOnDBL);

    // Before activation, the socket still points at its designed destination.
    EXPECT_EQ(form->udpSocket1->Location(), QByteArray("192.168.0.255"));
    EXPECT_FALSE(form->udpSocket1->ReverseDNS);
    // Port values the fixture recorded as designed, before tests override them.
    EXPECT_EQ(designedPort, 1025);
    EXPECT_EQ(designedSendport, 1025);
}

TEST_F(MainWindowTest, ThePeerListShowsItsSelectionOnlyWithTheFocus)
{
    startForm();
    // An active window makes the Active palette group the one in effect for the checks.
    QApplication::setActiveWindow(form.get());
    const auto selectionShows = [this] {
        const QPalette palette = form->ListView1->palette();
        return palette.color(QPalette::Active, QPalette::Highlight) != palette.color(QPalette::Active, QPalette::Base);
    };
    form->ListView1->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(form->ListView1->hasFocus());
    EXPECT_TRUE(selectionShows());

    form->Edit1->setFocus();
    QCoreApplication::processEvents();
    EXPECT_FALSE(selectionShows()) << "focus in the entry line hides the peer list's selection";
}

// Focus starts in the entry line. Tab goes entry line, list, pool and back to the entry line;
// buttons and decorations take no focus.
TEST_F(MainWindowTest, FocusStartsInTheEntryLineAndTabCyclesThreeControls)
{
    startForm();
    form->activateWindow();
    ASSERT_TRUE(runEventLoopUntil([this] { return QApplication::activeWindow() == form.get(); }));
    EXPECT_EQ(QApplication::focusWidget(), form->Edit1);

    // The last step wraps round to the list, showing the cycle closes over these three controls.
    QWidget* expected[] = {form->ListView1, form->Memo1, form->Edit1, form->ListView1};
    for (QWidget* next : expected) {
        pressKey(QApplication::focusWidget(), Qt::Key_Tab, QStringLiteral("\t"));
        EXPECT_EQ(QApplication::focusWidget(), next);
    }
    // Tab in the pool moves focus on instead of inserting a tab character.
    EXPECT_EQ(poolLines(*form).size(), 1) << "a tab in the chat pool moves on and types nothing";
    for (QWidget* other : std::initializer_list<QWidget*>{form->ToolButton1, form->ToolButton2, form->ToolButton4,
                                                          form->Label3, form->Shape1})
        EXPECT_EQ(other->focusPolicy(), Qt::NoFocus);
}

// ---------------------------------------------------------------- drag and drop

struct DropCase {
    const char* name;
    // True targets the drop target's shape and label, false targets the chat field's.
    bool ontoDropTarget; // Shape1/Label1, else Shape2/Label2
    // True uses the list's own drag data, false uses plain text from elsewhere.
    bool fromPeerList;
    bool accepted;
};

TEST_F(MainWindowTest, OnlyTheDropTargetAcceptsAndOnlyDragsOfThePeerList)
{
    startForm();
    const DropCase cases[] = {
        {"peer list onto the drop target", true, true, true},
        {"anything else onto the drop target", true, false, false},
        {"peer list onto the chat field", false, true, false},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Only data made by the list counts as a drag from the list.
        std::unique_ptr<QMimeData> data(c.fromPeerList ? form->ListView1->makeDragData() : new QMimeData);
        if (!c.fromPeerList)
            data->setText(QStringLiteral("text from elsewhere"));
        const QList<QWidget*> targets = c.ontoDropTarget ? QList<QWidget*>{form->Shape1, form->Label1}
                                                         : QList<QWidget*>{form->Shape2, form->Label2};
        for (QWidget* target : targets) {
            const QPoint middle = target->rect().center();
            // The entry event decides acceptance; a rejected entry gets no move or leave.
            QDragEnterEvent enter(middle, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &enter);
            EXPECT_EQ(enter.isAccepted(), c.accepted);
            if (!enter.isAccepted())
                continue;
            // Moves go to the control that accepted the entry, which must keep accepting.
            QDragMoveEvent move(middle + QPoint(1, 1), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
            // Cleared first, so acceptance can only come from the target's handler.
            move.setAccepted(false);
            QApplication::sendEvent(target, &move);
            EXPECT_TRUE(move.isAccepted());
            QDragLeaveEvent leave;
            QApplication::sendEvent(target, &leave);
        }
    }
}

// A drop on the target opens the compose window for the selected row's address. Foreign data and
// direct calls from other sources do nothing.
TEST_F(MainWindowTest, DroppingASelectedPeerOpensTheComposeWindowForIt)
{
    startForm();
    TForm4 compose(form->sendPath());
    // Only the compose window is needed, so the other two dialogs are left out.
    form->attachDialogs(nullptr, nullptr, &compose);
    form->roster->clear();
    form->AddPC("Alpha", "10.0.0.1");
    form->AddPC("Beta", "10.0.0.2");

    // As a drag ends over a control: it enters, and the drop goes where the entry was accepted.
    auto drop = [&](QWidget* target, const QMimeData* data) {
        QDragEnterEvent enter(target->rect().center(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent event(target->rect().center(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        event.setAccepted(false);
        QApplication::sendEvent(target, &event);
        return event.isAccepted();
    };
    std::unique_ptr<QMimeData> data(form->ListView1->makeDragData());

    // No selected row: nothing.
    EXPECT_TRUE(drop(form->Label1, data.get()));
    EXPECT_FALSE(compose.isVisible());

    form->ListView1->setCurrentIndex(form->roster->index(1, 0));
    QMimeData foreign;
    foreign.setText(QStringLiteral("Beta"));
    // Plain text is rejected when the drag enters, so no drop follows.
    EXPECT_FALSE(drop(form->Shape1, &foreign));
    EXPECT_FALSE(compose.isVisible());

    // Row 1 is selected, so compose opens for Beta's address.
    EXPECT_TRUE(drop(form->Label1, data.get()));
    EXPECT_TRUE(compose.isVisible());
    EXPECT_EQ(compose.targetAddress, QByteArray("10.0.0.2"));
    compose.hide();
    // Called directly with the pool as the source, which is not the peer list.
    form->Shape1DragDrop(form->Shape1, form->Memo1);
    EXPECT_FALSE(compose.isVisible()) << "a drop from another source does nothing";
}

// A drag starts once either axis moves 5 pixels or more. A move of (−4, −4) stays below that even
// though its summed length is 8.
TEST_F(MainWindowTest, ADragStartsAfterFivePixels)
{
    startForm();
    form->AddPC("Alpha", "10.0.0.1");
    int drags = 0;
    QObject::connect(form->ListView1, &PeerList::dragStarting, [&] { ++drags; });
    QWidget* viewport = form->ListView1->viewport();
    const QPoint start = form->ListView1->visualRect(form->roster->index(0, 0)).center();

    auto mouse = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        // Move events carry no button of their own; the held buttons are passed separately.
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, viewport->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    };

    struct Move {
        const char* name;
        QPoint by;
        int drags;
    };
    const Move moves[] = {
        {"4 right", {4, 0}, 0}, {"4 down", {0, 4}, 0},   {"4 both ways", {-4, -4}, 0},
        {"5 right", {5, 0}, 1}, {"5 up", {0, -5}, 1},     {"5 left, 1 down", {-5, 1}, 1},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE(m.name);
        drags = 0;
        mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
        // The press must select the row first, since a drag carries the selected peer.
        ASSERT_TRUE(form->ListView1->selectionModel()->isRowSelected(0, {})) << "the press selects the row";
        mouse(QEvent::MouseMove, start + m.by, Qt::LeftButton);
        EXPECT_EQ(drags, m.drags);
        // Releasing ends each case so the next press starts fresh.
        mouse(QEvent::MouseButtonRelease, start + m.by, Qt::NoButton);
    }

    // A move without the button held is no drag.
    drags = 0;
    // With no button held, even a 20-pixel move is not a drag.
    mouse(QEvent::MouseMove, start + QPoint(20, 0), Qt::NoButton);
    EXPECT_EQ(drags, 0);
}

} // namespace
