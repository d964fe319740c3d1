#include "core/Mailbox.h"

#include "core/AtomicFile.h"
#include "core/KestroError.h"

#include <QFile>
#include <QFileInfo>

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

QList<QByteArray> loadMailboxFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KestroError("Cannot open file " + fileNameOf(path));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw KestroError("Cannot open file " + fileNameOf(path));
    return parseMailboxText(bytes);
}

void saveMailboxFile(const QString& path, const QList<QByteArray>& items)
{
    switch (writeFileAtomically(path, serializeMailbox(items))) {
    case AtomicWriteResult::Ok:
        return;
    case AtomicWriteResult::CannotCreate:
        throw KestroError("Cannot create file " + fileNameOf(path));
    case AtomicWriteResult::WriteFailed:
        throw KestroError("Stream write error");
    }
}

Mailbox::Mailbox(QString path) : m_path(std::move(path)) {}

void Mailbox::load()
{
    m_items.clear();
    m_items = loadMailboxFile(m_path);
}

void Mailbox::save() const
{
    saveMailboxFile(m_path, m_items);
}

void Mailbox::appendReceived(const QByteArray& entry)
{
    m_items.append(entry);
    m_received.append(entry);
    ++m_receivedCount;
}

void Mailbox::replace(QList<QByteArray> items)
{
    m_items = std::move(items);
}

QList<QByteArray> Mailbox::receivedSince(std::uint64_t count) const
{
    if (count >= m_receivedCount)
        return {};
    return m_received.mid(static_cast<qsizetype>(count));
}
