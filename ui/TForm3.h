#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>

class Mailbox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// The Messages window: the stored mail copied into an editor, and written
// back to the mailbox and "messages.txt" on "save && close".
//
// A mailbox larger than kShownBytes is not copied whole: the editor holds the
// newest part, from an entry of its own, and a line above it says so; the
// older mail stays in the file byte for byte, and "Clear" and "save && close"
// change only the part shown. A large part fills the editor in slices, so
// the program keeps hearing the subnet, and a save that copies much older
// mail runs on in the background; meanwhile the window is read-only.
class TForm3 : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kShownBytes = qint64(4) << 20;
    // Bytes of mail put into the editor per turn of the event loop.
    static constexpr qint64 kFillSliceBytes = qint64(64) << 10;
    // The normal bounds, the window manager's frame included.
    static constexpr QRect kNormalOuter{200, 108, 435, 300};

    explicit TForm3(Mailbox& mailbox, QWidget* parent = nullptr);
    ~TForm3() override;

    void ReadMail();     // fills Memo1 from the mailbox and shows the window
    void Button1Click(); // "Clear": empties the memo, an edit that Ctrl+Z undoes
    void Button2Click(); // "save && close"

    // Open with edits not saved (nor being saved); such a window is never
    // closed without asking.
    bool hasUnsavedEdits() const;
    static QString editsQuestion();
    // For whoever is about to end the program: saves the edits; false when
    // the save failed at once (the window stays open and says why). A long
    // save goes on; the end of the program waits for it.
    bool saveEdits();
    // Forgets the edits and hides the window.
    void discardEdits();
    // The close box: hides the window, asking first about unsaved edits.
    void closeAsking();

    // The mailbox items the memo holds now: one per line the user wrote.
    QList<QByteArray> memoItems() const;

    QPlainTextEdit* Memo1;
    QFrame* Panel1;
    QPushButton* Button1;
    QPushButton* Button2;
    // Made when a mailbox too large to show whole is first shown.
    QLabel* olderMail = nullptr;

protected:
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Shown maximised the first time, later in the size state the user left.
    void showInSizeState();
    // Mail that arrived while the window is open joins the end of the memo,
    // so the user sees it before saving, and the save stores it once.
    void mailArrived();
    void appendToMemo(const QList<QByteArray>& items);
    void showOlderMail(qint64 olderBytes);
    void fillSome();
    void stopFilling();
    void setSaving(bool saving);
    void updateBusy();
    void saveEnded(const QString& error);

    Mailbox& m_mailbox;
    bool m_shownBefore = false;
    bool m_saving = false;
    bool m_filling = false;
    bool m_asking = false;  // the question about unsaved edits is open
    QByteArray m_fillBytes; // the view, from m_fillNext on still to go into the memo
    qsizetype m_fillNext = 0;
    QTimer* m_fillTimer = nullptr;
    qint64 m_olderBytes = 0;
    // Mail that arrives after the fill is not in the memo; it is kept on save.
    std::uint64_t m_receivedAtFill = 0;
    // The lines of the fill by the text they show, in order, so a line the
    // user left alone is written back byte for byte even when it is not UTF-8.
    QHash<QString, QList<QByteArray>> m_originalBytes;
};
