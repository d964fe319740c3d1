#include "ui/TForm1.h"

#include "core/AddressText.h"
#include "core/ChatHistory.h"
#include "core/Guard.h"
#include "core/KestroError.h"
#include "core/MailAlerts.h"
#include "core/Messenger.h"
#include "core/Notices.h"
#include "core/Roster.h"
#include "core/TextCodec.h"
#include "core/UserName.h"
#include "link/LinkTexts.h"
#include "net/TudpSocket.h"
#include "transfer/TransferTexts.h"
#include "tray/DesktopNotifier.h"
#include "tray/Tnotify.h"
#include "ui/BevelPanel.h"
#include "ui/DropTarget.h"
#include "ui/EndOfSession.h"
#include "ui/EntryLine.h"
#include "ui/ExtraConfig.h"
#include "ui/FileTransfers.h"
#include "ui/MoreSettings.h"
#include "ui/PeerDetails.h"
#include "ui/PeerList.h"
#include "ui/Pictures.h"
#include "ui/SendPath.h"
#include "ui/ShapeBox.h"
#include "ui/TForm2.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"
#include "ui/Tconfig.h"
#include "ui/ToolStrip.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDateTime>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kPeerListHeight = 88;
constexpr int kStripHeight = 119;
constexpr int kToolBarHeight = 32;
constexpr int kEntryHeight = 21;
constexpr int kStatusHeight = 13;
constexpr int kPoolFrameMs = 16;
constexpr qsizetype kPoolLinesPerSlice = 256; // a few milliseconds of layout
// The new-mail notices take the keys from 0 up.
constexpr int kTrayToldNoticeKey = -1;

void placeLabel(QLabel* label, const QRect& place)
{
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(place);
}

QLabel* makeLabel(QWidget* parent, const QString& caption, const QRect& place)
{
    auto* label = new QLabel(caption, parent);
    placeLabel(label, place);
    return label;
}

// A caption that sizes itself to its text, from its top-left corner; with
// the window's font as designed that is the size the layout names.
void autoSize(QLabel* label)
{
    const QFontMetrics metrics = label->fontMetrics();
    label->resize(metrics.horizontalAdvance(label->text()), metrics.height());
}

// A fixed fill carries a fixed text colour: the desktop's text colour is
// made for the desktop's ground, and a dark palette's is light.
void fillBehind(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::WindowText, Qt::black);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

} // namespace

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent)
    // Not quit(): that would ask every window to close again.
    , terminateApplication([] { QCoreApplication::exit(0); })
    , linkConfig([]() -> std::optional<LinkServiceConfig> {
        if (!extraConfig.link)
            return std::nullopt;
        LinkServiceConfig config;
        config.folder = LinkIdentity::defaultFolder();
        config.port = static_cast<quint16>(extraConfig.linkPort);
        return config;
    })
{
    notify1 = new Tnotify(this);
    udpSocket1 = new TudpSocket(this);
    m_sendPath = std::make_unique<SendPath>(*udpSocket1);
    ImageList1 = {computerPicture()};
    roster = new Roster(this);
    buildControls();

    notify1->Hint = QStringLiteral("Kestro");
    notify1->Icon = QIcon(letterBoxPicture());
    notify1->Popupmenu = PopupMenu1;
    notify1->RestoreOnDBL = true;

    udpSocket1->Port = 1025;
    udpSocket1->setSendport(1025);
    udpSocket1->ReverseDNS = false;
    udpSocket1->SetLocation(QByteArrayLiteral("192.168.0.255")); // a dotted address: resolving sends nothing
    wireSocket();

    m_endOfSession = new EndOfSession(this);
    connect(m_endOfSession, &EndOfSession::requested, this, guarded(this, &TForm1::QueryEndSession));
    // A session manager asks to save at checkpoints and before logging out;
    // the logout itself comes as the application's quit, which EndOfSession sees.
    if (qGuiApp)
        connect(qGuiApp, &QGuiApplication::commitDataRequest, this, guarded(this, &TForm1::CommitData));

    guarded(this, &TForm1::FormCreate)();
}

TForm1::~TForm1()
{
    if (m_sessionEnding)
        runReportingToStderr([this] { FormDestroy(); });
    else
        guarded(this, &TForm1::FormDestroy)();
    // The children go next, the socket and the controls among them: a report
    // raised while the socket is being released must reach no control, so it
    // is dropped.
    udpSocket1->OnReceive = nullptr;
    udpSocket1->OnCloseSocket = nullptr;
    udpSocket1->OnWriteReady = nullptr;
    udpSocket1->OnError = [](const QByteArray&, int) {};
}

void TForm1::attachDialogs(TForm2* form2, TForm3* form3, TForm4* form4)
{
    m_form2 = form2;
    m_form3 = form3;
    m_form4 = form4;
    if (form2) {
        connect(form2->moreSettings, &MoreSettings::applied, this, guarded(this, &TForm1::extraSettingsApplied));
        connect(form2, &TForm2::applied, this, guarded(this, &TForm1::configApplied));
    }
}

void TForm1::attachNotifier(DesktopNotifier* notifier)
{
    m_desktopNotifier = notifier;
    if (m_files)
        m_files->setNotifier(notifier);
    if (notifier)
        connect(notifier, &DesktopNotifier::activated, this, guarded(this, &TForm1::ToolButton1Click));
}

void TForm1::buildControls()
{
    setWindowTitle(QStringLiteral("Kestro"));
    setWindowIcon(mainWindowIcon());
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    // Only the tray icon opens the popup menu.
    setContextMenuPolicy(Qt::PreventContextMenu);

    auto* client = new QWidget(this);
    setCentralWidget(client);
    auto* clientLayout = new QVBoxLayout(client);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->setSpacing(0);

    buildPeerList(clientLayout);
    buildPane(clientLayout);
    buildPopupMenu();

    // Only the peer list, the chat pool and the entry line take the focus.
    setTabOrder(ListView1, Memo1);
    setTabOrder(Memo1, Edit1);
    Edit1->setFocus();
    addKeyboardPaths();
    addToolTips();

    move(54, 16);
    resize(573, 429);
}

void TForm1::buildPeerList(QVBoxLayout* client)
{
    ListView1 = new PeerList(client->parentWidget());
    ListView1->setRoster(roster, QIcon(ImageList1.at(0)));
    ListView1->header()->setStretchLastSection(false);
    ListView1->header()->resizeSection(Roster::NameColumn, 290);
    ListView1->header()->resizeSection(Roster::AddressColumn, 131);
    ListView1->setSortingEnabled(false); // before the headers are made pressable: it makes them inert
    ListView1->header()->setSortIndicatorShown(false);
    ListView1->header()->setSectionsClickable(true);
    ListView1->setRootIsDecorated(false);
    ListView1->setItemsExpandable(false);
    ListView1->setUniformRowHeights(true);
    ListView1->setIconSize(QSize(16, 16));
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    ListView1->setFixedHeight(kPeerListHeight);
    roster->setMarkLook(Roster::Mark::Link, QIcon(linkComputerPicture()), QVariant());
    roster->setMarkLook(Roster::Mark::Verified, QIcon(verifiedComputerPicture()), QVariant());
    roster->setMarkLook(Roster::Mark::KeyChanged, QIcon(keyChangedComputerPicture()), QColor(160, 0, 0));
    roster->setMarkLook(Roster::Mark::Gone, QIcon(goneComputerPicture()), QColor(128, 128, 128));
    roster->add(QByteArrayLiteral("My computer"), QByteArrayLiteral("127.0.0.1"));
    client->addWidget(ListView1);
}

// Panel1 holds, top to bottom, the command strip, the chat pool and the tool bar.
void TForm1::buildPane(QVBoxLayout* client)
{
    Panel1 = new BevelPanel(BevelPanel::Bevel::Raised, BevelPanel::Bevel::Lowered, client->parentWidget());
    client->addWidget(Panel1, 1);
    auto* paneLayout = new QVBoxLayout(Panel1);
    const int border = Panel1->borderWidth();
    paneLayout->setContentsMargins(border, border, border, border);
    paneLayout->setSpacing(0);

    buildStrip(paneLayout);
    buildPool(paneLayout);
    buildToolBar(paneLayout);
}

void TForm1::buildStrip(QVBoxLayout* pane)
{
    Panel2 = new BevelPanel(BevelPanel::Bevel::Raised, BevelPanel::Bevel::None, Panel1);
    Panel2->setFixedHeight(kStripHeight);
    connect(Panel2, &BevelPanel::resized, this, &TForm1::layoutStrip);
    pane->addWidget(Panel2);

    // The drop target is the white rectangle and the words on it.
    m_dropRules = new DropRules(ListView1, this);
    connect(m_dropRules, &DropRules::dragOver, this, guarded(this, &TForm1::Shape1DragOver));
    connect(m_dropRules, &DropRules::dragDrop, this, guarded(this, &TForm1::Shape1DragDrop));
    connect(m_dropRules, &DropRules::clicked, this, guarded(this, &TForm1::Shape1Click));

    // Created in drawing order: each later one lies over the earlier ones.
    Shape1 = new DropTargetPart<ShapeBox>(m_dropRules, Qt::white, Panel2);
    Shape1->setGeometry(8, 24, 129, 65);
    Label1 = new DropTargetPart<QLabel>(m_dropRules, QStringLiteral("Send message"), Panel2);
    placeLabel(Label1, QRect(32, 48, 70, 13));
    autoSize(Label1);
    fillBehind(Label1, Qt::white);
    Shape2 = new ShapeBox(QColor(192, 192, 192), Panel2);
    Shape2->setGeometry(144, 24, 137, 65);
    Label3 = makeLabel(Panel2, QStringLiteral("Kestro - subnet messenger"), QRect(1, 1, 567, kStatusHeight));
    Label3->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label3->setWordWrap(false);
    // An error text can be selected and copied; the line still takes no focus.
    Label3->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Label3->setFocusPolicy(Qt::NoFocus);
    Label4 = makeLabel(Panel2, QStringLiteral("Drag and drop computers on the commands listed here."),
                       QRect(288, 24, 129, 73));
    Label4->setWordWrap(true);
    Label4->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label2 = makeLabel(Panel2, QStringLiteral("Chat"), QRect(200, 48, 22, 13));
    autoSize(Label2);
    fillBehind(Label2, QColor(192, 192, 192));

    Edit1 = new EntryLine(Panel2);
    Edit1->setGeometry(8, 98, 401, kEntryHeight);
    connect(Edit1, &EntryLine::keyPress, this, guarded(this, &TForm1::Edit1KeyPress));
}

void TForm1::buildPool(QVBoxLayout* pane)
{
    Memo1 = new QPlainTextEdit(Panel1);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setTabChangesFocus(true);
    Memo1->setPlainText(QString::fromLatin1(kChatPoolHeader));
    // Every line received and every line trimmed would otherwise stay on
    // the undo stack: a flood would grow it without bound.
    Memo1->setUndoRedoEnabled(false);
    // The pool gives up its height first, down to nothing, so a short window
    // keeps the strip and the whole tool bar; it still takes all the height
    // there is.
    QSizePolicy poolPolicy = Memo1->sizePolicy();
    poolPolicy.setVerticalPolicy(QSizePolicy::Ignored);
    Memo1->setSizePolicy(poolPolicy);
    m_poolFrame = new QTimer(this);
    m_poolFrame->setSingleShot(true);
    m_poolFrame->setInterval(kPoolFrameMs);
    connect(m_poolFrame, &QTimer::timeout, this, [this] {
        if (m_pendingPool.isEmpty())
            return;
        // A slice at a time, so the socket is read between slices and a
        // flood cannot keep a who-is-there waiting behind the pool's work.
        const qsizetype slice = std::min<qsizetype>(m_pendingPool.size(), kPoolLinesPerSlice);
        appendToPool(m_pendingPool.first(slice));
        m_pendingPool.remove(0, slice);
        m_poolFrame->start(m_pendingPool.isEmpty() ? kPoolFrameMs : 0); // more may be on the way
    });
    pane->addWidget(Memo1, 1);
}

void TForm1::buildToolBar(QVBoxLayout* pane)
{
    ToolBar1 = new ToolStrip(Panel1);
    ToolBar1->setFixedHeight(kToolBarHeight);
    // The command buttons share the width of the widest caption: 65 as
    // designed, wider when the desktop's substitute font is wider.
    const QStringList captions = {QStringLiteral("Read mail"), QStringLiteral("Configure"),
                                  QStringLiteral("Exit program"), QStringLiteral("Transfers")};
    int buttonWidth = 65;
    for (const QString& caption : captions)
        buttonWidth = std::max(buttonWidth, ToolBar1->fontMetrics().horizontalAdvance(caption) + 8);
    ToolButton1 = ToolBar1->addButton(captions.at(0), buttonWidth, 23);
    ToolButton2 = ToolBar1->addButton(captions.at(1), buttonWidth, 23);
    ToolButton3 = ToolBar1->addSeparator(8, 23);
    ToolButton4 = ToolBar1->addButton(captions.at(2), buttonWidth, 23);
    // Beyond the designed buttons, which keep their places.
    TransfersSeparator = ToolBar1->addSeparator(8, 23);
    TransfersButton = ToolBar1->addButton(captions.at(3), buttonWidth, 23);
    connect(ToolButton1, &QToolButton::clicked, this, guarded(this, &TForm1::ToolButton1Click));
    connect(ToolButton2, &QToolButton::clicked, this, guarded(this, &TForm1::ToolButton2Click));
    connect(ToolButton4, &QToolButton::clicked, this, guarded(this, &TForm1::ToolButton4Click));
    connect(TransfersButton, &QToolButton::clicked, this, guarded(this, &TForm1::showTransfers));
    pane->addWidget(ToolBar1);
}

void TForm1::buildPopupMenu()
{
    PopupMenu1 = new QMenu(this);
    Restore1 = PopupMenu1->addAction(QStringLiteral("&Restore"));
    TransfersItem = PopupMenu1->addAction(QStringLiteral("&Transfers"));
    N1 = PopupMenu1->addSeparator();
    Close1 = PopupMenu1->addAction(QStringLiteral("&Close"));
    PopupMenu1->setDefaultAction(Restore1);
    QFont bold = PopupMenu1->font();
    bold.setBold(true);
    Restore1->setFont(bold);
    connect(Restore1, &QAction::triggered, this, guarded(this, &TForm1::Restore1Click));
    connect(Close1, &QAction::triggered, this, guarded(this, &TForm1::Close1Click));
    connect(TransfersItem, &QAction::triggered, this, guarded(this, &TForm1::showTransfers));
}

// Every command without the mouse, captions left as designed: the peer
// list's Enter and row menu do what a drop on "Send message" does, and the
// tool bar's commands have shortcuts. Screen readers get names and uses.
void TForm1::addKeyboardPaths()
{
    connect(ListView1, &PeerList::sendMessageRequested, this, guarded(this, &TForm1::sendToSelectedPeer));
    connect(ListView1, &PeerList::peerDetailsRequested, this, guarded(this, &TForm1::showPeerDetails));
    connect(ListView1, &PeerList::sendFilesRequested, this,
            [this] { runGuarded([&] { chooseFilesForSelected(false); }); });
    connect(ListView1, &PeerList::sendFolderRequested, this,
            [this] { runGuarded([&] { chooseFilesForSelected(true); }); });
    connect(ListView1, &PeerList::filesDropped, this, guarded(this, &TForm1::sendFilesToSelected));
    connect(m_dropRules, &DropRules::filesDropped, this, guarded(this, &TForm1::sendFilesToSelected));

    const struct {
        QToolButton* button;
        QKeySequence keys;
        const char* use;
    } commands[] = {
        {ToolButton1, QKeySequence(Qt::CTRL | Qt::Key_R), "Opens the stored mail."},
        {ToolButton2, QKeySequence(Qt::CTRL | Qt::Key_Comma), "Opens the Configuration dialog."},
        {TransfersButton, QKeySequence(Qt::CTRL | Qt::Key_T), "Opens the Transfers window: files sent and received."},
        {ToolButton4, QKeySequence(Qt::CTRL | Qt::Key_Q), "Ends the program."},
    };
    for (const auto& command : commands) {
        command.button->setShortcut(command.keys);
        command.button->setAccessibleDescription(QString::fromLatin1(command.use) + QStringLiteral(" Shortcut: ")
                                                 + command.keys.toString(QKeySequence::NativeText) + QLatin1Char('.'));
    }

    ListView1->setAccessibleName(QStringLiteral("Computers"));
    ListView1->setAccessibleDescription(
        QStringLiteral("The computers heard on the network. Enter or the Menu key on a computer sends it a message."));
    for (QWidget* target : {static_cast<QWidget*>(Shape1), static_cast<QWidget*>(Label1)}) {
        target->setAccessibleName(QStringLiteral("Send message"));
        target->setAccessibleDescription(QStringLiteral("Drop a computer from the list here to send it a message."));
    }
    for (QWidget* field : {static_cast<QWidget*>(Shape2), static_cast<QWidget*>(Label2)}) {
        field->setAccessibleName(QStringLiteral("Chat"));
        field->setAccessibleDescription(QStringLiteral("Chat lines are typed in the entry line below."));
    }
    Edit1->setAccessibleName(QStringLiteral("Chat entry line"));
    Edit1->setAccessibleDescription(QStringLiteral("Enter sends the line to everyone on the network."));
    Memo1->setAccessibleName(QStringLiteral("Chat pool"));
    Memo1->setAccessibleDescription(QStringLiteral("The chat lines of everyone on the network."));
}

// Each way to a command is named where the pointer rests: the mouse's and
// the keyboard's.
void TForm1::addToolTips()
{
    const QString sendPaths = QStringLiteral(
        "Select a computer in the list and click here, double-click it, or drag it here.\n"
        "Keyboard: Enter or the Menu key on a computer in the list.");
    for (QWidget* target : {static_cast<QWidget*>(Shape1), static_cast<QWidget*>(Label1)})
        target->setToolTip(QStringLiteral("Send a message to one computer.\n") + sendPaths);
    ListView1->setToolTip(QStringLiteral("To send a computer a message: double-click it, press Enter or the Menu key "
                                         "on it, or drag it onto \"Send message\"."));
    for (QWidget* field : {static_cast<QWidget*>(Shape2), static_cast<QWidget*>(Label2)})
        field->setToolTip(QStringLiteral("Type a chat line in the entry line below and press Enter."));
    Edit1->setToolTip(QStringLiteral("Enter sends the line to everyone on the network. The right end shows how "
                                     "many bytes the line can still take."));
    const struct {
        QToolButton* button;
        const char* use;
    } commands[] = {
        {ToolButton1, "Read the stored mail"},
        {ToolButton2, "Configure the name, the broadcast address and the tray"},
        {TransfersButton, "Files sent and received, with their progress"},
        {ToolButton4, "End the program"},
    };
    for (const auto& command : commands)
        command.button->setToolTip(QString::fromLatin1(command.use) + QStringLiteral(" (")
                                   + command.button->shortcut().toString(QKeySequence::NativeText) + QLatin1Char(')'));
}

// The keyboard's way to a drop of the selected row on the drop target.
void TForm1::sendToSelectedPeer()
{
    Shape1DragDrop(Shape1, ListView1);
}

void TForm1::wireSocket()
{
    udpSocket1->OnReceive = guarded(this, &TForm1::udpSocket1Receive);
    udpSocket1->OnError = guarded(this, &TForm1::udpSocket1Error);
    udpSocket1->OnCloseSocket = guarded(this, &TForm1::udpSocket1CloseSocket);
    m_sendPath->sendDone = [this](bool worked) { sendDone(worked); };
    m_statusTitle = Label3->text();
    m_statusReport = m_statusTitle;

    // F5 anywhere in the window; the peer list's menus offer the same action.
    addAction(ListView1->refreshAction);
    ListView1->refreshAction->setShortcutContext(Qt::WindowShortcut);
    connect(ListView1->refreshAction, &QAction::triggered, this, guarded(this, &TForm1::refreshList));
}

void TForm1::layoutStrip()
{
    const int inner = Panel2->width() - 2;
    Label3->setGeometry(1, 1, inner, kStatusHeight);
    if (m_entryDocked)
        Edit1->setGeometry(1, Panel2->height() - 1 - kEntryHeight, inner, kEntryHeight);
}

void TForm1::FormCreate()
{
    firstActivate = true; // C1
    mailbox.load();       // a missing "messages.txt" ends the handler here
    exiting = false;      // C2
}

void TForm1::FormActivate()
{
    if (!firstActivate)
        return;
    // Nothing saved yet: this is the user's first start, which shows the
    // window and the Configuration dialog whatever the tray setting says.
    const bool firstStart = m_form2 && settingsFileMissing();
    readconfig(); // A1
    readExtraConfig();
    m_entryDocked = true; // A2
    layoutStrip();
    notify1->AddIcon();
    udpSocket1->Open();                    // A3
    namebuf = makeNameBuf(Tconfig.pcname); // A4
    m_sendPath->setSenderName(namebuf);
    if (udpSocket1->opened) {
        Ijoin();   // A5
        EnumPCs(); // A6
    } else {
        // Another program holds the port: the two sends could only report
        // "Socket operation on non-socket" over the bind failure in the
        // status line, hiding why nobody is heard. Nothing would go out.
        roster->clear();
    }
    if (Tconfig.systray && !firstStart)
        notify1->ToTray();
    firstActivate = false; // A7
    updateNetworkHint();
    if (firstStart)
        welcome();
}

// The Configuration dialog in front of the window, offering the user's own
// name and the broadcast address of the network the default route leaves
// through. OK saves and applies them at once; Cancel keeps the defaults.
void TForm1::welcome()
{
    QByteArray name = accountName(TForm2::kNameTypingMaxBytes);
    if (name.isEmpty())
        name = Tconfig.pcname;
    const QList<LocalSubnet> subnets = networkView().subnets();
    m_form2->ShowWelcome(name, subnets.isEmpty() ? Tconfig.broadcast : subnets.first().broadcastText());
}

void TForm1::FormClose(TCloseAction& action)
{
    if (exiting)
        return;
    notify1->ToTray();
    action = caNone;
    tellWhereTheWindowWent();
}

// Once for this user, ever: a window that disappears on its close box would
// otherwise look like a program that ended, or one that is lost.
void TForm1::tellWhereTheWindowWent()
{
    if (extraConfig.trayTold)
        return;
    extraConfig.trayTold = true;
    makeSettingsFolder();
    writeTrayTold(configFilePath()); // not written: told again at the next start, no more
    const QString summary = QStringLiteral("Kestro is still running");
    QString body;
    if (!notify1->wentToTray())
        body = QStringLiteral("Closing the window minimised Kestro; it still receives chat and mail. Bring it back "
                              "from the taskbar; \"Exit program\" ends Kestro.");
    else if (notify1->onStatusNotifierHost())
        body = QStringLiteral("Closing the window put Kestro into the notification area. Click its icon there to "
                              "bring the window back; \"Close\" in the icon's menu ends Kestro.");
    else
        body = QStringLiteral("Closing the window put Kestro into the notification area. Double-click its icon "
                              "there to bring the window back; \"Close\" in the icon's menu ends Kestro.");
    const auto notice = [text = summary + QStringLiteral(". ") + body] { showNotice(kTrayToldNoticeKey, text, {}); };
    if (m_desktopNotifier)
        m_desktopNotifier->tell(summary, body, notice);
    else
        notice();
}

void TForm1::QueryEndSession()
{
    m_sessionEnding = true;
    exiting = true;
    close();
}

void TForm1::CommitData()
{
    mailbox.commit();
}

void TForm1::FormDestroy()
{
    m_sendPath->broadcastPresence(mkLeave); // D1
    mailbox.commit();                       // D2: what the file still lacks
}

void TForm1::Ijoin()
{
    m_sendPath->broadcastPresence(mkJoin);
    // The join goes first: the key's loading delays nobody's list. The link
    // listens before anyone hears of it.
    if (firstActivate)
        startLink();
    broadcastLinkAnnouncement();
}

void TForm1::EnumPCs()
{
    roster->clear();
    m_sendPath->broadcastPresence(mkEnum);
}

void TForm1::AddPC(const QByteArray& name, const QByteArray& address)
{
    if (roster->add(name, address) || !roster->full() || m_rosterFullTold || roster->indexOf(name) >= 0)
        return;
    m_rosterFullTold = true;
    setStatusReport(rosterFullStatus(Roster::kMaxRows));
}

void TForm1::RemovePC(const QByteArray& name, const QByteArray& address)
{
    roster->remove(name, address);
}

void TForm1::udpSocket1Receive(QObject*)
{
    Tpacket record;
    ThostAbout host;
    int length = kRecordSize;
    udpSocket1->ReceiveBuffer(&record, length, host);
    // A kind the base protocol ignores: only the link reads it.
    if (length > 0 && record.kind == mkLinkAnnounce) {
        receiveLinkAnnouncement(record, length, host);
        return;
    }
    if (const auto message = decodeDatagram(record, length))
        dispatchReceived(*message, host);
}

void TForm1::dispatchReceived(const ReceivedMessage& message, const ThostAbout& host)
{
    switch (actionFor(message.kind)) {
    case ReceiveAction::StoreMail: receiveMail(message.name, message.text, host); break;
    case ReceiveAction::AppendChat: receiveChat(message.name, message.text); break;
    case ReceiveAction::RemovePeer: RemovePC(message.name, host.addrtext); break;
    case ReceiveAction::AddPeer: AddPC(message.name, host.addrtext); break;
    case ReceiveAction::AnswerEnum:
        if (m_enumAnswers.allow(host.addr)) {
            m_sendPath->answerWhoIsThere(host.addrtext);
            announceLink(host.addrtext);
        }
        break;
    case ReceiveAction::Ignore: break;
    }
}

void TForm1::receiveChat(const QByteArray& name, const QByteArray& text)
{
    // A line goes into the pool at once; the lines that follow it within a
    // frame go in together when the frame ends. Appending a line to the
    // pool costs far more than receiving it, so a flood that appended line
    // by line would keep the program from answering anything else.
    const QString line = chatLine(name, text);
    if (m_poolFrame->isActive()) {
        m_pendingPool.append(line);
        if (m_pendingPool.size() > extraConfig.poolLines)
            m_pendingPool.removeFirst(); // the pool would trim it at once
    } else {
        appendToPool({line});
        m_poolFrame->start(kPoolFrameMs);
    }
    keepChatLine(name, text);
}

void TForm1::appendToPool(const QStringList& lines)
{
    if (lines.size() >= extraConfig.poolLines) {
        // Nothing of the pool outlives these lines: start it afresh.
        Memo1->setPlainText(QString::fromLatin1(kChatPoolHeader) + QLatin1Char('\n')
                            + lines.mid(lines.size() - extraConfig.poolLines).join(QLatin1Char('\n')));
        Memo1->moveCursor(QTextCursor::End);
        return;
    }
    Memo1->appendPlainText(lines.join(QLatin1Char('\n')));
    trimPool();
}

// The pool keeps the newest lines under its header, so a flood costs a
// bounded amount of memory; the history file, when on, keeps every line.
void TForm1::trimPool()
{
    const int excess = Memo1->blockCount() - 1 - extraConfig.poolLines;
    if (excess <= 0)
        return;
    // Selected by position: stepping block by block costs a layout each.
    QTextDocument* pool = Memo1->document();
    QTextCursor cursor(pool->findBlockByNumber(1));
    cursor.setPosition(pool->findBlockByNumber(1 + excess).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void TForm1::keepChatLine(const QByteArray& name, const QByteArray& text)
{
    if (!extraConfig.chatHistory) {
        m_history.reset();
        return;
    }
    if (!m_history)
        m_history = std::make_unique<ChatHistory>(ChatHistory::defaultFolder());
    // Nothing to tell per line when it cannot be written: the pool has it.
    m_history->append(QDateTime::currentDateTime(), chatHistoryLine(name, text));
}

void TForm1::receiveMail(const QByteArray& name, const QByteArray& text, const ThostAbout& host)
{
    // Beyond the limits a mail is neither stored nor announced on its own:
    // the folded notice counts it, by the address it came from.
    if (const MailLimits::Verdict verdict = m_mailLimits.admit(host.addr); verdict != MailLimits::Verdict::Store) {
        if (m_mailLimits.takeLowDiskNews())
            runGuarded([this] { throw KestroError(MailLimits::lowDiskText(mailbox.path()).toStdString()); });
        m_mailNotices.refused(host.addrtext);
        return;
    }
    // M1, appended to the file at once, so a crash or a kill loses no mail.
    // A failed append is reported and the mail is still announced: it stays
    // in the mailbox and goes to the file with the next write that succeeds.
    runGuarded([&] { mailbox.appendReceived(mailEntry(name, text)); });
    // A name pinned to a Kestro link sends its mail over the link: this one
    // may come from anyone.
    announceMail(name, text, host.addrtext, !(m_link && m_link->isPinned(name)));
}

void TForm1::announceMail(const QByteArray& name, const QByteArray& text, const QByteArray& address, bool verified)
{
    tellDesktopOfMail(name, text, address, !verified);
    m_mailNotices.announce(
        name, [this] { notify1->Restore(); }, // M2, M3
        verified ? QString() : unverifiedMailNotice(name));
}

void TForm1::tellDesktopOfMail(const QByteArray& name, const QByteArray& text, const QByteArray& address,
                               bool unverified)
{
    ++m_newMail;
    updateTrayTip();
    notify1->SetUnread(true);
    if (m_desktopNotifier && extraConfig.desktopNotifications) {
        const MailNotificationText shown = mailNotificationText(
            {name, address, text, m_newMail, extraConfig.hideMailText, unverified});
        m_desktopNotifier->show(shown.summary, shown.body);
    }
}

// Unread is what arrived since the Messages window was last opened.
void TForm1::mailSeen()
{
    m_newMail = 0;
    updateTrayTip();
    notify1->SetUnread(false);
    if (m_desktopNotifier)
        m_desktopNotifier->withdraw();
}

void TForm1::extraSettingsApplied(const ExtraSettings& before, const ExtraSettings& now)
{
    if (!now.desktopNotifications && m_desktopNotifier)
        m_desktopNotifier->withdraw();
    while (m_pendingPool.size() > now.poolLines)
        m_pendingPool.removeFirst();
    trimPool();
    // A new address hears of this instance, and is asked who is there, at
    // once, not only at the next start. Before the first activation (or
    // without a socket) there is nobody to greet with.
    if (firstActivate || !udpSocket1->opened)
        return;
    for (const QByteArray& location : addedAddresses(before.extraAddresses, now.extraAddresses)) {
        if (location == Tconfig.broadcast)
            continue;
        m_sendPath->sendPresenceTo(mkJoin, location);
        announceLink(location);
        m_sendPath->sendPresenceTo(mkEnum, location);
    }
}

void TForm1::configApplied(const TconfigRecord& before, const TconfigRecord& now)
{
    updateNetworkHint();
    // Before the first activation nothing was sent: it reads the record itself.
    if (firstActivate)
        return;
    const NameBuf newName = makeNameBuf(now.pcname);
    const bool renamed = newName != namebuf;
    const bool moved = now.broadcast != before.broadcast;
    const QList<QByteArray>& extras = extraConfig.extraAddresses;
    const bool greetNewAddress = moved && !extras.contains(now.broadcast);
    const bool sending = udpSocket1->opened;
    if (renamed) {
        // Everyone who may know the old name hears it leave: those at the old
        // addresses, and those at the new one that asked who is there (an
        // answer goes to the asker whatever the broadcast address).
        QList<QByteArray> heardOld = broadcastTargets(before.broadcast, extras);
        for (const QByteArray& location : broadcastTargets(now.broadcast, extras)) {
            if (!heardOld.contains(location))
                heardOld.append(location);
        }
        if (sending) {
            for (const QByteArray& location : heardOld)
                m_sendPath->sendPresenceTo(mkLeave, location);
        }
        // The own row follows in place: the own leave and join then change nothing.
        const int own = ownRow(QByteArray(namebuf.data()));
        if (own >= 0)
            roster->rename(own, QByteArray(newName.data()));
        namebuf = newName;
        m_sendPath->setSenderName(namebuf);
        if (sending)
            Ijoin();
    } else if (greetNewAddress && sending) {
        m_sendPath->sendPresenceTo(mkJoin, now.broadcast);
        announceLink(now.broadcast);
    }
    if (greetNewAddress && sending)
        m_sendPath->sendPresenceTo(mkEnum, now.broadcast);
}

// The row of this computer: its name, heard from one of its own addresses.
int TForm1::ownRow(const QByteArray& name) const
{
    const int row = roster->indexOf(name);
    if (row < 0)
        return -1;
    const std::optional<std::uint32_t> address = parseDottedQuad(roster->at(row).address);
    return address && networkView().isOwnAddress(*address) ? row : -1;
}

void TForm1::refreshList()
{
    if (firstActivate)
        return;
    const int own = ownRow(QByteArray(namebuf.data()));
    const std::optional<Roster::Row> kept = own >= 0 ? std::optional<Roster::Row>(roster->at(own)) : std::nullopt;
    roster->clear();
    if (kept)
        roster->add(kept->name, kept->address);
    m_rosterFullTold = false;
    updateNetworkHint();
    if (udpSocket1->opened)
        m_sendPath->broadcastPresence(mkEnum);
}

void TForm1::udpSocket1Error(const QByteArray& msg, int num)
{
    m_sendPath->socketReported();
    setStatusReport(socketErrorStatus(msg, num));
}

void TForm1::udpSocket1CloseSocket(QObject*)
{
    setStatusReport(socketClosedStatus());
}

void TForm1::setStatusReport(const QString& report)
{
    m_statusReport = report;
    m_reportIsSendError = false;
    showStatus();
}

// A send that failed is told until one works: then the line shows the title
// again (with the word on the broadcast address, if any).
void TForm1::sendDone(bool worked)
{
    if (!worked) {
        m_reportIsSendError = true;
    } else if (m_reportIsSendError) {
        setStatusReport(m_statusTitle);
    }
}

void TForm1::updateNetworkHint()
{
    m_networkHint.clear();
    const std::optional<std::uint32_t> address = parseDottedQuad(Tconfig.broadcast.trimmed());
    if (address) {
        const NetworkView view = networkView();
        if (!onLocalNetwork(*address, view.addresses)) {
            const QList<LocalSubnet> subnets = view.subnets();
            m_networkHint = offNetworkText(displayText(Tconfig.broadcast.trimmed()),
                                           subnets.isEmpty() ? QString()
                                                             : QString::fromLatin1(subnets.first().broadcastText()));
        }
    }
    showStatus();
}

// The word on the broadcast address comes first, so a line too narrow for
// both still shows it; the report follows whole, and the tip holds all.
void TForm1::showStatus()
{
    QString text = m_statusReport;
    if (!m_networkHint.isEmpty())
        text = m_statusReport == m_statusTitle ? m_networkHint
                                               : m_networkHint + QStringLiteral(" \u2014 ") + m_statusReport;
    Label3->setText(text);
    const bool fits = Label3->fontMetrics().horizontalAdvance(text) <= Label3->width();
    Label3->setAlignment((fits ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
    Label3->setToolTip(fits ? QString() : text);
}

void TForm1::Edit1KeyPress(char& key)
{
    if (key != '\r')
        return;
    const QByteArray text = wireText(Edit1->text());
    Edit1->clear();
    m_sendPath->broadcastChat(text);
    key = 0;
}

void TForm1::ToolButton1Click()
{
    mailSeen();
    if (m_form3)
        m_form3->ReadMail();
}

void TForm1::ToolButton2Click()
{
    if (m_form2)
        m_form2->ShowMe();
}

void TForm1::ToolButton4Click()
{
    endAfterAsking();
}

void TForm1::endAfterAsking()
{
    if (m_askingToEnd)
        return;
    const QPointer<TForm1> self(this);
    // The answer comes later: the program keeps hearing the subnet meanwhile.
    const auto ask = [this, self](const QString& text, const QStringList& answers, std::function<void(int)> act) {
        m_askingToEnd = true;
        askUser(text, answers, [self, act = std::move(act)](int answer) {
            if (!self)
                return;
            self->m_askingToEnd = false;
            runGuarded([&] { act(answer); });
        });
    };
    enum Answer { SendOrSave, Discard, Cancel };
    if (m_form4 && m_form4->hasDraft()) {
        ask(m_form4->draftQuestion() + QStringLiteral(" Send it before Kestro ends?"),
            {QStringLiteral("Send"), QStringLiteral("Discard"), QStringLiteral("Cancel")}, [this](int answer) {
                if (answer == Cancel)
                    return;
                if (answer == SendOrSave)
                    m_form4->Button1Click();
                else
                    m_form4->discardDraft();
                endAfterAsking();
            });
        return;
    }
    if (m_form3 && m_form3->hasUnsavedEdits()) {
        ask(TForm3::editsQuestion() + QStringLiteral(" Save them before Kestro ends?"),
            {QStringLiteral("Save"), QStringLiteral("Discard"), QStringLiteral("Cancel")}, [this](int answer) {
                if (answer == Cancel)
                    return;
                if (answer == SendOrSave) {
                    if (!m_form3->saveEdits())
                        return; // the window stays open and says why
                } else {
                    m_form3->discardEdits();
                }
                endAfterAsking();
            });
        return;
    }
    exiting = true;
    close();
}

// The drop target accepts every drag of the peer list in every state.
void TForm1::Shape1DragOver(QObject*, QObject*, bool& accept)
{
    accept = true;
}

void TForm1::Shape1DragDrop(QObject*, QObject* source)
{
    if (source != ListView1 || !m_form4)
        return;
    const int row = ListView1->selectedRow();
    if (row < 0)
        return;
    const Roster::Row& peer = roster->at(row);
    m_form4->openFor(peer.name, peer.address);
}

void TForm1::Shape1Click(QObject*)
{
    if (ListView1->selectedRow() >= 0) {
        Shape1DragDrop(Shape1, ListView1);
        return;
    }
    QToolTip::showText(QCursor::pos(), QStringLiteral("First select the computer to write to in the list above."),
                       Shape1);
}

void TForm1::Restore1Click()
{
    notify1->Restore();
}

void TForm1::bringToFront()
{
    notify1->Restore();
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TForm1::Close1Click()
{
    notify1->Restore();
    endAfterAsking();
}

void TForm1::postActivate()
{
    // Queued, so the first activation never runs before the event loop does.
    QMetaObject::invokeMethod(this, guarded(this, &TForm1::FormActivate), Qt::QueuedConnection);
}

bool TForm1::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Show:
        // A desktop may never activate the window (no window manager, focus
        // stealing prevention): its first show counts as well.
        if (!m_shown) {
            m_shown = true;
            postActivate();
        }
        break;
    case QEvent::WindowActivate: postActivate(); break;
    default: break;
    }
    return QMainWindow::event(event);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    TCloseAction action = caFree;
    guarded(this, &TForm1::FormClose)(action);
    if (action == caNone) {
        event->ignore();
        return;
    }
    event->accept();
    if (terminateApplication)
        terminateApplication();
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    guarded(this, &TForm1::FormResize)();
}

// The link runs beside the base protocol: without the UDP socket nobody
// would hear of it, and when it cannot start the program goes on without it.
void TForm1::startLink()
{
    const std::optional<LinkServiceConfig> config = linkConfig ? linkConfig() : std::nullopt;
    if (!config || !udpSocket1->opened)
        return;
    auto link = std::make_unique<LinkService>(*config, this);
    QString error;
    if (!link->start(&error)) {
        setStatusReport(linkOffStatus(error));
        return;
    }
    m_link = link.release();
    connect(m_link, &LinkService::announceTo, this,
            [this](const QHostAddress& address) { announceLink(address.toString().toLatin1()); });
    connect(m_link, &LinkService::peerChanged, this, guarded(this, &TForm1::linkPeerChanged));
    connect(m_link, &LinkService::peerRemoved, this, [this](const QByteArray& name, const QHostAddress& address) {
        RemovePC(name, address.toString().toLatin1());
        linkPeerChanged(name);
    });
    connect(m_link, &LinkService::delivered, this, [this](const QByteArray& name, const QByteArray&) {
        setStatusReport(deliveredStatus(name));
        linkPeerChanged(name);
    });
    connect(m_link, &LinkService::held, this, [this](const QByteArray& name, const QByteArray&) {
        // A mail held because the name showed another key: the refusal
        // already said why, and "does not answer" would hide it.
        const std::optional<LinkPeerInfo> peer = m_link->peer(name);
        if (!(peer && peer->keyChanged))
            setStatusReport(heldStatus(name));
    });
    connect(m_link, &LinkService::keyMismatch, this, [this](const QByteArray& name, const QHostAddress& address) {
        setStatusReport(keyMismatchStatus(name, address));
        linkPeerChanged(name);
    });
    m_link->setStoreMail([this](const QByteArray& name, const QByteArray& text, const QHostAddress& from) {
        return storeLinkMail(name, text, from);
    });
    if (m_form4) {
        m_form4->setLinkRoute({
            [this](const QByteArray& name) { return m_link && m_link->speaksLink(name); },
            [this](const QByteArray& name, const QByteArray& text) {
                if (!m_link)
                    return TForm4::LinkSend::NotLink;
                QString why;
                switch (m_link->sendMail(name, text, nullptr, &why)) {
                case LinkSendResult::Queued: return TForm4::LinkSend::Taken;
                case LinkSendResult::NotLink: return TForm4::LinkSend::NotLink;
                case LinkSendResult::Blocked:
                    setStatusReport(blockedStatus(name));
                    throw KestroError(blockedStatus(name).toStdString());
                case LinkSendResult::Failed: throw KestroError(why.toStdString());
                }
                return TForm4::LinkSend::Refused;
            },
        });
    }
    startFileTransfers();
}

// Files go over the link: without it there is nobody to send them to.
void TForm1::startFileTransfers()
{
    m_files = new FileTransfers(m_link, FileTransfers::programConfig(), this);
    m_files->notificationsOn = [] { return extraConfig.desktopNotifications; };
    m_files->setNotifier(m_desktopNotifier);
    connect(m_files, &FileTransfers::status, this, &TForm1::setStatusReport);
    connect(m_files, &FileTransfers::tipChanged, this, &TForm1::updateTrayTip);
}

QByteArray TForm1::selectedName() const
{
    const int row = ListView1->selectedRow();
    return row < 0 ? QByteArray() : roster->at(row).name;
}

// The selected row's name when files can go to it; a name without the
// link is refused with the reason, and nothing is returned.
QByteArray TForm1::fileTargetOfSelection()
{
    QByteArray name = selectedName();
    if (name.isEmpty() || (m_files && m_link->speaksLink(name)))
        return name;
    setStatusReport(noFilesStatus(name));
    showMessage(noFilesStatus(name));
    return {};
}

void TForm1::sendFilesToSelected(const QStringList& paths)
{
    if (const QByteArray name = fileTargetOfSelection(); !name.isEmpty())
        m_files->send(name, paths);
}

void TForm1::chooseFilesForSelected(bool folder)
{
    if (const QByteArray name = fileTargetOfSelection(); !name.isEmpty())
        m_files->chooseAndSend(name, folder);
}

void TForm1::showTransfers()
{
    if (!m_files) {
        showMessage(QStringLiteral("Files go over the Kestro link, and it is off. Kestro.ini turns it on with link=1 "
                                   "in the section [extra]."));
        return;
    }
    m_files->showWindow();
}

// Unread mail first, then how far the transfers are.
void TForm1::updateTrayTip()
{
    const QString transfers = m_files ? m_files->tip() : QString();
    QString tip = trayTip(m_newMail);
    if (!transfers.isEmpty())
        tip = m_newMail > 0 ? tip + QLatin1Char('\n') + transfers : transfers;
    notify1->Hint = tip;
    notify1->ModifyHint();
}

void TForm1::announceLink(const QByteArray& location)
{
    if (m_link)
        m_sendPath->sendTo(m_link->announcement(namebuf), location);
}

void TForm1::broadcastLinkAnnouncement()
{
    if (m_link)
        m_sendPath->broadcast(m_link->announcement(namebuf));
}

void TForm1::receiveLinkAnnouncement(const Tpacket& record, int length, const ThostAbout& host)
{
    if (!m_link)
        return;
    const std::optional<LinkAnnouncement> announcement = decodeLinkAnnouncement(record, length);
    if (!announcement)
        return;
    const QHostAddress from(QString::fromLatin1(host.addrtext));
    if (m_link->heard(*announcement, from, QByteArray(namebuf.data())) != LinkHeard::Reply)
        return;
    // A link peer back after it was removed for its silence is listed again.
    AddPC(announcement->name, host.addrtext);
    if (m_enumAnswers.allow(host.addr))
        announceLink(host.addrtext);
}

void TForm1::linkPeerChanged(const QByteArray& name)
{
    const RowMark mark = rowMarkOf(m_link ? m_link->peer(name) : std::nullopt);
    roster->setMark(name, mark.mark, mark.tip);
    if (m_peerDetails && m_peerDetails->isVisible() && m_peerDetails->name() == name)
        refreshPeerDetails();
}

// A mail over the link is acknowledged only once it is in the file: a
// mail that cannot be stored stays with its sender, who tries again.
bool TForm1::storeLinkMail(const QByteArray& name, const QByteArray& text, const QHostAddress& from)
{
    if (mailbox.freeBytes() < MailLimits::kFreeFloorBytes) {
        if (m_mailLimits.takeLowDiskNews())
            runGuarded([this] { throw KestroError(MailLimits::lowDiskText(mailbox.path()).toStdString()); });
        return false;
    }
    if (!mailbox.storeReceived(mailEntry(name, text))) {
        setStatusReport(QStringLiteral("Mail from %1 could not be written to %2; %1's Kestro keeps it and tries again.")
                            .arg(shownText(name), mailbox.path()));
        return false;
    }
    announceMail(name, text, from.toString().toLatin1(), true);
    return true;
}

void TForm1::showPeerDetails()
{
    const int row = ListView1->selectedRow();
    if (row < 0)
        return;
    if (!m_peerDetails) {
        m_peerDetails = new PeerDetails(this);
        connect(m_peerDetails, &PeerDetails::codesMatch, this, [this](const QByteArray& name) {
            runGuarded([&] {
                QString why;
                if (!m_link || !m_link->markVerified(name, &why))
                    throw KestroError(why.toStdString());
            });
            linkPeerChanged(name);
        });
        connect(m_peerDetails, &PeerDetails::acceptNewKey, this, [this](const QByteArray& name) {
            askUser(QStringLiteral("Accept the new key of %1? Do it only if you asked %1's user and your short codes "
                                   "are equal.")
                        .arg(shownText(name)),
                    {QStringLiteral("Accept"), QStringLiteral("Cancel")},
                    [self = QPointer<TForm1>(this), name](int answer) {
                        if (!self || answer != 0)
                            return;
                        runGuarded([&] {
                            QString why;
                            if (!self->m_link || !self->m_link->acceptNewKey(name, &why))
                                throw KestroError(why.toStdString());
                        });
                        self->linkPeerChanged(name);
                    });
        });
    }
    m_peerDetailsAddress = roster->at(row).address;
    m_peerDetails->showFor(roster->at(row).name, {}, false, false);
    refreshPeerDetails();
}

void TForm1::refreshPeerDetails()
{
    const QByteArray name = m_peerDetails->name();
    const std::optional<LinkPeerInfo> peer = m_link ? m_link->peer(name) : std::nullopt;
    QString code;
    if (peer && peer->keyChanged && !peer->changedKey.isEmpty())
        code = shortCode(m_link->identity().fingerprint(), peer->changedKey); // what accepting would pin
    else if (peer)
        code = m_link->shortCodeFor(name);
    const bool canVerify = peer && peer->pin && !peer->pin->verified && !peer->keyChanged;
    m_peerDetails->showFor(name, peerDetailsLines(name, m_peerDetailsAddress, peer, code), canVerify,
                           peer && peer->keyChanged);
}
