// "messages.txt" as any bytes, then received entries of any bytes: load,
// append, a view of the newest part of any size and its save keep every
// byte of the older mail and every item, and what is saved loads back as
// saved.

#include "core/Mailbox.h"
#include "tests/fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const QByteArray fileBytes = bytesOf(input.ConsumeRandomLengthString(4096));
    const qint64 shownBytes = input.ConsumeIntegralInRange<qint64>(0, 5000);
    const QString path = fuzzFolder().filePath(QStringLiteral("messages.txt"));
    if (!writeWholeFile(path, fileBytes))
        std::abort();

    Mailbox mailbox(path, fuzzFolder().filePath(QStringLiteral("data")));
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
    const qsizetype half = entries.size() / 2;
    for (qsizetype i = 0; i < half; ++i)
        mailbox.appendReceived(entries.at(i));
    const QByteArray beforeView = readWholeFile(path);

    // The view is the file from an offset on; a save of its lines unchanged,
    // with the rest of the entries arriving meanwhile, keeps the older bytes
    // as they are.
    const Mailbox::View view = mailbox.openView(shownBytes);
    FUZZ_CHECK(view.olderBytes >= 0 && view.olderBytes <= beforeView.size());
    FUZZ_CHECK(view.bytes == beforeView.mid(view.olderBytes));
    const QList<QByteArray> lines = parseMailboxText(view.bytes);
    const std::uint64_t mark = mailbox.receivedCount();
    for (qsizetype i = half; i < entries.size(); ++i)
        mailbox.appendReceived(entries.at(i));
    QString error = QStringLiteral("<not ended>");
    mailbox.saveView(lines, mark, [&error](const QString& e) { error = e; });
    FUZZ_CHECK(error.isEmpty());

    const QByteArray saved = readWholeFile(path);
    const QByteArray older = beforeView.left(view.olderBytes);
    FUZZ_CHECK(saved.startsWith(older));
    const bool torn = !older.isEmpty() && !older.endsWith('\n') && !older.endsWith('\r');
    const QByteArray after = saved.mid(older.size() + (torn ? 2 : 0));
    FUZZ_CHECK(after == serializeMailbox(lines + entries.mid(half)));
    return 0;
}
