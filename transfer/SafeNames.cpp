/*
 * Checks paths offered by a peer one component at a time and builds numbered replacement names.
 * offeredPathProblem splits a path at '/', counts depth, and returns the first problem found;
 * componentProblem checks each component's bytes, with utf8Length accepting only well-formed
 * UTF-8. nameProblemText turns a problem into words. numberedName splits off a file's extension
 * and shortens the stem so that stem, " (n)" and extension fit in maxBytes.
 */
#include "transfer/SafeNames.h"

#include "core/TextCodec.h"

#include <cstdint>

namespace {

// The length of the well-formed UTF-8 character at the front of s, or 0.
// Overlong forms, surrogates and values beyond U+10FFFF are not well-formed.
int utf8Length(QByteArrayView s)
{
    const auto byte = [&s](qsizetype i) { return static_cast<std::uint8_t>(s[i]); };
    // s must not be empty, since byte 0 is read unconditionally; componentProblem calls this only
    // with i still inside the component.
    const std::uint8_t lead = byte(0);
    if (lead < 0x80)
        return 1;
    int length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // Lead bytes C0 and C1 could only start overlong two-byte forms; 80 to BF are continuation
    // bytes, and F5 and above start values past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 the second byte must be at least A0, which rules out overlong forms; after ED
        // it must be at most 9F, which rules out the surrogates U+D800 to U+DFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After F0 the second byte must be at least 90, ruling out overlong forms; after F4 it
        // must be at most 8F, capping values at U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is checked before byte 1 is read, so a truncated sequence gives 0 rather than
    // reading past the end.
    if (s.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    // Bytes after the second need only the continuation pattern 10xxxxxx; the second byte's range
    // already excluded the bad forms.
    for (int i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    return length;
}

NameProblem componentProblem(QByteArrayView component)
{
    if (component.isEmpty())
        return NameProblem::EmptyComponent;
    if (component == "." || component == "..")
        return NameProblem::DotComponent;
    if (component.size() > kMaxOfferedComponent)
        return NameProblem::ComponentTooLong;
    // At each position, backslash and ASCII control bytes are checked before UTF-8, so they are
    // the problems reported when they come first.
    for (qsizetype i = 0; i < component.size();) {
        const auto c = static_cast<std::uint8_t>(component[i]);
        if (c == '\\')
            return NameProblem::Backslash;
        if (c < 0x20 || c == 0x7F)
            return NameProblem::ControlCharacter;
        const int length = utf8Length(component.sliced(i));
        if (length == 0)
            return NameProblem::InvalidUtf8;
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
        if (c == 0xC2 && static_cast<std::uint8_t>(component[i + 1]) <= 0x9F)
            return NameProblem::ControlCharacter;
        i += length;
    }
    return NameProblem::None;
}

// The extension a numbered name keeps at its end: ".pdf", ".tar.gz".
// A leading dot names a hidden file, not an extension, and a "extension"
// with a space in it or longer than a few characters is part of the name.
qsizetype extensionStart(QByteArrayView name)
{
    constexpr qsizetype kLongestExtension = 16;
    const qsizetype dot = name.lastIndexOf('.');
    // dot <= 0 covers no dot at all and a leading dot. The length counts the dot itself:
    // "report.pdf" has its dot at 6 and size 10, giving 4.
    if (dot <= 0 || name.size() - dot > kLongestExtension || name.sliced(dot).contains(' '))
        return name.size();
    const QByteArrayView stem = name.first(dot);
    // Example: "backup.tar.gz" has its last dot at 10 and stem "backup.tar", so it splits at 6 and
    // keeps ".tar.gz". The stem must be longer than 4, so ".tar.gz" keeps only ".gz".
    if (stem.size() > 4 && stem.sliced(stem.size() - 4).compare(".tar", Qt::CaseInsensitive) == 0)
        return dot - 4;
    return dot;
}

} // namespace

QString nameProblemText(NameProblem problem)
{
    switch (problem) {
    case NameProblem::None: return QString();
    case NameProblem::Empty: return QStringLiteral("the name is empty");
    case NameProblem::Absolute: return QStringLiteral("it is an absolute path");
    case NameProblem::TooLong: return QStringLiteral("the path is longer than %1 bytes").arg(kMaxOfferedPath);
    case NameProblem::EmptyComponent: return QStringLiteral("a folder in it has no name");
    case NameProblem::DotComponent: return QStringLiteral("it names \".\" or \"..\"");
    case NameProblem::ComponentTooLong:
        return QStringLiteral("a name in it is longer than %1 bytes").arg(kMaxOfferedComponent);
    case NameProblem::TooDeep: return QStringLiteral("it is nested more than %1 folders deep").arg(kMaxOfferedDepth);
    case NameProblem::Backslash: return QStringLiteral("it holds a backslash");
    case NameProblem::ControlCharacter: return QStringLiteral("it holds a control character");
    case NameProblem::InvalidUtf8: return QStringLiteral("it is not valid UTF-8 text");
    }
    return QString();
}

NameProblem offeredPathProblem(QByteArrayView path)
{
    // Whole-path checks come first, then each component from left to right.
    if (path.isEmpty())
        return NameProblem::Empty;
    if (path.front() == '/')
        return NameProblem::Absolute;
    if (path.size() > kMaxOfferedPath)
        return NameProblem::TooLong;
    int depth = 0;
    qsizetype start = 0;
    for (;;) {
        // Depth is counted before the component is checked, so a path one component too deep is
        // TooDeep even if that component is also bad.
        if (++depth > kMaxOfferedDepth)
            return NameProblem::TooDeep;
        // "a//b" and a trailing '/' both yield an empty component, which componentProblem reports
        // as EmptyComponent.
        const qsizetype slash = path.indexOf('/', start);
        const qsizetype end = slash < 0 ? path.size() : slash;
        if (const NameProblem problem = componentProblem(path.sliced(start, end - start)); problem != NameProblem::None)
            return problem;
        if (slash < 0)
            return NameProblem::None;
        start = slash + 1;
    }
}

QByteArray numberedName(QByteArrayView name, int number, EntryKind kind, int maxBytes)
{
    // Folders have no extension: the whole name is the stem.
    const qsizetype split = kind == EntryKind::File ? extensionStart(name) : name.size();
    QByteArray stem = name.first(split).toByteArray();
    QByteArray extension = name.sliced(split).toByteArray();
    const QByteArray suffix = number > 0 ? " (" + QByteArray::number(number) + ")" : QByteArray();
    // Example: "report.pdf" numbered 2 has suffix " (2)" and extension ".pdf", so room is maxBytes
    // − 8 bytes for "report".
    qsizetype room = maxBytes - suffix.size() - extension.size();
    // When room is below 1, the extension is folded into the stem and the whole name is shortened,
    // with only the suffix kept whole.
    if (room < 1) { // no room for the stem beside the extension: cut the name as a whole
        stem += extension;
        extension.clear();
        room = maxBytes - suffix.size();
    }
    // std::max keeps the limit at 0 when even the suffix exceeds maxBytes.
    stem.truncate(characterPrefixLength(stem, std::max<qsizetype>(room, 0)));
    return stem + suffix + extension;
}
