/*
 * Picks the IPv4 networks a broadcast can reach and decides whether an address stays local,
 * working from interface snapshots like those NetworkView holds. defaultRouteInterface reads the
 * routing table text to choose which interface's networks broadcastSubnets puts first.
 */
#include "net/LocalSubnets.h"

#include "core/AddressText.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace {

constexpr std::uint32_t kLoopbackNet = 0x7f000000;
constexpr std::uint32_t kLoopbackMask = 0xff000000;
constexpr std::uint32_t kLimitedBroadcast = 0xffffffff;
constexpr unsigned kRouteUp = 0x1; // RTF_UP
// A /30 is the smallest network with a broadcast address of its own.
constexpr int kSmallestBroadcastPrefix = 30;

// /proc/net/route writes each address as the hexadecimal of its 32 bits in
// memory, i.e. network order read on this computer.
bool parseRouteHex(const QByteArray& field, std::uint32_t& value)
{
    bool ok = false;
    value = field.toUInt(&ok, 16);
    // The field must be exactly eight hex digits. Byte order does not matter here, because callers
    // only test for zero.
    return ok && field.size() == 8;
}

int prefixLength(std::uint32_t netmask)
{
    // This counts the set bits, e.g. 0xffffff00 gives 24.
    return std::popcount(netmask);
}

} // namespace

QByteArray LocalSubnet::broadcastText() const
{
    return dottedQuadText(broadcast());
}

QString LocalSubnet::description() const
{
    return QStringLiteral("%1, %2/%3")
        .arg(QString::fromLocal8Bit(interfaceName), QString::fromLatin1(dottedQuadText(address)))
        .arg(prefixLength(netmask));
}

QByteArray defaultRouteInterface(const QByteArray& procNetRoute)
{
    QByteArray best;
    unsigned bestMetric = std::numeric_limits<unsigned>::max();
    const QList<QByteArray> lines = procNetRoute.split('\n');
    // simplified collapses the table's tabs and runs of spaces into single spaces, so split gives
    // one field per column: interface, destination, flags, metric and mask at 0, 1, 3, 6 and 7.
    for (qsizetype i = 1; i < lines.size(); ++i) { // the first line names the columns
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 8)
            continue;
        std::uint32_t destination = 0;
        std::uint32_t mask = 0;
        bool flagsOk = false;
        bool metricOk = false;
        const unsigned flags = fields.at(3).toUInt(&flagsOk, 16);
        const unsigned metric = fields.at(6).toUInt(&metricOk, 10);
        if (!parseRouteHex(fields.at(1), destination) || !parseRouteHex(fields.at(7), mask) || !flagsOk || !metricOk)
            continue;
        // A default route has zero destination and zero mask, and only routes flagged up count.
        if (destination != 0 || mask != 0 || !(flags & kRouteUp))
            continue;
        // The first default route is taken whatever its metric. Later ones replace it only with a
        // strictly lower metric, so on a tie the earlier line wins.
        if (best.isEmpty() || metric < bestMetric) {
            best = fields.at(0);
            bestMetric = metric;
        }
    }
    return best;
}

QList<LocalSubnet> broadcastSubnets(const QList<InterfaceAddress>& addresses, const QByteArray& defaultInterface)
{
    QList<LocalSubnet> first;
    QList<LocalSubnet> rest;
    for (const InterfaceAddress& entry : addresses) {
        if (!entry.up || entry.loopback || entry.pointToPoint || prefixLength(entry.netmask) > kSmallestBroadcastPrefix
            || (entry.address & kLoopbackMask) == kLoopbackNet)
            continue;
        const LocalSubnet subnet{entry.interfaceName, entry.address, entry.netmask};
        const auto sameBroadcast = [&subnet](const LocalSubnet& other) {
            return other.broadcast() == subnet.broadcast();
        };
        // Each broadcast address is kept once across both lists, so the first entry seen for it
        // wins, even when a later one is on the default interface.
        if (std::any_of(first.begin(), first.end(), sameBroadcast)
            || std::any_of(rest.begin(), rest.end(), sameBroadcast))
            continue;
        (!defaultInterface.isEmpty() && entry.interfaceName == defaultInterface ? first : rest).append(subnet);
    }
    return first + rest;
}

bool onLocalNetwork(std::uint32_t address, const QList<InterfaceAddress>& addresses)
{
    if ((address & kLoopbackMask) == kLoopbackNet)
        return true;
    for (const InterfaceAddress& entry : addresses) {
        if (!entry.up)
            continue;
        if (address == kLimitedBroadcast && !entry.loopback)
            return true;
        // On an interface that is not point-to-point, a netmask of 0 matches every address.
        if (entry.pointToPoint ? address == entry.address
                               : (address & entry.netmask) == (entry.address & entry.netmask))
            return true;
    }
    return false;
}

bool NetworkView::isOwnAddress(std::uint32_t address) const
{
    // Unlike onLocalNetwork, this ignores whether an interface is up.
    return (address & kLoopbackMask) == kLoopbackNet
        || std::any_of(addresses.begin(), addresses.end(),
                       [address](const InterfaceAddress& entry) { return entry.address == address; });
}

NetworkView systemNetworkView()
{
    return {systemInterfaceAddresses(), systemDefaultRouteInterface()};
}
