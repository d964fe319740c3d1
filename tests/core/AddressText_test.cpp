/*
 * Tests the address-text helpers. addressForm sorts a byte string into a dotted quad, a host name
 * or invalid text. parseDottedQuad and dottedQuadText convert between dotted text and a 32-bit
 * number. offNetworkText builds the hint shown for an address outside the computer's networks. The
 * sorting test runs a table of cases, and the other two tests make a few direct checks.
 */
#include "core/AddressText.h"

#include <gtest/gtest.h>

namespace {

TEST(AddressText, TellsDottedAddressesHostNamesAndEverythingElseApart)
{
    // Each case carries a name for SCOPED_TRACE. Text must match exactly: no spaces around it,
    // ASCII only, four decimal parts of 0 to 255 with no leading zero, sign or hex, and name
    // labels of letters, digits and inner hyphens.
    const struct {
        const char* name;
        QByteArray text;
        AddressForm form;
    } cases[] = {
        {"broadcast address", "192.168.1.255", AddressForm::Dotted},
        {"limited broadcast", "255.255.255.255", AddressForm::Dotted},
        {"zeros", "0.0.0.0", AddressForm::Dotted},
        {"plain name", "localhost", AddressForm::HostName},
        {"dotted name with hyphen and digits", "vpn-gw2.example.org", AddressForm::HostName},
        {"name ending in a dot", "host.example.", AddressForm::HostName},
        {"label starting with a digit", "1and1.example", AddressForm::HostName},
        {"empty", "", AddressForm::Invalid},
        {"words with a space", "not an address", AddressForm::Invalid},
        {"underscore", "not_an_address", AddressForm::Invalid},
        {"number out of range", "192.168.1.256", AddressForm::Invalid},
        {"three numbers", "10.1.255", AddressForm::Invalid},
        {"five numbers", "10.1.2.3.4", AddressForm::Invalid},
        {"leading zero (octal to the resolver)", "010.0.0.1", AddressForm::Invalid},
        {"hexadecimal", "0x7f.0.0.1", AddressForm::Invalid},
        {"sign", "+1.2.3.4", AddressForm::Invalid},
        {"empty part", "10..0.1", AddressForm::Invalid},
        {"label starting with a hyphen", "-host.example", AddressForm::Invalid},
        {"label ending with a hyphen", "host-.example", AddressForm::Invalid},
        {"empty label", "host..example", AddressForm::Invalid},
        {"label of 64", QByteArray(64, 'a') + ".example", AddressForm::Invalid},
        {"name over 253", (QByteArray(60, 'a') + '.').repeated(5) + "x", AddressForm::Invalid},
        {"non-ASCII", "h\xc3\xb6st", AddressForm::Invalid},
        {"Latin-1", "h\xf6st", AddressForm::Invalid},
        {"spaces around", " 10.0.0.255 ", AddressForm::Invalid},
    };
    for (const auto& c : cases) {
        // The case name and, below, the input bytes appear in any failure message, so a failing
        // row can be told apart.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(addressForm(c.text), c.form) << c.text.constData();
    }
    // A label of 63 is the edge of the rule: it passes, while the table's 64 is refused.
    EXPECT_EQ(addressForm(QByteArray(63, 'a') + ".example"), AddressForm::HostName) << "a label of 63 is fine";
}

TEST(AddressText, DottedQuadsReadAndWriteInHostOrder)
{
    // The number is in host order: 10, 231, 57 and 255 are 0x0a, 0xe7, 0x39 and 0xff, with the
    // first octet in the highest byte.
    EXPECT_EQ(parseDottedQuad("10.231.57.255"), 0x0ae739ffU);
    EXPECT_EQ(dottedQuadText(0x0ae739ffU), QByteArray("10.231.57.255"));
    EXPECT_EQ(dottedQuadText(0), QByteArray("0.0.0.0"));
    // Three parts yield a result that tests false.
    EXPECT_FALSE(parseDottedQuad("10.231.57"));
}

TEST(AddressText, OffNetworkWordNamesTheAddressThatWouldWork)
{
    // The first argument is the address that is off every network; the second is the one the hint
    // suggests instead.
    const QString hint = offNetworkText(QStringLiteral("192.168.0.255"), QStringLiteral("10.1.2.255"));
    EXPECT_TRUE(hint.contains(QStringLiteral("192.168.0.255 is on none of this computer's networks")))
        << hint.toStdString();
    EXPECT_TRUE(hint.contains(QStringLiteral("use 10.1.2.255"))) << hint.toStdString();
    // With no suggested address, the hint leaves out its "use" part.
    EXPECT_FALSE(offNetworkText(QStringLiteral("192.168.0.255"), QString()).contains(QStringLiteral("use")));
}

} // namespace
