#include "ZuIpAddress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using Zu::CIpAddress;

namespace
{

// value is what the address holds after the parse. It is 0 for every failing text, so a failure
// resets the address and does not keep the old one.
struct ParseCase
{
    const char* text;
    bool ok;
    unsigned int value;
};

class IpParse : public testing::TestWithParam<ParseCase>
{
};

TEST_P(IpParse, SetIpAndConstructorsAgree)
{
    const ParseCase& c = GetParam();
    CIpAddress address(9, 9, 9, 9);
    EXPECT_EQ(address.SetIp(c.text), c.ok);
    EXPECT_EQ(address.GetIpInt(), c.value);

    // The constructor and the assignment take the same path and report nothing.
    EXPECT_EQ(CIpAddress(std::string(c.text)).GetIpInt(), c.value);
    CIpAddress assigned(1, 2, 3, 4);
    assigned = std::string(c.text);
    EXPECT_EQ(assigned.GetIpInt(), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IpParse,
    testing::Values(ParseCase{"192.168.1.10", true, 0xC0A8010Au}, ParseCase{"0.0.0.0", true, 0},
                    ParseCase{"255.255.255.255", true, 0xFFFFFFFFu},
                    ParseCase{" 10. 0. 0.1", true, 0x0A000001u},    // blanks before numbers are skipped
                    ParseCase{"1.2.3.4garbage", true, 0x01020304u}, // trailing text is ignored
                    ParseCase{"1.2.3.4.5", true, 0x01020304u},      // so is a fifth number
                    ParseCase{"256.1.1.1", false, 0},               // above 255
                    ParseCase{"1.2.3.300", false, 0}, ParseCase{"1.2.3", false, 0}, // three numbers
                    ParseCase{"", false, 0}, ParseCase{"a.b.c.d", false, 0}, ParseCase{"1,2,3,4", false, 0}));

TEST(IpAddress, IntegerAndByteForms)
{
    CIpAddress address(192, 168, 1, 10);
    EXPECT_EQ(address.GetIpInt(), 0xC0A8010Au);
    EXPECT_EQ(static_cast<unsigned int>(address), 0xC0A8010Au);
    EXPECT_EQ(address, CIpAddress(0xC0A8010Au));
    // Index 0 is the highest byte of the integer (192), and index 3 is the lowest (10).
    EXPECT_EQ(address[0], 192);
    EXPECT_EQ(address[3], 10);

    CIpAddress other;
    // Assigning an integer reads it in the same byte order as the integer constructor.
    other = 0x0A000001u;
    EXPECT_EQ(other.GetIp(), "10.0.0.1");
    other.SetIpInt(0x7F000001u);
    EXPECT_EQ(other, CIpAddress(127, 0, 0, 1));
    other.SetIp(8, 8, 4, 4);
    EXPECT_EQ(other.GetIp(), "8.8.4.4");

    EXPECT_EQ(CIpAddress::MinIpAddress.GetIp(), "0.0.0.0");
    EXPECT_EQ(CIpAddress::MaxIpAddress.GetIp(), "255.255.255.255");
}

TEST(IpAddress, IndexOutOfRange)
{
    CIpAddress address(1, 2, 3, 4);
    const CIpAddress& constant = address;
    // Through a const reference, any index from 4 upwards, even 1000, reads as 0.
    EXPECT_EQ(constant[4], 0);
    EXPECT_EQ(constant[1000], 0);
    address[4] = 77; // refers to the first byte
    EXPECT_EQ(address.GetIp(), "77.2.3.4");
}

TEST(IpAddress, TextForms)
{
    // true pads every byte to three digits with leading zeros. false prints them plainly.
    EXPECT_EQ(CIpAddress(10, 0, 0, 1).GetIp(true), "010.000.000.001");
    EXPECT_EQ(CIpAddress(192, 168, 1, 10).GetIp(true), "192.168.001.010");
    EXPECT_EQ(CIpAddress(192, 168, 1, 10).GetIp(false), "192.168.1.10");
    // The string conversion gives the unpadded form, the same text as the stream output below.
    EXPECT_EQ(static_cast<std::string>(CIpAddress(172, 16, 0, 255)), "172.16.0.255");
    std::ostringstream out;
    out << CIpAddress(1, 2, 3, 4);
    EXPECT_EQ(out.str(), "1.2.3.4");
}

TEST(IpAddress, OrderIsUnsignedOnTheInteger)
{
    // As integers these are 0x7FFFFFFF, 0x80000000 and 0xFF000000. The last two are negative when
    // read as signed.
    const CIpAddress low(127, 255, 255, 255), high(128, 0, 0, 0), top(255, 0, 0, 0);
    EXPECT_TRUE(low < high); // a signed comparison would put 128.x below 127.x
    EXPECT_TRUE(high < top);
    EXPECT_TRUE(top > low);
    EXPECT_TRUE(low <= low && low >= low);
    EXPECT_FALSE(high <= low);
    EXPECT_FALSE(low >= high);
    EXPECT_TRUE(low != high);
    EXPECT_FALSE(low == high);
}

TEST(IpAddress, IncrementAndDecrementWrap)
{
    CIpAddress address(10, 0, 0, 255);
    // 0x0A0000FF + 1 = 0x0A000100, so the carry moves into the third byte.
    EXPECT_EQ((++address).GetIp(), "10.0.1.0");
    CIpAddress postfix(10, 0, 0, 255);
    EXPECT_EQ((postfix++).GetIp(), "10.0.0.255"); // the old value
    EXPECT_EQ(postfix.GetIp(), "10.0.1.0");
    EXPECT_EQ((postfix--).GetIp(), "10.0.1.0");
    EXPECT_EQ(postfix.GetIp(), "10.0.0.255");
    EXPECT_EQ((--postfix).GetIp(), "10.0.0.254");

    CIpAddress top = CIpAddress::MaxIpAddress;
    // 0xFFFFFFFF + 1 wraps to 0, and decrementing 0 wraps back to 0xFFFFFFFF.
    EXPECT_EQ(++top, CIpAddress::MinIpAddress);
    EXPECT_EQ(--top, CIpAddress::MaxIpAddress);
}

struct ClassCase
{
    const char* text;
    bool unicast;
    bool multicast;
};

class IpClass : public testing::TestWithParam<ClassCase>
{
};

TEST_P(IpClass, UnicastAndMulticast)
{
    const CIpAddress address(std::string(GetParam().text));
    EXPECT_EQ(address.IsUnicast(), GetParam().unicast);
    EXPECT_EQ(address.IsMulticast(), GetParam().multicast);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, IpClass,
    testing::Values(ClassCase{"0.0.0.0", true, false}, ClassCase{"127.0.0.1", true, false},
                    ClassCase{"192.168.1.1", true, false}, ClassCase{"223.255.255.255", true, false},
                    ClassCase{"224.0.0.0", false, true}, ClassCase{"239.1.1.1", false, true},
                    ClassCase{"239.255.255.255", false, true}, ClassCase{"240.0.0.0", false, false},
                    ClassCase{"240.0.0.1", false, false}, ClassCase{"255.255.255.255", false, false}));

struct MaskCase
{
    const char* mask;
    bool netmask;
    const char* cidr; // of 192.168.1.77
};

class IpMask : public testing::TestWithParam<MaskCase>
{
};

TEST_P(IpMask, NetmaskAndCidr)
{
    const CIpAddress mask(std::string(GetParam().mask));
    EXPECT_EQ(mask.IsNetmask(), GetParam().netmask);
    EXPECT_EQ(CIpAddress(192, 168, 1, 77).GetCidrNotation(mask), GetParam().cidr);
}

INSTANTIATE_TEST_SUITE_P(Masks, IpMask,
                         testing::Values(MaskCase{"255.255.255.0", true, "192.168.1.0/24"},
                                         MaskCase{"255.255.255.255", true, "192.168.1.77/32"},
                                         MaskCase{"255.255.254.0", true, "192.168.0.0/23"},
                                         MaskCase{"128.0.0.0", true, "128.0.0.0/1"},
                                         MaskCase{"0.0.0.0", true, "0.0.0.0/0"},
                                         MaskCase{"255.0.255.0", false, "192.168.1.77"},
                                         MaskCase{"0.0.0.255", false, "192.168.1.77"},
                                         MaskCase{"255.255.255.254", true, "192.168.1.76/31"},
                                         MaskCase{"255.255.255.253", false, "192.168.1.77"}));

TEST(IpAddress, BroadcastAddress)
{
    const CIpAddress address(192, 168, 1, 77);
    EXPECT_EQ(address.GetBroadcastAddress(CIpAddress(255, 255, 255, 0)).GetIp(), "192.168.1.255");
    EXPECT_EQ(address.GetBroadcastAddress(CIpAddress(255, 255, 240, 0)).GetIp(), "192.168.15.255");
    EXPECT_EQ(address.GetBroadcastAddress(CIpAddress(255, 255, 255, 255)).GetIp(), "192.168.1.77");
    EXPECT_EQ(address.GetBroadcastAddress(CIpAddress()).GetIp(), "255.255.255.255");
}

} // namespace
