#include "tray/TrayIconSizes.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace {

// The side of the square that size `from` gives at `to`: its largest
// whole multiple not above `to`.
int wholeMultiple(int from, int to)
{
    return from > 0 ? to / from * from : 0;
}

// The picture's own pixels, whatever the screen's scale.
QImage pixelsOf(const QIcon& picture, int size)
{
    return picture.pixmap(QSize(size, size), 1.0).toImage();
}

QImage atSize(const QIcon& picture, const QList<QSize>& sizes, int size)
{
    int best = 0; // the size whose whole multiple fills the square most
    for (const QSize& available : sizes) {
        const int side = available.width();
        if (available.height() != side || side > size)
            continue;
        if (side == size)
            return pixelsOf(picture, size);
        // Ties go to the larger original: fewer pixels made up.
        if (wholeMultiple(side, size) > wholeMultiple(best, size)
            || (wholeMultiple(side, size) == wholeMultiple(best, size) && side > best))
            best = side;
    }
    if (best == 0)
        return pixelsOf(picture, size); // only larger ones: Qt scales down
    const int side = wholeMultiple(best, size);
    const QImage scaled = pixelsOf(picture, best).scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    QImage square(size, size, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    QPainter painter(&square);
    painter.drawImage((size - side) / 2, (size - side) / 2, scaled);
    painter.end();
    return square;
}

} // namespace

QIcon atTraySizes(const QIcon& picture)
{
    if (picture.isNull())
        return picture;
    const QList<QSize> sizes = picture.availableSizes();
    QIcon icon;
    for (const int size : trayIconSizes)
        icon.addPixmap(QPixmap::fromImage(atSize(picture, sizes, size)));
    return icon;
}

QIcon withUnreadMark(const QIcon& traySizes)
{
    QIcon marked;
    for (const int size : trayIconSizes) {
        QImage image = pixelsOf(traySizes, size).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (image.size() != QSize(size, size)) {
            image = QImage(size, size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
        }
        const int side = std::max(5, (size * 7 + 8) / 16);
        const qreal ring = std::max<qreal>(1.0, size / 16.0);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, size > 16);
        painter.setPen(QPen(Qt::white, ring));
        painter.setBrush(QColor(220, 0, 0));
        const qreal inset = ring / 2;
        painter.drawEllipse(QRectF(size - side + inset, size - side + inset, side - ring, side - ring));
        painter.end();
        marked.addPixmap(QPixmap::fromImage(image));
    }
    return marked;
}
