#pragma once

#include "core/ExtraSettings.h"

#include <QString>

class Autostart;

// The extra settings in use: one global record, like Tconfig, filled from
// the [extra] section of the settings file at the first activation and
// whenever the More settings window opens.
extern ExtraSettings extraConfig;

void readExtraConfig();
// Throws KestroError("Unable to write to Kestro.ini") when the file cannot be written.
void writeExtraConfig();

// The installed desktop entry's name without ".desktop": it names the
// autostart entry, the notification's icon and its desktop-entry hint.
QString desktopEntryId();

// Starting with the session, for this user and this program.
Autostart sessionAutostart();
