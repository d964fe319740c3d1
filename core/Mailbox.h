#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QTimer;
enum class FileWriteResult;

// Reading rules of "messages.txt": CR LF, a lone CR and a lone LF each end
// an item; a last line without a break is an item; a break at the very end
// adds none. NUL bytes are kept as bytes.
QList<QByteArray> parseMailboxText(const QByteArray& fileBytes);
// Each item followed by CR LF.
QByteArray serializeMailbox(const QList<QByteArray>& items);

// Throws KestroError("Cannot open file messages.txt") when the file cannot be read.
QList<QByteArray> loadMailboxFile(const QString& path);
// Replaces the whole file without ever leaving it half written where the
// folder allows a new file (see replaceFile). Throws KestroError with
// "Cannot create file messages.txt" or "Stream write error".
void saveMailboxFile(const QString& path, const QList<QByteArray>& items);

// The stored mail: ordered items, each a line read from the file or one
// whole mail entry received since, and the file kept up to date with them.
//
// Received mail is appended to the file at once (one write per entry) and
// synced to disk within kSyncDelayMs, one sync for a whole burst. The whole
// file is rewritten only where the whole mailbox changed: save(), and
// commit() after a replace() or a failed save. A file that exists but could
// not be read at load() is never replaced; mail is still appended to it.
class Mailbox {
public:
    static constexpr int kSyncDelayMs = 100;

    explicit Mailbox(QString path = QStringLiteral("messages.txt"));
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    const QString& path() const { return m_path; }
    const QList<QByteArray>& items() const { return m_items; }

    void load(); // throws; leaves the box empty on failure

    // M1: the entry joins the items and goes to the end of the file. Throws
    // on the first failure after a success; the entry is kept and goes to
    // the file with the next append or commit() that succeeds.
    void appendReceived(const QByteArray& entry);

    void replace(QList<QByteArray> items); // the Messages window's edited mail
    void save();                           // throws; the whole file from the items
    // Brings the file up to date with the items (D2, a session checkpoint):
    // the whole file when more than appends changed the mailbox, else the
    // entries still unwritten; then syncs. Throws.
    void commit();

    // The file existed at load() but could not be read.
    bool unreadableAtStart() const { return m_unreadable; }
    // Entries appended that are not in the file yet (after a failed append).
    qsizetype unwrittenCount() const { return m_unwritten.size(); }
    bool syncPending() const;

    // Counts every received entry ever appended; lets a reader find the
    // entries that arrived after it took its copy.
    std::uint64_t receivedCount() const { return m_receivedCount; }
    QList<QByteArray> receivedSince(std::uint64_t count) const;
    // Called after each received entry was stored.
    void setReceivedListener(std::function<void(const QByteArray& entry)> listener);

private:
    FileWriteResult writeUnwritten();
    void syncNow();

    QString m_path;
    QList<QByteArray> m_items;
    QList<QByteArray> m_received; // every entry appended by appendReceived, in order
    std::uint64_t m_receivedCount = 0;
    std::function<void(const QByteArray&)> m_receivedListener;

    QList<QByteArray> m_unwritten;    // received entries the file still lacks
    bool m_appendFailing = false;     // the last append failed; said once
    bool m_wholeChanged = false;      // more than appends changed the items
    bool m_unreadable = false;        // never replace what could not be read
    bool m_breakBeforeAppend = false; // the file ends in a torn line
    std::unique_ptr<QTimer> m_syncTimer;
};
