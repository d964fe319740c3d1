/*
 * Checks atTraySizes, which makes an icon carry one picture for each size a tray host may ask for.
 * Each test builds an icon from pictures whose pixels all differ and passes it through
 * atTraySizes. It then reads the result back at one size and compares it pixel by pixel with a
 * source picture. That source is blown up by a whole factor, placed at an offset and surrounded by
 * transparency. A null icon stays null.
 */
#include "tray/TrayIconSizes.h"

#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Every pixel its own colour, so a misplaced pixel shows.
QImage distinctPixels(int size, int shade)
{
    // Red follows x, green follows y and blue is the fixed shade, so two pictures of the same size
    // still differ. With size 16, x = 15 gives red 15 * 255 / 16 = 239. Every pixel is fully
    // opaque, so it can be told apart from the transparent border.
    QImage image(size, size, QImage::Format_ARGB32);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            image.setPixel(x, y, qRgba(x * 255 / size, y * 255 / size, shade, 255));
    return image;
}

QIcon iconOf(const std::vector<QImage>& images)
{
    QIcon icon;
    for (const QImage& image : images)
        icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

// A tray size is square, so only the width is kept. The sides are sorted so the comparison does
// not depend on the order Qt lists them in.
std::vector<int> sizesOf(const QIcon& icon)
{
    std::vector<int> sides;
    for (const QSize& size : icon.availableSizes()) {
        EXPECT_EQ(size.width(), size.height());
        sides.push_back(size.width());
    }
    std::sort(sides.begin(), sides.end());
    return sides;
}

QImage at(const QIcon& icon, int size)
{
    // A device pixel ratio of 1.0 keeps the pixmap at exactly size × size. Converting to ARGB32
    // puts it in the same format as the sources, so pixel() values compare directly.
    return icon.pixmap(QSize(size, size), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Whether `image` holds `source` blown up `factor` times at (left, top),
// and nothing but transparency around it.
bool holdsScaled(const QImage& image, const QImage& source, int factor, int left, int top)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // The placed copy spans source.width() * factor pixels from left. For 22 with the 16
            // centred, left is 3, so x = 3 through 18 is inside.
            const bool inside = x >= left && y >= top && x < left + source.width() * factor
                && y < top + source.height() * factor;
            // Inside, each source pixel is repeated factor × factor times, which is what sharp
            // scaling without blending produces. Outside, only fully transparent black matches.
            const QRgb expected = inside ? source.pixel((x - left) / factor, (y - top) / factor) : qRgba(0, 0, 0, 0);
            if (image.pixel(x, y) != expected)
                return false;
        }
    }
    return true;
}

TEST(TrayIconSizes, EverySizeAHostMayAskFor)
{
    // One 16 picture is enough to yield all five sizes.
    EXPECT_EQ(sizesOf(atTraySizes(iconOf({distinctPixels(16, 0)}))), (std::vector<int>{16, 22, 32, 48, 64}));
}

TEST(TrayIconSizes, PixelsStaySharp)
{
    const QImage small = distinctPixels(16, 0);
    const QImage large = distinctPixels(32, 200);
    struct Case {
        const char* name;
        std::vector<QImage> picture;
        int size;
        QImage source; // what the size is made of
        int factor;
        int offset;
    };
    // An offset of 3 for 22 is (22 - 16) / 2. At 64, both 16 × 4 and 32 × 2 fill the whole square,
    // and the larger picture is expected. At 48, 16 × 3 fills it, while 32 × 1 would leave a
    // border, so the smaller one wins.
    const Case cases[] = {
        {"16 as it is", {small}, 16, small, 1, 0},
        {"22: the 16 centred", {small}, 22, small, 1, 3},
        {"32: each pixel 2 x 2", {small}, 32, small, 2, 0},
        {"48: each pixel 3 x 3", {small}, 48, small, 3, 0},
        {"64: each pixel 4 x 4", {small}, 64, small, 4, 0},
        {"a size the picture has is taken", {small, large}, 32, large, 1, 0},
        {"the larger picture where it fills as much", {small, large}, 64, large, 2, 0},
        {"the smaller one where it fills more", {small, large}, 48, small, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = at(atTraySizes(iconOf(c.picture)), c.size);
        ASSERT_EQ(image.size(), QSize(c.size, c.size));
        EXPECT_TRUE(holdsScaled(image, c.source, c.factor, c.offset, c.offset));
    }
}

TEST(TrayIconSizes, APictureLargerThanEverySizeIsScaledDown)
{
    const QIcon icon = atTraySizes(iconOf({distinctPixels(128, 0)}));
    for (const int size : trayIconSizes) {
        SCOPED_TRACE(size);
        const QImage image = at(icon, size);
        ASSERT_EQ(image.size(), QSize(size, size));
        // Scaling down blends pixels, so only the centre's opacity is checked, not its colour.
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255);
    }
}

TEST(TrayIconSizes, NoPictureStaysNone)
{
    EXPECT_TRUE(atTraySizes(QIcon()).isNull());
}

} // namespace
