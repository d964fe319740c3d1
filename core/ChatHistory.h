#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

// The chat kept in plain text the user can find: one UTF-8 file per day,
// "chat-YYYY-MM-DD.txt" in a folder of its own, one line per chat line:
//
//   14:03:22 <alice> lunch?
//
// Each line is appended by itself (open, append, close), so a file the user
// moves or deletes meanwhile is simply started anew, and a crash loses
// nothing already written.
class ChatHistory {
public:
    explicit ChatHistory(QString folder);

    const QString& folder() const { return m_folder; }
    QString fileFor(const QDate& day) const;

    // Appends the line with its local time to the day's file, creating the
    // folder when needed. Line breaks inside the line become spaces: one
    // chat line is always one line of the file. False when it could not be
    // written.
    bool append(const QDateTime& when, const QString& line) const;

    // $XDG_STATE_HOME/kestro, else ~/.local/state/kestro (a relative
    // XDG_STATE_HOME counts as unset).
    static QString defaultFolder();

private:
    QString m_folder;
};
