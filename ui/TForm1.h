#pragma once

#include "core/AnswerLimit.h"
#include "core/MailLimits.h"
#include "core/MailNotices.h"
#include "core/Mailbox.h"
#include "core/Tpacket.h"
#include "link/LinkService.h"
#include "net/LocalSubnets.h"

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QPixmap>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class BevelPanel;
class ChatHistory;
class DesktopNotifier;
class DropRules;
class EndOfSession;
class EntryLine;
class FileTransfers;
class PeerDetails;
class PeerList;
class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QTimer;
class QToolButton;
class QVBoxLayout;
class Roster;
class SendPath;
class ShapeBox;
class TForm2;
class TForm3;
class TForm4;
class Tnotify;
class ToolStrip;
class TudpSocket;
struct ExtraSettings;
struct ReceivedMessage;
struct TconfigRecord;
struct ThostAbout;

// The main window: the peer list, the command strip with the status line,
// the drop target and the entry line, the chat pool and the tool bar. It owns
// the socket, the tray icon and the mailbox, and runs the program's life:
// creation, first activation, close requests, the end of the session and
// destruction. Every handler is guarded where it is connected (guarded()).
class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    // Every chat line received so far is in the pool (a burst's lines wait
    // for the end of the frame).
    bool poolSettled() const { return m_pendingPool.isEmpty(); }
    enum TCloseAction { caNone, caHide, caFree, caMinimize };

    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    void attachDialogs(TForm2* form2, TForm3* form3, TForm4* form4);
    // The desktop notification of new mail; activating it opens Messages.
    void attachNotifier(DesktopNotifier* notifier);

    // The way out for every datagram; the compose window sends through it too.
    SendPath& sendPath() { return *m_sendPath; }

    // Components and controls, in the order the window declares them.
    Tnotify* notify1;
    TudpSocket* udpSocket1;
    QList<QPixmap> ImageList1;
    Roster* roster;      // the peer list's rows and their rules
    PeerList* ListView1; // shows the roster
    BevelPanel* Panel1;
    QMenu* PopupMenu1;
    QAction* Restore1;
    QAction* N1;
    QAction* Close1;
    ToolStrip* ToolBar1;
    QToolButton* ToolButton1;
    QToolButton* ToolButton2;
    QWidget* ToolButton3; // the separator
    QToolButton* ToolButton4;
    QToolButton* TransfersButton; // beside Configure: the Transfers window
    QAction* TransfersItem;       // the tray menu's way to it
    QPlainTextEdit* Memo1;
    BevelPanel* Panel2;
    ShapeBox* Shape1;
    QLabel* Label1;
    QLabel* Label2;
    ShapeBox* Shape2;
    QLabel* Label3;
    QLabel* Label4;
    EntryLine* Edit1;

    // State of the window's life.
    bool firstActivate = false; // the first activation is still to come
    bool exiting = false;       // the next close request ends the program
    NameBuf namebuf{};          // fixed at the first activation
    Mailbox mailbox;            // "messages.txt" in the current folder

    // Window events.
    void FormCreate();
    void FormActivate();
    void FormClose(TCloseAction& action);
    void FormDestroy();
    void FormResize() { }
    // The end of the session (signals, the session manager): agree, and end.
    void QueryEndSession();
    // A session checkpoint: the mailbox reaches the disk; the program runs on.
    void CommitData();

    // Presence.
    void Ijoin();
    void EnumPCs();
    void AddPC(const QByteArray& name, const QByteArray& address);
    // Only the address listed for the name can take its row away.
    void RemovePC(const QByteArray& name, const QByteArray& address);

    // Socket events.
    void udpSocket1Receive(QObject* sender);
    void udpSocket1Error(const QByteArray& msg, int num);
    void udpSocket1CloseSocket(QObject* sender);
    // What one received record does, by its kind.
    void dispatchReceived(const ReceivedMessage& message, const ThostAbout& host);

    // The entry line's typed character; a carriage return sends the line
    // and is replaced by NUL, so the entry line never sees it.
    void Edit1KeyPress(char& key);

    void ToolButton1Click();
    void ToolButton2Click();
    void ToolButton4Click();
    void Shape1DragOver(QObject* sender, QObject* source, bool& accept);
    void Shape1DragDrop(QObject* sender, QObject* source);
    // A click on the drop target: with a row selected, what dropping it does.
    void Shape1Click(QObject* sender);
    void Restore1Click();
    void Close1Click();

    // Another start of the program handed over to this one: back from the
    // tray or the taskbar, in front, with the focus.
    void bringToFront();

    // What a close that proceeds does last: end the event loop. Tests put a
    // recorder here, so their own event loops keep running.
    std::function<void()> terminateApplication;

    // More settings' OK: what changed takes effect at once.
    void extraSettingsApplied(const ExtraSettings& before, const ExtraSettings& now);
    // The Configuration dialog's OK, likewise: a new name leaves under the old
    // one and joins under the new; a new broadcast address is greeted.
    void configApplied(const TconfigRecord& before, const TconfigRecord& now);
    // "Refresh list" (F5, the peer list's menu): the list keeps only this
    // computer's own row and asks who is there again.
    void refreshList();

    // This computer's networks; tests put their own here.
    std::function<NetworkView()> networkView = systemNetworkView;

    // True once the first activation has docked the entry line.
    bool entryLineDocked() const { return m_entryDocked; }

    // Where the Kestro link keeps its files and listens, read at the first
    // activation; nothing when the link is off. Tests put their own here.
    std::function<std::optional<LinkServiceConfig>()> linkConfig;
    // The link while it runs (after the first activation), else null.
    LinkService* link() const { return m_link; }
    // A link announcement heard on UDP port 260.
    void receiveLinkAnnouncement(const Tpacket& record, int length, const ThostAbout& host);
    // "Peer details…" for the selected row.
    void showPeerDetails();
    PeerDetails* peerDetails() const { return m_peerDetails; }
    // File transfer, while the link runs (else null).
    FileTransfers* fileTransfers() const { return m_files; }
    // Files for the selected row: dropped on it or on "Send message", or chosen.
    void sendFilesToSelected(const QStringList& paths);
    void chooseFilesForSelected(bool folder);
    void showTransfers();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The regions in the order they are laid out, top to bottom.
    void buildControls();
    void buildPeerList(QVBoxLayout* client);
    void buildPane(QVBoxLayout* client);
    void buildStrip(QVBoxLayout* pane);
    void buildPool(QVBoxLayout* pane);
    void buildToolBar(QVBoxLayout* pane);
    void buildPopupMenu();
    void addKeyboardPaths();
    void addToolTips();
    // "Exit program" and the tray's "Close": a draft in the compose window,
    // then unsaved edits in Messages, are asked about first; Cancel keeps
    // the program running and the text where it is.
    void endAfterAsking();
    void sendToSelectedPeer();
    void wireSocket();
    void welcome();
    void updateNetworkHint();
    void setStatusReport(const QString& report);
    void showStatus();
    void sendDone(bool worked);
    int ownRow(const QByteArray& name) const;
    void layoutStrip();
    void postActivate();
    void keepChatLine(const QByteArray& name, const QByteArray& text);
    void appendToPool(const QStringList& lines);
    void trimPool();
    void tellDesktopOfMail(const QByteArray& name, const QByteArray& text, const QByteArray& address, bool unverified);
    void tellWhereTheWindowWent();
    void mailSeen();
    void receiveChat(const QByteArray& name, const QByteArray& text);
    void receiveMail(const QByteArray& name, const QByteArray& text, const ThostAbout& host);
    // The Kestro link: started after the socket, announced with the join.
    void startLink();
    void announceLink(const QByteArray& location);
    void broadcastLinkAnnouncement();
    void linkPeerChanged(const QByteArray& name);
    void refreshPeerDetails();
    bool storeLinkMail(const QByteArray& name, const QByteArray& text, const QHostAddress& from);
    void announceMail(const QByteArray& name, const QByteArray& text, const QByteArray& address, bool verified);
    void startFileTransfers();
    QByteArray selectedName() const;
    QByteArray fileTargetOfSelection();
    void updateTrayTip();

    std::unique_ptr<SendPath> m_sendPath;
    LinkService* m_link = nullptr;
    FileTransfers* m_files = nullptr;
    PeerDetails* m_peerDetails = nullptr;
    QByteArray m_peerDetailsAddress;  // the row's, as Peer details shows it
    DropRules* m_dropRules = nullptr; // of Shape1 and Label1
    TForm2* m_form2 = nullptr;
    TForm3* m_form3 = nullptr;
    TForm4* m_form4 = nullptr;
    EndOfSession* m_endOfSession = nullptr;
    DesktopNotifier* m_desktopNotifier = nullptr;
    int m_newMail = 0;                      // since the Messages window was last opened
    std::unique_ptr<ChatHistory> m_history; // while the history is on
    QTimer* m_poolFrame = nullptr;          // while it runs, chat lines wait for its end
    QStringList m_pendingPool;              // the newest lines waiting for the frame's end
    MailNotices m_mailNotices;
    MailLimits m_mailLimits{[this] { return mailbox.freeBytes(); }}; // what is stored, per address and in all
    AnswerLimit m_enumAnswers;                                       // who-is-there answers per asking address
    bool m_entryDocked = false;
    bool m_shown = false;
    bool m_sessionEnding = false;  // nobody is there to confirm an error box
    bool m_rosterFullTold = false; // the peer list's cap is said once
    bool m_askingToEnd = false;    // a question before the end is open
    // The status line: the latest report (the title until there is one),
    // after a word on a broadcast address that reaches none of this
    // computer's networks.
    QString m_statusTitle;
    QString m_statusReport;
    QString m_networkHint;
    bool m_reportIsSendError = false; // the next send that works clears it
};
