// Raw datagrams of any length and content, from a handful of addresses,
// through what the receive handler does with them: the record's decoding,
// the dispatch by kind, the peer list, the chat pool's line as shown, the mailbox's
// entry and the answer to who-is-there. The instance's own name is fuzzed
// too, and its own broadcasts come back to it as on a subnet.

#include "core/AnswerLimit.h"
#include "core/Mailbox.h"
#include "core/Messenger.h"
#include "core/Roster.h"
#include "core/TextCodec.h"
#include "core/Tpacket.h"
#include "tests/fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QList>
#include <QStringDecoder>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>

namespace {

// A shown text from the subnet holds no control and no line break, and
// every isolate it opens is closed within it, so nothing after it reorders.
void checkShown(const QString& shown)
{
    int depth = 0;
    for (const QChar c : shown) {
        const char16_t u = c.unicode();
        FUZZ_CHECK(u >= 0x20 && u != 0x7F && !(u >= 0x80 && u <= 0x9F) && u != 0x2028 && u != 0x2029);
        if (u == 0x2066 || u == 0x2067 || u == 0x2068)
            ++depth;
        else if (u == 0x2069)
            FUZZ_CHECK(--depth >= 0);
    }
    FUZZ_CHECK(depth == 0);
}

bool isUtf8(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(bytes);
    return !utf8.hasError();
}

// A cut keeps every byte up to the limit, less at most the start of one
// UTF-8 character, and only in UTF-8.
void checkCut(const QByteArray& sent, const QByteArray& received, qsizetype limit)
{
    const qsizetype nul = sent.indexOf('\0');
    const QByteArray whole = nul < 0 ? sent : sent.first(nul);
    const qsizetype expected = std::min(whole.size(), limit);
    FUZZ_CHECK(whole.startsWith(received));
    if (isUtf8(sent))
        FUZZ_CHECK(received.size() >= expected - 3);
    else
        FUZZ_CHECK(received.size() == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    std::chrono::milliseconds now{1000000};
    AnswerLimit answers([&now] { return now; });
    Roster peers;
    // A mailbox that stores arriving mail in its file starts empty each time.
    const QString mailboxPath = fuzzFolder().filePath(QStringLiteral("messages.txt"));
    QFile::remove(mailboxPath);
    Mailbox mailbox(mailboxPath);
    std::map<std::uint32_t, int> answered;
    int mails = 0;

    const QByteArray pcname = bytesOf(input.ConsumeRandomLengthString(40));
    const NameBuf namebuf = makeNameBuf(pcname);
    const std::uint32_t ownAddr = 0x0100007F; // 127.0.0.1

    while (input.remaining_bytes() > 0) {
        std::uint32_t addr = 0;
        Tpacket record;
        // Bytes past the received ones are not set by a receive.
        std::memset(&record, 0xA5, sizeof record);
        int received = 0;
        QByteArray ownText;
        const bool own = input.ConsumeIntegralInRange<int>(0, 7) == 0;
        if (own) {
            addr = ownAddr;
            ownText = bytesOf(input.ConsumeRandomLengthString(600));
            switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: record = makeChat(namebuf, ownText); break;
            case 1: record = makeMail(namebuf, ownText); break;
            case 2: record = makePresence(mkJoin, namebuf); break;
            default: record = makePresence(mkEnum, namebuf); break;
            }
            received = kWireSize;
        } else {
            addr = 0x0000007F | (std::uint32_t(input.ConsumeIntegralInRange<int>(2, 9)) << 24);
            const int length = input.ConsumeIntegralInRange<int>(0, kRecordSize); // 533: a failed receive
            const std::vector<std::uint8_t> bytes = input.ConsumeBytes<std::uint8_t>(std::min(length, kWireSize));
            if (!bytes.empty())
                std::memcpy(&record, bytes.data(), bytes.size());
            received = length == kRecordSize ? kRecordSize : static_cast<int>(bytes.size());
        }
        now += std::chrono::milliseconds(input.ConsumeIntegralInRange<int>(0, 300));

        const auto message = decodeDatagram(record, received);
        FUZZ_CHECK(message.has_value() == (received == kWireSize));
        if (!message)
            continue;
        FUZZ_CHECK(message->name.size() <= kNameSize - 1 && !message->name.contains('\0'));
        FUZZ_CHECK(message->text.size() <= kTextCap - 1 && !message->text.contains('\0'));
        if (own) {
            checkCut(pcname, message->name, kNameSize - 1);
            if (message->kind == mkChat)
                checkCut(ownText, message->text, kTextCap - 1);
        }
        const QByteArray addrtext = QByteArray::number(addr & 0xFF) + '.' + QByteArray::number((addr >> 8) & 0xFF) + '.'
            + QByteArray::number((addr >> 16) & 0xFF) + '.' + QByteArray::number(addr >> 24);

        switch (actionFor(message->kind)) {
        case ReceiveAction::StoreMail: {
            const QByteArray entry = mailEntry(message->name, message->text);
            FUZZ_CHECK(entry.startsWith("FROM : " + message->name + "\r\n"));
            mailbox.appendReceived(entry);
            ++mails;
            checkShown(newMailNotice(message->name));
            break;
        }
        case ReceiveAction::AppendChat:
            FUZZ_CHECK(chatLine(message->name, message->text).startsWith(QLatin1Char('<')));
            checkShown(chatLine(message->name, message->text));
            break;
        case ReceiveAction::RemovePeer: {
            // Only the address the name is listed at can take its row away.
            const int row = peers.indexOf(message->name);
            const bool listedHere = row >= 0 && peers.at(row).address == addrtext;
            FUZZ_CHECK(peers.remove(message->name, addrtext) == listedHere);
            break;
        }
        case ReceiveAction::AddPeer:
            peers.add(message->name, addrtext);
            if (const int row = peers.indexOf(message->name); row >= 0)
                checkShown(peers.data(peers.index(row, Roster::NameColumn)).toString());
            break;
        case ReceiveAction::AnswerEnum:
            if (answers.allow(addr)) {
                const Tpacket answer = makePresence(mkHere, namebuf);
                FUZZ_CHECK(answer.kind == mkHere && answer.sender[kNameSize - 1] == 0);
                ++answered[addr];
            }
            break;
        case ReceiveAction::Ignore:
            FUZZ_CHECK(message->kind != mkMail && message->kind != mkChat && message->kind != mkLeave
                       && message->kind != mkHere && message->kind != mkJoin && message->kind != mkEnum);
            break;
        }
    }
    FUZZ_CHECK(peers.size() <= Roster::kMaxRows);
    FUZZ_CHECK(mailbox.receivedCount() == static_cast<std::uint64_t>(mails));
    const auto elapsed = now - std::chrono::milliseconds(1000000);
    for (const auto& [addr, count] : answered)
        FUZZ_CHECK(count <= AnswerLimit::kDefaultBurst + elapsed.count() * AnswerLimit::kDefaultPerSecond / 1000 + 1);
    return 0;
}
