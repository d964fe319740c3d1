#pragma once

#include <QByteArray>
#include <QString>

// The settings record: one global instance for the whole program.
struct TconfigRecord {
    bool systray = false;
    QByteArray pcname;
    QByteArray broadcast;
};

extern TconfigRecord Tconfig;

// $XDG_CONFIG_HOME/Kestro.ini, else ~/.config/Kestro.ini.
QString configFilePath();

// Fill Tconfig from the settings file, defaults where missing.
void readconfig();
// Write Tconfig to the settings file; throws KestroError("Unable to write to Kestro.ini")
// at the first key that cannot be written.
void writeconfig();
