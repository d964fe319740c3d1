#include "core/Mailbox.h"

#include "core/KestroError.h"
#include "core/MailboxFile.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <utility>

QList<QByteArray> parseMailboxText(const QByteArray& fileBytes)
{
    QList<QByteArray> items;
    const char* const data = fileBytes.constData();
    const qsizetype size = fileBytes.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c != '\r' && c != '\n')
            continue;
        items.append(fileBytes.mid(start, i - start));
        if (c == '\r' && i + 1 < size && data[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < size)
        items.append(fileBytes.mid(start));
    return items;
}

QByteArray serializeMailbox(const QList<QByteArray>& items)
{
    qsizetype total = 0;
    for (const QByteArray& item : items)
        total += item.size() + 2;
    QByteArray bytes;
    bytes.reserve(total);
    for (const QByteArray& item : items) {
        bytes += item;
        bytes += "\r\n";
    }
    return bytes;
}

static std::string fileNameOf(const QString& path)
{
    return QFileInfo(path).fileName().toStdString();
}

static QByteArray readMailboxBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KestroError("Cannot open file " + fileNameOf(path));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw KestroError("Cannot open file " + fileNameOf(path));
    return bytes;
}

static void throwFor(FileWriteResult result, const QString& path)
{
    switch (result) {
    case FileWriteResult::Ok: return;
    case FileWriteResult::CannotCreate: throw KestroError("Cannot create file " + fileNameOf(path));
    case FileWriteResult::WriteFailed: throw KestroError("Stream write error");
    }
}

QList<QByteArray> loadMailboxFile(const QString& path)
{
    return parseMailboxText(readMailboxBytes(path));
}

void saveMailboxFile(const QString& path, const QList<QByteArray>& items)
{
    throwFor(replaceFile(path, serializeMailbox(items)), path);
}

Mailbox::Mailbox(QString path)
    : m_path(std::move(path))
{ }

Mailbox::~Mailbox()
{
    if (syncPending())
        syncNow();
}

void Mailbox::load()
{
    m_items.clear();
    m_unreadable = false;
    m_breakBeforeAppend = false;
    QByteArray bytes;
    try {
        bytes = readMailboxBytes(m_path);
    } catch (const KestroError&) {
        // Something is there that could not be read: it may hold mail, so
        // it is never replaced, only appended to.
        m_unreadable = QFileInfo::exists(m_path);
        throw;
    }
    m_items = parseMailboxText(bytes);
    // A crash in the middle of an append leaves a line without its end; the
    // next entry must start on a line of its own.
    m_breakBeforeAppend = !bytes.isEmpty() && !bytes.endsWith('\n') && !bytes.endsWith('\r');
}

void Mailbox::appendReceived(const QByteArray& entry)
{
    m_items.append(entry);
    m_received.append(entry);
    ++m_receivedCount;
    m_unwritten.append(entry);
    const FileWriteResult result = writeUnwritten();
    if (m_receivedListener)
        m_receivedListener(entry);
    if (result == FileWriteResult::Ok) {
        m_appendFailing = false;
        return;
    }
    if (m_appendFailing)
        return; // already said: a flood into a full disk is one error, not one per mail
    m_appendFailing = true;
    throwFor(result, m_path);
}

FileWriteResult Mailbox::writeUnwritten()
{
    if (m_unwritten.isEmpty())
        return FileWriteResult::Ok;
    QByteArray bytes = m_breakBeforeAppend ? QByteArray("\r\n") : QByteArray();
    bytes += serializeMailbox(m_unwritten);
    const FileWriteResult result = appendToFile(m_path, bytes);
    if (result != FileWriteResult::Ok)
        return result;
    m_unwritten.clear();
    m_breakBeforeAppend = false;
    if (!m_syncTimer) {
        m_syncTimer = std::make_unique<QTimer>();
        m_syncTimer->setSingleShot(true);
        m_syncTimer->setInterval(kSyncDelayMs);
        m_syncTimer->callOnTimeout([this] { syncNow(); });
    }
    if (!m_syncTimer->isActive())
        m_syncTimer->start();
    return FileWriteResult::Ok;
}

bool Mailbox::syncPending() const
{
    return m_syncTimer && m_syncTimer->isActive();
}

void Mailbox::syncNow()
{
    if (m_syncTimer)
        m_syncTimer->stop();
    syncFile(m_path);
}

void Mailbox::replace(QList<QByteArray> items)
{
    m_items = std::move(items);
    m_wholeChanged = true;
}

void Mailbox::save()
{
    // What could not be read at start is not in the items: replacing the
    // file would lose it.
    if (m_unreadable)
        throw KestroError("Cannot create file " + fileNameOf(m_path));
    try {
        saveMailboxFile(m_path, m_items);
    } catch (const KestroError&) {
        m_wholeChanged = true;
        throw;
    }
    if (m_syncTimer)
        m_syncTimer->stop();
    m_wholeChanged = false;
    m_breakBeforeAppend = false;
    m_unwritten.clear();
    m_appendFailing = false;
}

void Mailbox::commit()
{
    // A missing file (never created, or removed meanwhile) holds nothing to lose.
    if (!QFileInfo::exists(m_path)) {
        m_unreadable = false;
        save();
        return;
    }
    if (m_wholeChanged) {
        save();
        return;
    }
    throwFor(writeUnwritten(), m_path);
    if (syncPending())
        syncNow();
}

QList<QByteArray> Mailbox::receivedSince(std::uint64_t count) const
{
    if (count >= m_receivedCount)
        return {};
    return m_received.mid(static_cast<qsizetype>(count));
}

void Mailbox::setReceivedListener(std::function<void(const QByteArray& entry)> listener)
{
    m_receivedListener = std::move(listener);
}
