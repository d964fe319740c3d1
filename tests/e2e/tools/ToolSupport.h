#pragma once
// What the end-to-end test tools (kpeer, klink) share: the escaping of the
// bytes they print, the guard that keeps their datagrams inside the test
// namespaces, and numbers read from options.

#include "tests/e2e/tools/TestNamespace.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <cstdlib>
#include <optional>

// "\\" "\r" "\n" "\t" and other control bytes as "\xHH"; every other byte as it is.
inline QByteArray escapedBytes(QByteArrayView bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += ch;
            }
        }
    }
    return out;
}

// An IPv4 address in host order.
inline bool isLoopbackIPv4(std::uint32_t address)
{
    return (address >> 24) == 127;
}

// Why a datagram from or to UDP port `port`, to `destination` (host order;
// none: only the port matters) may not be sent from here, or nullptr when
// it may: inside a test namespace anything goes; elsewhere neither port 260
// nor any address outside 127.0.0.0/8.
inline const char* sendRefusal(int port, std::optional<std::uint32_t> destination)
{
    if (inTestNetNamespace())
        return nullptr;
    if (port == 260)
        return "refusing UDP port 260 outside a test namespace; run inside one (tests/e2e/lib/subnet.sh)";
    if (destination && !isLoopbackIPv4(*destination))
        return "refusing to send outside loopback from outside a test namespace";
    return nullptr;
}

// A whole decimal number of at least 0, or nothing.
inline std::optional<long> wholeNumber(const char* text)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*text == 0 || *end != 0 || v < 0)
        return std::nullopt;
    return v;
}
