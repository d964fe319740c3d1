/*
 * Remembers recent pairs of sender name and mail id, each as one key, in a hash for lookup and a
 * deque for age. record appends one line per new key. Once the file would pass twice kKept lines
 * it rewrites the file atomically with only the kept keys, and load replays lines through the same
 * eviction. sync flushes appends that no rewrite has replaced.
 */
#include "link/ReceivedMailIds.h"

#include "core/AtomicFile.h"
#include "core/MailboxFile.h"
#include "core/OwnFile.h"
#include "link/LinkFrame.h"

#include <utility>

namespace {

const QByteArray kHeader = "kestro-link-received 1\n";
constexpr int kMaxName = 29;
constexpr qint64 kMaxFileSize = qint64{4} * 1024 * 1024;

QByteArray keyOf(const QByteArray& name, const QByteArray& id)
{
    // The id comes first because its length is fixed at kMailIdSize, so lineOf can split a key
    // without a separator.
    return id + name;
}

QByteArray lineOf(const QByteArray& key)
{
    return key.first(kMailIdSize).toHex() + ' ' + key.sliced(kMailIdSize).toPercentEncoding() + '\n';
}

bool isLowerHex(QByteArrayView hex)
{
    for (const char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

ReceivedMailIds::ReceivedMailIds(QString path)
    : m_path(std::move(path))
{ }

bool ReceivedMailIds::load(QString* error)
{
    m_order.clear();
    m_keys.clear();
    m_lines = 0;
    const OwnReadResult read = readOwnFile(m_path, kMaxFileSize);
    if (!read.bytes) {
        if (read.refusal == FileRefusal::Missing)
            return true;
        if (error)
            *error = QStringLiteral("The list of mail received over the link %1 cannot be read: %2")
                         .arg(m_path, refusalReason(read.refusal, read.error));
        return false;
    }
    const QByteArray& bytes = *read.bytes;
    if (!bytes.startsWith(kHeader)) {
        // An empty file or a prefix of the header counts as a first write cut short and is
        // replaced by a bare header.
        if (kHeader.startsWith(bytes) && rewrite()) // the first write, cut short
            return true;
        if (error)
            *error = QStringLiteral("The list of mail received over the link %1 cannot be read: it is damaged")
                         .arg(m_path);
        return false;
    }
    bool passedOver = false;
    qsizetype at = kHeader.size();
    while (at < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', at);
        const bool whole = end >= 0;
        if (!whole)
            end = bytes.size();
        const QByteArrayView line = QByteArrayView(bytes).sliced(at, end - at);
        at = end + 1;
        const qsizetype space = line.indexOf(' ');
        const QByteArrayView hex = space < 0 ? QByteArrayView() : line.first(space);
        const QByteArray encoded = space < 0 ? QByteArray() : line.sliced(space + 1).toByteArray();
        const QByteArray name = QByteArray::fromPercentEncoding(encoded);
        // A line is skipped when it lacks its LF, its id is not kMailIdSize bytes of lowercase
        // hex, or its name is empty, too long or not in its single encoded form. Any skipped line
        // makes load rewrite the file.
        if (!whole || hex.size() != qsizetype{2} * kMailIdSize || !isLowerHex(hex) || name.isEmpty()
            || name.size() > kMaxName || name.toPercentEncoding() != encoded) {
            passedOver = true;
            continue;
        }
        remember(keyOf(name, QByteArray::fromHex(hex.toByteArray())));
        // Repeated lines are counted too, since this counts lines in the file rather than kept
        // keys.
        ++m_lines;
    }
    // With kKept at 4096, the file is compacted once it holds more than 8192 lines.
    if (passedOver || m_lines > 2 * kKept)
        rewrite();
    return true;
}

bool ReceivedMailIds::contains(const QByteArray& name, const QByteArray& id) const
{
    return m_keys.contains(keyOf(name, id));
}

void ReceivedMailIds::remember(const QByteArray& key)
{
    // A repeated key keeps its old place in the age order. Past kKept, the oldest keys are
    // forgotten.
    if (m_keys.contains(key))
        return;
    m_keys.insert(key, true);
    m_order.push_back(key);
    while (m_order.size() > static_cast<size_t>(kKept)) {
        m_keys.remove(m_order.front());
        m_order.pop_front();
    }
}

bool ReceivedMailIds::record(const QByteArray& name, const QByteArray& id)
{
    if (id.size() != kMailIdSize || name.isEmpty() || name.size() > kMaxName)
        return false;
    const QByteArray key = keyOf(name, id);
    if (m_keys.contains(key))
        return true;
    remember(key);
    // Instead of appending the line that would pass the limit, the whole file is rewritten from
    // the kept keys, which include this one.
    if (m_lines + 1 > 2 * kKept)
        return rewrite();
    QByteArray bytes = lineOf(key);
    // A missing file gets its header in the same append.
    if (checkOwnFile(m_path) == FileRefusal::Missing)
        bytes.prepend(kHeader);
    if (appendToFile(m_path, bytes) != FileWriteResult::Ok)
        return false;
    ++m_lines;
    m_unsynced = true;
    return true;
}

bool ReceivedMailIds::rewrite()
{
    QByteArray bytes = kHeader;
    for (const QByteArray& key : m_order)
        bytes += lineOf(key);
    if (writeFileAtomically(m_path, bytes) != AtomicWriteResult::Ok)
        return false;
    m_lines = static_cast<int>(m_order.size());
    m_unsynced = false;
    return true;
}

void ReceivedMailIds::sync()
{
    if (m_unsynced && checkOwnFile(m_path) == FileRefusal::None)
        syncFile(m_path);
    // The flag is cleared even when nothing was synced, so a later sync does not retry.
    m_unsynced = false;
}
