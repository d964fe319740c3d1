/*
 * Keeps each transfer's resume state as compact JSON files in the state folder. Byte fields are
 * stored as strict base64 and entry indexes as decimal keys, and every load checks the shape (and,
 * for the receiver, the expected id), so a damaged file is reported rather than half used. Saving
 * goes through save(), which makes the folder the user's own and replaces the file atomically.
 * Loading goes through load(), which reads only an owned file up to a size cap. The receiver's
 * finished entries go to a separate append-only log of 4-byte indexes, which is removed whenever a
 * new receiver state is saved; arrival marks and the sender's pending list are plain files found
 * by suffix.
 */
#include "transfer/TransferState.h"

#include "core/AtomicFile.h"
#include "core/OwnFile.h"
#include "transfer/TransferMessages.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <cerrno>
#include <unistd.h>

namespace {

// An offer is at most 16 MiB; its state holds it in base64 beside the places.
constexpr qint64 kMaxStateSize = qint64(64) * 1024 * 1024;

// Always returns false, so a caller can set the text and fail in one return statement; a null
// error pointer just drops the text.
bool setError(QString* error, const QString& text)
{
    if (error != nullptr)
        *error = text;
    return false;
}

// Names a file by the id in hex plus a suffix, so a 16-byte id gives 32 hex digits before
// ".sending"; the same id bytes always map to the same file.
QString statePath(const QString& folder, const QByteArray& id, const char* suffix)
{
    return folder + QLatin1Char('/') + QString::fromLatin1(id.toHex()) + QLatin1String(suffix);
}

QString encoded(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// Yields nullopt for a value that is not a string, or that holds any character that is not valid
// base64, so a damaged field is caught rather than silently shortened.
std::optional<QByteArray> decoded(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(value.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

// The folder is made (or checked) before each write, because the state folder may not exist yet at
// the first transfer.
bool save(const QString& folder, const QString& path, const QJsonObject& object, QString* error)
{
    if (!makeOwnFolder(folder))
        return setError(error, QStringLiteral("The folder %1 for unfinished transfers cannot be made.").arg(folder));
    const AtomicWriteResult result = writeFileAtomically(path, QJsonDocument(object).toJson(QJsonDocument::Compact));
    if (result != AtomicWriteResult::Ok)
        return setError(error, QStringLiteral("The state of the transfer cannot be kept in %1.").arg(path));
    return true;
}

// Reading stops at kMaxStateSize. A file that readOwnFile refuses (not the user's own, too big,
// unreadable) gets refusalReason's words in the error; text that is not a JSON object counts as
// damaged.
std::optional<QJsonObject> load(const QString& path, QString* error)
{
    const OwnReadResult read = readOwnFile(path, kMaxStateSize);
    if (!read.bytes) {
        setError(error,
                 QStringLiteral("The state of the transfer in %1 cannot be read: %2.")
                     .arg(path, refusalReason(read.refusal, read.error)));
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(*read.bytes);
    if (!document.isObject()) {
        setError(error, QStringLiteral("The state of the transfer in %1 is damaged.").arg(path));
        return std::nullopt;
    }
    return document.object();
}

// Errors are ignored: removing a file that is already gone is a common case and needs no report.
void removeFile(const QString& path)
{
    ::unlink(QFile::encodeName(path).constData());
}

} // namespace

QString receiverStatePath(const QString& stateFolder, const QByteArray& id)
{
    return statePath(stateFolder, id, ".receiving");
}

QString receivedLogPath(const QString& stateFolder, const QByteArray& id)
{
    return statePath(stateFolder, id, ".received");
}

QString senderStatePath(const QString& stateFolder, const QByteArray& id)
{
    return statePath(stateFolder, id, ".sending");
}

// Folder keys are base64 as well, since JSON keys must be strings; entry indexes become decimal
// keys, so index 7 is stored under "7".
bool saveReceiverState(const QString& stateFolder, const ReceiverState& state, QString* error)
{
    QJsonObject folders;
    for (auto it = state.folders.cbegin(); it != state.folders.cend(); ++it)
        folders.insert(encoded(it.key()), encoded(it.value()));
    QJsonObject files;
    for (auto it = state.files.cbegin(); it != state.files.cend(); ++it)
        files.insert(QString::number(it.key()), encoded(it.value()));
    const QJsonObject object{
        {QStringLiteral("id"), encoded(state.id)},
        {QStringLiteral("sender"), state.sender},
        {QStringLiteral("offer"), encoded(state.offer)},
        {QStringLiteral("folder"), state.folder},
        {QStringLiteral("folders"), folders},
        {QStringLiteral("files"), files},
    };
    // A log of an earlier try under the same id would claim files of this one.
    removeFile(receivedLogPath(stateFolder, state.id));
    return save(stateFolder, receiverStatePath(stateFolder, state.id), object, error);
}

std::optional<ReceiverState> loadReceiverState(const QString& stateFolder, const QByteArray& id, QString* error)
{
    const QString path = receiverStatePath(stateFolder, id);
    const std::optional<QJsonObject> object = load(path, error);
    if (!object)
        return std::nullopt;
    ReceiverState state;
    // Every shape error shares one message that names the file.
    const auto damaged = [&]() -> std::optional<ReceiverState> {
        setError(error, QStringLiteral("The state of the transfer in %1 is damaged.").arg(path));
        return std::nullopt;
    };
    const auto stateId = decoded(object->value(QStringLiteral("id")));
    const auto offer = decoded(object->value(QStringLiteral("offer")));
    // The id inside must equal the id asked for, so a state file copied or renamed under another
    // id is refused.
    if (!stateId || *stateId != id || !offer || !object->value(QStringLiteral("sender")).isString()
        || !object->value(QStringLiteral("folder")).isString())
        return damaged();
    state.id = *stateId;
    state.offer = *offer;
    state.sender = object->value(QStringLiteral("sender")).toString();
    state.folder = object->value(QStringLiteral("folder")).toString();
    // An absent or non-object "folders" or "files" reads as an empty map rather than as damage,
    // through toObject.
    const QJsonObject folders = object->value(QStringLiteral("folders")).toObject();
    for (auto it = folders.constBegin(); it != folders.constEnd(); ++it) {
        const auto key = QByteArray::fromBase64Encoding(it.key().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        const auto place = decoded(it.value());
        if (!key || !place)
            return damaged();
        state.folders.insert(*key, *place);
    }
    const QJsonObject files = object->value(QStringLiteral("files")).toObject();
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        bool ok = false;
        // A key that is not a decimal number, or is negative, makes the whole state damaged.
        const int index = it.key().toInt(&ok);
        const auto place = decoded(it.value());
        if (!ok || index < 0 || !place)
            return damaged();
        state.files.insert(index, *place);
    }
    return state;
}

// Each index becomes 4 big-endian bytes, so entries {3, 7} append 00 00 00 03 00 00 00 07; the
// file is opened for appending and made if missing.
bool logReceived(const QString& stateFolder, const QByteArray& id, const QList<int>& entries, QString* error)
{
    OwnFileResult file = openOwnFile(receivedLogPath(stateFolder, id), OwnOpen::Append, true);
    if (!file.fd.ok())
        return setError(error,
                        QStringLiteral("The state of the transfer cannot be kept: %1.")
                            .arg(refusalReason(file.refusal, file.error)));
    QByteArray bytes(entries.size() * 4, Qt::Uninitialized);
    for (qsizetype i = 0; i < entries.size(); ++i)
        qToBigEndian(static_cast<quint32>(entries[i]), bytes.data() + i * 4);
    // One write carries the whole batch. It is repeated only when a signal interrupts it, and a
    // short write counts as failure, just as a failed close does.
    ssize_t n = 0;
    do {
        n = ::write(file.fd.get(), bytes.constData(), static_cast<size_t>(bytes.size()));
    } while (n < 0 && errno == EINTR);
    if (n != bytes.size() || !file.fd.close())
        return setError(error, QStringLiteral("The state of the transfer cannot be kept: the disk refused it."));
    return true;
}

// A missing or refused log gives an empty list, meaning nothing has arrived whole yet. Reading is
// capped at four bytes per possible offer entry, and a 10-byte log yields two entries.
QList<int> loadReceived(const QString& stateFolder, const QByteArray& id)
{
    QList<int> entries;
    const OwnReadResult read = readOwnFile(receivedLogPath(stateFolder, id), qint64(kMaxOfferEntries) * 4);
    if (!read.bytes)
        return entries;
    // A torn last append (the program killed within it) is not counted.
    for (qsizetype at = 0; at + 4 <= read.bytes->size(); at += 4)
        entries.append(static_cast<int>(qFromBigEndian<quint32>(read.bytes->constData() + at)));
    return entries;
}

// Removes both files of the receiving side; the arrival mark is kept apart and stays.
void removeReceiverState(const QString& stateFolder, const QByteArray& id)
{
    removeFile(receiverStatePath(stateFolder, id));
    removeFile(receivedLogPath(stateFolder, id));
}

QString arrivedMarkPath(const QString& stateFolder, const QByteArray& id)
{
    return statePath(stateFolder, id, ".done");
}

// The mark holds the sender's name in UTF-8, so arrivedEarlier can tell a repeat from the same
// sender apart from the same id offered by another.
void markArrived(const QString& stateFolder, const QByteArray& id, const QString& sender)
{
    if (!makeOwnFolder(stateFolder)
        || writeFileAtomically(arrivedMarkPath(stateFolder, id), sender.toUtf8()) != AtomicWriteResult::Ok)
        return; // without the mark a repeated offer is asked about again: nothing is lost
    // The list is oldest first (time order reversed), and the loop removes from the front until
    // kMaxDoneMarks remain: with 1003 marks it removes the three oldest.
    const QFileInfoList marks
        = QDir(stateFolder).entryInfoList({QStringLiteral("*.done")}, QDir::Files, QDir::Time | QDir::Reversed);
    for (qsizetype i = 0; i + kMaxDoneMarks < marks.size(); ++i)
        removeFile(marks.at(i).filePath());
}

// True only when the mark exists, reads within 1024 bytes and holds exactly this sender's name.
bool arrivedEarlier(const QString& stateFolder, const QByteArray& id, const QString& sender)
{
    const OwnReadResult read = readOwnFile(arrivedMarkPath(stateFolder, id), 1024);
    return read.bytes && *read.bytes == sender.toUtf8();
}

bool saveSenderState(const QString& stateFolder, const SenderState& state, QString* error)
{
    const QJsonObject object{
        {QStringLiteral("id"), encoded(state.id)},
        {QStringLiteral("peer"), state.peer},
        {QStringLiteral("chosen"), QJsonArray::fromStringList(state.chosen)},
        {QStringLiteral("offer"), encoded(state.offer)},
    };
    return save(stateFolder, senderStatePath(stateFolder, state.id), object, error);
}

// Takes a full path rather than a folder and an id, because pendingSends hands back paths; the id
// must be exactly kTransferIdSize bytes.
std::optional<SenderState> loadSenderState(const QString& path, QString* error)
{
    const std::optional<QJsonObject> object = load(path, error);
    if (!object)
        return std::nullopt;
    SenderState state;
    const auto id = decoded(object->value(QStringLiteral("id")));
    const auto offer = decoded(object->value(QStringLiteral("offer")));
    const QJsonValue chosen = object->value(QStringLiteral("chosen"));
    if (!id || id->size() != kTransferIdSize || !offer || !object->value(QStringLiteral("peer")).isString()
        || !chosen.isArray()) {
        setError(error, QStringLiteral("The state of the transfer in %1 is damaged.").arg(path));
        return std::nullopt;
    }
    state.id = *id;
    state.offer = *offer;
    state.peer = object->value(QStringLiteral("peer")).toString();
    for (const auto& value : chosen.toArray())
        state.chosen.append(value.toString());
    return state;
}

void removeSenderState(const QString& stateFolder, const QByteArray& id)
{
    removeFile(senderStatePath(stateFolder, id));
}

// The list is sorted by file name, which is the id in hex, and holds full paths ready for
// loadSenderState; a folder that does not exist gives an empty list.
QStringList pendingSends(const QString& stateFolder)
{
    QStringList paths;
    const QDir folder(stateFolder);
    for (const QString& name : folder.entryList({QStringLiteral("*.sending")}, QDir::Files, QDir::Name))
        paths.append(folder.filePath(name));
    return paths;
}
