#include "ui/Pictures.h"

#include <QImage>
#include <QPainter>

#include <algorithm>

namespace {

// The classic 16-colour palette, the colours these pictures use.
const QColor black(0, 0, 0);
const QColor maroon(128, 0, 0);
const QColor green(0, 128, 0);
const QColor olive(128, 128, 0);
const QColor navy(0, 0, 128);
const QColor grey(128, 128, 128);
const QColor silver(192, 192, 192);
const QColor red(255, 0, 0);
const QColor lime(0, 255, 0);
const QColor yellow(255, 255, 0);
const QColor blue(0, 0, 255);
const QColor white(255, 255, 255);

QImage canvas(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

// Filled rectangle with a one-pixel outline, both edges inclusive.
void box(QPainter& p, int x1, int y1, int x2, int y2, const QColor& fill, const QColor& outline)
{
    p.fillRect(x1, y1, x2 - x1 + 1, y2 - y1 + 1, outline);
    if (x2 - x1 >= 2 && y2 - y1 >= 2)
        p.fillRect(x1 + 1, y1 + 1, x2 - x1 - 1, y2 - y1 - 1, fill);
}

void dot(QPainter& p, int x, int y, const QColor& colour)
{
    p.fillRect(x, y, 1, 1, colour);
}

} // namespace

QPixmap letterBoxPicture()
{
    QImage image = canvas(16);
    QPainter p(&image);
    // The post with its foot.
    p.fillRect(7, 9, 2, 6, blue);
    p.fillRect(7, 9, 1, 6, navy);
    p.fillRect(5, 15, 6, 1, navy);
    // The box: rounded top, a slot, a red flag at the side.
    box(p, 2, 3, 13, 9, yellow, black);
    p.fillRect(3, 2, 10, 1, black);
    p.fillRect(3, 3, 10, 1, yellow);
    dot(p, 2, 3, Qt::transparent);
    dot(p, 13, 3, Qt::transparent);
    dot(p, 3, 3, black);
    dot(p, 12, 3, black);
    p.fillRect(4, 5, 8, 1, black);
    p.fillRect(3, 8, 10, 1, olive);
    p.fillRect(14, 1, 1, 6, black);
    p.fillRect(14, 1, 2, 2, red);
    return QPixmap::fromImage(image);
}

QPixmap networkPicture()
{
    QImage image = canvas(32);
    QPainter p(&image);
    // The line the boxes hang from.
    p.fillRect(1, 5, 30, 2, red);
    p.fillRect(1, 7, 30, 1, maroon);
    // Four boxes, each on a short cord.
    for (const int left : {1, 9, 17, 25}) {
        p.fillRect(left + 2, 8, 1, 3, black);
        box(p, left, 11, left + 5, 17, silver, black);
        p.fillRect(left + 1, 12, 4, 3, navy);
        dot(p, left + 4, 16, lime);
    }
    // The flash below: a zigzag from upper right to lower left.
    const QPoint flash[] = {{19, 19}, {13, 25}, {16, 25}, {11, 31}, {21, 23}, {17, 23}, {22, 19}};
    p.setPen(olive);
    p.setBrush(yellow);
    p.drawPolygon(flash, 7);
    return QPixmap::fromImage(image);
}

QPixmap computerPicture()
{
    QImage image = canvas(16);
    QPainter p(&image);
    // The monitor: frame, blue screen, a highlight in its corner.
    box(p, 2, 0, 13, 9, silver, black);
    box(p, 3, 1, 12, 7, blue, navy);
    dot(p, 4, 2, white);
    // Its neck.
    p.fillRect(6, 10, 4, 1, grey);
    // The system unit with its drive slot and green lamp.
    box(p, 0, 11, 15, 15, silver, black);
    p.fillRect(2, 13, 6, 1, grey);
    p.fillRect(12, 13, 2, 1, green);
    dot(p, 13, 13, lime);
    return QPixmap::fromImage(image);
}

QImage halved(const QImage& picture)
{
    const QImage source = picture.convertToFormat(QImage::Format_ARGB32);
    QImage half = canvas(source.width() / 2);
    for (int y = 0; y < half.height(); ++y) {
        for (int x = 0; x < half.width(); ++x) {
            // The colour most of the block's four pixels have, the first
            // of them on a tie; transparent where fewer than two are opaque.
            QRgb block[4];
            int opaque = 0;
            for (int i = 0; i < 4; ++i) {
                const QRgb pixel = source.pixel(2 * x + i % 2, 2 * y + i / 2);
                if (qAlpha(pixel) != 0)
                    block[opaque++] = pixel;
            }
            if (opaque < 2)
                continue;
            int best = 0;
            int bestCount = 0;
            for (int i = 0; i < opaque; ++i) {
                const int count = static_cast<int>(std::count(block, block + opaque, block[i]));
                if (count > bestCount) {
                    best = i;
                    bestCount = count;
                }
            }
            half.setPixel(x, y, block[best]);
        }
    }
    return half;
}

QPixmap networkPicture16()
{
    return QPixmap::fromImage(halved(networkPicture().toImage()));
}

QIcon mainWindowIcon()
{
    QIcon icon;
    icon.addPixmap(networkPicture16());
    icon.addPixmap(networkPicture());
    return icon;
}

QPixmap linkComputerPicture()
{
    QImage image = computerPicture().toImage();
    QPainter p(&image);
    // A padlock: the shackle over a gold body with a keyhole.
    box(p, 10, 8, 14, 12, QColor(255, 204, 0), black);
    p.fillRect(11, 5, 1, 3, black);
    p.fillRect(13, 5, 1, 3, black);
    p.fillRect(11, 5, 3, 1, black);
    dot(p, 12, 10, black);
    return QPixmap::fromImage(image);
}

QPixmap verifiedComputerPicture()
{
    QImage image = computerPicture().toImage();
    QPainter p(&image);
    // A tick, two pixels thick, on a white ground.
    p.fillRect(8, 9, 8, 7, white);
    const int tick[][2] = {{9, 12}, {10, 13}, {11, 14}, {12, 13}, {13, 12}, {14, 11}, {15, 10}};
    for (const auto& at : tick) {
        dot(p, at[0], at[1], green);
        dot(p, at[0], at[1] - 1, green);
    }
    return QPixmap::fromImage(image);
}

QPixmap keyChangedComputerPicture()
{
    QImage image = computerPicture().toImage();
    QPainter p(&image);
    // A yellow triangle with a black edge and a black mark.
    for (int row = 0; row < 7; ++row) {
        const int y = 9 + row;
        const int half = row / 2 + 1;
        p.fillRect(12 - half, y, 2 * half + 1, 1, row == 6 ? black : yellow);
        dot(p, 12 - half, y, black);
        dot(p, 12 + half, y, black);
    }
    p.fillRect(12, 11, 1, 2, black);
    dot(p, 12, 14, black);
    return QPixmap::fromImage(image);
}

QPixmap goneComputerPicture()
{
    QImage image = computerPicture().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            if (colour.alpha() == 0)
                continue;
            const int light = 128 + qGray(colour.rgb()) / 2;
            image.setPixelColor(x, y, QColor(light, light, light, colour.alpha()));
        }
    }
    return QPixmap::fromImage(image);
}
