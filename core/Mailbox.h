#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

// Reading rules of "messages.txt": CR LF, a lone CR and a lone LF each end
// an item; a last line without a break is an item; a break at the very end
// adds none. NUL bytes are kept as bytes.
QList<QByteArray> parseMailboxText(const QByteArray& fileBytes);
// Each item followed by CR LF.
QByteArray serializeMailbox(const QList<QByteArray>& items);

// Throws KestroError("Cannot open file messages.txt") when the file cannot be read.
QList<QByteArray> loadMailboxFile(const QString& path);
// Replaces the file atomically (temporary file beside it, flushed, renamed):
// a failed save leaves the old file whole. Throws KestroError with
// "Cannot create file messages.txt" or "Stream write error".
void saveMailboxFile(const QString& path, const QList<QByteArray>& items);

// The stored mail: ordered items, each a line read from the file or one
// whole mail entry received since.
class Mailbox {
public:
    explicit Mailbox(QString path = QStringLiteral("messages.txt"));

    const QString& path() const { return m_path; }
    const QList<QByteArray>& items() const { return m_items; }

    void load();                                  // throws; leaves the box empty on failure
    void save() const;                            // throws
    void appendReceived(const QByteArray& entry); // one mail entry
    void replace(QList<QByteArray> items);        // the Messages window's save

    // Counts every received entry ever appended; lets a reader find the
    // entries that arrived after it took its copy.
    std::uint64_t receivedCount() const { return m_receivedCount; }
    QList<QByteArray> receivedSince(std::uint64_t count) const;

private:
    QString m_path;
    QList<QByteArray> m_items;
    QList<QByteArray> m_received; // every entry appended by appendReceived, in order
    std::uint64_t m_receivedCount = 0;
};
