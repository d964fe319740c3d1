#include "core/ProfileFile.h"

#include "core/AtomicFile.h"
#include "core/TextCodec.h"

#include <QList>

#include <cstdint>

// Reading: CR LF, LF and a lone CR end lines. Each line is trimmed of spaces,
// tabs, vertical tabs, form feeds and Ctrl-Z (0x1A, an old end-of-file mark);
// blank lines are skipped and a line starting with ";" is a comment.
// "[" name "]" opens a section (spaces around the name allowed, anything after
// "]" ignored). Other lines are entries, split at the first "="; key and value
// are trimmed, and a value wrapped in one matching pair of " or ' loses it.
// Section and key names match without regard to ASCII case; only the first
// section of a name is searched and its first entry of the key wins. An entry
// without "=" names a key with no value, which reads as the default.
//
// Writing keeps every line it does not change byte for byte; a key that is
// there already keeps its own spelling ("PcName=" stays "PcName=").
//
// A file that starts with the UTF-16 LE byte order mark is UTF-16 text: it is
// read as UTF-8 and written back as UTF-16 LE. Its code units go to UTF-8 one
// by one, a surrogate without its partner too, and come back the same way,
// so lines that a write does not change stay as they were, unit for unit.

namespace {

struct Line {
    qsizetype begin = 0; // first byte of the line
    qsizetype end = 0;   // one past its last byte, line break excluded
    qsizetype next = 0;  // one past its line break
};

QList<Line> splitLines(const QByteArray& bytes)
{
    QList<Line> lines;
    const qsizetype size = bytes.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n')
            continue;
        qsizetype next = i + 1;
        if (c == '\r' && next < size && bytes[next] == '\n')
            ++next;
        lines.append({start, i, next});
        start = next;
        i = next - 1;
    }
    if (start < size)
        lines.append({start, size, size});
    return lines;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a';
}

QByteArray trimmed(QByteArrayView text)
{
    qsizetype b = 0;
    qsizetype e = text.size();
    while (b < e && isBlank(text[b]))
        ++b;
    while (e > b && isBlank(text[e - 1]))
        --e;
    return text.sliced(b, e - b).toByteArray();
}

bool sameName(const QByteArray& a, const QByteArray& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

enum class LineKind { Blank, Comment, Section, Entry };

struct ParsedLine {
    LineKind kind = LineKind::Blank;
    QByteArray name; // section name or key
    bool hasValue = false;
    QByteArray value; // raw trimmed value, quotes still on
};

ParsedLine parseLine(const QByteArray& file, const Line& line)
{
    ParsedLine parsed;
    const QByteArray text = trimmed(QByteArrayView(file).sliced(line.begin, line.end - line.begin));
    if (text.isEmpty())
        return parsed;
    if (text.startsWith(';')) {
        parsed.kind = LineKind::Comment;
        return parsed;
    }
    if (text.startsWith('[')) {
        const qsizetype close = text.indexOf(']');
        if (close > 0) {
            parsed.kind = LineKind::Section;
            parsed.name = trimmed(QByteArrayView(text).sliced(1, close - 1));
            return parsed;
        }
    }
    parsed.kind = LineKind::Entry;
    const qsizetype eq = text.indexOf('=');
    if (eq < 0) {
        parsed.name = text;
        return parsed;
    }
    parsed.name = trimmed(QByteArrayView(text).first(eq));
    parsed.hasValue = true;
    parsed.value = trimmed(QByteArrayView(text).sliced(eq + 1));
    return parsed;
}

QByteArray unquoted(const QByteArray& value)
{
    if (value.size() >= 2) {
        const char first = value.front();
        if ((first == '"' || first == '\'') && value.back() == first)
            return value.mid(1, value.size() - 2);
    }
    return value;
}

// Where a key stands in a file: the line of its first entry in the first
// section of that name, or where a new entry would go.
struct KeyPlace {
    bool sectionFound = false;
    qsizetype keyLine = -1;       // index into lines, or -1
    qsizetype lastEntryLine = -1; // last header or entry line of the section
    ParsedLine entry;
};

KeyPlace findKey(const QByteArray& file, const QList<Line>& lines, const QByteArray& section, const QByteArray& key)
{
    KeyPlace place;
    bool inSection = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        ParsedLine parsed = parseLine(file, lines[i]);
        if (parsed.kind == LineKind::Section) {
            if (inSection)
                break; // only the first section of a name counts
            if (sameName(parsed.name, section)) {
                inSection = true;
                place.sectionFound = true;
                place.lastEntryLine = i;
            }
            continue;
        }
        if (!inSection || parsed.kind != LineKind::Entry)
            continue;
        place.lastEntryLine = i;
        if (place.keyLine < 0 && sameName(parsed.name, key)) {
            place.keyLine = i;
            place.entry = std::move(parsed);
        }
    }
    return place;
}

constexpr char kUtf16Bom[] = "\xff\xfe";

void appendUtf8(QByteArray& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 LE code units (after the byte order mark) as UTF-8; an odd last
// byte is no unit and is kept aside.
QByteArray utf16ToUtf8(QByteArrayView units, QByteArray& oddByte)
{
    QByteArray out;
    out.reserve(units.size());
    const qsizetype count = units.size() / 2;
    auto unitAt = [&](qsizetype i) {
        return static_cast<char16_t>(static_cast<unsigned char>(units[2 * i])
                                     | (static_cast<unsigned char>(units[2 * i + 1]) << 8));
    };
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t u = unitAt(i);
        if (QChar::isHighSurrogate(u) && i + 1 < count && QChar::isLowSurrogate(unitAt(i + 1))) {
            appendUtf8(out, QChar::surrogateToUcs4(u, unitAt(i + 1)));
            ++i;
        } else {
            appendUtf8(out, u);
        }
    }
    oddByte = units.size() % 2 ? units.last(1).toByteArray() : QByteArray();
    return out;
}

void appendUtf16(QByteArray& out, char32_t c)
{
    auto unit = [&out](char16_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    if (c >= 0x10000) {
        unit(QChar::highSurrogate(c));
        unit(QChar::lowSurrogate(c));
    } else {
        unit(static_cast<char16_t>(c));
    }
}

// The way back of utf16ToUtf8. Bytes that are no UTF-8 sequence (none come
// from the file itself) become one unit each, as Windows-1252 shows them.
QByteArray utf8ToUtf16(const QByteArray& text)
{
    QByteArray out;
    out.reserve(text.size() * 2);
    qsizetype i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        int extra = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xC2 && b <= 0xDF ? 1 : 0;
        char32_t c = b;
        if (b >= 0x80 && extra == 0) {
            appendUtf16(out, displayText(text.mid(i, 1)).front().unicode());
            ++i;
            continue;
        }
        c = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : extra == 1 ? b & 0x1F : b;
        bool valid = i + extra < text.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            valid = (cont & 0xC0) == 0x80;
            c = (c << 6) | (cont & 0x3F);
        }
        const char32_t least = extra == 3 ? 0x10000 : extra == 2 ? 0x800 : extra == 1 ? 0x80 : 0;
        if (!valid || c < least || c > 0x10FFFF) {
            appendUtf16(out, displayText(text.mid(i, 1)).front().unicode());
            ++i;
            continue;
        }
        appendUtf16(out, c);
        i += extra + 1;
    }
    return out;
}

// The file's text, and how to write it back.
struct ProfileText {
    QByteArray text;
    bool utf16 = false;
    QByteArray oddByte; // a UTF-16 file's odd last byte
};

ProfileText profileText(const QByteArray& bytes)
{
    ProfileText content;
    content.utf16 = bytes.startsWith(kUtf16Bom);
    content.text = content.utf16 ? utf16ToUtf8(QByteArrayView(bytes).sliced(2), content.oddByte) : bytes;
    return content;
}

QByteArray fileBytes(const ProfileText& content)
{
    if (!content.utf16)
        return content.text;
    return kUtf16Bom + utf8ToUtf16(content.text) + content.oddByte;
}

// A value is one line: anything from its first line break (or NUL) on
// would otherwise become lines, and keys, of their own.
QByteArray oneLine(const QByteArray& value)
{
    qsizetype cut = 0;
    while (cut < value.size() && value[cut] != '\r' && value[cut] != '\n' && value[cut] != '\0')
        ++cut;
    return value.first(cut);
}

} // namespace

ProfileFile ProfileFile::load(const QString& path)
{
    ProfileFile profile;
    OwnReadResult read = readOwnFile(path, kProfileFileMax);
    profile.m_refusal = read.refusal;
    profile.m_error = read.error;
    if (read.bytes) {
        ProfileText content = profileText(*read.bytes);
        profile.m_text = std::move(content.text);
        profile.m_utf16 = content.utf16;
    }
    return profile;
}

QString ProfileFile::refusalReason() const
{
    if (m_refusal == FileRefusal::TooLarge)
        return QStringLiteral("it is larger than 1 MiB");
    return ::refusalReason(m_refusal, m_error);
}

QByteArray ProfileFile::readString(const QByteArray& section, const QByteArray& key, const QByteArray& def) const
{
    const KeyPlace place = findKey(m_text, splitLines(m_text), section, key);
    if (place.keyLine < 0 || !place.entry.hasValue)
        return def;
    const QByteArray value = unquoted(place.entry.value);
    // A UTF-16 file's value is cut where a character ends.
    return value.left(m_utf16 ? characterPrefixLength(value, kProfileValueMax) : kProfileValueMax);
}

QByteArray profileReadString(const QString& path, const QByteArray& section, const QByteArray& key,
                             const QByteArray& def)
{
    return ProfileFile::load(path).readString(section, key, def);
}

bool profileWriteString(const QString& path, const QByteArray& section, const QByteArray& key, const QByteArray& value)
{
    // Read by the same rules as load(): a file refused there is never rewritten.
    const OwnReadResult read = readOwnFile(path, kProfileFileMax);
    if (!read.bytes && read.refusal != FileRefusal::Missing)
        return false;
    ProfileText content = profileText(read.bytes.value_or(QByteArray()));
    const QByteArray& file = content.text;
    // A UTF-16 file holds characters: the value's bytes become the
    // characters they show as.
    const QByteArray valueText = content.utf16 ? wireText(displayText(oneLine(value))) : oneLine(value);
    const QByteArray entry = key + '=' + valueText;

    QByteArray result;
    if (file.isEmpty()) {
        result = '[' + section + "]\r\n" + entry + "\r\n";
    } else {
        const QList<Line> lines = splitLines(file);
        const KeyPlace place = findKey(file, lines, section, key);
        if (place.keyLine >= 0) {
            const Line& line = lines[place.keyLine];
            result = file.first(line.begin) + place.entry.name + '=' + valueText + file.sliced(line.end);
        } else if (place.sectionFound) {
            const Line& anchor = lines[place.lastEntryLine];
            const bool anchorEnded = anchor.next > anchor.end;
            result = file.first(anchor.next) + (anchorEnded ? QByteArray() : QByteArrayLiteral("\r\n")) + entry + "\r\n"
                + file.sliced(anchor.next);
        } else {
            const bool fileEnded = file.endsWith('\r') || file.endsWith('\n');
            result = file + (fileEnded ? QByteArray() : QByteArrayLiteral("\r\n")) + '[' + section + "]\r\n" + entry
                + "\r\n";
        }
    }
    content.text = result;
    const QByteArray bytes = fileBytes(content);
    if (bytes.size() > kProfileFileMax)
        return false;
    return writeFileAtomically(path, bytes) == AtomicWriteResult::Ok;
}

namespace {

bool parseInteger(QByteArray text, std::int64_t& out)
{
    if (text.size() > 2 && (text.startsWith("0x") || text.startsWith("0X")))
        text = '$' + text.sliced(2);
    qsizetype i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const bool hex = i < text.size() && text[i] == '$';
    if (hex)
        ++i;
    if (i >= text.size())
        return false;
    const std::int64_t limit = hex ? 0xFFFFFFFFLL : (negative ? 2147483648LL : 2147483647LL);
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return false;
        value = value * (hex ? 16 : 10) + digit;
        if (value > limit)
            return false;
    }
    out = negative ? -value : value;
    return true;
}

} // namespace

bool profileBool(const QByteArray& text, bool def)
{
    std::int64_t value = 0;
    if (!parseInteger(text, value))
        return def;
    return value != 0;
}
