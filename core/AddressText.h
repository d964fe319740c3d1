#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

// Where a datagram may be sent, as the user types it: four decimal numbers
// 0-255 joined by dots, or a host name (letters, digits and hyphens in
// labels of at most 63 characters, joined by dots, at most 253 in all, the
// last label not all digits). Other forms the resolver would take ("10.1",
// hexadecimal, octal) are refused: they name an address nobody meant.
enum class AddressForm { Dotted, HostName, Invalid };

AddressForm addressForm(const QByteArray& text);

// The address in host byte order (10.0.0.1 is 0x0a000001); nothing when the
// text is not exactly four numbers 0-255 joined by dots.
std::optional<std::uint32_t> parseDottedQuad(const QByteArray& text);
QByteArray dottedQuadText(std::uint32_t hostOrder);

// What the dialogs say of an entry they refuse.
QString notAnAddressText(const QString& entry);
QString unresolvedNameText(const QString& entry);
QString lookupTooSlowText(const QString& entry, int seconds);

// The status line's word on a broadcast address that lies on none of this
// computer's networks, naming the one of the network it reaches the world
// through (none when it has no network but loopback).
QString offNetworkText(const QString& broadcast, const QString& suggestion);
