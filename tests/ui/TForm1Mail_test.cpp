// The main window: arriving mail.
#include "tests/ui/TForm1Support.h"

#include "core/MailLimits.h"
#include "core/Mailbox.h"
#include "tests/support/KeyInput.h"
#include "tests/ui/TForm1MailSupport.h"
#include "tray/Tnotify.h"
#include "ui/BevelPanel.h"
#include "ui/ShapeBox.h"
#include "ui/TForm4.h"
#include "ui/ToolStrip.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QToolButton>

#include <algorithm>
#include <csignal>
#include <iterator>

using namespace form1test;

namespace {

using testsupport::pressKey;

// Returns, in their original order, only the recorded events that start with the prefix; an empty
// result means none matched.
std::vector<QString> withPrefix(const std::vector<QString>& events, const QString& prefix)
{
    std::vector<QString> found;
    std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                 [&prefix](const QString& e) { return e.startsWith(prefix); });
    return found;
}

// Mail from a sender nobody listed is written to the mailbox file as soon as it arrives, before
// any beep or notice.
TEST_F(MainWindowTest, MailIsStoredInTheFileAtOnceThenBeepedAndAnnounced)
{
    ASSERT_TRUE(writeFile(QStringLiteral("messages.txt"), "old line\r\n"));
    startForm();
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Alpha", "Hi\r\nthere")});

    // Each entry has six lines: the FROM line, a short rule, the text with its own CR LF kept, a
    // longer rule and an empty line. In the file it is followed by one more CR LF.
    const QByteArray entry = "FROM : Alpha\r\n--------\r\nHi\r\nthere\r\n---------\r\n\r\n";
    EXPECT_EQ(form->mailbox.receivedCount(), 1u);
    // The entry is checked while the window is still open, so it must already be on disk rather
    // than held until shutdown.
    EXPECT_EQ(readFile(QStringLiteral("messages.txt")), "old line\r\n" + entry + "\r\n") << "a kill now loses nothing";
    EXPECT_EQ(events,
              (std::vector<QString>{"beep", "beep", "beep", "notice: You have new mail from \u2068Alpha\u2069"}));
    EXPECT_TRUE(rowsOf(*form).empty()) << "mail is accepted from unlisted senders and lists nobody";
    EXPECT_FALSE(watcher.receiveNow()) << "nothing is sent back";
}

TEST_F(MainWindowTest, EmptyMailAndBackToBackMailEachGetTheirEntryAndNotice)
{
    startForm();
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Alpha", ""), datagram(mkMail, "Beta", "second")});
    // An empty text still gets its own entry, with an empty body line between the two rules.
    ASSERT_EQ(readFile(QStringLiteral("messages.txt")),
              "FROM : Alpha\r\n--------\r\n\r\n---------\r\n\r\n\r\n"
              "FROM : Beta\r\n--------\r\nsecond\r\n---------\r\n\r\n\r\n");
    EXPECT_EQ(events,
              (std::vector<QString>{"beep", "beep", "beep", "notice: You have new mail from \u2068Alpha\u2069", "beep",
                                    "beep", "beep", "notice: You have new mail from \u2068Beta\u2069"}));
    // Two entries of six lines each give 12 items, so the empty body counts as a line of its own.
    EXPECT_EQ(parseMailboxText(readFile(QStringLiteral("messages.txt"))).size(), 12) << "six lines each";
}

TEST_F(MainWindowTest, MailThatCannotBeSavedIsStillKeptAndAnnounced)
{
    // The per-user data folder is kept inside the test folder, so any mail held back or recovered
    // stays there.
    const ScopedDataHome data(m_dir.filePath(QStringLiteral("data")));
    startForm();
    // A folder where the file should be: the save fails.
    ASSERT_TRUE(QFile::remove(QStringLiteral("messages.txt")));
    // A folder with the mailbox's name makes the file impossible to create, so this save fails.
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("messages.txt")));
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Alpha", "kept")});
    // The failed mail is held in memory as unwritten, and its beeps and notice still follow the
    // error.
    EXPECT_EQ(form->mailbox.unwrittenCount(), 1);
    EXPECT_EQ(events,
              (std::vector<QString>{"error: Cannot create file messages.txt.", "beep", "beep", "beep",
                                    "notice: You have new mail from \u2068Alpha\u2069"}));

    // The next save that works writes it.
    ASSERT_TRUE(QDir().rmdir(QStringLiteral("messages.txt")));
    feed(peer, {datagram(mkMail, "Beta", "too")});
    // Once the folder is gone, the next save writes the held mail first, ahead of the new one.
    EXPECT_TRUE(readFile(QStringLiteral("messages.txt")).startsWith("FROM : Alpha\r\n--------\r\nkept\r\n"));
}

TEST_F(MainWindowTest, MailBeyondAnAddressesLimitIsCountedNotStored)
{
    startForm();
    LoopbackSocket flooder("127.0.0.2");
    LoopbackSocket person("127.0.0.3");
    std::vector<QByteArray> flood;
    // Ten more than the per-address burst, so exactly ten of them should be refused.
    flood.reserve(MailLimits::kSenderBurst + 10);
    for (int i = 0; i < MailLimits::kSenderBurst + 10; ++i)
        flood.push_back(datagram(mkMail, "Flood", QByteArray::number(i)));
    feed(flooder, flood);
    feed(person, {datagram(mkMail, "Person", "still heard")});

    const QByteArray stored = readFile(QStringLiteral("messages.txt"));
    // Only the first kSenderBurst mails from the flooding address are stored.
    EXPECT_EQ(stored.count("FROM : Flood\r\n"), MailLimits::kSenderBurst);
    EXPECT_TRUE(stored.contains("FROM : Person\r\n--------\r\nstill heard\r\n")) << "another address is not held up";
    EXPECT_EQ(withPrefix(events, QStringLiteral("notice: You have new mail from \u2068Flood\u2069")).size(),
              std::size_t(MailLimits::kSenderBurst))
        << "mail beyond the limit gets no notice, no beep of its own";
    // The recorder confirms each notice at once, so each refusal shows as a
    // folded notice of its own; a desktop folds them into one.
    EXPECT_EQ(withPrefix(events, QStringLiteral("notice: 1 mail was refused and not stored, from 127.0.0.2")).size(),
              10u);
    // Three beeps for each stored mail: kSenderBurst from the flooder plus one from the second
    // address. For example, a burst of 5 gives 18.
    EXPECT_EQ(m_notices.beeps, 3 * (MailLimits::kSenderBurst + 1));
}

TEST_F(MainWindowTest, APlantedMailboxIsRefusedAtStartAndMailGoesToThePerUserOne)
{
    const ScopedDataHome data(m_dir.filePath(QStringLiteral("data")));
    // The mailbox name is made a symbolic link to another file before start, so the check at start
    // must catch it.
    const QString victim = m_dir.filePath(QStringLiteral("victim.bashrc"));
    ASSERT_TRUE(writeFile(victim, "alias ls='ls -F'\n"));
    ASSERT_TRUE(QFile::remove(QStringLiteral("messages.txt")));
    ASSERT_TRUE(QFile::link(victim, QStringLiteral("messages.txt")));
    startForm();
    const QString perUser = m_dir.filePath(QStringLiteral("data/kestro/messages.txt"));
    // Exactly one event is recorded at start. It names the absolute path that was refused and the
    // per-user path under XDG_DATA_HOME/kestro.
    EXPECT_EQ(
        events,
        std::vector<QString>{QStringLiteral("error: %1 is not used as the mailbox: it is a symbolic "
                                            "link. Mail goes to %2 instead.")
                                 .arg(QDir::current().absoluteFilePath(QStringLiteral("messages.txt")), perUser)});
    LoopbackSocket peer("127.0.0.2");
    feed(peer, {datagram(mkMail, "Mallory", "id > /tmp/x #")});
    form.reset();
    // After the window is gone, the link's target still holds only its old line, and the mail
    // arrived in the per-user file instead.
    EXPECT_EQ(readFile(victim), "alias ls='ls -F'\n");
    EXPECT_EQ(readFile(perUser), "FROM : Mallory\r\n--------\r\nid > /tmp/x #\r\n---------\r\n\r\n\r\n");
}

} // namespace
