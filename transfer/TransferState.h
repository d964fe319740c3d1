#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What each side keeps on disk while a transfer is under way, so that
// either can be killed and go on later under the same transfer id. The
// files live in a folder of the user's own (0700), are the user's alone
// (0600), are replaced atomically and are refused when planted (a link, a
// file of another user). Names: "<id in hex>.receiving" and
// "<id in hex>.sending"; beside a ".receiving" the receiver appends to
// "<id in hex>.received" the index (4 bytes, big-endian) of each file that
// arrived whole, so finishing files costs one small append.

struct ReceiverState {
    QByteArray id;
    QString sender;
    QByteArray offer;                      // the OFFER payload as it came
    QString folder;                        // where the files go
    QHash<QByteArray, QByteArray> folders; // offered folder -> its place
    QHash<int, QByteArray> files;          // entry index -> its placed path
};

struct SenderState {
    QByteArray id;
    QString peer;
    QStringList chosen;
    QByteArray offer; // the OFFER payload as sent
};

QString receiverStatePath(const QString& stateFolder, const QByteArray& id);
QString receivedLogPath(const QString& stateFolder, const QByteArray& id);
QString senderStatePath(const QString& stateFolder, const QByteArray& id);
QString arrivedMarkPath(const QString& stateFolder, const QByteArray& id);

bool saveReceiverState(const QString& stateFolder, const ReceiverState& state, QString* error);
std::optional<ReceiverState> loadReceiverState(const QString& stateFolder, const QByteArray& id, QString* error);
// Appends finished entries to the log; loadReceived gives all logged so far.
bool logReceived(const QString& stateFolder, const QByteArray& id, const QList<int>& entries, QString* error);
QList<int> loadReceived(const QString& stateFolder, const QByteArray& id);
void removeReceiverState(const QString& stateFolder, const QByteArray& id);

// A transfer that arrived whole leaves a mark, "<id in hex>.done", naming
// its sender: a sender that missed the receiver's DONE (cut off, killed)
// offers it again and is answered at once, without a byte sent twice. The
// newest kMaxDoneMarks are kept.
inline constexpr int kMaxDoneMarks = 1000;
void markArrived(const QString& stateFolder, const QByteArray& id, const QString& sender);
bool arrivedEarlier(const QString& stateFolder, const QByteArray& id, const QString& sender);

bool saveSenderState(const QString& stateFolder, const SenderState& state, QString* error);
std::optional<SenderState> loadSenderState(const QString& path, QString* error);
void removeSenderState(const QString& stateFolder, const QByteArray& id);
// The ".sending" files in the folder: transfers to offer again.
QStringList pendingSends(const QString& stateFolder);
