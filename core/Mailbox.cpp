/*
 * Implements the mailbox's line format and the Mailbox store on top of the MailboxFile calls.
 * load() picks the file. Received entries join m_unwritten, and writeUnwritten() appends them in
 * one write and arms a single-shot timer, so a burst gets one sync. openView() reads a tail of the
 * file and records where the shown part starts and which file it came from. saveView() and
 * replace() set m_pending, and startSave() runs a FileRewrite inline or on a worker thread;
 * finishSave() then adds the entries received since the mark. m_received holds those entries only
 * while a view, a due save or a job needs them.
 */
#include "core/Mailbox.h"

#include "core/KestroError.h"
#include "core/MailboxFile.h"

#include <QFileInfo>
#include <QObject>
#include <QStandardPaths>
#include <QTimer>

#include <limits>
#include <thread>
#include <utility>

// Scans byte by byte, cutting at each CR, LF or CR LF. Example: "a\r\nb\rc\n" gives "a", "b", "c",
// and "\n\n" gives two empty items.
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
        // The LF of a CR LF pair is skipped, so the pair ends one item rather than adding an empty
        // one.
        if (c == '\r' && i + 1 < size && data[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    // Trailing bytes with no break become the last item; a break at the very end leaves start
    // equal to size, so no empty item is added.
    if (start < size)
        items.append(fileBytes.mid(start));
    return items;
}

// Reserves the exact size, each item plus 2 bytes for CR LF; an empty list gives empty bytes.
// Items without CR or LF survive a round trip through parseMailboxText.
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

// Callers pass bytes that begin one byte before the candidate part, so lineStartsAt(p) can always
// look at p - 1. Example: "x\r\nFROM : a\r\n" from 1: "FROM : " is found at 3, the byte before is
// LF, so 3 is returned.
qsizetype shownPartStart(const QByteArray& bytes, qsizetype from)
{
    if (from <= 0)
        return 0;
    const qsizetype size = bytes.size();
    // A line starts after LF, and after a CR that no LF follows.
    const auto lineStartsAt = [&](qsizetype p) {
        const char before = bytes.at(p - 1);
        // A CR right before an LF is half of a CR LF pair, so the point between them is no line
        // start; a CR at the very end counts as a finished break.
        return before == '\n' || (before == '\r' && (p == size || bytes.at(p) != '\n'));
    };
    static const QByteArray kEntryStart = QByteArrayLiteral("FROM : ");
    // Searching again from p + 1 skips a "FROM : " that sits inside a line, such as quoted text.
    for (qsizetype p = bytes.indexOf(kEntryStart, from); p >= 0; p = bytes.indexOf(kEntryStart, p + 1))
        if (lineStartsAt(p))
            return p;
    for (qsizetype p = from; p < size; ++p)
        if (lineStartsAt(p))
            return p;
    return size;
}

// A negative from is treated as 0. Examples: "ab\r\ncd" gives 4, "ab\rcd" gives 3, and text with
// no break gives its size.
qsizetype endOfLineAt(const QByteArray& bytes, qsizetype from)
{
    const qsizetype size = bytes.size();
    for (qsizetype i = std::max<qsizetype>(from, 0); i < size; ++i) {
        const char c = bytes.at(i);
        if (c == '\n')
            return i + 1;
        if (c == '\r')
            return i + 1 < size && bytes.at(i + 1) == '\n' ? i + 2 : i + 1;
    }
    return size;
}

static std::string fileNameOf(const QString& path)
{
    return QFileInfo(path).fileName().toStdString();
}

// Changed and CannotCreate throw the same text; Ok returns without throwing.
static void throwFor(FileWriteResult result, const QString& path)
{
    switch (result) {
    case FileWriteResult::Ok: return;
    case FileWriteResult::CannotCreate:
    case FileWriteResult::Changed: throw KestroError("Cannot create file " + fileNameOf(path));
    case FileWriteResult::WriteFailed: throw KestroError("Stream write error");
    }
}

QList<QByteArray> loadMailboxFile(const QString& path)
{
    // Asking for the qint64 maximum reads the whole file as one tail.
    const std::optional<FileTail> file = readFileTail(path, std::numeric_limits<qint64>::max());
    if (!file)
        throw KestroError("Cannot open file " + fileNameOf(path));
    return parseMailboxText(file->bytes);
}

void saveMailboxFile(const QString& path, const QList<QByteArray>& items)
{
    throwFor(replaceFile(path, serializeMailbox(items)), path);
}

// A save under way: the rewrite, and on a worker thread its slow part.
struct Mailbox::Job {
    std::unique_ptr<FileRewrite> rewrite;
    std::function<void(const QString&)> done;
    std::thread worker;
    FileWriteResult bodyResult = FileWriteResult::Ok;
};

namespace {

// Whether the file ends in the middle of a line: the next entry must then
// start on a line of its own (a crash in the middle of an append).
bool endsInALine(const QString& path)
{
    // Only the last byte is read. Missing, unreadable and empty files give false, so no extra
    // break is written before their first append.
    const std::optional<FileTail> last = readFileTail(path, 1);
    return last && !last->bytes.isEmpty() && !last->bytes.endsWith('\n') && !last->bytes.endsWith('\r');
}

} // namespace

// m_path starts as the given path; load() may switch it. m_context is created on this thread, so
// the worker's queued completion runs here.
Mailbox::Mailbox(QString path, QString userFolder)
    : m_givenPath(std::move(path))
    , m_path(m_givenPath)
    , m_userFolder(std::move(userFolder))
    , m_context(std::make_unique<QObject>())
{ }

Mailbox::~Mailbox()
{
    // The worker captures this, so it is joined before anything else goes; a due sync is flushed,
    // but a due save is not run.
    if (m_job && m_job->worker.joinable())
        m_job->worker.join();
    if (syncPending())
        syncNow();
}

QString Mailbox::userFolder() const
{
    // An empty folder means the XDG data location, looked up on every call.
    if (!m_userFolder.isEmpty())
        return m_userFolder;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/kestro");
}

QString Mailbox::recoveryPath() const
{
    return userFolder() + QStringLiteral("/recovered-messages.txt");
}

void Mailbox::load()
{
    // All state from an earlier load is reset, so a second call starts again from the given path.
    m_path = m_givenPath;
    m_refusal = FileRefusal::None;
    m_unreadable = false;
    m_breakBeforeAppend = false;
    const OwnFileResult opened = openOwnFile(m_givenPath, OwnOpen::Read, true);
    if (opened.fd.ok()) {
        m_breakBeforeAppend = endsInALine(m_givenPath);
        return;
    }
    switch (opened.refusal) {
    case FileRefusal::Link:
    case FileRefusal::NotRegular:
    case FileRefusal::OtherOwner:
    // useInstead switches m_path to a usable file before the throw, so mail still has somewhere to
    // go after the error.
    case FileRefusal::FolderNotOwned: throw KestroError(useInstead(m_givenPath, opened.refusal).toStdString());
    case FileRefusal::Failed:
        // A file of the user's that cannot be read may hold mail: it is
        // never replaced, only appended to.
        m_unreadable = checkOwnFile(m_givenPath) == FileRefusal::None;
        break;
    case FileRefusal::None:
    case FileRefusal::Missing:
    case FileRefusal::TooLarge: break;
    }
    // A missing file also lands here with m_path unchanged; later appends, or commit(), create it.
    throw KestroError("Cannot open file " + fileNameOf(m_givenPath));
}

QString Mailbox::useInstead(const QString& refusedPath, FileRefusal refusal)
{
    // Tries the per-user messages.txt unless it is the refused file itself; opening it in Append
    // mode creates it when missing.
    m_refusal = refusal;
    const QString refused = QFileInfo(refusedPath).absoluteFilePath();
    QString text = QStringLiteral("%1 is not used as the mailbox: %2.").arg(refused, refusalReason(refusal));
    const QString folder = userFolder();
    const QString perUser = folder + QStringLiteral("/messages.txt");
    if (QFileInfo(perUser).absoluteFilePath() != refused && makeOwnFolder(folder)) {
        OwnFileResult made = openOwnFile(perUser, OwnOpen::Append, true); // 0600 when new
        if (made.fd.ok() && made.fd.close()) {
            m_path = perUser;
            // Reading zero bytes serves only as a test of whether the file can be read.
            m_unreadable = !readFileTail(perUser, 0).has_value();
            m_breakBeforeAppend = endsInALine(perUser);
            return text + QStringLiteral(" Mail goes to %1 instead.").arg(perUser);
        }
        text += QStringLiteral(" %1 cannot be used either: %2.").arg(perUser, refusalReason(made.refusal, made.error));
    }
    // The last resort is the recovery file, used as the mailbox itself.
    m_path = recoveryPath();
    makeOwnFolder(folder);
    // A missing recovery file is not marked unreadable: it holds nothing and is created by the
    // first append.
    m_unreadable = checkOwnFile(m_path) == FileRefusal::None && !readFileTail(m_path, 0).has_value();
    m_breakBeforeAppend = endsInALine(m_path);
    return text + QStringLiteral(" Mail goes to %1 instead.").arg(m_path);
}

// The name comes from m_path, so after a refusal it is the file in use. Ok gives an empty string,
// which callers treat as success.
QString Mailbox::errorText(FileWriteResult result) const
{
    switch (result) {
    case FileWriteResult::Ok: break;
    case FileWriteResult::CannotCreate: return QStringLiteral("Cannot create file ") + QFileInfo(m_path).fileName();
    case FileWriteResult::WriteFailed: return QStringLiteral("Stream write error");
    case FileWriteResult::Changed:
        return QFileInfo(m_path).fileName()
            + QStringLiteral(" was replaced on disk after Read mail showed it, so the older mail to keep is no longer "
                             "there; nothing was saved");
    }
    return QString();
}

void Mailbox::appendReceived(const QByteArray& entry)
{
    // The entry is counted, kept and handed to the listener even when the write fails; it stays in
    // m_unwritten for a later append. The + 2 matches the CR LF that serializeMailbox adds.
    ++m_receivedCount;
    if (m_keepReceived)
        m_received.append(entry);
    m_unwritten.append(entry);
    m_unwrittenBytes += entry.size() + 2;
    const FileWriteResult result = writeUnwritten();
    if (m_receivedListener)
        m_receivedListener(entry);
    if (result == FileWriteResult::Ok) {
        m_appendFailing = false;
        return;
    }
    QString failure = errorText(result);
    // Held in memory only so far: a flood into a file that stays unwritable
    // moves to the recovery file instead of growing without end.
    bool news = !m_appendFailing;
    if (m_unwrittenBytes > kMaxUnwrittenBytes) {
        failure += moveUnwrittenToRecovery();
        news = news || !std::exchange(m_recoveryTold, true);
    }
    m_appendFailing = true;
    if (!news)
        return; // already said: a flood into a full disk is one error, not one per mail
    throw KestroError(failure.toStdString());
}

bool Mailbox::storeReceived(const QByteArray& entry)
{
    // Older unwritten entries must reach the file first; if they cannot, nothing changes and false
    // is returned.
    if (writeUnwritten() != FileWriteResult::Ok)
        return false;
    m_unwritten.append(entry);
    m_unwrittenBytes += entry.size() + 2;
    // On failure the entry is taken back out of m_unwritten, so no copy of it stays in the
    // program.
    if (writeUnwritten() != FileWriteResult::Ok) {
        m_unwritten.removeLast();
        m_unwrittenBytes -= entry.size() + 2;
        return false;
    }
    m_appendFailing = false;
    ++m_receivedCount;
    if (m_keepReceived)
        m_received.append(entry);
    if (m_receivedListener)
        m_receivedListener(entry);
    // The delayed sync is replaced by an immediate one. The result is that of the sync: false
    // after a successful append means the entry was written but its sync failed.
    if (m_syncTimer)
        m_syncTimer->stop();
    return syncFile(m_path);
}

FileWriteResult Mailbox::writeUnwritten()
{
    // All pending entries go in one append, led by CR LF when the file ends in a torn line.
    // appendToFile cuts back a partial write, so on failure the list is kept whole for the next
    // try.
    if (m_unwritten.isEmpty())
        return FileWriteResult::Ok;
    QByteArray bytes = m_breakBeforeAppend ? QByteArray("\r\n") : QByteArray();
    bytes += serializeMailbox(m_unwritten);
    const FileWriteResult result = appendToFile(m_path, bytes);
    if (result != FileWriteResult::Ok)
        return result;
    m_unwritten.clear();
    m_unwrittenBytes = 0;
    m_breakBeforeAppend = false;
    // The timer is created on the first success and only started when idle, so a burst of appends
    // gets one sync kSyncDelayMs after the first.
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

QString Mailbox::moveUnwrittenToRecovery()
{
    // The returned text starts with ". " to be appended to an error sentence. On failure the
    // entries stay in memory, and the recovery file is synced at once.
    if (m_unwritten.isEmpty())
        return QString();
    const QString recovery = recoveryPath();
    makeOwnFolder(userFolder());
    QByteArray bytes = endsInALine(recovery) ? QByteArray("\r\n") : QByteArray();
    bytes += serializeMailbox(m_unwritten);
    if (appendToFile(recovery, bytes) != FileWriteResult::Ok || !syncFile(recovery))
        return QStringLiteral(". The mail it lacks could not be kept in %1 either").arg(recovery);
    m_unwritten.clear();
    m_unwrittenBytes = 0;
    return QStringLiteral(". The mail it lacks is kept in %1").arg(recovery);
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

std::int64_t Mailbox::freeBytes() const
{
    return freeBytesFor(m_path);
}

QList<QByteArray> Mailbox::items() const
{
    QList<QByteArray> lines;
    // An unreadable file adds nothing. Unwritten entries go through serialize and parse, so an
    // entry holding breaks splits into lines as the file would split it.
    if (!m_unreadable) {
        if (const std::optional<FileTail> file = readFileTail(m_path, std::numeric_limits<qint64>::max()))
            lines = parseMailboxText(file->bytes);
    }
    lines += parseMailboxText(serializeMailbox(m_unwritten));
    return lines;
}

// Received entries are kept from here on, so a save can add those that arrive while the view is
// open. An unreadable file gives start 0 and identity 0.
Mailbox::View Mailbox::openView(qint64 maxBytes)
{
    View view;
    m_viewOpen = true;
    keepReceived();
    m_viewStart = 0;
    m_viewIdentity = 0;
    if (!m_unreadable) {
        // One byte more than shown: whether the part may start at its first byte.
        if (std::optional<FileTail> tail = readFileTail(m_path, maxBytes + 1)) {
            // Example: a 1000-byte file with maxBytes 100 gives offset 899 and 101 bytes. If the
            // first "FROM : " line starts at index 30, m_viewStart is 929 and 71 bytes are shown.
            const qsizetype start = tail->offset == 0 ? 0 : shownPartStart(tail->bytes, 1);
            m_viewStart = tail->offset + start;
            m_viewIdentity = tail->identity;
            view.olderBytes = m_viewStart;
            view.bytes = std::move(tail->bytes);
            view.bytes.remove(0, start);
        }
    }
    if (!m_unwritten.isEmpty()) {
        // As the next append would put them: a torn last line ends first.
        if (!view.bytes.isEmpty() && !view.bytes.endsWith('\n') && !view.bytes.endsWith('\r'))
            view.bytes += "\r\n";
        view.bytes += serializeMailbox(m_unwritten);
    }
    return view;
}

void Mailbox::closeView()
{
    // Received entries stay kept while a save is due or running.
    m_viewOpen = false;
    dropReceivedUnlessNeeded();
}

void Mailbox::keepReceived()
{
    // Calling it again changes nothing. The base is the current count, so m_received[i] is entry
    // number base + i.
    if (m_keepReceived)
        return;
    m_keepReceived = true;
    m_received.clear();
    m_receivedBase = m_receivedCount;
}

void Mailbox::dropReceivedUnlessNeeded()
{
    if (m_viewOpen || m_pending || m_job)
        return;
    m_keepReceived = false;
    m_received.clear();
    m_receivedBase = m_receivedCount;
}

QList<QByteArray> Mailbox::receivedSince(std::uint64_t count) const
{
    // Example: base 5 and m_receivedCount 10 hold entries 5 to 9; count 7 gives from 2 and returns
    // entries 7, 8 and 9. A count below base returns only the kept entries.
    if (count >= m_receivedCount)
        return {};
    const std::uint64_t from = std::max(count, m_receivedBase) - m_receivedBase;
    return m_received.mid(static_cast<qsizetype>(from));
}

void Mailbox::setReceivedListener(std::function<void(const QByteArray& entry)> listener)
{
    m_receivedListener = std::move(listener);
}

void Mailbox::saveView(const QList<QByteArray>& lines, std::uint64_t mark,
                       std::function<void(const QString& error)> done)
{
    // What could not be read at start is not in the view: replacing the file would lose it.
    if (m_unreadable)
        throw KestroError("Cannot create file " + fileNameOf(m_path));
    // If the earlier save fails, save() throws and this one is not started.
    if (m_job)
        save(); // one save at a time: the one under way ends first
    // The bytes before m_viewStart are kept only while the file still has m_viewIdentity;
    // otherwise the rewrite gives Changed.
    m_pending = PendingSave{m_viewStart, m_viewIdentity, serializeMailbox(lines), mark};
    keepReceived();
    startSave(std::move(done));
}

void Mailbox::detachSave()
{
    if (m_job)
        m_job->done = {};
}

void Mailbox::replace(const QList<QByteArray>& lines)
{
    // With keep 0 and identity 0 the whole file is replaced, whichever file is there. The mark is
    // the current count, so entries arriving before the save follow the lines.
    m_pending = PendingSave{0, 0, serializeMailbox(lines), m_receivedCount};
    keepReceived();
}

void Mailbox::startSave(std::function<void(const QString&)> done)
{
    // Requires m_pending. done is moved out before finishSave, which destroys m_job.
    m_job = std::make_unique<Job>();
    m_job->rewrite = std::make_unique<FileRewrite>(m_path, m_pending->keep, m_pending->identity);
    m_job->done = std::move(done);
    if (m_pending->keep <= m_inlineSaveBytes) {
        m_job->bodyResult = m_job->rewrite->writeBody(m_pending->body);
        const auto finished = std::move(m_job->done);
        const QString error = finishSave();
        if (finished)
            finished(error);
        return;
    }
    // Copying and syncing the older mail takes long for a large mailbox: a
    // worker does it while the program goes on hearing the subnet; the end
    // (mail that arrived meanwhile, the rename) runs here.
    Job* job = m_job.get();
    QObject* context = m_context.get();
    // The body is copied into the thread. job stays valid because m_job owns it until finishSave,
    // which joins this thread first.
    job->worker = std::thread([this, job, context, body = m_pending->body] {
        job->bodyResult = job->rewrite->writeBody(body);
        QMetaObject::invokeMethod(
            context,
            [this, job] {
                if (m_job.get() != job)
                    return; // already ended by save()
                const auto finished = std::move(m_job->done);
                const QString error = finishSave();
                if (finished)
                    finished(error);
            },
            Qt::QueuedConnection);
    });
}

QString Mailbox::finishSave()
{
    // m_job is null from here on, so saving() is false even when this fails. The rewrite's end
    // runs only after its body succeeded.
    const std::unique_ptr<Job> job = std::move(m_job);
    if (job->worker.joinable())
        job->worker.join();
    FileWriteResult result = job->bodyResult;
    if (result == FileWriteResult::Ok)
        result = job->rewrite->finish(serializeMailbox(receivedSince(m_pending->mark)));
    if (result != FileWriteResult::Ok)
        return errorText(result); // still due: commit() tries again
    // m_pending goes only on success; a failed save stays due for save() and commit().
    m_pending.reset();
    // Every entry the file lacked was in the saved lines or came after them.
    m_unwritten.clear();
    m_unwrittenBytes = 0;
    m_breakBeforeAppend = false;
    m_appendFailing = false;
    if (m_syncTimer)
        m_syncTimer->stop();
    dropReceivedUnlessNeeded();
    return QString();
}

void Mailbox::save()
{
    // A save under way ends here, joining the worker; its done still hears the result before the
    // throw.
    if (m_job) {
        const auto finished = std::move(m_job->done);
        const QString error = finishSave();
        if (finished)
            finished(error);
        if (!error.isEmpty())
            throw KestroError(error.toStdString());
        return;
    }
    if (!m_pending)
        return;
    if (m_unreadable)
        throw KestroError("Cannot create file " + fileNameOf(m_path));
    // Raising the limit forces the inline path. The lambda's reference to error holds because an
    // inline save calls done before startSave returns.
    const qint64 inlineLimit = m_inlineSaveBytes;
    m_inlineSaveBytes = std::numeric_limits<qint64>::max();
    QString error;
    startSave([&error](const QString& e) { error = e; });
    m_inlineSaveBytes = inlineLimit;
    if (!error.isEmpty())
        throw KestroError(error.toStdString());
}

void Mailbox::commit()
{
    QString failure;
    // A failed save is noted rather than thrown, so unwritten entries and the sync are still
    // handled. The first failure names the error, and the recovery note is added after it.
    try {
        save();
    } catch (const KestroError& e) {
        failure = QString::fromStdString(e.what());
    }
    // Only when no save is due, since a due save writes the file itself; an empty append creates
    // it.
    if (!m_pending && checkOwnFile(m_path) == FileRefusal::Missing) {
        // A missing file (never created, or removed meanwhile) holds nothing
        // to lose; the end of the run makes it.
        m_unreadable = false;
        m_breakBeforeAppend = false;
        const FileWriteResult made = appendToFile(m_path, {});
        if (made != FileWriteResult::Ok && failure.isEmpty())
            failure = errorText(made);
    }
    const FileWriteResult written = writeUnwritten();
    if (written != FileWriteResult::Ok) {
        if (failure.isEmpty())
            failure = errorText(written);
        failure += moveUnwrittenToRecovery();
    }
    if (syncPending())
        syncNow();
    if (!failure.isEmpty())
        throw KestroError(failure.toStdString());
}
