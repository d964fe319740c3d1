#pragma once

#include <QByteArray>
#include <QString>

class ProfileFile;

// The settings record: one global instance for the whole program.
struct TconfigRecord {
    bool systray = false;
    QByteArray pcname;
    QByteArray broadcast;
};

extern TconfigRecord Tconfig;

// $XDG_CONFIG_HOME/Kestro.ini, else ~/.config/Kestro.ini.
QString configFilePath();

// True before the first settings were saved: nothing at all stands at the
// settings file's name (a file there that is refused still counts as there).
bool settingsFileMissing();

// The settings file as it is now. A file that is there but refused (a
// symbolic link, a FIFO, a device, a folder, another user's file, larger
// than 1 MiB, unreadable) reads as missing, and the user is told once, in an
// error box that names the file and says why; the same refusal read again
// is not told again.
ProfileFile readSettingsFile();
// Makes the folder of the settings file, the user's alone (0700), when it is
// missing. A folder that is there (a link to one kept elsewhere too) stays as it is.
void makeSettingsFolder();

// Fill Tconfig from the settings file, defaults where missing.
void readconfig();
// Write Tconfig to the settings file; throws KestroError("Unable to write to Kestro.ini")
// at the first key that cannot be written. A refused file is never written.
void writeconfig();
