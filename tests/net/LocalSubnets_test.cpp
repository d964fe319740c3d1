/*
 * Tests how local networks are worked out: defaultRouteInterface reads /proc/net/route text and
 * names the interface of the best default route, and broadcastSubnets turns interface addresses
 * into broadcast targets with that interface first. onLocalNetwork and NetworkView::isOwnAddress
 * judge single addresses, and systemInterfaceAddresses reads the real machine. The cases build
 * InterfaceAddress values by hand and mark them down, loopback or point-to-point as needed.
 */
#include "net/LocalSubnets.h"

#include "core/AddressText.h"

#include <gtest/gtest.h>

namespace {

// /proc/net/route as the kernel writes it: addresses as the hexadecimal of
// their bytes in memory, flags in hexadecimal, the metric in decimal.
const QByteArray kTwoDefaultRoutes
    = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n";

// The literals passed are valid, so the optionals from parseDottedQuad are dereferenced without a
// check.
InterfaceAddress entry(const char* name, const char* address, const char* netmask)
{
    return {name, *parseDottedQuad(address), *parseDottedQuad(netmask)};
}

TEST(LocalSubnets, TheDefaultRouteWithTheLowestMetricNamesTheInterface)
{
    // A default route has destination 00000000 and needs the up flag 0001; of eth0 at metric 100
    // and wlan0 at 600 eth0 wins, and flags 0002 alone mean the route is down. A destination that
    // is not hexadecimal or a line with too few fields is skipped, leaving tun0's route.
    const struct {
        const char* name;
        QByteArray table;
        QByteArray interfaceName;
    } cases[] = {
        {"two default routes", kTwoDefaultRoutes, "eth0"},
        {"no default route",
         "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
         "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         ""},
        {"a default route that is down",
         "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
         "eth0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
         ""},
        {"only the header", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n", ""},
        {"empty", "", ""},
        {"broken lines are skipped",
         "Iface\tDestination\n"
         "eth0\tzzzzzzzz\t0100000A\t0003\t0\t0\t0\t00000000\n"
         "short\t00000000\n"
         "tun0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n",
         "tun0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(defaultRouteInterface(c.table), c.interfaceName);
    }
}

TEST(LocalSubnets, BroadcastSubnetsPutTheDefaultRoutesFirstAndLeaveOutWhatCannotBroadcast)
{
    InterfaceAddress down = entry("eth2", "172.16.5.9", "255.255.0.0");
    down.up = false;
    InterfaceAddress loopback = entry("lo", "127.0.0.1", "255.0.0.0");
    loopback.loopback = true;
    InterfaceAddress tunnel = entry("tun0", "10.8.0.6", "255.255.255.0");
    tunnel.pointToPoint = true;
    const QList<InterfaceAddress> addresses = {
        loopback,
        entry("wlan0", "192.168.1.23", "255.255.255.0"),
        entry("eth0", "10.231.57.4", "255.255.255.0"),
        down,
        tunnel,
        entry("eth1", "10.9.0.1", "255.255.255.254"),  // a /31 link
        entry("eth3", "10.10.0.1", "255.255.255.252"), // a /30 still broadcasts
        entry("eth0", "10.231.57.5", "255.255.255.0"), // the same network again
    };
    // eth0, as the default route interface, comes first though listed after wlan0; the rest keep
    // the order given.
    const QList<LocalSubnet> subnets = broadcastSubnets(addresses, "eth0");
    QList<QByteArray> broadcasts;
    for (const LocalSubnet& subnet : subnets)
        broadcasts.append(subnet.broadcastText());
    EXPECT_EQ(broadcasts, (QList<QByteArray>{"10.231.57.255", "192.168.1.255", "10.10.0.3"}));
    // The description uses the first address seen for that network, with the prefix length taken
    // from its mask.
    EXPECT_EQ(subnets.first().description(), QStringLiteral("eth0, 10.231.57.4/24"));

    EXPECT_EQ(broadcastSubnets(addresses, "").first().broadcastText(), QByteArray("192.168.1.255"))
        << "without a default route, in the order given";
    // When nothing left can broadcast, the result is simply empty.
    EXPECT_TRUE(broadcastSubnets({loopback, down}, "eth0").isEmpty());
}

TEST(LocalSubnets, AnAddressIsOnALocalNetworkWhenAnInterfaceThatIsUpReachesIt)
{
    InterfaceAddress down = entry("eth2", "172.16.5.9", "255.255.0.0");
    down.up = false;
    // A /32 tunnel reaches only its own address.
    InterfaceAddress tunnel = entry("tun0", "10.8.0.6", "255.255.255.255");
    tunnel.pointToPoint = true;
    const QList<InterfaceAddress> addresses = {entry("eth0", "10.231.57.4", "255.255.255.0"), down, tunnel};
    // Loopback and the limited broadcast count as local though no listed interface covers them;
    // the limited broadcast does so only while some interface is up, as the check after the loop
    // shows.
    const struct {
        const char* name;
        const char* address;
        bool onNetwork;
    } cases[] = {
        {"the network's broadcast address", "10.231.57.255", true},
        {"a host of the network", "10.231.57.9", true},
        {"the default elsewhere", "192.168.0.255", false},
        {"a network whose interface is down", "172.16.255.255", false},
        {"loopback", "127.255.255.255", true},
        {"the tunnel's own address", "10.8.0.6", true},
        {"beyond the tunnel", "10.8.0.255", false},
        {"the limited broadcast", "255.255.255.255", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onLocalNetwork(*parseDottedQuad(c.address), addresses), c.onNetwork);
    }
    EXPECT_FALSE(onLocalNetwork(*parseDottedQuad("255.255.255.255"), {down})) << "no network is up";
}

TEST(LocalSubnets, OwnAddressesAreLoopbackAndTheInterfaces)
{
    // A view with one eth0 address and eth0 as the default route interface; a neighbour on the
    // same /24 is not one of our own addresses.
    const NetworkView view{{entry("eth0", "10.231.57.4", "255.255.255.0")}, "eth0"};
    EXPECT_TRUE(view.isOwnAddress(*parseDottedQuad("10.231.57.4")));
    EXPECT_TRUE(view.isOwnAddress(*parseDottedQuad("127.0.0.1")));
    EXPECT_FALSE(view.isOwnAddress(*parseDottedQuad("10.231.57.5")));
}

TEST(LocalSubnets, ThisComputerListsItsLoopback)
{
    // The test runs with loopback up (its own network namespace or the machine's).
    const QList<InterfaceAddress> addresses = systemInterfaceAddresses();
    EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(),
                            [](const InterfaceAddress& a) { return a.loopback && a.address == 0x7f000001U; }));
}

} // namespace
