#include "tray/TrayHost.h"

bool statusNotifierHostRegistered()
{
    return false;
}
