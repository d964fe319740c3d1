// The mailbox under the main window as a user's files meet it: mail is
// appended, never a rewrite per mail; folders and files the user cannot
// change the usual way; the end of a session that nobody watches.

#include "tests/ui/TForm1Support.h"

#include "core/Mailbox.h"
#include "tests/core/TestFiles.h"
#include "tests/ui/TForm1MailSupport.h"

#include <QApplication>
#include <QToolButton>

#include <csignal>

using namespace form1test;

namespace {

const QByteArray kEntry = "FROM : Alpha\r\n--------\r\nhello\r\n---------\r\n\r\n";

bool anError(const std::vector<QString>& events)
{
    return std::any_of(events.begin(), events.end(), [](const QString& e) { return e.startsWith("error: "); });
}

TEST_F(MainWindowTest, ArrivingMailIsAppendedAndWhatWasThereIsNotRewritten)
{
    const ScopedDataHome data(m_dir.filePath(QStringLiteral("data")));
    // Lone line feeds and a last line without its end: a rewrite would turn
    // them into CR LF; an append leaves them be and starts on a line of its own.
    const struct {
        const char* name;
        QByteArray before;
        QByteArray after;
    } cases[] = {
        {"CR LF lines", "old\r\n", "old\r\n" + kEntry + "\r\n"},
        {"lone line feeds", "a\nb\n", "a\nb\n" + kEntry + "\r\n"},
        {"a torn last entry", "FROM : x\r\n--", "FROM : x\r\n--\r\n" + kEntry + "\r\n"},
        {"an empty file", "", kEntry + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(QStringLiteral("messages.txt"), c.before));
        const ino_t inode = inodeOf(QStringLiteral("messages.txt"));
        startForm();
        LoopbackSocket peer("127.0.0.2");
        feed(peer, {datagram(mkMail, "Alpha", "hello")});
        EXPECT_EQ(readFile(QStringLiteral("messages.txt")), c.after);
        EXPECT_EQ(inodeOf(QStringLiteral("messages.txt")), inode) << "the same file, not a new one renamed over it";
        form.reset();
        EXPECT_EQ(readFile(QStringLiteral("messages.txt")), c.after)
            << "only appends: the end of the run rewrites nothing";
        EXPECT_FALSE(anError(events));
        events.clear();
        while (watcher.receiveNow()) { }
    }
}

TEST_F(MainWindowTest, AFolderThatRefusesNewFilesStillGetsTheMail)
{
    const ScopedDataHome data(m_dir.filePath(QStringLiteral("data")));
    ASSERT_TRUE(writeFile(QStringLiteral("messages.txt"), "old\r\n"));
    ASSERT_TRUE(giveToNobody(QStringLiteral("messages.txt")));
    // The settings must be the user's own: another's would be refused, and
    // the defaults would send beyond loopback.
    ASSERT_TRUE(giveToNobody(QStringLiteral("Kestro.ini")));
    {
        // The mailbox's owner runs Kestro: the folder is theirs, but closed.
        AsOrdinaryUser user(QDir::currentPath());
        ASSERT_TRUE(user.ok());
        startForm();
        ASSERT_TRUE(setMode(QDir::currentPath(), 0555));
        LoopbackSocket peer("127.0.0.2");
        feed(peer, {datagram(mkMail, "Alpha", "hello")});
        EXPECT_EQ(readFile(QStringLiteral("messages.txt")), "old\r\n" + kEntry + "\r\n");
        // The whole file too, where only that can do: the plain rewrite in place.
        form->mailbox.replace({"edited"});
        form.reset();
        EXPECT_EQ(readFile(QStringLiteral("messages.txt")), "edited\r\n");
        EXPECT_TRUE(setMode(QDir::currentPath(), 0755));
    }
    EXPECT_FALSE(anError(events));
}

TEST_F(MainWindowTest, AMailboxThatCannotBeReadIsNeverReplaced)
{
    const ScopedDataHome data(m_dir.filePath(QStringLiteral("data")));
    ASSERT_TRUE(writeFile(QStringLiteral("messages.txt"), "old mail\r\n"));
    ASSERT_TRUE(giveToNobody(QStringLiteral("messages.txt")));
    ASSERT_TRUE(setMode(QStringLiteral("messages.txt"), 0200));
    // The settings must be the user's own: another's would be refused, and
    // the defaults would send beyond loopback.
    ASSERT_TRUE(giveToNobody(QStringLiteral("Kestro.ini")));
    {
        AsOrdinaryUser user(QDir::currentPath());
        ASSERT_TRUE(user.ok());
        startForm();
        LoopbackSocket peer("127.0.0.2");
        feed(peer, {datagram(mkMail, "Alpha", "hello"), datagram(mkMail, "Alpha", "hello")});
        form.reset();
    }
    ASSERT_TRUE(setMode(QStringLiteral("messages.txt"), 0600));
    EXPECT_EQ(readFile(QStringLiteral("messages.txt")), "old mail\r\n" + kEntry + "\r\n" + kEntry + "\r\n");
    const auto errors = std::count_if(events.begin(), events.end(),
                                      [](const QString& e) { return e.startsWith("error: "); });
    EXPECT_EQ(errors, 1) << "told once, at start";
    EXPECT_EQ(events.front(), QStringLiteral("error: Cannot open file messages.txt."));
}

TEST_F(MainWindowTest, AFailedSaveAtTheEndOfTheSessionGoesToStandardError)
{
    const ScopedDataHome data(m_dir.filePath(QStringLiteral("data")));
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        ASSERT_TRUE(writeFile(QStringLiteral("messages.txt"), "old\r\n"));
        startForm();
        form->mailbox.replace({"edited"}); // the Messages window's save failed earlier
        ASSERT_TRUE(QFile::remove(QStringLiteral("messages.txt")));
        ASSERT_TRUE(QDir().mkdir(QStringLiteral("messages.txt")));
        ASSERT_EQ(::raise(signal), 0);
        ASSERT_TRUE(runEventLoopUntil([this] { return terminations == 1; }));
        testing::internal::CaptureStderr();
        form.reset();
        const std::string stderrText = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(anError(events)) << "no box waits for a click nobody will make";
        EXPECT_NE(stderrText.find("Cannot create file messages.txt."), std::string::npos) << stderrText;
        ASSERT_TRUE(QDir().rmdir(QStringLiteral("messages.txt")));
        terminations = 0;
        events.clear();
        while (watcher.receiveNow()) { }
    }
}

TEST_F(MainWindowTest, AFailedSaveAtAnExitTheUserAskedForIsShown)
{
    const ScopedDataHome data(m_dir.filePath(QStringLiteral("data")));
    startForm();
    form->mailbox.replace({"edited"});
    ASSERT_TRUE(QFile::remove(QStringLiteral("messages.txt")));
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("messages.txt")));
    form->ToolButton4->click();
    form.reset();
    EXPECT_EQ(events, std::vector<QString>{"error: Cannot create file messages.txt."});
}

TEST_F(MainWindowTest, TheSessionManagersQuitEndsTheProgram)
{
    const ScopedDataHome data(m_dir.filePath(QStringLiteral("data")));
    startForm();
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    EXPECT_TRUE(runEventLoopUntil([this] { return terminations == 1; }));
    EXPECT_TRUE(form->exiting);
    EXPECT_FALSE(form->notify1->hidden) << "the close proceeded instead of going to the tray";
}

} // namespace
