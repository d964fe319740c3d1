#pragma once

#include "core/OwnFile.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QObject;
class QTimer;
class FileRewrite;
enum class FileWriteResult;

// Reading rules of "messages.txt": CR LF, a lone CR and a lone LF each end
// an item; a last line without a break is an item; a break at the very end
// adds none. NUL bytes are kept as bytes.
QList<QByteArray> parseMailboxText(const QByteArray& fileBytes);
// Each item followed by CR LF.
QByteArray serializeMailbox(const QList<QByteArray>& items);

// Where the shown part of a mailbox starts in bytes from its end: the first
// line at or after `from` that starts an entry ("FROM : "), else the first
// line at or after `from`, else the end. The byte before `from` is there to
// tell whether a line starts at `from`; with `from` 0 the part is all.
qsizetype shownPartStart(const QByteArray& bytes, qsizetype from);
// Just after the first line break at or after `from` (CR LF counts as one),
// else the end: where text can be cut without splitting a line or a break.
qsizetype endOfLineAt(const QByteArray& bytes, qsizetype from);

// The whole file, for small files. Throws KestroError("Cannot open file
// messages.txt") when it cannot be read.
QList<QByteArray> loadMailboxFile(const QString& path);
// Replaces the whole file without ever leaving it half written where the
// folder allows a new file (see FileRewrite). Throws KestroError with
// "Cannot create file messages.txt" or "Stream write error".
void saveMailboxFile(const QString& path, const QList<QByteArray>& items);

// The stored mail: the file "messages.txt" and the received entries it still
// lacks. The mail is not held in memory: received mail is appended to the
// file at once (one write per entry) and synced to disk within kSyncDelayMs,
// one sync for a whole burst; the Messages window reads the newest part of
// the file (a view) and saves it back, keeping older mail byte for byte.
//
// Which file is decided once, at load(): the given one when it is a regular
// file of this user in a folder of this user (or missing there); otherwise
// it is refused, the user is told, and the per-user mailbox
// ($XDG_DATA_HOME/kestro/messages.txt) is used instead. Mail that cannot be
// written to the file stays in memory to be written with the next append
// that succeeds; beyond kMaxUnwrittenBytes, and whatever is left at commit(),
// it goes to the recovery file in the per-user folder. A file that exists
// but could not be read at load() is never replaced; mail is still appended
// to it.
class Mailbox {
public:
    static constexpr int kSyncDelayMs = 100;
    static constexpr qint64 kMaxUnwrittenBytes = qint64(1) << 20;
    // A save whose kept part is larger runs on a worker thread.
    static constexpr qint64 kInlineSaveBytes = qint64(16) << 20;

    // userFolder: the per-user data folder (refused mailboxes, recovery);
    // empty: $XDG_DATA_HOME/kestro, looked up when first needed.
    explicit Mailbox(QString path = QStringLiteral("messages.txt"), QString userFolder = {});
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // The file in use: after a refusal at load(), the per-user mailbox.
    const QString& path() const { return m_path; }
    QString userFolder() const;
    QString recoveryPath() const;

    // Decides which file is used and notes what appending needs (whether it
    // ends in the middle of a line); reads no mail. Throws KestroError: the
    // refusal, naming the refused file, the reason and the file used
    // instead; or "Cannot open file messages.txt" for a file that is missing
    // or cannot be read.
    void load();
    // Why the given file was refused at load() (None when it is used).
    FileRefusal refusal() const { return m_refusal; }

    // M1: the entry goes to the end of the file. Throws on the first failure
    // after a success; the entry is kept and goes to the file with the next
    // append or commit() that succeeds (or to the recovery file).
    void appendReceived(const QByteArray& entry);
    // M1 for a mail whose sender waits to hear that it is stored (the
    // link's acknowledgement): the entry is in the file and synced, or it
    // is not kept at all (false), so the sender's copy is the only one and
    // a repeat stores it once. Entries the file still lacks go first.
    bool storeReceived(const QByteArray& entry);

    // The mailbox line by line as it stands: the file's lines, then those of
    // the entries it still lacks. Reads the whole file: for checks on small
    // mailboxes, never on the program's own paths.
    QList<QByteArray> items() const;

    // The Messages window's view: the newest part of the mail, at most
    // maxBytes of the file starting at an entry of its own, then the entries
    // the file still lacks; as bytes in the file's format, for the window to
    // split into lines as it goes. While a view is open the mailbox keeps the
    // entries received since (receivedSince).
    struct View {
        qint64 olderBytes = 0; // the mail before the shown part, kept as it is
        QByteArray bytes;      // the shown part
    };
    View openView(qint64 maxBytes);
    void closeView();

    // Saves the view: the file keeps the mail before the shown part byte for
    // byte, then holds `lines`, then the entries received since `mark` (a
    // receivedCount()), and no more. A small save ends before this returns;
    // a larger one ends later, on this thread's event loop. `done` gets an
    // error text, empty on success. A failed save is tried again by commit().
    void saveView(const QList<QByteArray>& lines, std::uint64_t mark, std::function<void(const QString& error)> done);
    bool saving() const { return m_job != nullptr; }
    // The one waiting for the save under way is gone; the save goes on.
    void detachSave();

    // The whole mailbox becomes these lines at the next save() or commit().
    void replace(const QList<QByteArray>& lines);
    // Runs a save that is due (waiting for one under way) and throws
    // KestroError when it fails.
    void save();
    // Brings the file up to date (D2, a session checkpoint): a save that is
    // due, the entries still unwritten, a sync; creates a missing file.
    // Whatever cannot go to the file goes to the recovery file. Throws.
    void commit();

    // The file existed at load() but could not be read.
    bool unreadableAtStart() const { return m_unreadable; }
    // Entries appended that are not in the file yet (after a failed append).
    qsizetype unwrittenCount() const { return m_unwritten.size(); }
    bool syncPending() const;
    // Bytes free on the file system of the mailbox; -1 when unknown.
    std::int64_t freeBytes() const;

    // Counts every received entry ever appended; lets a reader find the
    // entries that arrived after it took its copy.
    std::uint64_t receivedCount() const { return m_receivedCount; }
    // Entries received after `count`, as far as they are kept (while a view
    // is open or a save is due).
    QList<QByteArray> receivedSince(std::uint64_t count) const;
    // Called after each received entry was stored.
    void setReceivedListener(std::function<void(const QByteArray& entry)> listener);
    // Lets tests run a save of any size on the worker thread.
    void setInlineSaveLimit(qint64 bytes) { m_inlineSaveBytes = bytes; }

private:
    struct PendingSave {
        qint64 keep = 0;
        std::uint64_t identity = 0;
        QByteArray body;
        std::uint64_t mark = 0;
    };
    struct Job;

    FileWriteResult writeUnwritten();
    void syncNow();
    QString useInstead(const QString& refusedPath, FileRefusal refusal);
    void startSave(std::function<void(const QString&)> done);
    QString finishSave();
    void keepReceived(); // from now on, until nobody needs them
    void dropReceivedUnlessNeeded();
    QString moveUnwrittenToRecovery();
    QString errorText(FileWriteResult result) const;

    QString m_givenPath;
    QString m_path;
    QString m_userFolder;
    FileRefusal m_refusal = FileRefusal::None;
    std::uint64_t m_receivedCount = 0;
    std::function<void(const QByteArray&)> m_receivedListener;
    // Received entries from index m_receivedBase on, while someone needs them.
    QList<QByteArray> m_received;
    std::uint64_t m_receivedBase = 0;
    bool m_keepReceived = false;

    bool m_viewOpen = false;
    qint64 m_viewStart = 0;
    std::uint64_t m_viewIdentity = 0;
    std::optional<PendingSave> m_pending;
    std::unique_ptr<Job> m_job;
    std::unique_ptr<QObject> m_context; // receives a finished worker's news
    qint64 m_inlineSaveBytes = kInlineSaveBytes;

    QList<QByteArray> m_unwritten; // received entries the file still lacks
    qint64 m_unwrittenBytes = 0;
    bool m_appendFailing = false;     // the last append failed; said once
    bool m_recoveryTold = false;      // mail went to the recovery file; said once
    bool m_unreadable = false;        // never replace what could not be read
    bool m_breakBeforeAppend = false; // the file ends in a torn line
    std::unique_ptr<QTimer> m_syncTimer;
};
