#include "core/TextCodec.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>

namespace {

// Windows-1252 at 0x80..0x9F; its five undefined bytes keep their C1 code point.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString fromWindows1252(const QByteArray& bytes)
{
    QString result(bytes.size(), Qt::Uninitialized);
    QChar* out = result.data();
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *out++ = (b >= 0x80 && b <= 0x9F) ? QChar(kCp1252High[b - 0x80]) : QChar(b);
    }
    return result;
}

bool isUtf8(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() only describes the work; it is done when the result is taken.
    const QString decoded = utf8.decode(bytes);
    return !utf8.hasError();
}

} // namespace

QString displayText(const QByteArray& bytes)
{
    // Stateless, so a sequence cut off at the end counts as invalid; a leading
    // byte order mark is part of the bytes and is kept.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return fromWindows1252(bytes);
}

QByteArray wireText(const QString& typed)
{
    return typed.toUtf8();
}

qsizetype characterPrefixLength(const QByteArray& bytes, qsizetype maxBytes)
{
    if (bytes.size() <= maxBytes)
        return bytes.size();
    if (maxBytes <= 0 || !isUtf8(bytes))
        return std::max<qsizetype>(maxBytes, 0);
    qsizetype cut = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

namespace {

constexpr char16_t kLineMark = 0x21B5;        // DOWNWARDS ARROW WITH CORNER LEFTWARDS
constexpr char16_t kControlPictures = 0x2400; // SYMBOL FOR NULL
constexpr char16_t kDeletePicture = 0x2421;   // SYMBOL FOR DELETE
constexpr char16_t kReplacement = 0xFFFD;
constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

bool isIsolateInitiator(char16_t u)
{
    return u == 0x2066 || u == 0x2067 || u == 0x2068; // LRI, RLI, FSI
}

} // namespace

namespace {

bool isShownAsIs(char16_t u)
{
    return u >= 0x20 && u != 0x7F && !(u >= 0x80 && u <= 0x9F) && u != 0x0085 && u != 0x2028 && u != 0x2029;
}

} // namespace

QString visibleControls(const QString& text)
{
    // Most text has nothing to show differently: it is returned as it is,
    // without a copy.
    const auto firstChange = std::find_if_not(text.begin(), text.end(),
                                              [](QChar c) { return isShownAsIs(c.unicode()); });
    if (firstChange == text.end())
        return text;
    QString out(text.size(), Qt::Uninitialized); // never longer: CR LF becomes one mark
    QChar* to = out.data();
    const qsizetype unchanged = firstChange - text.begin();
    std::copy(text.begin(), firstChange, to);
    to += unchanged;
    for (qsizetype i = unchanged; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (isShownAsIs(u)) {
            *to++ = text.at(i);
        } else if (u == u'\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) {
            *to++ = QChar(kLineMark);
            ++i;
        } else if (u == u'\r' || u == u'\n' || u == 0x0085 || u == 0x2028 || u == 0x2029) {
            *to++ = QChar(kLineMark);
        } else if (u < 0x20) {
            *to++ = QChar(static_cast<char16_t>(kControlPictures + u));
        } else if (u == 0x7F) {
            *to++ = QChar(kDeletePicture);
        } else {
            *to++ = QChar(kReplacement); // C1 controls
        }
    }
    out.truncate(to - out.constData());
    return out;
}

QString isolated(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QChar(kFirstStrongIsolate);
    // A PDI without its own initiator would close our isolate early; an
    // initiator left open would keep ours from closing.
    int open = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == kPopDirectionalIsolate) {
            if (open == 0)
                continue;
            --open;
        } else if (isIsolateInitiator(u)) {
            ++open;
        }
        out += c;
    }
    for (; open > 0; --open)
        out += QChar(kPopDirectionalIsolate);
    out += QChar(kPopDirectionalIsolate);
    return out;
}

QString shownText(const QByteArray& bytes)
{
    return isolated(visibleControls(displayText(bytes)));
}
