/*
 * Keeps unacknowledged link mail in memory and mirrors it in an append-only file. load rebuilds
 * the send-ordered list, the id index and the per-name id lists by replaying "+" and "-" records,
 * and stops at the first torn or malformed one. add writes its record before changing memory,
 * while remove changes memory first and then appends a "-". compact rewrites the file with the
 * live mails only. load must succeed before add accepts mail, and sync flushes appended records to
 * the disk.
 */
#include "link/LinkOutbox.h"

#include "core/AtomicFile.h"
#include "core/MailboxFile.h"
#include "core/OwnFile.h"
#include "link/LinkFrame.h"

#include <QCryptographicHash>

#include <optional>
#include <utility>

namespace {

const QByteArray kHeader = "kestro-link-outbox 1\n";
constexpr int kMaxName = 29;
constexpr int kCheckSize = 8;
constexpr qsizetype kMaxRecordLine = 128;
// Dead records a compaction waits for, so a lone acknowledgement does not
// rewrite the file.
constexpr int kMinDeadToCompact = 16;

// The zero byte marks where the name ends and the text begins. The result is the hash's first 8
// bytes as 16 lowercase hex characters, which load compares as text with the record's field.
QByteArray checkOf(const QByteArray& id, const QByteArray& name, const QByteArray& text)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(id);
    hash.addData(name);
    hash.addData(QByteArray(1, '\0'));
    hash.addData(text);
    return hash.result().first(kCheckSize).toHex();
}

// The text follows raw and may hold LFs of its own, because load skips over it by its length and
// not by line.
QByteArray addRecord(const LinkOutbox::Mail& mail)
{
    return "+ " + mail.id.toHex() + ' ' + mail.name.toPercentEncoding() + ' ' + QByteArray::number(mail.text.size())
        + ' ' + checkOf(mail.id, mail.name, mail.text) + '\n' + mail.text + '\n';
}

QByteArray removeRecord(const QByteArray& id)
{
    return "- " + id.toHex() + '\n';
}

// Only lowercase digits pass, so each id has exactly one spelling that matches what toHex writes.
std::optional<QByteArray> idFromHex(QByteArrayView hex)
{
    if (hex.size() != qsizetype{2} * kMailIdSize)
        return std::nullopt;
    for (const char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    return QByteArray::fromHex(hex.toByteArray());
}

// Leading zeros are refused so each length has one spelling: "0" passes, while "07" and "1234567"
// fail. Six digits at most keeps the sum far from overflow before the kMaxMailText check.
std::optional<qsizetype> strictLength(QByteArrayView digits)
{
    if (digits.isEmpty() || digits.size() > 6 || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    qsizetype value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > kMaxMailText)
        return std::nullopt;
    return value;
}

} // namespace

LinkOutbox::LinkOutbox(QString path)
    : m_path(std::move(path))
{ }

bool LinkOutbox::load(QString* error)
{
    // Everything is reset first, so a failed load leaves an empty outbox that refuses new mail.
    m_mails.clear();
    m_index.clear();
    m_byName.clear();
    m_textBytes = 0;
    m_dead = 0;
    m_usable = false;
    auto fail = [this, error](const QString& why) {
        if (error)
            *error = QStringLiteral("The link outbox %1 cannot be read: %2").arg(m_path, why);
        return false;
    };
    // The read limit allows for all text bytes, plus each mail's header line and two LFs, plus 1
    // MiB of room for "-" records.
    const qint64 maxFile = kMaxTextBytes + qint64{kMaxMails} * (kMaxRecordLine + 2) + qint64{1024} * 1024;
    const OwnReadResult read = readOwnFile(m_path, maxFile);
    if (!read.bytes) {
        if (read.refusal != FileRefusal::Missing)
            return fail(refusalReason(read.refusal, read.error));
        m_usable = true;
        return true;
    }
    const QByteArray& bytes = *read.bytes;
    if (!bytes.startsWith(kHeader)) {
        // The first write, cut short: nothing was kept yet.
        if (!kHeader.startsWith(bytes))
            return fail(QStringLiteral("it is not an outbox of this program"));
        m_usable = true;
        if (!compact())
            return fail(QStringLiteral("it cannot be rewritten"));
        return true;
    }

    bool broken = false;
    qsizetype at = kHeader.size();
    while (at < bytes.size()) {
        const qsizetype lineEnd = bytes.indexOf('\n', at);
        // A line without an LF, or one longer than kMaxRecordLine, can only be a torn tail, so
        // reading stops there.
        if (lineEnd < 0 || lineEnd - at > kMaxRecordLine) {
            broken = true;
            break;
        }
        const QByteArrayView line = QByteArrayView(bytes).sliced(at, lineEnd - at);
        // The line is split at each space. Two spaces in a row give an empty field, which the
        // checks below refuse.
        const QList<QByteArrayView> fields = [&line] {
            QList<QByteArrayView> parts;
            qsizetype start = 0;
            for (qsizetype i = 0; i <= line.size(); ++i) {
                if (i == line.size() || line[i] == ' ') {
                    parts.append(line.sliced(start, i - start));
                    start = i + 1;
                }
            }
            return parts;
        }();
        if (fields.size() == 2 && fields[0] == "-") {
            const auto id = idFromHex(fields[1]);
            if (!id) {
                broken = true;
                break;
            }
            if (const auto it = m_index.find(*id); it != m_index.end()) {
                m_textBytes -= (*it)->text.size();
                m_byName[(*it)->name].removeOne(*id);
                if (m_byName[(*it)->name].isEmpty())
                    m_byName.remove((*it)->name);
                m_mails.erase(*it);
                m_index.erase(it);
            }
            // A "-" for an id not present still counts as dead, since its line stays in the file
            // until compaction.
            ++m_dead;
            at = lineEnd + 1;
            continue;
        }
        if (fields.size() != 5 || fields[0] != "+") {
            broken = true;
            break;
        }
        const auto id = idFromHex(fields[1]);
        const QByteArray name = QByteArray::fromPercentEncoding(fields[2].toByteArray());
        const auto length = strictLength(fields[3]);
        const qsizetype textStart = lineEnd + 1;
        // The name must be in its canonical encoding: "%41" decodes to "A" but re-encodes as "A",
        // so it is refused. The text must also end with an LF exactly `length` bytes later.
        if (!id || name.isEmpty() || name.size() > kMaxName || name.toPercentEncoding() != fields[2] || !length
            || textStart + *length + 1 > bytes.size() || bytes[textStart + *length] != '\n') {
            broken = true;
            break;
        }
        Mail mail{*id, name, bytes.mid(textStart, *length), false};
        if (checkOf(mail.id, mail.name, mail.text) != fields[4]) {
            broken = true;
            break;
        }
        at = textStart + *length + 1;
        // A repeated id adds no text bytes and takes no second place in the order.
        if (m_index.contains(mail.id))
            continue; // written twice: the first one stands
        m_textBytes += mail.text.size();
        m_byName[mail.name].append(mail.id);
        m_mails.push_back(std::move(mail));
        m_index.insert(m_mails.back().id, std::prev(m_mails.end()));
    }
    m_usable = true;
    // Compaction drops everything from the broken record onward, because only the live mails are
    // written back.
    if ((broken || m_dead > 0) && !compact())
        return fail(QStringLiteral("it cannot be rewritten"));
    return true;
}

bool LinkOutbox::append(const QByteArray& bytes)
{
    QByteArray record = bytes;
    // The header goes in only when there is no file, so the first record ever written creates a
    // complete outbox.
    if (checkOwnFile(m_path) == FileRefusal::Missing)
        record.prepend(kHeader);
    if (appendToFile(m_path, record) != FileWriteResult::Ok)
        return false;
    m_unsynced = true;
    return true;
}

bool LinkOutbox::add(const QByteArray& id, const QByteArray& name, const QByteArray& text, QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!m_usable)
        return fail(QStringLiteral("The link outbox cannot be read, so no mail can be kept in it."));
    // These limits match the ones load checks, so every record written can be read back.
    if (id.size() != kMailIdSize || name.isEmpty() || name.size() > kMaxName || text.size() > kMaxMailText
        || m_index.contains(id))
        return fail(QStringLiteral("This mail cannot be sent over the link."));
    if (m_index.size() >= kMaxMails || m_textBytes + text.size() > kMaxTextBytes)
        return fail(QStringLiteral("The link outbox is full: wait until the mail in it is delivered."));
    Mail mail{id, name, text, false};
    // A failed write leaves memory untouched, and the caller sees the mail as not kept.
    if (!append(addRecord(mail)))
        return fail(QStringLiteral("The mail cannot be kept in the link outbox %1.").arg(m_path));
    m_textBytes += text.size();
    m_byName[name].append(id);
    m_mails.push_back(std::move(mail));
    m_index.insert(id, std::prev(m_mails.end()));
    return true;
}

bool LinkOutbox::remove(const QByteArray& id)
{
    const auto it = m_index.find(id);
    if (it == m_index.end())
        return false;
    const QByteArray name = (*it)->name;
    m_textBytes -= (*it)->text.size();
    m_mails.erase(*it);
    m_index.erase(it);
    auto& ids = m_byName[name];
    ids.removeOne(id);
    if (ids.isEmpty())
        m_byName.remove(name);
    ++m_dead;
    // A "-" that does not reach the file only means the mail is sent again
    // after a restart; the receiver acknowledges a repeat without storing it.
    if (!append(removeRecord(id)) || (m_dead > size() && (m_dead >= kMinDeadToCompact || size() == 0)))
        compact();
    return true;
}

bool LinkOutbox::compact()
{
    // Mails are written in send order, so idsFor keeps oldest-first order across a reload.
    // heldSaid is never written.
    QByteArray bytes = kHeader;
    for (const Mail& mail : m_mails)
        bytes += addRecord(mail);
    if (writeFileAtomically(m_path, bytes) != AtomicWriteResult::Ok)
        return false;
    m_dead = 0;
    m_unsynced = false; // the atomic write syncs
    return true;
}

const LinkOutbox::Mail* LinkOutbox::find(const QByteArray& id) const
{
    const auto it = m_index.constFind(id);
    // The pointer stays valid until that mail is removed or load runs, because std::list nodes do
    // not move.
    return it == m_index.cend() ? nullptr : &**it;
}

bool LinkOutbox::markHeld(const QByteArray& id)
{
    const auto it = m_index.find(id);
    if (it == m_index.end() || (*it)->heldSaid)
        return false;
    (*it)->heldSaid = true;
    return true;
}

QList<QByteArray> LinkOutbox::idsFor(const QByteArray& name) const
{
    // Ids are appended as mails are added or loaded, so the list is oldest first.
    return m_byName.value(name);
}

int LinkOutbox::countFor(const QByteArray& name) const
{
    const auto it = m_byName.constFind(name);
    return it == m_byName.cend() ? 0 : static_cast<int>(it->size());
}

QList<QByteArray> LinkOutbox::names() const
{
    return m_byName.keys();
}

void LinkOutbox::sync()
{
    // The flag is cleared even when the file check fails, so the next sync does not try again.
    if (m_unsynced && checkOwnFile(m_path) == FileRefusal::None)
        syncFile(m_path);
    m_unsynced = false;
}
