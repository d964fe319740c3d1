#pragma once

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QString>

// The chat kept in plain text the user can find: one UTF-8 file per day,
// "chat-YYYY-MM-DD.txt" in a folder of its own, one line per chat line:
//
//   14:03:22 <alice> lunch?
//
// The day's file stays open between lines (a burst costs one write per
// line), but each line first checks that the file is still there: a file
// the user moves or deletes meanwhile is started anew. Every line is
// written out at once, so a crash loses nothing already appended.
//
// The folder and the files are the user's alone (0700 and 0600): a folder
// that is a symbolic link or another user's, and a file that is a link, a
// FIFO, a device or another user's, are never written to.
class ChatHistory {
public:
    explicit ChatHistory(QString folder);

    const QString& folder() const { return m_folder; }
    QString fileFor(const QDate& day) const;

    // Appends the line with its local time to the day's file, creating the
    // folder when needed. Line breaks inside the line become a visible mark
    // and other control characters their pictures (visibleControls): one
    // chat line is always one line of the file, and no escape sequence
    // reaches a terminal that shows it. False when it could not be written.
    bool append(const QDateTime& when, const QString& line);
    // Lets go of the open file (the history was turned off).
    void close();

    // $XDG_STATE_HOME/kestro, else ~/.local/state/kestro (a relative
    // XDG_STATE_HOME counts as unset).
    static QString defaultFolder();

private:
    bool openFor(const QDate& day);

    QString m_folder;
    QFile m_file;
    QDate m_day;
};
