#pragma once

#include "ui/PlainDialog.h"

#include <QByteArray>

class QPlainTextEdit;
class QPushButton;
class SendPath;

// The compose window: one private mail to one peer, sent as a single
// mkMail datagram straight to the peer's address, through the program's one
// send path, under the sender name that path carries. Modeless; a further drop
// re-targets the same window.
class TForm4 : public PlainDialog {
    Q_OBJECT
public:
    // At most this many bytes travel as the mail's text (the memo's lines
    // joined by CR LF, UTF-8).
    static constexpr int kMailTextMax = 450;

    explicit TForm4(SendPath& sendPath, QWidget* parent = nullptr);

    // Clears the memo, targets address, greets name and brings the window to the front.
    void SendMessageTo(const QByteArray& name, const QByteArray& address);
    void Button1Click(); // OK: send the memo's text to the target, clear, hide
    void Button2Click(); // Cancel: hide, send nothing

    // The bytes OK would send: the memo's lines joined by CR LF, as typed.
    QByteArray mailText() const;

    QPlainTextEdit* Memo1;
    QPushButton* Button1;
    QPushButton* Button2;
    QByteArray targetAddress;

private:
    void enforceLimit();

    SendPath& m_sendPath;
    int m_changeStart = 0; // the range the latest edit inserted
    int m_changeEnd = 0;
    bool m_enforcing = false;
};
