#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

// The IPv4 networks this computer is on, and the one it reaches the world
// through, so a new user is offered a broadcast address that works and is
// told when the configured one reaches none of them. Addresses are in host
// byte order (10.0.0.1 is 0x0a000001).

struct InterfaceAddress {
    QByteArray interfaceName;
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
    bool up = true;
    bool loopback = false;
    bool pointToPoint = false;
};

struct LocalSubnet {
    QByteArray interfaceName;
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;

    std::uint32_t broadcast() const { return address | ~netmask; }
    QByteArray broadcastText() const;
    // "eth0, 10.1.2.3/24": which network a choice stands for.
    QString description() const;
    bool operator==(const LocalSubnet&) const = default;
};

// The interface of the default route with the lowest metric, from the text
// of /proc/net/route; empty when there is no default route.
QByteArray defaultRouteInterface(const QByteArray& procNetRoute);

// The networks a broadcast can reach, each once: those of the default
// route's interface first, then the others in the order given. Loopback,
// interfaces that are down, point-to-point links and networks of fewer than
// four addresses (/31, /32) have no broadcast address and are left out.
QList<LocalSubnet> broadcastSubnets(const QList<InterfaceAddress>& addresses, const QByteArray& defaultInterface);

// True when a datagram to this address stays on a network of this
// computer: loopback (127.0.0.0/8), the limited broadcast 255.255.255.255
// while any interface is up, or an address inside the network of an
// interface that is up (its own address on a point-to-point link).
bool onLocalNetwork(std::uint32_t address, const QList<InterfaceAddress>& addresses);

// What a computer's networks look like at one moment.
struct NetworkView {
    QList<InterfaceAddress> addresses;
    QByteArray defaultInterface;

    QList<LocalSubnet> subnets() const { return broadcastSubnets(addresses, defaultInterface); }
    // An address of this computer: loopback, or one of its interfaces'.
    bool isOwnAddress(std::uint32_t address) const;
};

// This computer's, now: its interface addresses and its default route.
QList<InterfaceAddress> systemInterfaceAddresses();
QByteArray systemDefaultRouteInterface();
NetworkView systemNetworkView();
