/*
 * Reads this machine's IPv4 interface addresses through getifaddrs, each with its netmask and
 * state flags in host byte order. It also names the interface that carries the default route by
 * handing the kernel's route table text to defaultRouteInterface.
 */
#include "net/LocalSubnets.h"

#include <QFile>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// Gives 0 for a missing or non-IPv4 address. An entry without a netmask therefore gets netmask 0.
// Copying into a sockaddr_in avoids reading through a cast pointer.
std::uint32_t hostOrder(const sockaddr* address)
{
    if (address == nullptr || address->sa_family != AF_INET)
        return 0;
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return ntohl(in.sin_addr.s_addr);
}

} // namespace

QList<InterfaceAddress> systemInterfaceAddresses()
{
    QList<InterfaceAddress> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        InterfaceAddress address;
        address.interfaceName = QByteArray(entry->ifa_name);
        address.address = hostOrder(entry->ifa_addr);
        address.netmask = hostOrder(entry->ifa_netmask);
        // An interface that is up but not running, such as one with no carrier, counts as down.
        address.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
        address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        address.pointToPoint = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
        found.append(address);
    }
    ::freeifaddrs(list);
    return found;
}

QByteArray systemDefaultRouteInterface()
{
    // Not one of our own files: the kernel's table, read as it is.
    QFile table(QStringLiteral("/proc/net/route"));
    // An unreadable table yields an empty interface name.
    if (!table.open(QIODevice::ReadOnly))
        return QByteArray();
    return defaultRouteInterface(table.readAll());
}
