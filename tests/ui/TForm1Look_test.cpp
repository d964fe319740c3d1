// The main window as it is drawn: readable under a dark and a light desktop
// palette.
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

double luminance(QRgb rgb)
{
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}

double contrastRatio(QRgb a, QRgb b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A rendered rectangle holding text on a plain ground: the ground is its
// commonest colour, the text the colour farthest from it; their contrast
// ratio (1 for invisible text, 21 for black on white).
double textContrast(const QImage& image)
{
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb ground = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most)
            most = it.value(), ground = it.key();
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, contrastRatio(ground, it.key()));
    return best;
}

QPalette darkPalette()
{
    QPalette p;
    const QColor window(53, 53, 53);
    const QColor base(35, 35, 35);
    for (const auto role : {QPalette::Window, QPalette::Button})
        p.setColor(role, window);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText})
        p.setColor(role, QColor(238, 238, 236));
    p.setColor(QPalette::Light, QColor(80, 80, 80));
    p.setColor(QPalette::Midlight, QColor(70, 70, 70));
    p.setColor(QPalette::Mid, QColor(40, 40, 40));
    p.setColor(QPalette::Dark, QColor(25, 25, 25));
    p.setColor(QPalette::Shadow, Qt::black);
    return p;
}

QPalette lightPalette()
{
    QPalette p(QColor(239, 239, 239), QColor(239, 239, 239));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(role, Qt::black);
    p.setColor(QPalette::Base, Qt::white);
    return p;
}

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

// WCAG's minimum for body text.
constexpr double kReadable = 4.5;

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
            {"Send message", form->Label1}, {"Chat", form->Label2},          {"status line", form->Label3},
            {"instruction", form->Label4},  {"entry line", form->Edit1},     {"Read mail", form->ToolButton1},
            {"Configure", form->ToolButton2}, {"Exit program", form->ToolButton4}, {"chat pool", form->Memo1},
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
    const QRgb ground = image.pixel(4, image.height() / 2);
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
