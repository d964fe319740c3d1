#include "ui/ExtraConfig.h"

#include "core/Autostart.h"
#include "core/KestroError.h"
#include "ui/Tconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

ExtraSettings extraConfig;

void readExtraConfig()
{
    extraConfig = readExtraSettings(configFilePath());
}

void writeExtraConfig()
{
    const QString path = configFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!writeExtraSettings(path, extraConfig))
        throw KestroError("Unable to write to Kestro.ini");
}

QString desktopEntryId()
{
    return QStringLiteral("kestro");
}

Autostart sessionAutostart()
{
    return Autostart(desktopEntryId() + QStringLiteral(".desktop"), Autostart::defaultAutostartFolder(),
                     Autostart::defaultDataDirs(), QCoreApplication::applicationFilePath());
}
