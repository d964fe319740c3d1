#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include <cstdint>

class Mailbox;
class QFrame;
class QPlainTextEdit;
class QPushButton;

// The Messages window: the stored mail copied into an editor, and written
// back to the mailbox and "messages.txt" on "save && close".
class TForm3 : public QWidget {
    Q_OBJECT
public:
    explicit TForm3(Mailbox& mailbox, QWidget* parent = nullptr);
    ~TForm3() override;

    void ReadMail();     // fills Memo1 from the mailbox and shows the window
    void Button1Click(); // "Clear"
    void Button2Click(); // "save && close"

    // The mailbox items the memo holds now: one per line the user wrote.
    QList<QByteArray> memoItems() const;

    QPlainTextEdit* Memo1;
    QFrame* Panel1;
    QPushButton* Button1;
    QPushButton* Button2;

private:
    // Shown maximised the first time, later in the size state the user left.
    void showInSizeState();
    // Mail that arrived while the window is open joins the end of the memo,
    // so the user sees it before saving, and the save stores it once.
    void mailArrived();
    void appendToMemo(const QList<QByteArray>& items);

    Mailbox& m_mailbox;
    bool m_shownBefore = false;
    // Mail that arrives after the fill is not in the memo; it is kept on save.
    std::uint64_t m_receivedAtFill = 0;
    // The lines of the fill by the text they show, in order, so a line the
    // user left alone is written back byte for byte even when it is not UTF-8.
    QHash<QString, QList<QByteArray>> m_originalBytes;
};
