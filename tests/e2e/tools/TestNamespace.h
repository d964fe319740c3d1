#pragma once
// Whether this process runs in a network namespace of the end-to-end tests,
// for the test tools that send on the subnet (kpeer, klink).

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

// A test namespace: not the one of process 1 (when that can be seen), no
// default route, and no IPv4 address outside loopback and the test subnets
// 10.231.0.0/16. Anything else counts as the machine's own namespace.
inline bool inTestNetNamespace()
{
    struct stat self { };
    struct stat init { };
    if (stat("/proc/self/ns/net", &self) == 0 && stat("/proc/1/ns/net", &init) == 0 && self.st_ino == init.st_ino
        && self.st_dev == init.st_dev)
        return false;
    FILE* routes = std::fopen("/proc/net/route", "r");
    if (!routes)
        return false;
    char line[512];
    bool defaultRoute = false;
    while (std::fgets(line, sizeof line, routes)) {
        char iface[64];
        unsigned long destination = 1;
        if (std::sscanf(line, "%63s %lx", iface, &destination) == 2 && destination == 0)
            defaultRoute = true;
    }
    std::fclose(routes);
    if (defaultRoute)
        return false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool onlyTestAddresses = true;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        const std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        if ((ip >> 24) != 127 && (ip >> 16) != ((10u << 8) | 231u))
            onlyTestAddresses = false;
    }
    freeifaddrs(list);
    return onlyTestAddresses;
}
