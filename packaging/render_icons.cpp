// Renders the application icon for the hicolor icon theme from the pictures
// the windows draw, so the installed icon cannot drift from them:
//
//   kestro_render_icons OUTDIR ICON_NAME
//
// writes OUTDIR/<N>x<N>/apps/ICON_NAME.png for 32 (the network picture),
// its whole multiples 64, 128 and 256 and its half 16 (the same picture
// the windows show at that size), and OUTDIR/scalable/apps/ICON_NAME.svg:
// the network picture as one square per pixel, so every size keeps the
// drawing's sharp pixels. One picture at every size.

#include "ui/Pictures.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTextStream>

#include <cstdio>

namespace {

bool writePng(const QImage& image, const QString& folder, const QString& name)
{
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(folder).arg(image.width());
    return QDir().mkpath(dir) && image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"), "PNG");
}

QImage scaled(const QImage& image, int size)
{
    return image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

// One rectangle per run of equal pixels in a row; transparent pixels are left out.
QString svgOf(const QImage& picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    QString svg;
    QTextStream out(&svg);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << image.width() << "\" height=\"" << image.height()
        << "\" viewBox=\"0 0 " << image.width() << ' ' << image.height() << "\" shape-rendering=\"crispEdges\">\n";
    for (int y = 0; y < image.height(); ++y) {
        int x = 0;
        while (x < image.width()) {
            const QRgb pixel = image.pixel(x, y);
            int end = x + 1;
            while (end < image.width() && image.pixel(end, y) == pixel)
                ++end;
            if (qAlpha(pixel) != 0) {
                out << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << end - x << "\" height=\"1\" fill=\""
                    << QColor(pixel).name(QColor::HexRgb) << '"';
                if (qAlpha(pixel) != 255)
                    out << " fill-opacity=\"" << qAlpha(pixel) / 255.0 << '"';
                out << "/>\n";
            }
            x = end;
        }
    }
    out << "</svg>\n";
    return svg;
}

bool writeSvg(const QImage& image, const QString& folder, const QString& name)
{
    const QString dir = folder + QStringLiteral("/scalable/apps");
    QFile file(dir + QLatin1Char('/') + name + QStringLiteral(".svg"));
    return QDir().mkpath(dir) && file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(svgOf(image).toUtf8()) > 0 && file.flush();
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv); // QPixmap needs it; run on the offscreen platform
    const QStringList args = QGuiApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: kestro_render_icons OUTDIR ICON_NAME\n");
        return 2;
    }
    const QString& folder = args.at(1);
    const QString& name = args.at(2);
    const QImage small = networkPicture16().toImage();
    const QImage network = networkPicture().toImage();
    bool ok = writePng(small, folder, name) && writePng(network, folder, name) && writeSvg(network, folder, name);
    for (const int size : {64, 128, 256})
        ok = ok && writePng(scaled(network, size), folder, name);
    if (!ok) {
        std::fprintf(stderr, "kestro_render_icons: cannot write the icons into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
