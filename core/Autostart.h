#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Starting with the session: an entry in the desktop's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) named after the
// program's installed desktop entry. The entry is a copy of the installed
// one, so the session starts the program exactly as the menu does.
class Autostart {
public:
    // desktopId: the installed entry's file name, e.g. "kestro.desktop".
    // dataDirs: where installed entries are looked for, most important
    // first ($XDG_DATA_HOME, then $XDG_DATA_DIRS); each holds applications/.
    // fallbackExec and fallbackArguments: the program to run when no
    // installed entry is found (a build that was never installed); the
    // arguments are plain words, written as they are.
    Autostart(QString desktopId, QString autostartFolder, QStringList dataDirs, QString fallbackExec,
              QStringList fallbackArguments = {});

    // The folders and program of this user's session.
    static QString defaultAutostartFolder();
    static QStringList defaultDataDirs();

    QString entryPath() const;
    // The installed entry, or an empty text when there is none.
    QString installedEntry() const;

    bool isOn() const;
    // Writes (on) or removes (off) the autostart entry; false when that failed.
    // The entry is written only as the user's own regular file (0600; a new
    // folder 0700), never through a symbolic link and never over a folder,
    // a FIFO, a device or another user's file; off removes only the user's
    // own entry or a link.
    bool set(bool on) const;

    // The minimal entry written when none is installed.
    QByteArray fallbackEntry() const;

private:
    QString m_desktopId;
    QString m_folder;
    QStringList m_dataDirs;
    QString m_fallbackExec;
    QStringList m_fallbackArguments;
};

// A program path as one argument of an Exec line: quoted, with the
// characters the desktop entry format reserves escaped.
QString quotedExecArgument(const QString& path);
