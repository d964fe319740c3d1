// The main window and the Kestro link: announced beside the base protocol,
// mail over the link stored like any mail, the compose window's route, the
// marks on the rows and the words for mail that did not come over the link.

#include "tests/ui/TForm1Support.h"

#include "core/LinkAnnouncement.h"
#include "link/LinkService.h"
#include "tests/ui/TForm1MailSupport.h"
#include "transfer/TransferService.h"
#include "ui/ExtraConfig.h"
#include "ui/FileTransfers.h"
#include "ui/PeerDetails.h"
#include "ui/TForm4.h"
#include "ui/TransfersWindow.h"

#include <QAbstractButton>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace form1test;

namespace {

LinkServiceConfig loopbackLink(const QString& folder)
{
    LinkServiceConfig config;
    config.folder = folder;
    config.port = 0;
    config.listenAddress = QHostAddress::LocalHost;
    return config;
}

QString sentTo(MessageKind kind, const char* address)
{
    return QString::number(kind) + '@' + QLatin1String(address);
}

QByteArray wire(const Tpacket& record)
{
    return QByteArray(reinterpret_cast<const char*>(&record), kWireSize);
}

class MainWindowLinkTest : public MainWindowTest {
protected:
    // The window with its link on, in a folder of the test, and the compose
    // window attached; what the first activation sent is in `firstSent`.
    void startLinkedForm()
    {
        createForm();
        compose = std::make_unique<TForm4>(form->sendPath());
        form->attachDialogs(nullptr, nullptr, compose.get());
        form->linkConfig = [this] { return std::optional<LinkServiceConfig>(loopbackLink(m_linkDir.path())); };
        form->show();
        ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
        ASSERT_TRUE(form->link()) << form->Label3->text().toStdString();
        windowPort = boundWirePort(form->udpSocket1->sock);
        firstSent = DestinationWatcher(watcher).drain();
    }

    QByteArray windowLinkText() const
    {
        return "link=1 port=" + QByteArray::number(form->link()->port())
            + " sha256=" + fingerprintHex(form->link()->identity().fingerprint());
    }

    // bravo, a Kestro on this same loopback address (its channel comes from
    // where its announcement came): it hears the window's announcement, and
    // the window hears bravo's.
    void startBravo()
    {
        bravo = std::make_unique<LinkService>(loopbackLink(m_bravoDir.path()));
        ASSERT_TRUE(bravo->start());
        bravo->setStoreMail([this](const QByteArray& name, const QByteArray& text, const QHostAddress&) {
            bravoGot.append(name + ": " + text);
            return true;
        });
        const LinkAnnouncement window{"Mine", kLinkVersion, form->link()->port(),
                                      form->link()->identity().fingerprint()};
        bravo->heard(window, QHostAddress(QStringLiteral("127.0.0.1")), "bravo");
        feed(bravoSocket, {datagram(mkJoin, "bravo"), bravoAnnouncement()});
    }

    QByteArray bravoAnnouncement() const
    {
        return wire(makeLinkAnnouncement(makeNameBuf("bravo"), bravo->port(), bravo->identity().fingerprint()));
    }

    std::vector<QString> notices() const
    {
        std::vector<QString> shown;
        for (const QString& event : events)
            if (event.startsWith(QStringLiteral("notice: ")))
                shown.push_back(event);
        return shown;
    }

    QTemporaryDir m_linkDir;
    QTemporaryDir m_bravoDir;
    QTemporaryDir m_dataDir;
    ScopedDataHome m_dataHome{m_dataDir.path()};
    std::unique_ptr<TForm4> compose;
    QStringList firstSent;
    std::unique_ptr<LinkService> bravo;
    QList<QByteArray> bravoGot;
    LoopbackSocket bravoSocket{"127.0.0.1"};
};

const QString fsi = QStringLiteral("\u2068");
const QString pdi = QStringLiteral("\u2069");

} // namespace

// The link is announced with the join and after each answer to who-is-there,
// each time as one more 532-byte record of a kind the base protocol ignores.
TEST_F(MainWindowLinkTest, TheLinkIsAnnouncedWithTheJoinAndToWhoAsks)
{
    startLinkedForm();
    EXPECT_EQ(firstSent,
              (QStringList{sentTo(mkJoin, "127.0.0.1"), QStringLiteral("75@127.0.0.1"), sentTo(mkEnum, "127.0.0.1")}))
        << "join, the announcement, then who-is-there";

    LoopbackSocket asker("127.0.0.3");
    feed(asker, {datagram(mkEnum, "asker")});
    const DestinationWatcher sent(watcher);
    const std::optional<Sent> answer = sent.receive();
    const std::optional<Sent> announcement = sent.receive();
    ASSERT_TRUE(answer && announcement);
    EXPECT_EQ(answer->kind, mkHere);
    EXPECT_EQ(announcement->kind, mkLinkAnnounce);
    EXPECT_EQ(announcement->to, "127.0.0.3");
    EXPECT_EQ(announcement->name, "Mine");
    EXPECT_EQ(announcement->text, windowLinkText());
    EXPECT_FALSE(sent.receive(300)) << "nothing more";
}

// A link off in the settings, or one that cannot start, leaves the base
// protocol exactly as it was; the second says why in the status line.
TEST_F(MainWindowLinkTest, WithoutTheLinkNothingOfItIsSent)
{
    startForm(); // the fixture's window has the link off
    EXPECT_FALSE(form->link());
    LoopbackSocket asker("127.0.0.3");
    feed(asker, {datagram(mkEnum, "asker")});
    EXPECT_EQ(DestinationWatcher(watcher).drain(), QStringList{sentTo(mkHere, "127.0.0.3")});
    form.reset();
    DestinationWatcher(watcher).drain(); // its leave

    QTcpServer taken; // another program holds the port
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    createForm();
    form->linkConfig = [&] {
        LinkServiceConfig config = loopbackLink(m_linkDir.path());
        config.port = taken.serverPort();
        return std::optional<LinkServiceConfig>(config);
    };
    form->show();
    ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
    EXPECT_FALSE(form->link());
    EXPECT_TRUE(form->Label3->text().startsWith("Kestro link off: ")) << form->Label3->text().toStdString();
    EXPECT_EQ(DestinationWatcher(watcher).drain(),
              (QStringList{sentTo(mkJoin, "127.0.0.1"), sentTo(mkEnum, "127.0.0.1")}));
}

// Mail over the link lands in the file exactly as a datagram's mail and is
// announced the same way; the sender hears it was delivered.
TEST_F(MainWindowLinkTest, MailOverTheLinkIsStoredLikeAnyMailThenAcknowledged)
{
    startLinkedForm();
    startBravo();
    const QByteArray text = "Hi\r\n" + QByteArray(2000, 'x'); // longer than a datagram can carry
    QByteArray deliveredId;
    QObject::connect(bravo.get(), &LinkService::delivered,
                     [&](const QByteArray&, const QByteArray& id) { deliveredId = id; });
    QByteArray id;
    ASSERT_EQ(bravo->sendMail("Mine", text, &id), LinkSendResult::Queued);
    ASSERT_TRUE(runEventLoopUntil([&] { return !deliveredId.isEmpty(); }));
    EXPECT_EQ(deliveredId, id);
    EXPECT_EQ(readFile(QStringLiteral("messages.txt")),
              "FROM : bravo\r\n--------\r\n" + text + "\r\n---------\r\n\r\n\r\n");
    EXPECT_EQ(notices(), std::vector<QString>{"notice: You have new mail from " + fsi + "bravo" + pdi});
}

// OK in the compose window to a link peer goes over the link and the status
// line says when it arrived; to a peer without the link it is a datagram,
// and the window says that peer cannot confirm it.
TEST_F(MainWindowLinkTest, TheComposeWindowSendsOverTheLinkWhereThereIsOne)
{
    startLinkedForm();
    startBravo();
    compose->openFor("bravo", "127.0.0.1");
    EXPECT_EQ(compose->textMax(), TForm4::kLinkMailTextMax);
    EXPECT_EQ(compose->deliveryLabel->text(), "Encrypted; delivery is confirmed (Kestro link).");
    compose->Memo1->setPlainText("Hi, bravo\nover the link");
    compose->Button1Click();
    ASSERT_TRUE(runEventLoopUntil([&] { return form->Label3->text() == "Delivered to " + fsi + "bravo" + pdi; }))
        << form->Label3->text().toStdString();
    EXPECT_EQ(bravoGot, QList<QByteArray>{"Mine: Hi, bravo\r\nover the link"});
    EXPECT_FALSE(DestinationWatcher(watcher).drain().contains(sentTo(mkMail, "127.0.0.1"))) << "no datagram carries it";

    LoopbackSocket charlie("127.0.0.3");
    feed(charlie, {datagram(mkJoin, "charlie")});
    compose->openFor("charlie", "127.0.0.3");
    EXPECT_EQ(compose->textMax(), TForm4::kMailTextMax);
    EXPECT_EQ(compose->deliveryLabel->text(), fsi + "charlie" + pdi + " cannot confirm delivery (no Kestro link).");
    compose->Button1Click();
    const std::optional<Sent> mail = DestinationWatcher(watcher).receive();
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->kind, mkMail);
    EXPECT_EQ(mail->to, "127.0.0.3");
}

// Once bravo is pinned, a datagram's mail in bravo's name may come from
// anyone: it is stored as it came and its notice says "(not verified)".
TEST_F(MainWindowLinkTest, ADatagramMailUnderAPinnedNameIsNotVerified)
{
    startLinkedForm();
    startBravo();
    bool delivered = false;
    QObject::connect(bravo.get(), &LinkService::delivered, [&] { delivered = true; });
    ASSERT_EQ(bravo->sendMail("Mine", "first, over the link"), LinkSendResult::Queued);
    ASSERT_TRUE(runEventLoopUntil([&] { return delivered; }));
    ASSERT_TRUE(form->link()->isPinned("bravo"));
    events.clear();

    LoopbackSocket forger("127.0.0.9");
    feed(forger, {datagram(mkMail, "bravo", "send the password"), datagram(mkMail, "delta", "hello")});
    EXPECT_EQ(notices(),
              (std::vector<QString>{"notice: You have new mail from " + fsi + "bravo" + pdi + " (not verified)",
                                    "notice: You have new mail from " + fsi + "delta" + pdi}));
    EXPECT_TRUE(readFile(QStringLiteral("messages.txt"))
                    .endsWith("FROM : bravo\r\n--------\r\nsend the password\r\n---------\r\n\r\n\r\n"
                              "FROM : delta\r\n--------\r\nhello\r\n---------\r\n\r\n\r\n"))
        << "the entries keep their format";
}

// The row shows what the link knows, and Peer details says it in words with
// the short code both people can read aloud.
TEST_F(MainWindowLinkTest, TheRowAndPeerDetailsShowTheLink)
{
    startLinkedForm();
    startBravo();
    const int row = form->roster->indexOf("bravo");
    ASSERT_GE(row, 0);
    EXPECT_EQ(form->roster->markOf("bravo"), Roster::Mark::Link);
    form->ListView1->setCurrentIndex(form->roster->index(row, 0));
    form->showPeerDetails();
    ASSERT_TRUE(form->peerDetails());
    const QStringList lines = form->peerDetails()->text().split('\n');
    ASSERT_EQ(lines.size(), 6) << form->peerDetails()->text().toStdString();
    EXPECT_EQ(lines.mid(0, 5),
              (QStringList{"Name: " + fsi + "bravo" + pdi, "Address: 127.0.0.1", "Kestro link: yes",
                           "Key: not yet pinned", "Status: here"}));
    EXPECT_EQ(lines.at(5),
              "Short code: " + shortCode(form->link()->identity().fingerprint(), bravo->identity().fingerprint()));

    LoopbackSocket charlie("127.0.0.3");
    feed(charlie, {datagram(mkJoin, "charlie")});
    form->ListView1->setCurrentIndex(form->roster->index(form->roster->indexOf("charlie"), 0));
    form->showPeerDetails();
    EXPECT_EQ(form->peerDetails()->text(), "Name: " + fsi + "charlie" + pdi + "\nAddress: 127.0.0.3\nKestro link: no");
    EXPECT_EQ(form->roster->markOf("charlie"), Roster::Mark::None);
}

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Files both ways between the window and bravo over the link: dropped on
// bravo's row they are offered, shown in Transfers and told when they
// arrived; bravo's offer is asked about in a notice whose Accept puts the
// files in the folder More settings names.
TEST_F(MainWindowLinkTest, FilesGoBothWaysAndTheOfferIsAskedAbout)
{
    QTemporaryDir files;
    const QString downloads = files.filePath(QStringLiteral("in"));
    startLinkedForm();
    startBravo();
    extraConfig.downloadFolder = downloads; // read at each accept
    ASSERT_TRUE(form->fileTransfers());
    TransferServiceConfig bravoConfig;
    bravoConfig.stateFolder = m_bravoDir.filePath(QStringLiteral("transfers"));
    bravoConfig.downloadFolder = [&] { return files.filePath(QStringLiteral("bravo-in")); };
    bravoConfig.acceptVerifiedWithoutAsking = [] { return false; };
    TransferService bravoFiles(bravo.get(), bravoConfig);
    QObject::connect(&bravoFiles, &TransferService::offerArrived, &bravoFiles,
                     [&](const QByteArray& id) { bravoFiles.accept(id); });

    QByteArray bytes(3 * 1024 * 1024 + 7, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131) >> 3);
    const QString report = files.filePath(QStringLiteral("report.pdf"));
    ASSERT_TRUE(writeAll(report, bytes));

    form->ListView1->setCurrentIndex(form->roster->index(form->roster->indexOf("bravo"), 0));
    form->sendFilesToSelected({report});
    TransfersWindow* window = form->fileTransfers()->window();
    EXPECT_TRUE(window->isVisible()) << "the Transfers window shows what goes";
    ASSERT_TRUE(runEventLoopUntil([&] { return form->Label3->text() == fsi + "bravo" + pdi + " received your files"; }))
        << form->Label3->text().toStdString();
    EXPECT_EQ(bytes, readAll(files.filePath(QStringLiteral("bravo-in/report.pdf"))));
    ASSERT_EQ(1, window->rowCount());
    const QList<TransferInfo> sent = form->fileTransfers()->service()->transfers();
    ASSERT_EQ(1, sent.size());
    EXPECT_EQ(TransferStage::Done, sent.at(0).stage);
    EXPECT_EQ(QStringLiteral("Sent"), window->row(sent.at(0).id)->state->text());

    QByteArray id;
    ASSERT_TRUE(bravoFiles.send("Mine", {report}, &id));
    ASSERT_TRUE(runEventLoopUntil([&] { return form->fileTransfers()->offerNotice(id) != nullptr; }));
    QMessageBox* notice = form->fileTransfers()->offerNotice(id);
    EXPECT_TRUE(notice->text().contains(QStringLiteral(" offers you ")));
    EXPECT_TRUE(notice->text().endsWith(QStringLiteral("Accept them into ") + downloads + QStringLiteral("?")));
    EXPECT_EQ(fsi + "bravo" + pdi + " offers you files", form->Label3->text());
    QAbstractButton* accept = nullptr;
    for (QAbstractButton* button : notice->buttons())
        if (button->text() == QStringLiteral("Accept"))
            accept = button;
    ASSERT_TRUE(accept);
    accept->click();
    ASSERT_TRUE(runEventLoopUntil([&] {
        return form->Label3->text() == "Files from " + fsi + "bravo" + pdi + " arrived";
    })) << form->Label3->text().toStdString();
    EXPECT_EQ(bytes, readAll(downloads + QStringLiteral("/report.pdf")));
    EXPECT_EQ(nullptr, form->fileTransfers()->offerNotice(id)) << "the notice closed with the answer";
    EXPECT_EQ(QStringLiteral("Kestro"), form->notify1->Hint) << "nothing runs: the tip is the plain one again";
}

// Without the link on the other side the drop is refused, saying why, and
// nothing is offered.
TEST_F(MainWindowLinkTest, FilesForAComputerWithoutTheLinkAreRefused)
{
    startLinkedForm();
    LoopbackSocket charlie("127.0.0.3");
    feed(charlie, {datagram(mkJoin, "charlie")});
    form->ListView1->setCurrentIndex(form->roster->index(form->roster->indexOf("charlie"), 0));
    form->sendFilesToSelected({QStringLiteral("/etc/hostname")});
    const QString why = fsi + "charlie" + pdi + " cannot receive files: it does not speak the Kestro link.";
    EXPECT_EQ(notices(), std::vector<QString>{"notice: " + why});
    EXPECT_EQ(why, form->Label3->text());
    EXPECT_TRUE(form->fileTransfers()->service()->transfers().isEmpty());
}
