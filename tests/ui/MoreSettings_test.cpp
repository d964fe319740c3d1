/*
 * Checks the More settings window. It shows defaults, and OK rewrites only the [extra] section of
 * the settings file while other sections stay byte for byte. OK also updates extraConfig, emits
 * applied with the values before and after, and makes or removes the autostart entry. Wrong
 * addresses and folders are named and selected with the window left open, and host names wait for
 * a lookup. The history folder is opened or its place told. The fixture points the XDG folders
 * into a temporary folder, collects notices in shown with an "error: " or "notice: " prefix, and
 * records each applied pair.
 */
#include "ui/MoreSettings.h"

#include "core/ExtraSettings.h"
#include "core/Notices.h"
#include "core/ProfileFile.h"
#include "net/NameCheck.h"
#include "tests/core/PlantedFiles.h"
#include "tests/support/EventLoop.h"
#include "tests/support/KeyInput.h"
#include "ui/ExtraConfig.h"
#include "ui/TForm2.h"
#include "ui/Tconfig.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Settings, autostart folder, installed entries and state in folders of the test.
class MoreSettingsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // All four variables are saved before any is changed, and TearDown puts each back.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_STATE_HOME"})
            m_savedEnv.append({name, qgetenv(name)});
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath("config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath("data")));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(m_dir.filePath("system")));
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_dir.filePath("state")));
        // Only the config folder is made. Data, system and state folders appear only where a test
        // writes or the window creates them.
        ASSERT_TRUE(QDir().mkpath(m_dir.filePath("config")));
        // Resetting extraConfig keeps a previous test's values from showing up in this one's
        // expectations.
        extraConfig = {};
        m_savedNotices = notices();
        notices().showError = [this](const QString& text) { shown.append("error: " + text); };
        notices().showMessage = [this](const QString& text) { shown.append("notice: " + text); };
        window = std::make_unique<MoreSettings>();
        QObject::connect(window.get(), &MoreSettings::applied,
                         [this](const ExtraSettings& before, const ExtraSettings& now) {
                             applied.append({before, now});
                         });
    }
    void TearDown() override
    {
        // The window is destroyed before the notice handlers are restored.
        window.reset();
        notices() = m_savedNotices;
        for (const auto& [name, value] : m_savedEnv)
            qputenv(name, value);
        extraConfig = {};
    }
    QString ini() const { return m_dir.filePath("config/Kestro.ini"); }
    QString autostartEntry() const { return m_dir.filePath("config/autostart/org.kestro.kestro.desktop"); }
    // Parent folders are made first. The result is true only when the file opened and every byte
    // was written.
    static bool write(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }
    static QByteArray read(const QString& path)
    {
        QFile file(path);
        // A missing file reads as "<no file>" rather than as empty, so it can never equal expected
        // contents.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
    }

    QTemporaryDir m_dir;
    std::unique_ptr<MoreSettings> window;
    QStringList shown;
    QList<std::pair<ExtraSettings, ExtraSettings>> applied;

private:
    QList<std::pair<const char*, QByteArray>> m_savedEnv;
    Notices m_savedNotices;
};

} // namespace

TEST_F(MoreSettingsTest, ShowsTheDefaultsWithoutASettingsFile)
{
    window->ShowMe();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(QStringLiteral("More settings"), window->windowTitle());
    EXPECT_TRUE(window->notifyBox->isChecked());
    EXPECT_EQ(QString(), window->addressesEdit->text());
    EXPECT_FALSE(window->historyBox->isChecked());
    EXPECT_FALSE(window->autostartBox->isChecked());
    EXPECT_FALSE(QFile::exists(ini())) << "opening writes nothing";
}

TEST_F(MoreSettingsTest, OkSavesItsOwnSectionOnlyAndPutsEverythingInEffect)
{
    // CRLF line ends and raw 0xe9 bytes in [main] must survive unchanged. The expected file starts
    // with exactly these bytes.
    const QByteArray main = "[main]\r\npcname=\xe9t\xe9\r\nsystray=0\r\nbroadcast=10.0.0.255\r\n";
    ASSERT_TRUE(write(ini(), main + "[extra]\r\nhistory=1\r\naddresses=10.1.0.255\r\n"));
    window->ShowMe();
    EXPECT_TRUE(window->historyBox->isChecked());
    EXPECT_EQ(QStringLiteral("10.1.0.255"), window->addressesEdit->text());

    window->notifyBox->setChecked(false);
    window->hideTextBox->setChecked(true);
    window->addressesEdit->setText(QStringLiteral(" 10.1.0.255, 10.2.0.7 ;10.1.0.255 "));
    window->historyBox->setChecked(false);
    window->autostartBox->setChecked(true);
    window->okClick();

    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(shown.isEmpty()) << shown.join('\n').toStdString();
    // The [extra] section is written whole, in a fixed key order, including keys this test never
    // touched, such as poollines and downloads.
    EXPECT_EQ(main
                  + "[extra]\r\nhistory=0\r\naddresses=10.1.0.255 10.2.0.7\r\nnotify=0\r\npoollines=10000\r\n"
                    "hidetext=1\r\ndownloads=\r\nacceptverified=0\r\n",
              read(ini()));
    ExtraSettings expected{false, {"10.1.0.255", "10.2.0.7"}, false};
    expected.hideMailText = true;
    EXPECT_EQ(expected, extraConfig);
    ASSERT_EQ(1, applied.size());
    // first holds the values from before OK, which include the file's single address. second holds
    // the new ones.
    EXPECT_EQ((QList<QByteArray>{"10.1.0.255"}), applied.at(0).first.extraAddresses);
    EXPECT_EQ(expected, applied.at(0).second);
    // No desktop entry is installed in any data folder, so the window writes a minimal entry of
    // its own.
    EXPECT_TRUE(read(autostartEntry()).startsWith("[Desktop Entry]\n")) << "a build never installed: the minimal entry";
    EXPECT_TRUE(read(autostartEntry()).contains("\" --user-mailbox\n"))
        << "the menu's mailbox, not the current folder's";

    // Off again removes the entry.
    window->ShowMe();
    EXPECT_TRUE(window->autostartBox->isChecked());
    window->autostartBox->setChecked(false);
    window->okClick();
    EXPECT_FALSE(QFile::exists(autostartEntry()));
}

TEST_F(MoreSettingsTest, AutostartCopiesTheInstalledEntry)
{
    const QByteArray installed = "[Desktop Entry]\nType=Application\nName=Kestro\nExec=kestro --in-data-home\n";
    // The same entry exists under XDG_DATA_HOME and XDG_DATA_DIRS. Only the data-home one may be
    // copied, byte for byte.
    ASSERT_TRUE(write(m_dir.filePath("data/applications/org.kestro.kestro.desktop"), installed));
    ASSERT_TRUE(
        write(m_dir.filePath("system/applications/org.kestro.kestro.desktop"), "[Desktop Entry]\nExec=other\n"));
    window->ShowMe();
    window->autostartBox->setChecked(true);
    window->okClick();
    EXPECT_EQ(installed, read(autostartEntry()));
}

TEST_F(MoreSettingsTest, CancelChangesNothingAndTheNextOpeningShowsTheFile)
{
    // Cancel must leave this file exactly as written here and make no autostart entry.
    ASSERT_TRUE(write(ini(), "[extra]\r\naddresses=a b\r\n"));
    window->ShowMe();
    window->addressesEdit->setText(QStringLiteral("c"));
    window->historyBox->setChecked(true);
    window->autostartBox->setChecked(true);
    window->cancelClick();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(QByteArray("[extra]\r\naddresses=a b\r\n"), read(ini()));
    EXPECT_FALSE(QFile::exists(autostartEntry()));
    EXPECT_TRUE(applied.isEmpty());
    window->ShowMe();
    EXPECT_EQ(QStringLiteral("a b"), window->addressesEdit->text());
    EXPECT_FALSE(window->historyBox->isChecked());
}

// The folder for received files: empty means the default, shown greyed;
// a whole path is saved as typed (cleaned); anything else is refused.
TEST_F(MoreSettingsTest, TheFolderForReceivedFilesAndAcceptingFromVerifiedComputers)
{
    window->ShowMe();
    // Tab from "Start with the session" still reaches OK at once; the file
    // settings follow Cancel.
    const auto nextTab = [](QWidget* from) {
        // Skips widgets that take no Tab focus, so the result is where Tab actually lands.
        QWidget* next = from->nextInFocusChain();
        while (!(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        return next;
    };
    EXPECT_EQ(window->okButton, nextTab(window->autostartBox));
    EXPECT_EQ(window->downloadsEdit, nextTab(window->cancelButton));
    EXPECT_EQ(QString(), window->downloadsEdit->text());
    EXPECT_EQ(defaultDownloadFolder(), window->downloadsEdit->placeholderText());
    EXPECT_FALSE(window->acceptVerifiedBox->isChecked());

    // The last wrong value has kProfileValueMax / 2 + 2 letters. Each é takes 2 bytes in UTF-8, so
    // it comes to kProfileValueMax + 3 bytes, past the limit.
    for (const QString& wrong : {QStringLiteral("Downloads/in"), QStringLiteral("~/in"),
                                 QStringLiteral("/") + QString(kProfileValueMax / 2 + 1, QChar(0xe9))}) {
        SCOPED_TRACE(wrong.left(20).toStdString()); // the last: short enough in letters, too long in bytes
        shown.clear();
        window->downloadsEdit->setText(wrong);
        window->okClick();
        ASSERT_EQ(1, shown.size());
        EXPECT_TRUE(shown.front().startsWith("notice: The folder for received files")) << shown.front().toStdString();
        EXPECT_TRUE(window->isVisible());
        // After the refusal, focus returns to the folder box so it can be corrected.
        EXPECT_EQ(window->focusWidget(), window->downloadsEdit);
        EXPECT_TRUE(applied.isEmpty());
        // A refused OK writes nothing at all.
        EXPECT_FALSE(QFile::exists(ini()));
    }

    // The surrounding spaces are trimmed and the double slash collapsed, giving /srv/in/box.
    window->downloadsEdit->setText(QStringLiteral(" /srv/in//box/ "));
    window->acceptVerifiedBox->setChecked(true);
    window->okClick();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(read(ini()).endsWith("downloads=/srv/in/box\r\nacceptverified=1\r\n")) << read(ini()).toStdString();
    EXPECT_EQ(QStringLiteral("/srv/in/box"), downloadFolderOf(extraConfig));
    EXPECT_TRUE(extraConfig.acceptVerified);

    window->ShowMe();
    EXPECT_EQ(QStringLiteral("/srv/in/box"), window->downloadsEdit->text());
    window->downloadsEdit->clear();
    window->okClick();
    // An empty box falls back to the default folder.
    EXPECT_EQ(defaultDownloadFolder(), downloadFolderOf(extraConfig));
}

TEST_F(MoreSettingsTest, AWrongAddressIsNamedAndSelectedAndTheWindowStaysOpen)
{
    const struct {
        const char* name;
        QByteArray saved;   // in the file; shown and left untouched
        QString typed;      // or typed instead
        QString wrong;      // what is named and selected
        int selectionStart; // where it is in the box
    } cases[] = {
        {"typed words", "", QStringLiteral("10.1.0.255 not-an_address 10.2.0.7"), QStringLiteral("not-an_address"), 11},
        // "10.1" is also the start of "10.1.0.255": the whole entry is selected.
        {"three numbers", "", QStringLiteral("10.1.0.255, 10.1"), QStringLiteral("10.1"), 12},
        {"saved before addresses were checked", "addresses=h\xf6st 10.0.0.1", QString(), QStringLiteral("h\u00f6st"),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shown.clear();
        ASSERT_TRUE(write(ini(), "[extra]\r\n" + c.saved + "\r\n"));
        const QByteArray before = read(ini());
        window->ShowMe();
        if (!c.typed.isEmpty())
            window->addressesEdit->setText(c.typed);
        // Checking history gives a change whose absence in extraConfig proves nothing was taken.
        window->historyBox->setChecked(true);

        window->okClick();

        ASSERT_EQ(shown.size(), 1);
        EXPECT_TRUE(shown.front().startsWith("notice: \"" + c.wrong + "\" is not an address"))
            << shown.front().toStdString();
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->focusWidget(), window->addressesEdit);
        EXPECT_EQ(window->addressesEdit->selectedText(), c.wrong);
        EXPECT_EQ(window->addressesEdit->selectionStart(), c.selectionStart);
        EXPECT_TRUE(applied.isEmpty());
        EXPECT_FALSE(extraConfig.chatHistory) << "nothing taken";
        // The file stays exactly as written, including the entry saved before addresses were
        // checked.
        EXPECT_EQ(read(ini()), before);
        window->cancelClick();
    }
}

TEST_F(MoreSettingsTest, HostNamesAreLookedUpBeforeTheyAreTaken)
{
    // A fake lookup answers after 10 ms through the window's event loop. Only gone.example has no
    // address.
    window->nameCheck->lookup = [](const QByteArray& name, QObject* context, std::function<void(bool)> answer) {
        QTimer::singleShot(10, context, [answer = std::move(answer), name] { answer(name != "gone.example"); });
    };
    window->ShowMe();
    window->addressesEdit->setText(QStringLiteral("vpn-gw 10.0.0.1 gone.example"));
    window->okClick();
    // While lookups are pending, OK stays disabled and the window open.
    EXPECT_FALSE(window->okButton->isEnabled()) << "OK waits for the answer";
    ASSERT_TRUE(testsupport::runEventLoopUntil([this] { return window->okButton->isEnabled(); }));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown.front().startsWith("notice: The host name \"gone.example\" has no IPv4 address"));
    // The name that failed is selected in the box, as a wrong address would be.
    EXPECT_EQ(window->addressesEdit->selectedText(), QStringLiteral("gone.example"));
    EXPECT_TRUE(window->isVisible());

    window->addressesEdit->setText(QStringLiteral("vpn-gw 10.0.0.1"));
    window->okClick();
    ASSERT_TRUE(testsupport::runEventLoopUntil([this] { return !window->isVisible(); }));
    // Host names are kept as typed, not replaced by the addresses found for them.
    EXPECT_EQ((QList<QByteArray>{"vpn-gw", "10.0.0.1"}), extraConfig.extraAddresses);
    EXPECT_EQ(1, applied.size());
}

TEST_F(MoreSettingsTest, AFileThatCannotBeWrittenIsReportedAndTheValuesStillApply)
{
    // A folder at the file's path makes both reading and writing fail.
    ASSERT_TRUE(QDir().mkpath(ini())); // a folder where the file should be
    window->ShowMe();
    window->historyBox->setChecked(true);
    // okClick is bypassed here because the failure report comes from the button's connection.
    window->okButton->click(); // the button's connection reports the failure
    // Why the file is not used, told as it was read, then the failure.
    ASSERT_EQ(2, shown.size());
    EXPECT_TRUE(shown.front().startsWith("error: The settings file ")) << shown.front().toStdString();
    EXPECT_EQ("error: Unable to write to Kestro.ini.", shown.back());
    EXPECT_TRUE(window->isVisible());
    // The checked history is in effect, and applied was emitted, even though nothing was saved.
    EXPECT_TRUE(extraConfig.chatHistory);
    EXPECT_EQ(1, applied.size());
}

TEST_F(MoreSettingsTest, OpenFolderShowsTheHistoryFolderOrTellsWhereItIs)
{
    const QString folder = m_dir.filePath("state/kestro");
    const QString told = "notice: No file manager opened the folder. The chat history is kept in " + folder;
    QStringList opened;
    // The opener is replaced. It reports success only when the path is a folder, which holds once
    // the window has made it.
    window->openFolder = [&](const QString& path, const std::function<void(bool)>& done) {
        opened.append(path);
        done(QFileInfo(path).isDir());
    };
    window->openHistoryClick();
    EXPECT_EQ(QStringList{folder}, opened) << "made first, so there is something to open";
    // modeOf reads the folder's permission bits, and only the owner may have any.
    EXPECT_EQ(0700u, modeOf(folder)) << "made as the history makes it, the user's alone";
    EXPECT_TRUE(shown.isEmpty());

    // An opener that reports failure leads to one notice naming the folder.
    window->openFolder = [](const QString&, const std::function<void(bool)>& done) { done(false); };
    window->openHistoryClick();
    EXPECT_EQ(QStringList{told}, shown);
}

// The desktop's opener as a process: what its exit says decides, not that it started.
TEST_F(MoreSettingsTest, AnOpenerThatFailsOrIsMissingShowsWhereTheFolderIs)
{
    const QString folder = m_dir.filePath("state/kestro");
    const QString told = "notice: No file manager opened the folder. The chat history is kept in " + folder;
    const QString script = m_dir.filePath("opener.sh");
    const QString argsFile = m_dir.filePath("opener-args");
    // The script writes each argument it gets on its own line to argsFile. It then exits with
    // OPENER_STATUS as its status.
    ASSERT_TRUE(write(
        script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + QFile::encodeName(argsFile) + "'\nexit \"$OPENER_STATUS\"\n"));
    ASSERT_TRUE(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Statuses 3 and 4, like a missing program, all lead to the notice. Only exit status 0 from a
    // program that ran does not.
    const struct {
        const char* name;
        QString program;
        QByteArray status;
        bool tells;
    } cases[] = {
        {"no method found (xdg-open's 3)", script, "3", true},
        {"the file manager failed (4)", script, "4", true},
        {"not installed", m_dir.filePath("no-such-opener"), "0", true},
        {"opened", script, "0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shown.clear();
        qputenv("OPENER_STATUS", c.status);
        window->openFolder = [&](const QString& path, const std::function<void(bool)>& done) {
            runFolderOpener(window.get(), c.program, path, done);
        };
        window->openHistoryClick();
        // The runner's QProcess is a child of the window. The case ends once that child has gone.
        ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return !window->findChild<QProcess*>(); }));
        EXPECT_EQ(c.tells ? QStringList{told} : QStringList(), shown);
    }
    qunsetenv("OPENER_STATUS");
    // argsFile holds the arguments of the last script run, the "opened" case: a single fully
    // encoded file URL.
    EXPECT_EQ(QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded).toUtf8() + "\n", read(argsFile))
        << "the folder goes as a URL, never as something that reads like an option";
}

TEST_F(MoreSettingsTest, HideTextFollowsTheFileAndOnlyWithNotificationsOn)
{
    // The file has hidetext on but notify off, so the box shows checked yet disabled.
    ASSERT_TRUE(write(ini(), "[extra]\r\nhidetext=1\r\nnotify=0\r\n"));
    window->ShowMe();
    EXPECT_TRUE(window->hideTextBox->isChecked());
    EXPECT_FALSE(window->hideTextBox->isEnabled()) << "no notification, nothing to hide";
    window->notifyBox->setChecked(true);
    EXPECT_TRUE(window->hideTextBox->isEnabled());
    // Tab goes from the box above to it, then on to the addresses.
    const auto tabFrom = [](QWidget* widget) {
        // do-while starts from the next widget, so the widget passed in is never returned.
        do
            widget = widget->nextInFocusChain();
        while (!(widget->focusPolicy() & Qt::TabFocus));
        return widget;
    };
    EXPECT_EQ(window->hideTextBox, tabFrom(window->notifyBox));
    EXPECT_EQ(window->addressesEdit, tabFrom(window->hideTextBox));
}

TEST_F(MoreSettingsTest, TheConfigurationDialogOpensItWithoutMovingItsOwnControls)
{
    TForm2 form2;
    // The More button must not overlap any of the dialog's own controls. The dialog's size and the
    // button places below must keep their designed values.
    const QList<QWidget*> designed = {form2.CheckBox1,    form2.Label2,  form2.Edit2,  form2.Label1,
                                      form2.broadcastBox, form2.Button1, form2.Button2};
    for (QWidget* control : designed)
        EXPECT_FALSE(control->geometry().intersects(form2.moreButton->geometry()))
            << control->metaObject()->className();
    EXPECT_EQ(QSize(366, 123), form2.size());
    EXPECT_TRUE(form2.rect().contains(form2.moreButton->geometry()));
    EXPECT_EQ(QRect(48, 96, 105, 25), form2.Button1->geometry());
    EXPECT_EQ(QRect(160, 96, 105, 25), form2.Button2->geometry());
    // The More button follows Button2 in the focus chain.
    EXPECT_EQ(form2.moreButton, form2.Button2->nextInFocusChain()) << "reached last by Tab";

    form2.show();
    form2.moreButton->click();
    EXPECT_TRUE(form2.moreSettings->isVisible());
    EXPECT_TRUE(form2.isVisible()) << "the Configuration dialog stays open";
}

TEST_F(MoreSettingsTest, EnterAndEscapeNeitherSaveNorClose)
{
    window->ShowMe();
    for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        // Return, keypad Enter and Escape are each pressed in the addresses box. The window stays
        // open after each key, and no settings file appears.
        testsupport::pressKey(window->addressesEdit, key);
        EXPECT_TRUE(window->isVisible()) << key;
    }
    EXPECT_FALSE(QFile::exists(ini()));
}
