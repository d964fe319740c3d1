/*
 * Loads and saves the global extra settings through the settings file, and builds the session
 * autostart entry from the desktop entry's name.
 */
#include "ui/ExtraConfig.h"

#include "core/Autostart.h"
#include "core/KestroError.h"
#include "core/ProfileFile.h"
#include "ui/Tconfig.h"

#include <QCoreApplication>
#include <QGuiApplication>

ExtraSettings extraConfig;

void readExtraConfig()
{
    extraConfig = readExtraSettings(readSettingsFile());
}

void writeExtraConfig()
{
    makeSettingsFolder();
    // extraConfig keeps its values either way; only the file is left behind, and the caller gets a
    // KestroError.
    if (!writeExtraSettings(configFilePath(), extraConfig))
        throw KestroError("Unable to write to Kestro.ini");
}

QString desktopEntryId()
{
    // The program entry names it to Qt; the same name as installed otherwise.
    QString id = QGuiApplication::desktopFileName();
    // "org.example.app.desktop" becomes "org.example.app"; a name left empty falls back to the
    // fixed id.
    if (id.endsWith(QStringLiteral(".desktop")))
        id.chop(QStringLiteral(".desktop").size());
    return id.isEmpty() ? QStringLiteral("org.kestro.kestro") : id;
}

Autostart sessionAutostart()
{
    return Autostart(desktopEntryId() + QStringLiteral(".desktop"), Autostart::defaultAutostartFolder(),
                     Autostart::defaultDataDirs(), QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--user-mailbox")}); // the menu entry's mailbox
}
