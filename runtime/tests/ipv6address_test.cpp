/*
 * Tests Zu::CIpV6Address, a 16-byte IPv6 address. A parameterised suite parses text through SetIp,
 * the string constructor and string assignment. It compares the compact form (lower case, no
 * leading zeros, a zero run collapsed to ::) and the full eight-group form. A failed parse leaves
 * ::. A second suite checks prefix CIDR text and the subnet address. Plain tests cover 16-byte
 * CSlice and in6_addr conversions, multicast, unicast and validity, indexing past the end, and
 * ordering byte by byte from the first byte.
 */
#include "ZuIpV6Address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

using Zu::CIpV6Address;
using Zu::CSlice;

namespace
{

// compact and full hold the expected forms after the parse; on failure both are all zeros.
struct ParseCase
{
    const char* text;
    bool ok;
    const char* compact; // GetIp(false)
    const char* full;    // GetIp(true)
};

class Ip6Parse : public testing::TestWithParam<ParseCase>
{
};

TEST_P(Ip6Parse, SetIpAndTextForms)
{
    const ParseCase& c = GetParam();
    // Starting from ff02::1 makes the reset to :: after a failed parse visible.
    CIpV6Address address(std::string("ff02::1"));
    EXPECT_EQ(address.SetIp(std::string(c.text)), c.ok);
    EXPECT_EQ(address.GetIp(false), c.compact);
    EXPECT_EQ(address.GetIp(true), c.full);
    EXPECT_EQ(CIpV6Address(std::string(c.text)).GetIp(false), c.compact);
    CIpV6Address assigned(std::string("ff02::1"));
    assigned = std::string(c.text);
    EXPECT_EQ(assigned.GetIp(false), c.compact);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Ip6Parse,
    testing::Values(ParseCase{"2001:db8::1", true, "2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001"},
                    ParseCase{"2001:DB8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1",
                              "2001:0db8:0000:0000:0001:0000:0000:0001"},
                    ParseCase{"::", true, "::", "0000:0000:0000:0000:0000:0000:0000:0000"},
                    ParseCase{"", true, "::", "0000:0000:0000:0000:0000:0000:0000:0000"},
                    ParseCase{"::ffff:192.0.2.1", true, "::ffff:192.0.2.1",
                              "0000:0000:0000:0000:0000:ffff:c000:0201"},
                    ParseCase{"fe80:0000:0000:0000:0202:b3ff:fe1e:8329", true, "fe80::202:b3ff:fe1e:8329",
                              "fe80:0000:0000:0000:0202:b3ff:fe1e:8329"},
                    ParseCase{"2001:db8::g", false, "::", "0000:0000:0000:0000:0000:0000:0000:0000"},
                    ParseCase{"1.2.3.4", false, "::", "0000:0000:0000:0000:0000:0000:0000:0000"},
                    ParseCase{"2001:db8:::1", false, "::", "0000:0000:0000:0000:0000:0000:0000:0000"},
                    // Only the first 40 characters are read: 45 characters of a valid form are cut.
                    ParseCase{"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", false,
                              "::", "0000:0000:0000:0000:0000:0000:0000:0000"}));

struct PrefixCase
{
    const char* address;
    int prefix;
    const char* cidr;
    const char* subnet;
};

class Ip6Prefix : public testing::TestWithParam<PrefixCase>
{
};

TEST_P(Ip6Prefix, CidrAndSubnet)
{
    const PrefixCase& c = GetParam();
    const CIpV6Address address(std::string(c.address));
    EXPECT_EQ(address.GetCidrNotation(c.prefix), c.cidr);
    EXPECT_EQ(address.GetSubnetPrefixAddress(c.prefix).GetIp(false), c.subnet);
}

// Only the first prefix bits are kept. For 28, the first group 2001 is kept and only the top 12
// bits of 0db8 stay, giving 0db0. For 44, 1234 becomes 1230. For 127, the last bit of ::1 is
// cleared. A prefix above 128 gives an empty CIDR text and :: as the subnet.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, Ip6Prefix,
    testing::Values(PrefixCase{"2001:db8::1", 32, "2001:db8::/32", "2001:db8::"},
                    PrefixCase{"2001:db8::1", 0, "::/0", "::"},
                    PrefixCase{"2001:db8::1", 128, "2001:db8::1/128", "2001:db8::1"},
                    PrefixCase{"2001:db8::1", 127, "2001:db8::/127", "2001:db8::"},
                    PrefixCase{"2001:db8::1", 129, "", "::"},
                    PrefixCase{"2001:db8:1234::1", 28, "2001:db0::/28", "2001:db0::"},
                    PrefixCase{"2001:db8:1234::1", 44, "2001:db8:1230::/44", "2001:db8:1230::"},
                    PrefixCase{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1, "8000::/1", "8000::"},
                    PrefixCase{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65, "ffff:ffff:ffff:ffff:8000::/65",
                               "ffff:ffff:ffff:ffff:8000::"}));

TEST(IpV6Address, Slices)
{
    // Bytes 1 to 16 form groups 0x0102, 0x0304 and so on. Leading zeros are dropped in the text,
    // giving 102:304:...
    CSlice<unsigned char> bytes(16);
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(i + 1);
    CIpV6Address address(bytes);
    EXPECT_EQ(address.GetIp(false), "102:304:506:708:90a:b0c:d0e:f10");
    EXPECT_EQ(address[0], 1);
    EXPECT_EQ(address[15], 16);

    CSlice<unsigned char> out(16);
    std::memset(out.GetData(), 0, 16);
    // FillIp copies the 16 bytes out in the same order they came in.
    EXPECT_TRUE(address.FillIp(out));
    EXPECT_EQ(std::memcmp(out.GetData(), bytes.GetData(), 16), 0);

    // Any size but 16 is refused: the set leaves ::, the fill writes nothing.
    CSlice<unsigned char> shortSlice(4);
    std::memset(shortSlice.GetData(), 0xAB, 4);
    EXPECT_FALSE(address.FillIp(shortSlice));
    EXPECT_EQ(shortSlice[0], 0xAB);
    // A slice of the wrong size still clears the address to ::, even though SetIp reports failure.
    EXPECT_FALSE(address.SetIp(shortSlice));
    EXPECT_EQ(address.GetIp(false), "::");
    EXPECT_FALSE(CIpV6Address(CSlice<unsigned char>()).IsValid());
    CSlice<unsigned char> longSlice(17);
    EXPECT_FALSE(CIpV6Address(std::string("::1")).SetIp(longSlice));
}

TEST(IpV6Address, SocketAddress)
{
    in6_addr socketAddress;
    std::memset(&socketAddress, 0, sizeof(socketAddress));
    // The bytes go into s6_addr in text order, first byte first: 2001 becomes 0x20, 0x01.
    CIpV6Address(std::string("2001:db8::abcd")).FillIp(socketAddress);
    EXPECT_EQ(socketAddress.s6_addr[0], 0x20);
    EXPECT_EQ(socketAddress.s6_addr[1], 0x01);
    EXPECT_EQ(socketAddress.s6_addr[14], 0xab);
    EXPECT_EQ(socketAddress.s6_addr[15], 0xcd);
}

TEST(IpV6Address, ClassesAndIndexing)
{
    // The default address is :: and counts as invalid, yet unicast. ::1 is valid, and the ff
    // prefix marks multicast.
    const CIpV6Address multicast(std::string("ff02::1")), empty, loopback(std::string("::1"));
    EXPECT_TRUE(multicast.IsMulticast());
    EXPECT_FALSE(multicast.IsUnicast());
    EXPECT_TRUE(multicast.IsValid());
    EXPECT_TRUE(empty.IsUnicast());
    EXPECT_FALSE(empty.IsMulticast());
    EXPECT_FALSE(empty.IsValid());
    EXPECT_TRUE(loopback.IsValid());
    EXPECT_TRUE(loopback.IsUnicast());

    CIpV6Address address(std::string("2001:db8::1"));
    const CIpV6Address& constant = address;
    // Const indexing at 16 or beyond reads as 0.
    EXPECT_EQ(constant[16], 0);
    address[16] = 0x30; // refers to the first byte
    EXPECT_EQ(address.GetIp(false), "3001:db8::1");

    std::ostringstream out;
    out << address;
    EXPECT_EQ(out.str(), "3001:db8::1");
    EXPECT_EQ(static_cast<std::string>(address), "3001:db8::1");
}

TEST(IpV6Address, CompareAndOrder)
{
    // c starts with byte 0xff, above the 0x20 of a and b, so c is the largest. a and b differ only
    // in their last byte.
    const CIpV6Address a(std::string("2001:db8::1")), b(std::string("2001:db8::2")), c(std::string("ff00::"));
    CIpV6Address copy;
    copy = a;
    EXPECT_TRUE(copy == a);
    EXPECT_FALSE(copy != a);
    EXPECT_TRUE(a != b);

    // Byte order from the first byte: a < b < c.
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(c > b);
    EXPECT_FALSE(a > b);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a <= b && a <= copy && a >= copy);
    EXPECT_FALSE(b <= a);
    EXPECT_TRUE(c >= a);
    EXPECT_FALSE(a >= c);
}

} // namespace
