// The main window as it is drawn: readable under a dark and a light desktop
// palette.
#include "tests/support/Contrast.h"
#include "tests/ui/TForm1Support.h"

#include "ui/BevelPanel.h"
#include "ui/ToolStrip.h"

#include <QApplication>
#include <QHash>
#include <QImage>
#include <QLineEdit>
#include <QPalette>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace {

using form1test::MainWindowTest;
using testsupport::darkPalette;
using testsupport::kReadable;
using testsupport::lightPalette;
using testsupport::textContrast;

class MainWindowLookTest : public MainWindowTest {
protected:
    void TearDown() override
    {
        MainWindowTest::TearDown();
        QApplication::setPalette(m_savedPalette);
    }

private:
    QPalette m_savedPalette = QApplication::palette();
};

TEST_F(MainWindowLookTest, EveryTextIsReadableUnderADarkAndALightPalette)
{
    const struct {
        const char* name;
        QPalette palette;
    } palettes[] = {{"dark", darkPalette()}, {"light", lightPalette()}};
    for (const auto& p : palettes) {
        SCOPED_TRACE(p.name);
        QApplication::setPalette(p.palette);
        startForm();
        form->Edit1->setText(QStringLiteral("typed text"));
        QApplication::processEvents();
        const struct {
            const char* name;
            QWidget* widget;
        } texts[] = {
            {"Send message", form->Label1},   {"Chat", form->Label2},
            {"status line", form->Label3},    {"instruction", form->Label4},
            {"entry line", form->Edit1},      {"Read mail", form->ToolButton1},
            {"Configure", form->ToolButton2}, {"Exit program", form->ToolButton4},
            {"chat pool", form->Memo1},
        };
        for (const auto& t : texts) {
            SCOPED_TRACE(t.name);
            const QImage image = t.widget->grab().toImage();
            ASSERT_FALSE(image.isNull());
            EXPECT_GE(textContrast(image), kReadable);
        }
        // The window follows the desktop where it draws no fill of its own.
        EXPECT_EQ(form->Panel2->palette().color(QPalette::Window), p.palette.color(QPalette::Window));
        EXPECT_EQ(form->Label4->palette().color(QPalette::WindowText), p.palette.color(QPalette::WindowText));
        form.reset();
    }
}

} // namespace

namespace {

// A button drawn as one shows an edge of its own at rest: its outermost
// rows are not all the ground behind its caption. A flat one shows only its
// caption until hovered.
bool drawnAsAButton(const QImage& image)
{
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    const QRgb ground = std::max_element(counts.cbegin(), counts.cend()).key();
    const auto rowDiffers = [&](int y) {
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != ground)
                return true;
        return false;
    };
    return rowDiffers(0) && rowDiffers(image.height() - 1);
}

TEST_F(MainWindowLookTest, ToolBarCommandsLookLikeButtonsAtRest)
{
    QApplication::setPalette(lightPalette());
    startForm();
    QApplication::processEvents();
    for (QToolButton* button : {form->ToolButton1, form->ToolButton2, form->ToolButton4}) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_FALSE(button->underMouse());
        EXPECT_TRUE(drawnAsAButton(button->grab().toImage()));
    }
}

} // namespace

namespace {

// The pool gives up its height first, to nothing, so a short window still
// shows the strip and the whole tool bar.
TEST_F(MainWindowLookTest, ThePoolShrinksToNothingBeforeTheToolBarIsCutOff)
{
    startForm();
    const int fixedParts = 88 + 2 * 2 + 119 + 32; // list, bevels, strip, tool bar
    for (const int height : {300, 260, fixedParts}) {
        SCOPED_TRACE(height);
        form->resize(form->width(), height);
        QApplication::processEvents();
        EXPECT_EQ(form->height(), height);
        EXPECT_EQ(form->Memo1->height(), height - fixedParts);
        const QRect bar(form->ToolBar1->mapTo(form.get(), QPoint(0, 0)), form->ToolBar1->size());
        EXPECT_EQ(bar.height(), 32);
        EXPECT_LE(bar.bottom(), form->height() - 1);
    }
}

} // namespace
