#include "core/ProfileFile.h"

#include "core/AtomicFile.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cstdint>

// Reading: CR LF, LF and a lone CR end lines. Each line is trimmed of spaces
// and tabs; blank lines are skipped and a line starting with ";" is a comment.
// "[" name "]" opens a section (spaces around the name allowed, anything after
// "]" ignored). Other lines are entries, split at the first "="; key and value
// are trimmed, and a value wrapped in one matching pair of " or ' loses it.
// Section and key names match without regard to ASCII case; only the first
// section of a name is searched and its first entry of the key wins. An entry
// without "=" names a key with no value, which reads as the default.
//
// Writing keeps every line it does not change byte for byte.

namespace {

struct Line {
    qsizetype begin = 0;  // first byte of the line
    qsizetype end = 0;    // one past its last byte, line break excluded
    qsizetype next = 0;   // one past its line break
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
    return c == ' ' || c == '\t';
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
    QByteArray name;   // section name or key
    bool hasValue = false;
    QByteArray value;  // raw trimmed value, quotes still on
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
    qsizetype keyLine = -1;        // index into lines, or -1
    qsizetype lastEntryLine = -1;  // last header or entry line of the section
    ParsedLine entry;
};

KeyPlace findKey(const QByteArray& file, const QList<Line>& lines, const QByteArray& section,
                 const QByteArray& key)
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

enum class ReadResult { Ok, Missing, Failed };

ReadResult readWholeFile(const QString& path, QByteArray& bytes)
{
    QFile file(path);
    if (!file.exists())
        return ReadResult::Missing;
    if (!file.open(QIODevice::ReadOnly))
        return ReadResult::Failed;
    bytes = file.readAll();
    return file.error() == QFileDevice::NoError ? ReadResult::Ok : ReadResult::Failed;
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

QByteArray profileReadString(const QString& path, const QByteArray& section, const QByteArray& key,
                             const QByteArray& def)
{
    QByteArray file;
    if (readWholeFile(path, file) != ReadResult::Ok)
        return def;
    const KeyPlace place = findKey(file, splitLines(file), section, key);
    if (place.keyLine < 0 || !place.entry.hasValue)
        return def;
    return unquoted(place.entry.value).left(kProfileValueMax);
}

bool profileWriteString(const QString& path, const QByteArray& section, const QByteArray& key,
                        const QByteArray& value)
{
    const QByteArray entry = key + '=' + oneLine(value);
    QByteArray file;
    const ReadResult read = readWholeFile(path, file);
    if (read == ReadResult::Failed)
        return false;

    QByteArray result;
    if (read == ReadResult::Missing || file.isEmpty()) {
        result = '[' + section + "]\r\n" + entry + "\r\n";
    } else {
        const QList<Line> lines = splitLines(file);
        const KeyPlace place = findKey(file, lines, section, key);
        if (place.keyLine >= 0) {
            const Line& line = lines[place.keyLine];
            result = file.first(line.begin) + entry + file.sliced(line.end);
        } else if (place.sectionFound) {
            const Line& anchor = lines[place.lastEntryLine];
            const bool anchorEnded = anchor.next > anchor.end;
            result = file.first(anchor.next) + (anchorEnded ? QByteArray() : QByteArrayLiteral("\r\n"))
                     + entry + "\r\n" + file.sliced(anchor.next);
        } else {
            const bool fileEnded = file.endsWith('\r') || file.endsWith('\n');
            result = file + (fileEnded ? QByteArray() : QByteArrayLiteral("\r\n")) + '[' + section
                     + "]\r\n" + entry + "\r\n";
        }
    }
    return writeFileAtomically(path, result) == AtomicWriteResult::Ok;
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
