/*
 * Checks whether text a user typed is a dotted IPv4 address or a host name, converts between that
 * address text and a host-order number, and words the messages for refused entries. addressForm
 * tries the strict dotted parse first and then the host-name rules, so anything else, such as
 * "010.1", is Invalid.
 */
#include "core/AddressText.h"

#include <algorithm>

namespace {

constexpr int kLabelMax = 63;
constexpr int kNameMax = 253;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isLabelChar(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool isHostName(QByteArray text)
{
    if (text.endsWith('.'))
        text.chop(1);
    if (text.isEmpty() || text.size() > kNameMax)
        return false;
    const QList<QByteArray> labels = text.split('.');
    for (const QByteArray& label : labels) {
        if (label.isEmpty() || label.size() > kLabelMax || label.startsWith('-') || label.endsWith('-'))
            return false;
        for (const char c : label) {
            if (!isLabelChar(c))
                return false;
        }
    }
    // "10.1" or "1.2.3.4.5" is no name: a resolver would read some of them
    // as an address.
    const QByteArray& last = labels.constLast();
    return !std::all_of(last.begin(), last.end(), isDigit);
}

} // namespace

std::optional<std::uint32_t> parseDottedQuad(const QByteArray& text)
{
    const QList<QByteArray> parts = text.split('.');
    if (parts.size() != 4)
        return std::nullopt;
    std::uint32_t address = 0;
    for (const QByteArray& part : parts) {
        // No sign, no leading zero (inet_addr reads "010" as octal 8).
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.startsWith('0')))
            return std::nullopt;
        int value = 0;
        for (const char c : part) {
            if (!isDigit(c))
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return std::nullopt;
        address = (address << 8) | static_cast<std::uint32_t>(value);
    }
    return address;
}

QByteArray dottedQuadText(std::uint32_t hostOrder)
{
    return QByteArray::number(hostOrder >> 24) + '.' + QByteArray::number((hostOrder >> 16) & 0xff) + '.'
        + QByteArray::number((hostOrder >> 8) & 0xff) + '.' + QByteArray::number(hostOrder & 0xff);
}

AddressForm addressForm(const QByteArray& text)
{
    if (parseDottedQuad(text))
        return AddressForm::Dotted;
    return isHostName(text) ? AddressForm::HostName : AddressForm::Invalid;
}

QString notAnAddressText(const QString& entry)
{
    return QStringLiteral("\"%1\" is not an address: type an IPv4 address (four numbers from 0 to 255 joined by "
                          "dots, such as 192.168.1.255) or a host name.")
        .arg(entry);
}

QString unresolvedNameText(const QString& entry)
{
    return QStringLiteral("The host name \"%1\" has no IPv4 address here: check the name, or type the address.")
        .arg(entry);
}

QString lookupTooSlowText(const QString& entry, int seconds)
{
    return QStringLiteral("The host name \"%1\" could not be looked up within %2 seconds: type the address, or try "
                          "again when the name service answers.")
        .arg(entry)
        .arg(seconds);
}

// An empty suggestion means no network to point to, so that message names no address to use.
QString offNetworkText(const QString& broadcast, const QString& suggestion)
{
    if (suggestion.isEmpty())
        return QStringLiteral("Broadcast address %1 is on none of this computer's networks, and it is on no network")
            .arg(broadcast);
    return QStringLiteral("Broadcast address %1 is on none of this computer's networks; use %2 (Configure)")
        .arg(broadcast, suggestion);
}
