/*
 * Reports no tray host of either kind and none that can appear, and watches for nothing, so
 * callers go on without a tray; the session bus address helpers hand back an empty array and
 * change nothing.
 */
#include "tray/TrayHost.h"

#include <QDBusServiceWatcher>

// Desktops without a session bus have a tray of their own, always there.

TrayHosts::TrayHosts(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , m_bus(bus)
{ }

TrayHosts::TrayHosts(QObject* parent)
    : TrayHosts(QDBusConnection(QString()), parent)
{ }

TrayHosts::~TrayHosts() = default;

bool TrayHosts::statusNotifierHost() const
{
    return false;
}

bool TrayHosts::xembedTray() const
{
    return false;
}

bool TrayHosts::hostCanAppear() const
{
    return false;
}

void TrayHosts::watch()
{ }

void TrayHosts::keepItemRegistered()
{ }

void TrayHosts::appeared()
{ }

// Every address asked for maps to an empty array.
QByteArray sessionBusAddressFor(const QByteArray&)
{
    return QByteArray();
}

void settleSessionBusAddress()
{ }
