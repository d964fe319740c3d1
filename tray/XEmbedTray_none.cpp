/*
 * Without X11 there is no XEmbed tray: false and a null watcher.
 */
#include "tray/XEmbedTray.h"

bool xembedTrayPresent()
{
    return false;
}

std::unique_ptr<QObject> watchXEmbedTray(std::function<void()>)
{
    return nullptr;
}
