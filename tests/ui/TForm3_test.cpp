#include "ui/TForm3.h"

#include "core/Mailbox.h"
#include "core/Messenger.h"
#include "tests/support/NoticeRecorder.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <vector>

#include <gtest/gtest.h>

namespace {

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
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    // A window over a mailbox loaded from the given file bytes.
    void loadFrom(const QByteArray& bytes)
    {
        writeFile(bytes);
        mailbox.load();
    }

    QTemporaryDir m_dir;
    testsupport::NoticeRecorder recorder;
    std::vector<QString>& errors = recorder.errorBoxes;
    Mailbox mailbox{m_dir.filePath(QStringLiteral("messages.txt"))};
    TForm3 form{mailbox};
};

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

TEST_F(TForm3Test, ReadMailShowsEachItemFollowedByALineBreak)
{
    loadFrom("first\r\n");
    mailbox.appendReceived(mailEntry("alpha", "Hi, alpha\r\n\r\nsee you"));

    form.ReadMail();

    EXPECT_EQ(form.Memo1->toPlainText(),
              QStringLiteral("first\nFROM : alpha\n--------\nHi, alpha\n\nsee you\n"
                             "---------\n\n\n"));
}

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

TEST_F(TForm3Test, ASecondReadMailDiscardsUnsavedEdits)
{
    loadFrom("kept\r\n");
    form.ReadMail();
    form.Memo1->setPlainText(QStringLiteral("edited away"));

    form.ReadMail();

    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("kept\n"));
}

TEST_F(TForm3Test, ClearThenTheCloseBoxChangesNothing)
{
    loadFrom("kept\r\n");
    form.ReadMail();
    form.Button1Click();
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());

    form.close();

    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(mailbox.items(), QList<QByteArray>{"kept"});
    EXPECT_EQ(fileBytes(), QByteArray("kept\r\n"));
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
    EXPECT_EQ(serializeMailbox(form.memoItems()), serializeMailbox(mailbox.items()));
}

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

    EXPECT_EQ(errors, std::vector<QString>{QStringLiteral("Cannot create file messages.txt.")});
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(mailbox.items(), parseMailboxText("edited\r\n" + entry + "\r\n"));

    // Once the way is clear, saving again keeps the arrived mail exactly once.
    ASSERT_TRUE(QDir(m_dir.path()).rmdir(QStringLiteral("messages.txt")));
    form.Button2Click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(fileBytes(), "edited\r\n" + entry + "\r\n");
}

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

} // namespace
