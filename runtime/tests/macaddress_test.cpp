/*
 * Tests Zu::CMacAddress, a 48-bit address of six octets. In integer form the first octet is the
 * highest. Set accepts six colon-separated hex groups or twelve bare hex digits, and a failed Set
 * or assignment keeps the old value while the text constructor leaves zero. Integer input drops
 * bits above 47, ToString prints upper case with or without colons, and an all-zero address is
 * invalid. Increment and decrement wrap within 48 bits. An octet index of six or more stops the
 * program on an assertion.
 */
#include "ZuMacAddress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using Zu::CMacAddress;

namespace
{

struct ParseCase
{
    const char* text;
    bool ok;
    unsigned long value; // when ok
};

class MacParse : public testing::TestWithParam<ParseCase>
{
};

TEST_P(MacParse, Set)
{
    const ParseCase& c = GetParam();
    // A nonzero starting value shows that a failed Set keeps what was there.
    const unsigned long before = 0xAABBCCDDEEFFul;
    CMacAddress address(before);
    EXPECT_EQ(address.Set(c.text), c.ok);
    EXPECT_EQ(address.ToUInt64(), c.ok ? c.value : before); // false leaves the old value

    // The text constructor starts from all zero; the assignment keeps the old value on failure.
    EXPECT_EQ(CMacAddress(std::string(c.text)).ToUInt64(), c.ok ? c.value : 0ul);
    CMacAddress assigned(before);
    assigned = std::string(c.text);
    EXPECT_EQ(assigned.ToUInt64(), c.ok ? c.value : before);
}

// A group of one digit counts as its low nibble, so a:b:c:d:e:f gives 0x0A0B0C0D0E0F. Invalid hex
// characters read as 0 and do not fail the parse, as the 0G and zz rows show.
INSTANTIATE_TEST_SUITE_P(
    Texts, MacParse,
    testing::Values(ParseCase{"00:1A:2B:3C:4D:5E", true, 0x001A2B3C4D5Eul},
                    ParseCase{"00:1a:2b:3c:4d:5e", true, 0x001A2B3C4D5Eul},
                    ParseCase{"001A2B3C4D5E", true, 0x001A2B3C4D5Eul},
                    ParseCase{"0:1a:2:3c:4d:5", true, 0x001A023C4D05ul}, // single-digit groups padded
                    ParseCase{"a:b:c:d:e:f", true, 0x0A0B0C0D0E0Ful},
                    ParseCase{"FF:FF:FF:FF:FF:FF", true, 0xFFFFFFFFFFFFul},
                    ParseCase{"0G1A2B3C4D5E", true, 0x001A2B3C4D5Eul}, // G reads as 0, no error
                    ParseCase{"zz:1A:2B:3C:4D:5E", true, 0x001A2B3C4D5Eul},
                    ParseCase{"00-1A-2B-3C-4D-5E", false, 0},    // 17 characters, no colon
                    ParseCase{"00:1A:2B:3C:4D", false, 0},       // five groups
                    ParseCase{"00:1A:2B:3C:4D:5E:6F", false, 0}, // seven groups
                    ParseCase{"001A2B3C4D5", false, 0}, ParseCase{"", false, 0}));

TEST(MacAddress, IntegerForms)
{
    // Octet 0 is the highest byte of the integer, 0x12. Octet 5 is the lowest, 0xBC.
    const CMacAddress address(0x123456789ABCul);
    EXPECT_EQ(address.ToString(true), "12:34:56:78:9A:BC");
    EXPECT_EQ(address.ToString(false), "123456789ABC");
    EXPECT_EQ(address.ToUInt64(), 0x123456789ABCul);
    EXPECT_EQ(address.GetMacInt(), 0x123456789ABCul);
    EXPECT_EQ(static_cast<unsigned long>(address), 0x123456789ABCul);
    EXPECT_EQ(address[0], 0x12);
    EXPECT_EQ(address[5], 0xBC);

    // Bits above bit 47 are dropped.
    EXPECT_EQ(CMacAddress(0xFFFF123456789ABCul), address);
    CMacAddress other;
    // Only the low 48 bits, 0x000000000001, remain.
    other.FromUInt64(0xABCD000000000001ul);
    EXPECT_EQ(other.ToString(), "00:00:00:00:00:01");
}

TEST(MacAddress, TextFormsAndValidity)
{
    CMacAddress address;
    // A default address is all zero and so invalid. Setting any octet makes it valid, and Init
    // clears it back to zero.
    EXPECT_FALSE(address.IsValid());
    EXPECT_EQ(address.ToString(), "00:00:00:00:00:00");
    EXPECT_FALSE(CMacAddress(std::string("00:00:00:00:00:00")).IsValid());

    address[5] = 0x0F;
    EXPECT_TRUE(address.IsValid());
    EXPECT_EQ(static_cast<std::string>(address), "00:00:00:00:00:0F");
    std::ostringstream out;
    out << CMacAddress(0x001A2B3C4D5Eul);
    EXPECT_EQ(out.str(), "00:1A:2B:3C:4D:5E");

    address.Init();
    EXPECT_FALSE(address.IsValid());
}

TEST(MacAddress, CompareAndCopy)
{
    const CMacAddress a(0x001A2B3C4D5Eul);
    CMacAddress b;
    EXPECT_NE(a, b);
    b = a;
    EXPECT_EQ(a, b);
    b[2] = 0;
    EXPECT_NE(a, b);
}

TEST(MacAddress, IncrementAndDecrementKeepFortyEightBits)
{
    // 0xFFFFFFFFFFFF + 1 wraps to 0 instead of carrying into bit 48, and decrementing 0 wraps
    // back.
    CMacAddress top(0xFFFFFFFFFFFFul);
    EXPECT_EQ((top++).ToUInt64(), 0xFFFFFFFFFFFFul);
    EXPECT_EQ(top.ToUInt64(), 0ul);
    EXPECT_EQ((--top).ToUInt64(), 0xFFFFFFFFFFFFul);

    CMacAddress carry(0x0000000000FFul);
    EXPECT_EQ((++carry).ToString(), "00:00:00:00:01:00");
    EXPECT_EQ((carry--).ToString(), "00:00:00:00:01:00");
    EXPECT_EQ(carry.ToString(), "00:00:00:00:00:FF");
}

TEST(MacAddressDeathTest, OctetIndexOutOfRangeStops)
{
    // The threadsafe style runs each death statement in a fresh run of the test binary.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    CMacAddress address(0x001A2B3C4D5Eul);
    const CMacAddress& constant = address;
    const unsigned long six = CMacAddress::OCTET_COUNT;
    // Index 6 equals OCTET_COUNT, the first index out of range. The death message must contain the
    // failed assertion's text.
    EXPECT_DEATH(address[six] = 1, "index < OCTET_COUNT");
    EXPECT_DEATH((void)constant[six], "index < OCTET_COUNT");
}

} // namespace
