#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <deque>

// The ids of the mails last stored from the link, so that a mail sent again
// (its acknowledgement was lost, the sender crashed before it saw it) is
// acknowledged without being stored twice. Ids are kept per sender name.
//
// The file (beside the key, 0600) is appended to, one line per mail:
//
//   kestro-link-received 1
//   <id> <name>
//
// id in lowercase hex, name percent-encoded as in the pins file. Only the
// last kKept are remembered; the file is rewritten with those when it holds
// twice as many. A line cut short by a crash is passed over.
class ReceivedMailIds {
public:
    static constexpr int kKept = 4096;

    explicit ReceivedMailIds(QString path);

    // Reads the file; a missing one is empty. False, with a sentence, when
    // the file is not ours or not of this kind.
    bool load(QString* error = nullptr);

    bool contains(const QByteArray& name, const QByteArray& id) const;
    // Remembers the id; false when it could not be written (it is
    // remembered until the program ends all the same).
    bool record(const QByteArray& name, const QByteArray& id);
    int size() const { return static_cast<int>(m_order.size()); }

    void sync();

private:
    void remember(const QByteArray& key);
    bool rewrite();

    QString m_path;
    std::deque<QByteArray> m_order; // keys, oldest first
    QHash<QByteArray, bool> m_keys; // id followed by name
    int m_lines = 0;                // in the file
    bool m_unsynced = false;
};
