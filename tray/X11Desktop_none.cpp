/*
 * Without X11: no XEmbed tray, a null watcher, and launches never activated or ended.
 */
#include "tray/X11Desktop.h"

bool xembedTrayPresent()
{
    return false;
}

std::unique_ptr<QObject> watchXEmbedTray(const std::function<void()>&)
{
    return nullptr;
}

bool activateAsLaunched(QWindow*, const QByteArray&)
{
    return false;
}

void endLaunch(QWindow*, const QByteArray&)
{ }
