// "messages.txt" as any bytes, then received entries of any bytes: load,
// append and save keep every item, and what is saved loads back as saved.

#include "core/Mailbox.h"
#include "tests/fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const QByteArray fileBytes = bytesOf(input.ConsumeRandomLengthString(4096));
    const QString path = fuzzFolder().filePath(QStringLiteral("messages.txt"));
    if (!writeWholeFile(path, fileBytes))
        std::abort();

    Mailbox mailbox(path);
    mailbox.load();
    const QList<QByteArray> loaded = parseMailboxText(fileBytes);
    FUZZ_CHECK(mailbox.items() == loaded);
    for (const QByteArray& item : loaded)
        FUZZ_CHECK(!item.contains('\r') && !item.contains('\n'));
    // Items hold no line break, so writing them and reading them back is exact.
    FUZZ_CHECK(parseMailboxText(serializeMailbox(loaded)) == loaded);

    QList<QByteArray> entries;
    while (input.remaining_bytes() > 0 && entries.size() < 16)
        entries.append(bytesOf(input.ConsumeRandomLengthString(600)));
    for (const QByteArray& entry : entries)
        mailbox.appendReceived(entry);
    FUZZ_CHECK(mailbox.items().size() == loaded.size() + entries.size());
    FUZZ_CHECK(mailbox.items().first(loaded.size()) == loaded);
    FUZZ_CHECK(mailbox.receivedSince(0) == entries);

    mailbox.save();
    const QByteArray saved = readWholeFile(path);
    FUZZ_CHECK(saved == serializeMailbox(mailbox.items()));
    Mailbox reloaded(path);
    reloaded.load();
    // An entry's own line breaks make lines of it; nothing else changes.
    FUZZ_CHECK(reloaded.items().first(loaded.size()) == loaded);
    QByteArray joined;
    for (const QByteArray& entry : entries)
        joined += entry + "\r\n";
    FUZZ_CHECK(reloaded.items().mid(loaded.size()) == parseMailboxText(joined));
    return 0;
}
