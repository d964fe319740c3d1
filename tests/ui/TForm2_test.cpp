/*
 * Drives the settings dialog TForm2 through its widgets and handlers. ShowMe and ShowWelcome fill
 * the boxes. Button1Click (OK) checks the address, then writes the profile file and the global
 * Tconfig record. Button2Click (Cancel) and close() leave both alone. Each test gets a fresh
 * temporary folder as its config home and a reset Tconfig, so defaults show when no file exists
 * and any write lands in that folder. Error boxes and messages collect in a NoticeRecorder for the
 * checks, and the name lookup and network list are replaced through the form's nameCheck->lookup
 * and networkView hooks.
 */
#include "ui/TForm2.h"

#include "core/ProfileFile.h"
#include "core/Tpacket.h"
#include "net/NameCheck.h"
#include "tests/support/EventLoop.h"
#include "tests/support/KeyInput.h"
#include "tests/support/NoticeRecorder.h"
#include "tests/support/ScopedConfigHome.h"
#include "ui/Tconfig.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::NoticeRecorder;
using testsupport::pressKey;
using testsupport::ScopedConfigHome;
using testsupport::typeText;

// Members are built in declaration order, and that order matters. m_dir exists before m_configHome
// points the config home at its path, and both exist before form is built, so the form never sees
// the real config home. errors is a reference to recorder.errorBoxes, so clearing either empties
// both.
class TForm2Test : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp ends the test before its body runs, so no check runs against
        // a folder that was never made.
        ASSERT_TRUE(m_dir.isValid());
        // Tconfig is a global shared by every test. Resetting it before and after each one keeps a
        // value taken by one test's OK out of the next test's default checks.
        Tconfig = {};
    }

    void TearDown() override { Tconfig = {}; }

    // Used by the write-failure test to move the config home to a deliberately broken folder after
    // the form already exists.
    static void setConfigHome(const QString& folder) { ScopedConfigHome::pointAt(folder); }

    // Where the form's settings file lives while the config home points at m_dir.
    QString iniPath() const { return m_dir.filePath(QStringLiteral("Kestro.ini")); }

    // Writes the exact bytes given, so tests control the CRLF line ends and can include bytes that
    // are not UTF-8. A failed open aborts only this helper; the calling test goes on.
    void writeIni(const QByteArray& bytes) const
    {
        QFile file(iniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // A missing file and an empty file both come back as empty bytes here.
    QByteArray iniBytes() const
    {
        QFile file(iniPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Reads through the same profile reader as the code under test. The "<missing>" default tells
    // an absent key apart from an empty value.
    QByteArray fileValue(const char* key) const { return profileReadString(iniPath(), "main", key, "<missing>"); }

    QTemporaryDir m_dir;
    ScopedConfigHome m_configHome{m_dir.path()};
    NoticeRecorder recorder;
    std::vector<QString>& errors = recorder.errorBoxes;
    TForm2 form;
};

// Without a file, ShowMe only reads. The tray box is on, the name and address show their defaults,
// and no file is created as a side effect.
TEST_F(TForm2Test, WithNoSettingsFileShowsTheDefaultsAndWritesNothing)
{
    form.ShowMe();

    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.CheckBox1->isChecked());
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("setup"));
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("192.168.0.255"));
    EXPECT_FALSE(QFileInfo::exists(iniPath()));
    EXPECT_TRUE(errors.empty());
}

// The second ShowMe reaches a dialog that is already visible. It throws away the unsaved name and
// tray edits made below and reloads both from the file.
TEST_F(TForm2Test, ShowMeFillsFromTheFileAndRefillsAnOpenDialog)
{
    writeIni("[main]\r\npcname=alpha\r\nsystray=0\r\nbroadcast=10.0.0.255\r\n");
    form.ShowMe();
    EXPECT_FALSE(form.CheckBox1->isChecked());
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("alpha"));
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("10.0.0.255"));

    form.Edit2->setText(QStringLiteral("unsaved"));
    form.CheckBox1->setChecked(true);
    form.ShowMe();

    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.CheckBox1->isChecked());
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("alpha"));
}

TEST_F(TForm2Test, CancelAndTheCloseBoxWriteNothing)
{
    const struct {
        const char* name;
        void (*close)(TForm2&);
    } cases[] = {
        {"Cancel", [](TForm2& f) { f.Button2Click(); }},
        {"close box", [](TForm2& f) { f.close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.ShowMe();
        form.CheckBox1->setChecked(false);
        form.Edit2->setText(QStringLiteral("edited"));
        form.Edit1->setText(QStringLiteral("10.9.9.255"));

        // Called through a function pointer, so each case exercises a different way of closing
        // with the same edits in place.
        c.close(form);

        EXPECT_FALSE(form.isVisible());
        EXPECT_FALSE(QFileInfo::exists(iniPath()));
        EXPECT_TRUE(Tconfig.systray);
        EXPECT_EQ(Tconfig.pcname, QByteArray("setup"));
        EXPECT_EQ(Tconfig.broadcast, QByteArray("192.168.0.255"));
        // The next opening shows the file's values again.
        form.ShowMe();
        EXPECT_EQ(form.Edit2->text(), QStringLiteral("setup"));
        form.Button2Click();
    }
}

// The name is stored exactly as typed, with its outer spaces and as UTF-8 bytes. Only the address
// is trimmed. The tray box is written as "1" or "0". After the first pass the file exists, so
// later passes overwrite the file written before.
TEST_F(TForm2Test, OkTakesTheNameAsTypedAndTheAddressWithoutSpacesAround)
{
    const struct {
        const char* name;
        bool checked;
        QString nameText;
        QString broadcastText;
        QByteArray pcname;
        QByteArray systray;
        QByteArray broadcast;
    } cases[] = {
        {"empty name", true, QString(), QStringLiteral("10.1.2.255"), "", "1", "10.1.2.255"},
        {"tray off", false, QStringLiteral("beta"), QStringLiteral("10.0.0.255"), "beta", "0", "10.0.0.255"},
        {"spaces kept in the name, not around the address", true, QStringLiteral(" gamma "),
         QStringLiteral(" 10.0.0.255 "), " gamma ", "1", "10.0.0.255"},
        {"typed text travels as UTF-8", true, QStringLiteral("Bj\u00f6rn"), QStringLiteral("10.0.0.255"),
         "Bj\xc3\xb6rn", "1", "10.0.0.255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.ShowMe();
        form.CheckBox1->setChecked(c.checked);
        form.Edit2->setText(c.nameText);
        form.Edit1->setText(c.broadcastText);

        form.Button1Click();

        EXPECT_FALSE(form.isVisible());
        EXPECT_TRUE(errors.empty());
        // Tconfig takes the same values as the file, with systray as a bool rather than the
        // "1"/"0" text.
        EXPECT_EQ(Tconfig.systray, c.checked);
        EXPECT_EQ(Tconfig.pcname, c.pcname);
        EXPECT_EQ(Tconfig.broadcast, c.broadcast);
        // Raw lines: reading a profile value trims its spaces.
        const QByteArray file = iniBytes();
        // Anchoring each key between a newline and CRLF pins the exact value. A trimmed or longer
        // value would not match, and the empty-name case still requires a "pcname=" line with
        // nothing after it.
        EXPECT_TRUE(file.contains("\npcname=" + c.pcname + "\r\n")) << file.constData();
        EXPECT_TRUE(file.contains("\nsystray=" + c.systray + "\r\n")) << file.constData();
        EXPECT_TRUE(file.contains("\nbroadcast=" + c.broadcast + "\r\n")) << file.constData();
    }
}

// recorder.clear() at the top of each pass makes the count exactly one message per refused OK. The
// message quotes the text as typed, so for the empty case it begins with two quote marks.
TEST_F(TForm2Test, OkRefusesABroadcastAddressThatIsNoneAndSaysWhich)
{
    const struct {
        const char* name;
        QString typed;
    } cases[] = {
        {"words", QStringLiteral("not an address")},      {"a number too large", QStringLiteral("192.168.0.256")},
        {"three numbers", QStringLiteral("10.0.255")},    {"empty", QString()},
        {"not a host name", QStringLiteral("h\u00f6st")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        form.ShowMe();
        form.Edit2->setText(QStringLiteral("edited"));
        form.Edit1->setText(c.typed);

        form.Button1Click();

        ASSERT_EQ(recorder.messages.size(), 1u);
        EXPECT_TRUE(recorder.messages.front().startsWith("\"" + c.typed + "\" is not an address"))
            << recorder.messages.front().toStdString();
        EXPECT_TRUE(form.isVisible()) << "the dialog stays open";
        // Focus returns to broadcastBox with the whole typed text selected, ready to be typed
        // over.
        EXPECT_EQ(form.focusWidget(), form.broadcastBox) << "on the wrong entry";
        EXPECT_EQ(form.Edit1->selectedText(), c.typed);
        EXPECT_FALSE(QFileInfo::exists(iniPath()));
        // The name edited to "edited" must not reach Tconfig, so a refused address takes no field
        // at all.
        EXPECT_EQ(Tconfig.pcname, QByteArray("setup")) << "nothing taken";
        form.Button2Click();
    }
}

TEST_F(TForm2Test, AHostNameIsLookedUpWithoutHoldingUpTheWindow)
{
    // The resolver of the test answers "known" after a moment, any other name never.
    form.nameCheck->lookup = [](const QByteArray& name, QObject* context, std::function<void(bool)> answer) {
        if (name == "known" || name == "nowhere")
            QTimer::singleShot(20, context, [answer = std::move(answer), name] { answer(name == "known"); });
    };
    // A 200 ms limit lets the unanswered case finish quickly.
    form.nameCheck->timeoutMs = 200;
    const struct {
        const char* name;
        QString typed;
        bool taken;
        QString message;
    } cases[] = {
        {"a name with an address", QStringLiteral("known"), true, QString()},
        {"a name without", QStringLiteral("nowhere"), false,
         QStringLiteral("The host name \"nowhere\" has no IPv4 address here")},
        {"no answer in time", QStringLiteral("silent.example"), false,
         QStringLiteral("The host name \"silent.example\" could not be looked up within 4 seconds")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        form.ShowMe();
        form.Edit1->setText(c.typed);

        form.Button1Click();
        EXPECT_TRUE(form.isVisible()) << "still open while the name is looked up";
        // While the lookup runs, OK is disabled and the address box is read-only, so the text
        // being checked cannot change under it.
        EXPECT_FALSE(form.Button1->isEnabled());
        EXPECT_TRUE(form.Edit1->isReadOnly());
        form.Button1Click(); // a second OK meanwhile changes nothing
        // Button1 coming back on marks that the answer, or the time limit, has been handled.
        ASSERT_TRUE(testsupport::runEventLoopUntil([this] { return form.Button1->isEnabled(); }));

        EXPECT_EQ(form.isVisible(), !c.taken);
        // Only a name with an address is written. For the others fileValue falls back to
        // "<missing>" because no file exists. toLatin1 is enough here because the typed names are
        // ASCII.
        EXPECT_EQ(fileValue("broadcast"), c.taken ? c.typed.toLatin1() : QByteArray("<missing>"));
        if (c.message.isEmpty()) {
            EXPECT_TRUE(recorder.messages.empty());
        } else {
            ASSERT_EQ(recorder.messages.size(), 1u);
            EXPECT_TRUE(recorder.messages.front().startsWith(c.message)) << recorder.messages.front().toStdString();
        }
        EXPECT_FALSE(form.Edit1->isReadOnly());
        // Removing the file returns each case to having none, which the next case's "<missing>"
        // check relies on.
        QFile::remove(iniPath());
        form.Button2Click();
    }

    // Cancel while the name is looked up: nothing is ever taken.
    form.ShowMe();
    form.Edit1->setText(QStringLiteral("known"));
    form.Button1Click();
    form.Button2Click();
    // The 20 ms answer for "known" still arrives after Cancel. Running the loop for 100 ms lets it
    // land, and the checks show the form ignores it and turns OK back on.
    testsupport::runEventLoopFor(100);
    EXPECT_FALSE(QFileInfo::exists(iniPath()));
    EXPECT_TRUE(form.Button1->isEnabled());
}

TEST_F(TForm2Test, TheBroadcastListOffersEachNetworkOfThisComputer)
{
    InterfaceAddress wlan{"wlan0", 0xc0a80117, 0xffffff00}; // 192.168.1.23/24
    InterfaceAddress eth{"eth0", 0x0ae73904, 0xffffff00};   // 10.231.57.4/24
    form.networkView = [&] { return NetworkView{{wlan, eth}, "eth0"}; };
    writeIni("[main]\r\nbroadcast=172.16.255.255\r\n");
    form.ShowMe();
    ASSERT_EQ(form.broadcastBox->count(), 2);
    EXPECT_EQ(form.broadcastBox->itemText(0), QStringLiteral("10.231.57.255"));
    EXPECT_EQ(form.broadcastBox->itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("eth0, 10.231.57.4/24"));
    EXPECT_EQ(form.broadcastBox->itemText(1), QStringLiteral("192.168.1.255"));
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("172.16.255.255")) << "the saved value, not the first offer";

    // A host's address typed in full stays as typed, though an offer starts like it.
    form.Edit1->clear();
    typeText(form.Edit1, QStringLiteral("10.231.57.2"));
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("10.231.57.2"));

    // Picking an offer writes its text into the address box, and OK then saves that text.
    form.broadcastBox->setCurrentIndex(1);
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("192.168.1.255"));
    form.Button1Click();
    EXPECT_EQ(fileValue("broadcast"), QByteArray("192.168.1.255"));
}

// The welcome fills name and address from its arguments, and the tray box still starts on. Cancel
// leaves Tconfig at its defaults and writes nothing, while OK on a second welcome writes all three
// keys.
TEST_F(TForm2Test, TheWelcomeOffersItsValuesOverTheDefaultsAndCancelWritesNothing)
{
    form.ShowWelcome("Ada Lovelace", "10.231.57.255");
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.CheckBox1->isChecked());
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("Ada Lovelace"));
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("10.231.57.255"));
    form.Button2Click();
    EXPECT_FALSE(QFileInfo::exists(iniPath()));
    EXPECT_EQ(Tconfig.pcname, QByteArray("setup"));
    EXPECT_EQ(Tconfig.broadcast, QByteArray("192.168.0.255"));

    form.ShowWelcome("Ada Lovelace", "10.231.57.255");
    form.Button1Click();
    EXPECT_EQ(fileValue("pcname"), QByteArray("Ada Lovelace"));
    EXPECT_EQ(fileValue("broadcast"), QByteArray("10.231.57.255"));
    EXPECT_EQ(fileValue("systray"), QByteArray("1"));
}

// The file's single byte 0xE9 shows as "é" in the name box. Re-encoded as UTF-8 it would become
// two bytes. Because the name was not edited, OK writes the original single byte back and Tconfig
// holds it too.
TEST_F(TForm2Test, OkKeepsTheBytesOfValuesTheUserDidNotTouch)
{
    // A name written by an 8-bit peer's settings: not UTF-8.
    writeIni("[main]\r\npcname=caf\xe9\r\nsystray=1\r\nbroadcast=10.0.0.255\r\n");
    form.ShowMe();
    ASSERT_EQ(form.Edit2->text(), QStringLiteral("caf\u00e9"));

    form.Button1Click();

    EXPECT_EQ(fileValue("pcname"), QByteArray("caf\xe9"));
    EXPECT_EQ(Tconfig.pcname, QByteArray("caf\xe9"));
}

// Each case breaks a different folder under m_dir and points the config home there, so the file at
// iniPath is never touched. ShowMe's read reports one error, which is cleared so only the write
// error is counted. Even though the write fails, Tconfig already holds the new values and the
// dialog stays open.
TEST_F(TForm2Test, AWriteFailureShowsTheErrorAndLeavesTheDialogOpenWithTheRecordChanged)
{
    // Both stop root too: a directory in the file's place, a regular file as its folder.
    const struct {
        const char* name;
        void (*breakPath)(const QString& folder);
        QString configHome;
    } cases[] = {
        {"Kestro.ini is a directory",
         [](const QString& folder) { ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral("Kestro.ini"))); },
         QStringLiteral("dir")},
        {"its folder is a regular file",
         [](const QString& folder) {
             QFile file(folder);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         },
         QStringLiteral("file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        const QString folder = m_dir.filePath(c.configHome);
        c.breakPath(folder);
        setConfigHome(folder);
        form.ShowMe(); // reading the settings file tells why it is not used
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors.front().startsWith(QStringLiteral("The settings file "))) << errors.front().toStdString();
        errors.clear();
        form.CheckBox1->setChecked(false);
        form.Edit2->setText(QStringLiteral("delta"));
        form.Edit1->setText(QStringLiteral("10.7.7.255"));

        form.Button1->click(); // the button, whose connection guards the handler

        EXPECT_EQ(errors, std::vector<QString>{QStringLiteral("Unable to write to Kestro.ini.")});
        EXPECT_TRUE(form.isVisible());
        EXPECT_FALSE(Tconfig.systray);
        EXPECT_EQ(Tconfig.pcname, QByteArray("delta"));
        EXPECT_EQ(Tconfig.broadcast, QByteArray("10.7.7.255"));
        form.Button2Click();
    }
}

TEST_F(TForm2Test, TheNameBoxTakesWhatFitsIn29BytesButShowsALongerValueWhole)
{
    // Typed one character at a time: each either fits whole or is refused.
    const struct {
        const char* name;
        QString typed;
        QString kept;
    } typing[] = {
        {"ASCII", QString(35, QLatin1Char('n')), QString(29, QLatin1Char('n'))},
        // Two bytes each: 14 fit (28 bytes); the 15th would need 30.
        {"Greek", QString(29, QChar(0x03BB)), QString(14, QChar(0x03BB))},
        // The last byte left takes an ASCII letter but not a two-byte one.
        {"Greek then ASCII", QString(14, QChar(0x03BB)) + QStringLiteral("\u03BBab"),
         QString(14, QChar(0x03BB)) + QStringLiteral("a")},
        // Three bytes each: 9 fit (27 bytes), then two ASCII letters.
        {"euro signs", QString(12, QChar(0x20AC)) + QStringLiteral("xyz"),
         QString(9, QChar(0x20AC)) + QStringLiteral("xy")},
    };
    // Each case ends with OK, so Tconfig.pcname holds the kept text. makeNameBuf builds the sender
    // field, and reading its data as a C string up to the first zero byte must give the kept
    // text's full UTF-8.
    for (const auto& c : typing) {
        SCOPED_TRACE(c.name);
        form.ShowMe();
        form.Edit2->clear();
        typeText(form.Edit2, c.typed);
        EXPECT_EQ(form.Edit2->text(), c.kept);
        // What the box shows is what travels: the sender field holds all of it.
        form.Button1Click();
        const NameBuf sent = makeNameBuf(Tconfig.pcname);
        EXPECT_EQ(QByteArray(sent.data()), c.kept.toUtf8());
    }

    // A paste is cut to fit, never inside a character.
    form.ShowMe();
    form.Edit2->setText(QString(25, QLatin1Char('p')));
    form.Edit2->end(false);
    form.Edit2->insert(QStringLiteral("\u03BB\U0001F600"));
    EXPECT_EQ(form.Edit2->text(), QString(25, QLatin1Char('p')) + QStringLiteral("\u03BB"));
    form.Edit2->setText(QString(25, QLatin1Char('p')));
    form.Edit2->end(false);
    form.Edit2->insert(QStringLiteral("\U0001F600\U0001F600"));
    EXPECT_EQ(form.Edit2->text(), QString(25, QLatin1Char('p')) + QStringLiteral("\U0001F600"));

    // A saved 40-byte name already exceeds the limit. It is shown whole, typed letters are
    // refused, Backspace still works, and OK saves the 39 bytes left.
    const QByteArray longName(40, 'L');
    writeIni("[main]\r\npcname=" + longName + "\r\n");
    form.ShowMe();
    EXPECT_EQ(form.Edit2->text(), QString(40, QLatin1Char('L')));
    form.Edit2->end(false);
    typeText(form.Edit2, QStringLiteral("x"));
    EXPECT_EQ(form.Edit2->text(), QString(40, QLatin1Char('L')));
    pressKey(form.Edit2, Qt::Key_Backspace);
    EXPECT_EQ(form.Edit2->text(), QString(39, QLatin1Char('L')));

    form.Button1Click();
    EXPECT_EQ(fileValue("pcname"), QByteArray(39, 'L'));
}

// The first ShowMe and end() leave Edit2's caret at its end, so the second ShowMe has to put it
// back. processEvents lets the layout settle before widths are measured. The ASSERT_GT makes sure
// each text really overflows its box; otherwise the position check would pass trivially.
TEST_F(TForm2Test, ALongSavedValueOpensShowingItsStart)
{
    // Wider than the box; the box has been used before, caret at its end.
    const QByteArray name = "Start" + QByteArray(60, 'm') + "End";
    const QByteArray address = "Start" + QByteArray(60, '1') + "End";
    form.ShowMe();
    form.Edit2->end(false);
    writeIni("[main]\r\npcname=" + name + "\r\nbroadcast=" + address + "\r\n");
    form.ShowMe();
    QApplication::processEvents();
    for (QLineEdit* box : {form.Edit2, form.Edit1}) {
        SCOPED_TRACE(box->text().toStdString());
        ASSERT_GT(box->fontMetrics().horizontalAdvance(box->text()), box->width());
        EXPECT_EQ(box->cursorPosition(), 0);
        // The caret, and with it the text's first letter, is at the box's left.
        EXPECT_LT(box->inputMethodQuery(Qt::ImCursorRectangle).toRect().left(), box->width() / 4);
    }
}

// Focus starts on the address list, then each Tab moves through the tray box, the name, OK and
// Cancel in that order.
TEST_F(TForm2Test, TabOrderStartsAtTheBroadcastAddress)
{
    form.ShowMe();
    EXPECT_EQ(form.focusWidget(), form.broadcastBox);
    for (QWidget* next : {static_cast<QWidget*>(form.CheckBox1), static_cast<QWidget*>(form.Edit2),
                          static_cast<QWidget*>(form.Button1), static_cast<QWidget*>(form.Button2)}) {
        pressKey(form.focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(form.focusWidget(), next) << next->metaObject()->className();
    }
}

// None of the three keys, sent to either edit box or to the form itself, closes the dialog or
// writes a file.
TEST_F(TForm2Test, EnterAndEscapeNeitherSaveNorClose)
{
    form.ShowMe();
    for (QWidget* target :
         {static_cast<QWidget*>(form.Edit1), static_cast<QWidget*>(form.Edit2), static_cast<QWidget*>(&form)}) {
        for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            pressKey(target, key);
            EXPECT_TRUE(form.isVisible()) << key;
        }
    }
    EXPECT_FALSE(QFileInfo::exists(iniPath()));
}

} // namespace

// Each label's text, measured in its own font, must end before the address list begins, and so
// must the label's box. The fixed geometries pin the list and the name box at x 144.
TEST_F(TForm2Test, LabelsShowTheirWholeTextBeforeTheBoxes)
{
    // The desktop's stand-in for the dialog's font is wider than the design's.
    for (const QLabel* label : {form.Label1, form.Label2}) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_LE(label->x() + label->fontMetrics().horizontalAdvance(label->text()), form.broadcastBox->x());
        EXPECT_LE(label->geometry().right(), form.broadcastBox->x());
    }
    EXPECT_EQ(form.broadcastBox->geometry(), QRect(144, 64, 153, 21));
    EXPECT_EQ(form.Edit2->geometry(), QRect(144, 40, 153, 21));
}
