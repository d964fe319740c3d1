/*
 * Drives TForm3, the stored-mail window over a Mailbox backed by messages.txt in a temporary
 * folder. ReadMail shows the mailbox items in Memo1, one memo line per item plus its line break.
 * Button2Click (save & close) turns the memo lines back into items and writes the file, and
 * Button1Click clears the memo. The tests cover byte-for-byte round trips, mail arriving through
 * appendReceived while the window is open, the close-box question, and write failures. They also
 * cover mailboxes larger than kShownBytes, which show only their newest part, fill in slices and
 * can save in the background. Notices, errors and question answers go through a NoticeRecorder.
 */
#include "ui/TForm3.h"

#include "core/Mailbox.h"
#include "core/Messenger.h"
#include "core/TextCodec.h"
#include "tests/support/EventLoop.h"
#include "tests/support/KeyInput.h"
#include "tests/support/NoticeRecorder.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <vector>

#include <gtest/gtest.h>

namespace {

// mailbox takes its file path from m_dir and form is built over mailbox, so these members must
// stay in this declaration order.
class TForm3Test : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString filePath() const { return m_dir.filePath(QStringLiteral("messages.txt")); }

    void writeFile(const QByteArray& bytes) const
    {
        QFile file(filePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QByteArray fileBytes() const
    {
        QFile file(filePath());
        // An unreadable file returns a marker rather than empty bytes, so it never matches an
        // expected zero-byte file.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    // A window over a mailbox loaded from the given file bytes.
    void loadFrom(const QByteArray& bytes)
    {
        writeFile(bytes);
        // Reloading for each call lets a loop start every case from its own file bytes.
        mailbox.load();
    }

    // A large mailbox goes into the memo in slices; the window is read-only till then.
    void waitUntilFilled()
    {
        // The fill is complete once Memo1 leaves read-only. runEventLoopUntil lets the slices run,
        // and the fatal assert stops the test if that never happens.
        ASSERT_TRUE(testsupport::runEventLoopUntil([this] { return !form.Memo1->isReadOnly(); }));
    }

    QTemporaryDir m_dir;
    testsupport::NoticeRecorder recorder;
    std::vector<QString>& errors = recorder.errorBoxes;
    Mailbox mailbox{m_dir.filePath(QStringLiteral("messages.txt"))};
    TForm3 form{mailbox};
};

// Saving an empty memo still creates the file, with zero bytes.
TEST_F(TForm3Test, AnEmptyMailboxOpensEmptyAndSavesAZeroByteFile)
{
    form.ReadMail();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());

    form.Button2Click();

    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(mailbox.items().isEmpty());
    EXPECT_TRUE(QFile::exists(filePath()));
    EXPECT_EQ(fileBytes(), QByteArray());
    EXPECT_TRUE(errors.empty());
}

// Each case loads, shows and saves without touching the memo, and the file must come back
// unchanged. Some lines mix Windows-1252 and UTF-8 bytes. Others hold bytes the memo itself treats
// as breaks, so the shown text has to map back to the exact original bytes rather than be
// re-encoded.
TEST_F(TForm3Test, AnUnchangedSaveWritesTheFileBackByteForByte)
{
    const struct {
        const char* name;
        QByteArray file;
    } cases[] = {
        {"plain lines", "one\r\ntwo\r\n"},
        {"a last empty line", "one\r\n\r\n"},
        {"only empty lines", "\r\n\r\n\r\n"},
        {"Windows-1252 bytes", "FROM : caf\xe9\r\n--------\r\nna\xefve \x80 5\r\n"},
        {"UTF-8 and Windows-1252 mixed in one entry", "FROM : caf\xe9\r\n--------\r\nna\xc3\xafve\r\n"},
        {"the same text in both encodings", "caf\xe9\r\ncaf\xc3\xa9\r\ncaf\xe9\r\n"},
        {"a no-break space",
         "a\xc2\xa0"
         "b\r\n"},
        {"the editor's own line and frame breaks inside lines",
         "a\xe2\x80\xa8"
         "b\r\nc\xe2\x80\xa9"
         "d\r\ne\xef\xb7\x90"
         "f\xef\xb7\x91"
         "g\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loadFrom(c.file);
        form.ReadMail();
        form.Button2Click();
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(fileBytes(), c.file);
    }
}

// The received entry's inner CRLFs become memo line breaks inside one item. Like every item, it is
// followed by one more newline.
TEST_F(TForm3Test, ReadMailShowsEachItemFollowedByALineBreak)
{
    loadFrom("first\r\n");
    mailbox.appendReceived(mailEntry("alpha", "Hi, alpha\r\n\r\nsee you"));

    form.ReadMail();

    EXPECT_EQ(form.Memo1->toPlainText(),
              QStringLiteral("first\nFROM : alpha\n--------\nHi, alpha\n\nsee you\n"
                             "---------\n\n\n"));
}

// memoItems splits on line ends. A final newline closes the last line instead of starting an empty
// item, so "a\n\n" gives "a" and "", and "\n" alone gives one empty item. A typed U+2028 ends a
// line here, while one loaded from the file stays inside its line in the round-trip test above.
TEST_F(TForm3Test, MemoLinesBecomeOneItemEach)
{
    const struct {
        const char* name;
        QString memo;
        QList<QByteArray> items;
    } cases[] = {
        {"empty memo", QString(), {}},
        {"final line break adds no item", QStringLiteral("a\nb\n"), {"a", "b"}},
        {"no final line break", QStringLiteral("a\nb"), {"a", "b"}},
        {"a last empty line is kept", QStringLiteral("a\n\n"), {"a", ""}},
        {"a single line break", QStringLiteral("\n"), {""}},
        {"a typed line separator ends a line",
         QStringLiteral("a\u2028"
                        "b\n"),
         {"a", "b"}},
        {"typed text is UTF-8",
         QStringLiteral("Gr\u00fc\u00dfe\n"),
         {"Gr\xc3\xbc\xc3\x9f"
          "e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.ReadMail();
        form.Memo1->setPlainText(c.memo);
        EXPECT_EQ(form.memoItems(), c.items);
    }
}

// The 1000-byte line (200 × "word ") is drawn on several screen lines in a 200-pixel-wide window.
// The save must still write it as one item.
TEST_F(TForm3Test, ALongLineIsNotSplitWhereTheNarrowWindowWrapsIt)
{
    const QByteArray longLine = QByteArray("word ").repeated(200);
    loadFrom(longLine + "\r\nshort\r\n");
    form.ReadMail();
    form.showNormal();
    form.resize(200, 300);
    QApplication::processEvents();
    // The editor does wrap it into many screen lines...
    const QTextBlock first = form.Memo1->document()->firstBlock();
    ASSERT_NE(first.layout(), nullptr);
    ASSERT_GT(first.layout()->lineCount(), 1);

    form.Button2Click();

    // ...but it stays one item.
    EXPECT_EQ(mailbox.items(), (QList<QByteArray>{longLine, "short"}));
    EXPECT_EQ(fileBytes(), longLine + "\r\nshort\r\n");
}

// The memo's text is replaced with setPlainText rather than typed at the cursor as in the test
// that keeps edits, and the second ReadMail reloads the mailbox over it.
TEST_F(TForm3Test, ASecondReadMailDiscardsUnsavedEdits)
{
    loadFrom("kept\r\n");
    form.ReadMail();
    form.Memo1->setPlainText(QStringLiteral("edited away"));

    form.ReadMail();

    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("kept\n"));
}

// Clear changes only the memo. Closing with "Discard" leaves both the mailbox and the file with
// their one item.
TEST_F(TForm3Test, ClearThenTheCloseBoxChangesNothing)
{
    loadFrom("kept\r\n");
    form.ReadMail();
    form.Button1Click();
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());

    recorder.answer = QStringLiteral("Discard");
    form.close();

    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(mailbox.items(), QList<QByteArray>{"kept"});
    EXPECT_EQ(fileBytes(), QByteArray("kept\r\n"));
}

// Clear goes on the memo's undo stack, so Ctrl+Z brings the text back and the save writes the
// original file.
TEST_F(TForm3Test, ClearIsUndoneWithCtrlZ)
{
    loadFrom("first\r\nsecond\r\n");
    form.ReadMail();
    form.Button1Click();
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());

    testsupport::pressKey(form.Memo1, Qt::Key_Z, QString(), Qt::ControlModifier);

    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("first\nsecond\n"));
    form.Button2Click();
    EXPECT_EQ(fileBytes(), QByteArray("first\r\nsecond\r\n"));
}

// Inserting through a QTextCursor marks the document as having unsaved edits, which is what makes
// close() ask, and the recorder supplies the chosen answer. hide() ends each case without the
// close event, so no second question is asked.
TEST_F(TForm3Test, TheCloseBoxAsksAboutUnsavedEdits)
{
    const struct {
        const char* name;
        QString answer;
        bool open;
        QByteArray file;
    } cases[] = {
        {"Cancel keeps the window and the edits", QStringLiteral("Cancel"), true, "kept\r\n"},
        {"Discard closes and forgets them", QStringLiteral("Discard"), false, "kept\r\n"},
        {"Save saves and closes", QStringLiteral("Save"), false, "kept\r\nmy note\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loadFrom("kept\r\n");
        form.ReadMail();
        QTextCursor end(form.Memo1->document());
        end.movePosition(QTextCursor::End);
        end.insertText(QStringLiteral("my note"));
        recorder.clear();
        recorder.answer = c.answer;

        form.close();

        EXPECT_EQ(recorder.questions,
                  std::vector<QString>{QStringLiteral("Your changes to the stored mail are not saved. Save them?")});
        EXPECT_EQ(form.isVisible(), c.open);
        EXPECT_EQ(fileBytes(), c.file);
        if (c.open) {
            EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("kept\nmy note"));
        }
        form.hide();
    }

    // Without edits the close box asks nothing.
    recorder.clear();
    form.ReadMail();
    form.close();
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(recorder.questions.empty());
}

TEST_F(TForm3Test, ClearThenSaveEmptiesMailboxAndFile)
{
    loadFrom("gone\r\nalso gone\r\n");
    form.ReadMail();
    form.Button1Click();
    form.Button2Click();

    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(mailbox.items().isEmpty());
    EXPECT_EQ(fileBytes(), QByteArray());
}

// The note is typed at the end with insertPlainText, so the window holds unsaved edits. The second
// ReadMail keeps them and adds only the mail that arrived, and the save writes that mail once.
TEST_F(TForm3Test, ReadMailWhileTheWindowHoldsUnsavedEditsKeepsThem)
{
    loadFrom("old\r\n");
    form.ReadMail();
    QTextCursor end(form.Memo1->document());
    end.movePosition(QTextCursor::End);
    form.Memo1->setTextCursor(end);
    form.Memo1->insertPlainText(QStringLiteral("my note\n")); // typed by the user
    const QByteArray entry = mailEntry("beta", "meanwhile");
    mailbox.appendReceived(entry);

    form.ReadMail(); // "Read mail" pressed again

    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.Memo1->toPlainText(),
              QStringLiteral("old\nmy note\n") + QString::fromLatin1(entry).remove(QLatin1Char('\r')) + "\n")
        << "the edits stay and the new mail shows";
    form.Button2Click();
    EXPECT_EQ(fileBytes(), "old\r\nmy note\r\n" + entry + "\r\n") << "the new mail saved once";

    // Without edits, a press refills from the mailbox as always.
    form.ReadMail();
    mailbox.appendReceived(entry);
    form.ReadMail();
    // Comparing serialized forms checks that after the refill the memo and the mailbox hold the
    // same items.
    EXPECT_EQ(serializeMailbox(form.memoItems()), serializeMailbox(mailbox.items()));
}

// appendReceived alone updates the open memo, with no ReadMail. The save writes the edited text
// plus that entry, and the mailbox items equal the file parsed back.
TEST_F(TForm3Test, MailArrivingWhileTheWindowIsOpenSurvivesTheSave)
{
    loadFrom("old\r\n");
    form.ReadMail();
    form.Memo1->setPlainText(QStringLiteral("edited\n"));
    const QByteArray entry = mailEntry("beta", "while you were editing");
    mailbox.appendReceived(entry);
    EXPECT_EQ(form.Memo1->toPlainText(),
              QStringLiteral("edited\n") + QString::fromLatin1(entry).remove(QLatin1Char('\r')) + "\n")
        << "the user sees it before saving";

    form.Button2Click();

    EXPECT_EQ(mailbox.items(), parseMailboxText("edited\r\n" + entry + "\r\n"));
    EXPECT_EQ(fileBytes(), "edited\r\n" + entry + "\r\n");
}

TEST_F(TForm3Test, AWriteFailureShowsTheErrorAndKeepsTheWindowOpen)
{
    loadFrom("old\r\n");
    form.ReadMail();
    form.Memo1->setPlainText(QStringLiteral("edited\n"));
    const QByteArray entry = mailEntry("gamma", "arrived");
    mailbox.appendReceived(entry);
    // A directory in the file's place stops root as well.
    ASSERT_TRUE(QFile::remove(filePath()));
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("messages.txt")));

    form.Button2->click(); // the button, whose connection guards the handler

    // The error names the file. The window stays open with both the edit and the new entry, so
    // nothing is lost.
    EXPECT_EQ(errors, std::vector<QString>{QStringLiteral("Cannot create file messages.txt.")});
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.Memo1->toPlainText(),
              QStringLiteral("edited\n") + QString::fromLatin1(entry).remove(QLatin1Char('\r')) + "\n")
        << "the edits and the mail stay in the window";

    // Once the way is clear, saving again keeps the arrived mail exactly once.
    ASSERT_TRUE(QDir(m_dir.path()).rmdir(QStringLiteral("messages.txt")));
    form.Button2Click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(fileBytes(), "edited\r\n" + entry + "\r\n");
}

// The first ReadMail shows the window maximised. After the user restores and closes it, the next
// one opens normal. A minimised window is brought out of the minimised state.
TEST_F(TForm3Test, ShownMaximisedFirstAndLaterInTheStateTheUserLeft)
{
    form.ReadMail();
    EXPECT_TRUE(form.windowState().testFlag(Qt::WindowMaximized));

    form.showNormal();
    form.close();
    form.ReadMail();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.windowState().testFlag(Qt::WindowMaximized));

    form.showMinimized();
    form.ReadMail();
    EXPECT_FALSE(form.windowState().testFlag(Qt::WindowMinimized));
}

TEST_F(TForm3Test, ButtonsKeepTheirPlacesAndTheSaveButtonShowsOneAmpersand)
{
    form.ReadMail();
    form.showNormal();
    for (const QSize size : {QSize(435, 300), QSize(800, 600), QSize(300, 200)}) {
        SCOPED_TRACE(size.width());
        form.resize(size);
        QApplication::processEvents();
        // At each size the 41-pixel panel stays on the window's bottom edge, the memo ends right
        // above it, and both buttons keep fixed geometries.
        EXPECT_EQ(form.Panel1->height(), 41);
        EXPECT_EQ(form.Panel1->geometry().bottom(), form.height() - 1);
        EXPECT_EQ(form.Memo1->geometry().bottom() + 1, form.Panel1->y());
        EXPECT_EQ(form.Button1->geometry(), QRect(8, 8, 97, 25));
        EXPECT_EQ(form.Button2->geometry(), QRect(296, 8, 121, 25));
    }
    // "&&" shows a single "&" and marks no access key.
    EXPECT_EQ(QString(form.Button2->text()).replace(QStringLiteral("&&"), QStringLiteral("&")),
              QStringLiteral("save & close"));
    EXPECT_TRUE(QKeySequence::mnemonic(form.Button2->text()).isEmpty());
}

// A mailbox larger than the window shows: entries of about 450 bytes, and
// a line at the start that is no entry.
QByteArray largeMailbox(qint64 atLeast)
{
    QByteArray bytes = "a note from long ago\r\n";
    // Whole entries are added until the size reaches atLeast, so the result can exceed it by up to
    // one entry. Numbered FROM lines keep the entries distinct.
    for (int i = 0; bytes.size() < atLeast; ++i)
        bytes += "FROM : old" + QByteArray::number(i) + "\r\n--------\r\n" + QByteArray(400, 'x')
            + "\r\n---------\r\n\r\n\r\n";
    return bytes;
}

// Only the newest kShownBytes are shown. The shown part starts at the first "FROM : old" at or
// after cut = size − kShownBytes, and everything before that point is kept aside unchanged. Clear
// then empties only the shown part, so the save writes the kept-aside bytes followed by the note.
TEST_F(TForm3Test, ALargeMailboxShowsItsNewestPartAndASaveKeepsTheOlderMailByteForByte)
{
    const QByteArray old = largeMailbox(TForm3::kShownBytes + 100000);
    loadFrom(old);
    form.ReadMail();
    waitUntilFilled();
    EXPECT_FALSE(form.Memo1->document()->isUndoAvailable()) << "the fill is no edit to undo";

    ASSERT_NE(form.olderMail, nullptr);
    EXPECT_TRUE(form.olderMail->isVisible());
    EXPECT_TRUE(form.olderMail->text().startsWith(QStringLiteral("Only the newest mail is shown here.")));
    const QString memo = form.Memo1->toPlainText();
    EXPECT_TRUE(memo.startsWith(QStringLiteral("FROM : old"))) << "the shown part starts at an entry";
    EXPECT_LE(memo.size(), TForm3::kShownBytes);
    const qsizetype cut = old.size() - TForm3::kShownBytes;
    const qsizetype older = cut + old.mid(cut).indexOf("FROM : old");
    // wireText of the memo, with each LF made CRLF, must equal the file's tail from that entry's
    // start.
    ASSERT_EQ(old.mid(older), wireText(memo).replace("\n", "\r\n"));

    form.Button1Click(); // "Clear" empties what is shown, no more
    form.Memo1->setPlainText(QStringLiteral("kept note\n"));
    form.Button2Click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(fileBytes(), old.left(older) + "kept note\r\n");

    // Small again: the whole mailbox is shown and the line above it goes.
    loadFrom("small\r\n");
    form.ReadMail();
    EXPECT_FALSE(form.olderMail->isVisible());
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("small\n"));
}

// With the inline save limit at 0 the save goes to the background. Meanwhile Save is disabled and
// the memo is read-only, and a ReadMail pressed meanwhile does not stop it. Mail arriving during
// the save ends up after the edit.
TEST_F(TForm3Test, ASaveThatRunsInTheBackgroundKeepsMailArrivingMeanwhile)
{
    const QByteArray old = largeMailbox(TForm3::kShownBytes + 100000);
    loadFrom(old);
    mailbox.setInlineSaveLimit(0);
    form.ReadMail();
    waitUntilFilled();
    // older is the length of the kept-aside part: the file size minus the shown text measured as
    // file bytes.
    const qint64 older = old.size() - wireText(form.Memo1->toPlainText()).replace("\n", "\r\n").size();
    form.Memo1->setPlainText(QStringLiteral("edited\n"));

    form.Button2Click();
    EXPECT_TRUE(form.isVisible()) << "open until the save has ended";
    EXPECT_FALSE(form.Button2->isEnabled());
    EXPECT_TRUE(form.Memo1->isReadOnly());
    const QByteArray entry = mailEntry("beta", "during the save");
    mailbox.appendReceived(entry);
    form.ReadMail(); // pressed again meanwhile: the window comes to the front, the save goes on

    ASSERT_TRUE(testsupport::runEventLoopUntil([this] { return !form.isVisible(); }));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(fileBytes(), old.left(older) + "edited\r\n" + entry + "\r\n");
    EXPECT_TRUE(form.Button2->isEnabled());
    EXPECT_FALSE(form.Memo1->isReadOnly());
}

// The file is swapped after the window was filled, so the older part it kept no longer matches the
// disk. The background save reports that and leaves the window open with the edit and the new
// mail. The arrived entry is still appended to the replacement file.
TEST_F(TForm3Test, ABackgroundSaveThatFailsLeavesTheWindowOpenWithTheNewMail)
{
    const QByteArray old = largeMailbox(TForm3::kShownBytes + 100000);
    loadFrom(old);
    mailbox.setInlineSaveLimit(0);
    form.ReadMail();
    waitUntilFilled();
    form.Memo1->setPlainText(QStringLiteral("edited\n"));
    // Replaced since it was shown: the older mail it kept is no longer there to keep.
    ASSERT_TRUE(QFile::remove(filePath()));
    writeFile("another file\r\n");

    form.Button2Click();
    const QByteArray entry = mailEntry("beta", "during the save");
    mailbox.appendReceived(entry);
    ASSERT_TRUE(testsupport::runEventLoopUntil([this] { return !errors.empty(); }));
    EXPECT_TRUE(errors.front().startsWith(QStringLiteral("messages.txt was replaced on disk")));
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.Button2->isEnabled());
    EXPECT_EQ(form.Memo1->toPlainText(),
              QStringLiteral("edited\n") + QString::fromLatin1(entry).remove(QLatin1Char('\r')) + "\n");
    EXPECT_EQ(fileBytes(), "another file\r\n" + entry + "\r\n");
}

// Eight slices' worth of mail. Right after ReadMail only the first slice is in and both buttons
// are off. Mail arriving during the fill goes after the whole part. The fill itself leaves the
// document unmodified, so the save reproduces the old bytes plus the entry.
TEST_F(TForm3Test, ALargePartFillsInSlicesAndMailArrivingMeanwhileFollowsIt)
{
    const QByteArray old = largeMailbox(TForm3::kFillSliceBytes * 8);
    loadFrom(old);
    form.ReadMail();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.Memo1->isReadOnly()) << "nothing to edit or save before it is whole";
    EXPECT_FALSE(form.Button1->isEnabled());
    EXPECT_FALSE(form.Button2->isEnabled());
    EXPECT_LT(form.Memo1->toPlainText().size(), old.size() / 2) << "the first slice only";
    const QByteArray entry = mailEntry("beta", "during the fill");
    mailbox.appendReceived(entry);

    waitUntilFilled();
    EXPECT_TRUE(form.Button2->isEnabled());
    EXPECT_FALSE(form.Memo1->document()->isModified());
    form.Button2Click();
    EXPECT_EQ(fileBytes(), old + entry + "\r\n") << "the whole mailbox, the new mail once";
}

TEST_F(TForm3Test, ClosingTheWindowStopsTheFill)
{
    loadFrom(largeMailbox(TForm3::kFillSliceBytes * 8));
    form.ReadMail();
    ASSERT_TRUE(form.Memo1->isReadOnly());
    // Closing mid-fill stops it. After the loop runs, the memo is no longer read-only, and a later
    // ReadMail of a small mailbox shows only that mailbox, with no leftover slices.
    form.close();
    testsupport::runEventLoopFor(50);
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.Memo1->isReadOnly());

    loadFrom("small\r\n");
    form.ReadMail();
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("small\n"));
}

} // namespace

// The normal bounds are the outer ones: 435 x 300 at 200,108 with the frame
// the desktop gives the program's windows (learnt from the main window,
// shown before), not a client of that size inside a larger frame.
TEST_F(TForm3Test, TheNormalOuterBoundsHoldTheFrame)
{
    // A desktop window's frame margins are measured first. The maximised form's normal size must
    // be 435 × 300 with those margins taken off, and showing it normal must give exactly that
    // outer rectangle at 200,108.
    QWidget mainWindow;
    mainWindow.setGeometry(54, 16, 573, 429);
    mainWindow.show();
    // Without a drawn frame all margins would be zero and nothing could be learnt, so the test
    // stops here.
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return mainWindow.frameGeometry() != mainWindow.geometry(); }))
        << "the offscreen desktop draws no frame: nothing to learn from";
    const QMargins frame(mainWindow.geometry().left() - mainWindow.frameGeometry().left(),
                         mainWindow.geometry().top() - mainWindow.frameGeometry().top(),
                         mainWindow.frameGeometry().right() - mainWindow.geometry().right(),
                         mainWindow.frameGeometry().bottom() - mainWindow.geometry().bottom());

    form.ReadMail();
    ASSERT_TRUE(form.windowState().testFlag(Qt::WindowMaximized));
    EXPECT_EQ(QRect(QPoint(200, 108), QSize(435, 300).shrunkBy(frame)).size(), form.normalGeometry().size());
    form.showNormal();
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return form.frameGeometry() == QRect(200, 108, 435, 300); }))
        << "frame " << form.frameGeometry().x() << "," << form.frameGeometry().y() << " "
        << form.frameGeometry().width() << "x" << form.frameGeometry().height();
}
