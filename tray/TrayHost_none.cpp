#include "tray/TrayHost.h"

bool statusNotifierHostRegistered()
{
    return false;
}

QByteArray sessionBusAddressFor(const QByteArray&)
{
    return QByteArray();
}

void settleSessionBusAddress()
{ }
