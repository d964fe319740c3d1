// What the Configuration, compose and Messages windows share as a user
// meets them: a focused button takes Enter, and opening a window the user
// minimised brings it back into sight.
#include "core/Mailbox.h"
#include "core/Notices.h"
#include "core/Tpacket.h"
#include "net/TudpSocket.h"
#include "tests/support/Contrast.h"
#include "tests/support/KeyInput.h"
#include "ui/SendPath.h"
#include "ui/TForm2.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"
#include "ui/Tconfig.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using testsupport::pressKey;

// Each test gets a temporary config folder and an empty Tconfig, with errors and messages
// collected in reports. TearDown fails the test if any window showed one.
class DialogWindowsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_savedConfigHome = qgetenv("XDG_CONFIG_HOME");
        // Settings the windows load or save land in the temporary folder, and the previous value
        // is restored in TearDown.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path()));
        Tconfig = {};
        m_savedNotices = notices();
        // The notice handlers are saved first and put back in TearDown, so the capture ends with
        // the test.
        notices().showError = [this](const QString& text) { reports.append(text); };
        notices().showMessage = [this](const QString& text) { reports.append(text); };
        // The compose window's socket stays closed: its OK sends nothing anywhere.
        socket.OnError = [](const QByteArray&, int) {};
    }

    void TearDown() override
    {
        notices() = m_savedNotices;
        qputenv("XDG_CONFIG_HOME", m_savedConfigHome);
        Tconfig = {};
        EXPECT_TRUE(reports.isEmpty()) << reports.join(QLatin1Char('\n')).toStdString();
    }

    // The window pointer, its open command and its buttons are used together by every test below.
    // The open command repeats what the main window does to show it.
    struct Window {
        const char* name;
        QWidget* window;
        std::function<void()> open; // what the main window's command does
        QList<QPushButton*> buttons;
        QList<QWidget*> typingPlaces; // where Enter belongs to the control
    };

    // Converts pointers to different widget types into a single QWidget* list.
    template <typename... Widgets> static QList<QWidget*> widgets(Widgets*... items)
    {
        return {static_cast<QWidget*>(items)...};
    }

    // Built on each call from the fixture's forms, so the pointers always refer to this test's
    // windows.
    std::vector<Window> windows()
    {
        return {
            {"Configuration",
             &form2,
             [this] { form2.ShowMe(); },
             {form2.Button1, form2.Button2},
             widgets(form2.Edit1, form2.Edit2, form2.CheckBox1)},
            {"compose",
             &form4,
             [this] { form4.SendMessageTo("alpha", "127.0.0.1"); },
             {form4.Button1, form4.Button2},
             widgets(form4.Memo1)},
            {"Messages", &form3, [this] { form3.ReadMail(); }, {form3.Button1, form3.Button2}, widgets(form3.Memo1)},
        };
    }

    // Members are built in declaration order. The mailbox needs m_dir's path, form3 needs the
    // mailbox, and form4 needs sendPath, which in turn needs the socket. Reordering these lines
    // would hand an object a member not yet built.
    QTemporaryDir m_dir;
    QStringList reports;
    Mailbox mailbox{m_dir.filePath(QStringLiteral("messages.txt"))};
    TudpSocket socket;
    NameBuf namebuf = makeNameBuf("sender name");
    TForm2 form2;
    TForm3 form3{mailbox};
    SendPath sendPath{socket};
    TForm4 form4{sendPath};

private:
    QByteArray m_savedConfigHome;
    Notices m_savedNotices;
};

TEST_F(DialogWindowsTest, EnterOnAFocusedButtonPressesItAndNowhereElse)
{
    for (const Window& w : windows()) {
        for (QPushButton* button : w.buttons) {
            // Both the main Return key and the keypad Enter key, which comes with KeypadModifier,
            // must press the focused button.
            for (const auto& [key, modifiers] :
                 {std::pair{Qt::Key_Return, Qt::NoModifier}, std::pair{Qt::Key_Enter, Qt::KeypadModifier}}) {
                SCOPED_TRACE(std::string(w.name) + " " + button->text().toStdString() + " key " + std::to_string(key));
                // The window is opened afresh for each button and key.
                w.open();
                int pressed = 0;
                // The counter is disconnected right after the press, so later presses in the loop
                // are not counted against this button.
                const auto counting = QObject::connect(button, &QPushButton::clicked, [&] { ++pressed; });
                pressKey(button, key, QStringLiteral("\r"), modifiers);
                QObject::disconnect(counting);
                EXPECT_EQ(pressed, 1);
            }
        }
        // Enter in a text box or on the window presses no button.
        for (QWidget* place : w.typingPlaces + QList<QWidget*>{w.window}) {
            SCOPED_TRACE(std::string(w.name) + " " + place->metaObject()->className());
            w.open();
            int pressed = 0;
            QList<QMetaObject::Connection> counting;
            for (QPushButton* button : w.buttons)
                counting.append(QObject::connect(button, &QPushButton::clicked, [&] { ++pressed; }));
            pressKey(place, Qt::Key_Return, QStringLiteral("\r"));
            for (const auto& connection : counting)
                QObject::disconnect(connection);
            EXPECT_EQ(pressed, 0);
            // Enter neither pressed a button nor closed the window.
            EXPECT_TRUE(w.window->isVisible());
        }
    }
}

TEST_F(DialogWindowsTest, OpeningAMinimisedWindowBringsItBackIntoSight)
{
    for (const Window& w : windows()) {
        SCOPED_TRACE(w.name);
        w.open();
        // processEvents lets the window system apply the minimised state before it is asserted.
        w.window->showMinimized();
        QApplication::processEvents();
        ASSERT_TRUE(w.window->isMinimized());

        // The same command, repeated on the minimised window, must restore it.
        w.open();

        EXPECT_TRUE(w.window->isVisible());
        EXPECT_FALSE(w.window->isMinimized());
    }
}

TEST_F(DialogWindowsTest, AMinimisedComposeWindowIsRetargetedOnlyTogetherWithBeingShown)
{
    // The window is first opened for alpha, then minimised, then asked to send to beta.
    form4.SendMessageTo("alpha", "127.0.0.1");
    form4.showMinimized();
    QApplication::processEvents();

    form4.SendMessageTo("beta", "127.0.0.2");

    EXPECT_FALSE(form4.isMinimized());
    EXPECT_TRUE(form4.isVisible());
    // The name sits between U+2068 and U+2069, the Unicode isolate marks, so a right-to-left name
    // cannot reorder the rest of the title.
    EXPECT_EQ(form4.windowTitle(), QStringLiteral("Send message to \u2068beta\u2069"));
    EXPECT_EQ(form4.targetAddress, QByteArrayLiteral("127.0.0.2"));
}

TEST_F(DialogWindowsTest, AMessagesWindowMinimisedFromMaximisedComesBackMaximised)
{
    form3.ReadMail();
    ASSERT_TRUE(form3.isMaximized());
    // OR-ing the flag keeps WindowMaximized set next to WindowMinimized. That is what lets
    // ReadMail bring the window back maximised.
    form3.setWindowState(form3.windowState() | Qt::WindowMinimized);
    form3.ReadMail();
    EXPECT_FALSE(form3.isMinimized());
    EXPECT_TRUE(form3.isMaximized());
}

} // namespace

namespace {

// The dialogs draw no fills of their own: under a dark and a light palette
// every text stands out from its ground.
TEST_F(DialogWindowsTest, EveryTextIsReadableUnderADarkAndALightPalette)
{
    // The application palette is saved and restored at the end, so the other tests keep the
    // default one.
    const QPalette saved = QApplication::palette();
    // A stored mail gives the Messages window text to show.
    mailbox.appendReceived(QByteArrayLiteral("a stored mail"));
    const struct {
        const char* name;
        QPalette palette;
    } palettes[] = {{"dark", testsupport::darkPalette()}, {"light", testsupport::lightPalette()}};
    for (const auto& p : palettes) {
        SCOPED_TRACE(p.name);
        QApplication::setPalette(p.palette);
        for (const Window& w : windows()) {
            w.open();
            QApplication::processEvents();
            // The typing places, buttons and every label in the window all count as text to check.
            QList<QWidget*> texts = w.typingPlaces;
            for (QPushButton* button : w.buttons)
                texts.append(button);
            for (QLabel* label : w.window->findChildren<QLabel*>())
                texts.append(label);
            for (QWidget* text : texts) {
                SCOPED_TRACE(std::string(w.name) + " " + text->metaObject()->className());
                // grab renders the widget as it is drawn now. The contrast measured in that image
                // must reach kReadable.
                EXPECT_GE(testsupport::textContrast(text->grab().toImage()), testsupport::kReadable);
            }
        }
    }
    QApplication::setPalette(saved);
}

} // namespace
