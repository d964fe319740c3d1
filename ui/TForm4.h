#pragma once

#include "ui/PlainDialog.h"

#include <QByteArray>
#include <QString>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class SendPath;

// The compose window: one private mail to one peer, sent as a single
// mkMail datagram straight to the peer's address, through the program's one
// send path, under the sender name that path carries. Modeless; a further drop
// re-targets the same window.
//
// The memo holds no more than one mail carries: an edit that would go beyond
// is refused as a whole and the line under the memo says so; otherwise that
// line says how many bytes are left. Escape and the close box close the
// window, asking first when it holds text the user typed.
class TForm4 : public PlainDialog {
    Q_OBJECT
public:
    // At most this many bytes travel as the mail's text (the memo's lines
    // joined by CR LF, UTF-8).
    static constexpr int kMailTextMax = 450;
    // Over the Kestro link a mail may be this long.
    static constexpr int kLinkMailTextMax = 64 * 1024;

    // How a mail to a computer that speaks the Kestro link goes: the main
    // window knows who does. Unset, every mail goes by the base protocol.
    enum class LinkSend {
        NotLink, // send it as a datagram
        Taken,   // the link has it: the window empties and hides
        Refused, // not sent, and the user was told why: the text stays
    };
    struct LinkRoute {
        std::function<bool(const QByteArray& name)> speaksLink;
        std::function<LinkSend(const QByteArray& name, const QByteArray& text)> send;
    };
    void setLinkRoute(LinkRoute route) { m_linkRoute = std::move(route); }

    explicit TForm4(SendPath& sendPath, QWidget* parent = nullptr);

    // Clears the memo, targets address, greets name and brings the window to the front.
    void SendMessageTo(const QByteArray& name, const QByteArray& address);
    // What the main window's ways to write to a peer do: SendMessageTo, but a
    // draft is never cleared without asking; one for the same peer only
    // comes to the front.
    void openFor(const QByteArray& name, const QByteArray& address);
    void Button1Click(); // OK: send the memo's text to the target, clear, hide
    void Button2Click(); // Cancel: hide, send nothing

    // The bytes OK would send: the memo's lines joined by CR LF, as typed.
    QByteArray mailText() const;
    int bytesLeft() const;
    // What one mail to the current peer may carry: more over the link.
    int textMax() const { return m_textMax; }

    // Open with text the user typed (more than the greeting, which alone is
    // no draft); such a window is never closed without asking.
    bool hasDraft() const;
    // The question about the draft, for whoever is about to end the program.
    QString draftQuestion() const;
    // Empties the memo and hides the window.
    void discardDraft();
    // Escape and the close box: hides the window, asking first about a draft.
    void closeAsking();

    QPlainTextEdit* Memo1;
    QPushButton* Button1;
    QPushButton* Button2;
    QLabel* bytesLeftLabel; // how many bytes still fit, or why an edit was refused
    QLabel* deliveryLabel;  // whether the peer can confirm that the mail arrived
    QByteArray targetAddress;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    friend class ComposeMemo;
    // Whether the memo would still fit with `inserted` in place of its selection.
    bool fitsWith(const QString& inserted);
    void refuse(qsizetype over);
    void enforceLimit();
    void showBytesLeft();

    SendPath& m_sendPath;
    LinkRoute m_linkRoute;
    int m_textMax = kMailTextMax;
    QByteArray m_peerName;
    QString m_greeting;    // the memo as SendMessageTo left it
    int m_changeStart = 0; // the range the latest edit inserted
    int m_changeEnd = 0;
    bool m_enforcing = false;
    bool m_asking = false; // the draft question is open
};
