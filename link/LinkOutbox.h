#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <list>

// Mail the user sent over the link that its receiver has not acknowledged
// yet, kept on disk so that neither a gone peer nor a crash of this program
// loses it. The file (beside the key, 0600) is a log that is only appended
// to, so a crash in the middle of a write can cost at most the record being
// written:
//
//   kestro-link-outbox 1
//   + <id> <name> <length> <check>      a mail kept: the header line, then
//   <text>                              `length` bytes of text and an LF
//   - <id>                              that mail was acknowledged
//
// id: the mail's 16 bytes in lowercase hex; name: the receiver, percent-
// encoded as in the pins file; length: decimal; check: the first 8 bytes of
// SHA-256 over id, name and text, in hex, so a record cut short or torn is
// told from a whole one. Reading stops at the first record that is not
// whole; what precedes it is kept. The file is rewritten (atomically) with
// the live mails only when it is loaded with dead or broken records, and
// when more than half of its mails are dead.
//
// A record is written at once (it survives the program's crash); it reaches
// the disk itself with the next sync(), which the owner runs shortly after
// a burst, as the mailbox does.
class LinkOutbox {
public:
    static constexpr int kMaxMails = 20000;
    static constexpr qint64 kMaxTextBytes = qint64{256} * 1024 * 1024;

    struct Mail {
        QByteArray id; // 16 bytes
        QByteArray name;
        QByteArray text;
        bool heldSaid = false; // the user was told it is held (not on disk)
    };

    explicit LinkOutbox(QString path);

    // Reads the file; a missing one is an empty outbox. False, with a
    // sentence, when the file is not ours or not an outbox; the outbox then
    // refuses to keep mail.
    bool load(QString* error = nullptr);

    // Appends the mail to the file first, then keeps it; false (with a
    // sentence) when it could not be written or the outbox is full.
    bool add(const QByteArray& id, const QByteArray& name, const QByteArray& text, QString* error = nullptr);
    // The mail was acknowledged: it goes. False when there was no such mail.
    bool remove(const QByteArray& id);

    const Mail* find(const QByteArray& id) const;
    // True the first time for a mail: say "held" once.
    bool markHeld(const QByteArray& id);

    // The mails for name, oldest first.
    QList<QByteArray> idsFor(const QByteArray& name) const;
    int countFor(const QByteArray& name) const;
    QList<QByteArray> names() const; // those with mail
    int size() const { return static_cast<int>(m_index.size()); }

    // Flushes what was written to the disk.
    void sync();
    // Dead mails in the file (kept for tests and the compaction rule).
    int deadRecords() const { return m_dead; }

private:
    bool compact();
    bool append(const QByteArray& bytes);

    QString m_path;
    std::list<Mail> m_mails; // in the order they were sent
    QHash<QByteArray, std::list<Mail>::iterator> m_index;
    QHash<QByteArray, QList<QByteArray>> m_byName;
    qint64 m_textBytes = 0;
    int m_dead = 0;
    bool m_usable = false;
    bool m_unsynced = false;
};
