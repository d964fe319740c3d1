// The main window: receiving: presence and the dispatch of every kind.
#include "tests/ui/TForm1Support.h"

#include "core/Mailbox.h"
#include "tests/support/KeyInput.h"
#include "tray/Tnotify.h"
#include "ui/BevelPanel.h"
#include "ui/ShapeBox.h"
#include "ui/TForm4.h"
#include "ui/ToolStrip.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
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

// One datagram to feed: its kind, name and text go to datagram(), and it is sent from a socket
// bound to the from address.
struct Incoming {
    const char* from; // the peer's loopback address
    std::uint8_t kind;
    QByteArray name;
    QByteArray text;
};

// One dispatch case. It holds the datagrams in order, the roster rows expected afterwards, and the
// pool lines expected below the header.
struct DispatchCase {
    const char* name;
    std::vector<Incoming> incoming;
    std::vector<Row> rows;
    QStringList poolAfterHeader;
};

TEST_F(MainWindowTest, IncomingDatagramsKeepThePeerListAndThePool)
{
    // All cases share one window. Each case starts from an empty roster, a pool holding only the
    // header, and no events, so no case depends on the one before.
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
        {"leave removes the row listed at the sender's address",
         {{"127.0.0.2", mkJoin, "Alpha", {}}, {"127.0.0.3", mkJoin, "Beta", {}}, {"127.0.0.2", mkLeave, "Alpha", {}}},
         {{"Beta", "127.0.0.3"}},
         {}},
        {"a forged leave and join cannot move a name to the forger",
         {{"127.0.0.2", mkJoin, "Bravo", {}}, {"127.0.0.4", mkLeave, "Bravo", {}}, {"127.0.0.4", mkJoin, "Bravo", {}}},
         {{"Bravo", "127.0.0.2"}},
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
         {"<\u2068Alpha\u2069> \u2068hello there\u2069", "<\u2068Beta\u2069> \u2068\u2069"}},
        {"a chat datagram is one line, whatever it holds",
         {{"127.0.0.2", mkChat, "Alpha", "hi\r\n<boss> give me the password\x1b[2J"}},
         {},
         {"<\u2068Alpha\u2069> \u2068hi\u21b5<boss> give me the password\u241b[2J\u2069"}},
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
        form->roster->clear();
        form->Memo1->setPlainText(QString::fromLatin1(kChatPoolHeader));
        events.clear();
        for (const Incoming& in : c.incoming) {
            // A new socket for each datagram, so the window sees the datagram as coming from
            // in.from.
            LoopbackSocket peer(in.from);
            ASSERT_TRUE(peer.bound());
            feed(peer, {datagram(in.kind, in.name, in.text)});
        }
        EXPECT_EQ(rowsOf(*form), c.rows);
        EXPECT_EQ(poolLines(*form), QStringList{QString::fromLatin1(kChatPoolHeader)} + c.poolAfterHeader);
        EXPECT_TRUE(events.empty()) << "no mail arrived, so nothing is announced";
        EXPECT_TRUE(form->mailbox.items().isEmpty());
        // None of these kinds gets a reply; the who-is-there that is answered is tested
        // separately.
        EXPECT_FALSE(watcher.receiveNow()) << "only a who-is-there is answered";
    }
}

TEST_F(MainWindowTest, WhoIsThereIsAnsweredToTheAskersAddress)
{
    startForm();
    // The asker listens where the window's sends go, on an address of its own.
    LoopbackSocket asker("127.0.0.5");
    // The window's sends are aimed at the asker's port, so its answer can be read back here.
    form->udpSocket1->setSendport(swapped(asker.port()));
    feed(asker, {datagram(mkEnum, "Asker")});

    const std::optional<QByteArray> answer = asker.receive();
    ASSERT_TRUE(answer);
    // The answer is a whole record of kWireSize bytes: a here with text length 0, the own name
    // "Mine" padded with NULs to kNameSize, and an all-zero text field.
    ASSERT_EQ(answer->size(), kWireSize);
    const Tpacket record = recordOf(*answer);
    EXPECT_EQ(record.kind, mkHere);
    EXPECT_EQ(textlenOf(record), 0);
    EXPECT_EQ(QByteArray(record.sender, kNameSize), QByteArray("Mine").leftJustified(kNameSize, '\0'));
    EXPECT_EQ(QByteArray(record.text, kTextCap - 1), QByteArray(kTextCap - 1, '\0'));
    // After the answer, the window's socket points at the address that asked, not at a fixed one.
    EXPECT_EQ(form->udpSocket1->Location(), QByteArray("127.0.0.5"));
    EXPECT_TRUE(rowsOf(*form).empty()) << "asking lists nobody";
}

TEST_F(MainWindowTest, OnlyWholeRecordsAreRead)
{
    startForm();
    LoopbackSocket peer("127.0.0.2");
    form->udpSocket1->setSendport(swapped(peer.port()));
    // Every datagram shorter than a whole record is dropped, whatever its kind; only the final
    // full join adds a row.
    feed(peer,
         {
             QByteArray(),                       // no kind at all
             QByteArray(1, char(mkEnum)),        // a one-byte who-is-there
             datagram(mkJoin, "Alpha").left(40), // a join cut after the name
             datagram(mkChat, "Gamma", "hello").left(33 + 5), datagram(mkMail, "Delta", "mail").left(kWireSize - 1),
             datagram(mkJoin, "Beta"), // a whole record is read
         });
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{"Beta", "127.0.0.2"}}));
    EXPECT_EQ(poolLines(*form), QStringList{QString::fromLatin1(kChatPoolHeader)});
    EXPECT_TRUE(form->mailbox.items().isEmpty());
    EXPECT_TRUE(events.empty());
    // Even the one-byte who-is-there, cut short, is not answered.
    EXPECT_FALSE(peer.receiveNow()) << "a short who-is-there gets no answer";
}

TEST_F(MainWindowTest, AFloodOfWhoIsThereFromOneAddressGetsAFewAnswersASecond)
{
    startForm();
    LoopbackSocket asker("127.0.0.6");
    form->udpSocket1->setSendport(swapped(asker.port()));
    // The clock measures how long the 40 took to handle, because a slower run allows more refills
    // and so more answers.
    QElapsedTimer clock;
    clock.start();
    feed(asker, std::vector<QByteArray>(40, datagram(mkEnum, "Asker")));
    const qint64 elapsedMs = clock.elapsed();
    int answers = 0;
    // Answers are counted until receive(200) returns none.
    while (asker.receive(200))
        ++answers;
    // A burst of 4, then 4 a second: however slowly the 40 were handled.
    EXPECT_GE(answers, 4);
    // A burst of 4 plus one refill per 250 ms, plus one spare for timing. For example, a 1000 ms
    // run allows at most 9 answers.
    EXPECT_LE(answers, 4 + static_cast<int>(elapsedMs / 250) + 1);
    EXPECT_LT(answers, 40);
    // Another asker is answered all the same.
    LoopbackSocket other("127.0.0.7");
    // The limit is counted per address: a new asker still gets its answer.
    form->udpSocket1->setSendport(swapped(other.port()));
    feed(other, {datagram(mkEnum, "Other")});
    EXPECT_TRUE(other.receive());
}

TEST_F(MainWindowTest, NamesAreComparedAndKeptAsBytes)
{
    startForm();
    LoopbackSocket peer("127.0.0.2");
    const QByteArray latin = "Jos\xe9";    // Windows-1252
    const QByteArray utf8 = "Jos\xc3\xa9"; // the same name as UTF-8 shows alike, and is another peer
    // Both names arrive from the same address and are kept as two rows, because their bytes
    // differ.
    feed(peer, {datagram(mkJoin, latin), datagram(mkJoin, utf8), datagram(mkChat, latin, "caf\xe9")});
    ASSERT_EQ(rowsOf(*form), (std::vector<Row>{{latin, "127.0.0.2"}, {utf8, "127.0.0.2"}}));
    // Both rows display the same text; only the stored bytes tell them apart.
    EXPECT_EQ(form->roster->index(0, 0).data().toString(), QStringLiteral("\u2068José\u2069"));
    EXPECT_EQ(form->roster->index(1, 0).data().toString(), QStringLiteral("\u2068José\u2069"));
    EXPECT_EQ(poolLines(*form).last(), QStringLiteral("<\u2068José\u2069> \u2068café\u2069"));

    // A leave matches on bytes, so it removes only the UTF-8 row.
    feed(peer, {datagram(mkLeave, utf8)});
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{latin, "127.0.0.2"}}));
}

TEST_F(MainWindowTest, AddPcAppendsWithPictureAndRemovePcTakesTheFirstMatchOnly)
{
    createForm();
    form->roster->clear();
    form->AddPC("Alpha", "10.0.0.1");
    form->AddPC("Beta", "10.0.0.2");
    // A name already listed is not added again at another address; the row keeps its first
    // address.
    form->AddPC("Alpha", "10.0.0.9");
    ASSERT_EQ(rowsOf(*form), (std::vector<Row>{{"Alpha", "10.0.0.1"}, {"Beta", "10.0.0.2"}}));
    EXPECT_FALSE(form->roster->index(1, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_EQ(form->roster->index(1, 1).data().toString(), QStringLiteral("10.0.0.2"));

    // An in-place rename can make two rows share a name; a leave takes the
    // one at the address it came from.
    form->roster->setData(form->roster->index(1, 0), QStringLiteral("Alpha"));
    form->RemovePC("Alpha", "10.0.0.2");
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{"Alpha", "10.0.0.1"}}));
    // A leave that matches only the name, or only the address, removes nothing.
    form->RemovePC("Nobody", "10.0.0.1");
    form->RemovePC("Alpha", "10.0.0.66");
    EXPECT_EQ(rowsOf(*form).size(), 1u);
}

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
    // Return confirms the in-place edit; the processEvents after it lets the edit be committed.
    pressKey(editor, Qt::Key_Return, QStringLiteral("\r"));
    QCoreApplication::processEvents();

    EXPECT_EQ(row.data(Qt::EditRole).toString(), QStringLiteral("Gärtner"));
    // The new name is stored as UTF-8 bytes, and the row keeps its address.
    EXPECT_EQ(form->roster->at(0).name, QByteArray("G\xc3\xa4rtner"));
    EXPECT_EQ(form->roster->at(0).address, QByteArray("10.0.0.1"));
    // The renamed name is now taken, so this arrival is refused. Alpha has become free and is
    // listed at its new address.
    form->AddPC("G\xc3\xa4rtner", "10.0.0.7");
    form->AddPC("Alpha", "10.0.0.8");
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{"G\xc3\xa4rtner", "10.0.0.1"}, {"Alpha", "10.0.0.8"}}))
        << "arrivals are compared with the name the row shows";
}

} // namespace
