// "Kestro.ini" as any bytes (8-bit or UTF-16 with its mark), then one write
// of any value to one of the keys the program uses: the value reads back as
// written, the other keys read as before, and no other line changes.

#include "core/ProfileFile.h"
#include "core/TextCodec.h"
#include "tests/fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>

namespace {

const std::array<QByteArray, 3> kSections = {"main", "MAIN", "other"};
const std::array<QByteArray, 5> kKeys = {"pcname", "PcName", "systray", "broadcast", "x"};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a';
}

// What reading gives back for a value written as text.
QByteArray readBackOf(QByteArray text, bool utf16)
{
    qsizetype end = 0;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '\0')
        ++end;
    text.truncate(end);
    if (utf16)
        text = wireText(displayText(text));
    qsizetype b = 0;
    qsizetype e = text.size();
    while (b < e && isBlank(text[b]))
        ++b;
    while (e > b && isBlank(text[e - 1]))
        --e;
    text = text.sliced(b, e - b);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        text = text.mid(1, text.size() - 2);
    return text.left(utf16 ? characterPrefixLength(text, kProfileValueMax) : kProfileValueMax);
}

bool sameName(const QByteArray& a, const QByteArray& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool utf16Mark = input.ConsumeBool();
    const QByteArray& section = kSections[input.ConsumeIntegralInRange<std::size_t>(0, kSections.size() - 1)];
    const QByteArray& key = kKeys[input.ConsumeIntegralInRange<std::size_t>(0, kKeys.size() - 1)];
    const QByteArray value = bytesOf(input.ConsumeRandomLengthString(1200));
    QByteArray before = bytesOf(input.ConsumeBytesAsString(input.remaining_bytes()));
    if (utf16Mark)
        before.prepend("\xff\xfe");
    const bool utf16 = before.startsWith("\xff\xfe");

    const QString path = fuzzFolder().filePath(QStringLiteral("Kestro.ini"));
    if (!writeWholeFile(path, before))
        std::abort();
    const QByteArray kDefault = "\x01<default>";
    auto readAll = [&] {
        std::array<std::array<QByteArray, kKeys.size()>, kSections.size()> values;
        for (std::size_t s = 0; s < kSections.size(); ++s)
            for (std::size_t k = 0; k < kKeys.size(); ++k)
                values[s][k] = profileReadString(path, kSections[s], kKeys[k], kDefault);
        return values;
    };
    const auto valuesBefore = readAll();
    for (const auto& row : valuesBefore)
        for (const QByteArray& v : row) {
            FUZZ_CHECK(v.size() <= kProfileValueMax || v == kDefault);
            (void)profileBool(v, true);
        }

    FUZZ_CHECK(profileWriteString(path, section, key, value));
    const auto valuesAfter = readAll();
    for (std::size_t s = 0; s < kSections.size(); ++s) {
        for (std::size_t k = 0; k < kKeys.size(); ++k) {
            if (sameName(kSections[s], section) && sameName(kKeys[k], key))
                FUZZ_CHECK(valuesAfter[s][k] == readBackOf(value, utf16));
            else
                FUZZ_CHECK(valuesAfter[s][k] == valuesBefore[s][k]);
        }
    }

    // In an 8-bit file the write changes one line or adds one (and the
    // break before it): what differs between before and after holds no
    // line break of the old file.
    const QByteArray after = readWholeFile(path);
    FUZZ_CHECK(utf16 == after.startsWith("\xff\xfe"));
    if (!utf16) {
        qsizetype prefix = 0;
        while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix])
            ++prefix;
        qsizetype suffix = 0;
        while (suffix < before.size() - prefix && suffix < after.size() - prefix
               && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
            ++suffix;
        const QByteArray removed = before.mid(prefix, before.size() - prefix - suffix);
        FUZZ_CHECK(!removed.contains('\r') && !removed.contains('\n'));
    }
    return 0;
}
