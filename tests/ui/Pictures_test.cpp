#include "ui/Pictures.h"

#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

namespace {

// How far two pictures of one size are apart: the mean difference of their
// channels (alpha included), 0 to 255.
double meanDifference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int column = 0; column < x.width(); ++column) {
            const QRgb p = x.pixel(column, row);
            const QRgb q = y.pixel(column, row);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q))
                + std::abs(qAlpha(p) - qAlpha(q));
        }
    }
    return sum / (4.0 * x.width() * x.height());
}

QImage smoothlyAt(const QImage& image, int size)
{
    return image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Closer than this to the largest picture scaled down is the same picture;
// the letter box drawn at 16 px was 60 away from the network picture.
constexpr double kSamePicture = 25.0;

} // namespace

TEST(Pictures, TheWindowIconIsOnePictureAtEverySize)
{
    const QIcon icon = mainWindowIcon();
    const QImage largest = icon.pixmap(QSize(32, 32), 1.0).toImage();
    for (const int size : {16, 22, 24, 32}) {
        SCOPED_TRACE(size);
        const QImage shown = icon.pixmap(QSize(size, size), 1.0).toImage();
        ASSERT_EQ(QSize(size, size), shown.size());
        EXPECT_LT(meanDifference(smoothlyAt(largest, size), shown), kSamePicture);
    }
    EXPECT_GT(meanDifference(smoothlyAt(largest, 16), letterBoxPicture().toImage()), kSamePicture)
        << "the tolerance tells another picture apart";
}

// The hicolor icons the build renders for the package.
TEST(Pictures, TheInstalledIconIsOnePictureAtEverySize)
{
    const QString folder = QStringLiteral(KESTRO_BINARY_DIR "/packaging/icons/%1x%1/apps/org.kestro.kestro.png");
    const QImage largest(folder.arg(256));
    if (largest.isNull())
        GTEST_SKIP() << "the icons are not rendered in this build";
    for (const int size : {16, 32, 64, 128}) {
        SCOPED_TRACE(size);
        const QImage rendered(folder.arg(size));
        ASSERT_EQ(QSize(size, size), rendered.size());
        EXPECT_LT(meanDifference(smoothlyAt(largest, size), rendered), kSamePicture);
    }
}
