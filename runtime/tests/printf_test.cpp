/*
 * Tests Zu's printf wrapper and its string helpers. PrintfTest installs CaptureHook through
 * Zu::Init. The hook formats what it is given into g_Calls, and TearDown puts std::printf back.
 * The cases show that MyPrintf formats the message itself, cuts it to 255 characters, escapes
 * control characters and appends a newline. It then hands the hook the fixed format "%s\n" with
 * the finished line, so text inside arguments is never read as a format. The Str tests cover
 * Format, RemoveTrailingWhitespace, HexStream, the BYTE_REFLECT table and GetProcessId.
 */
#include "ZuPrintf.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// What the output hook received: the format it was handed and the text it would print.
struct HookCall
{
    std::string format;
    std::string text;
};

// CaptureHook fills this list and the tests read it back. It is cleared in SetUp and before each
// case.
std::vector<HookCall> g_Calls;

int CaptureHook(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char text[2048] = {};
    // vsnprintf fills at most 2047 characters plus the terminator, and returns the full length
    // even when it cuts.
    const int length = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    g_Calls.push_back({format, text});
    return length;
}

int OtherHook(const char*, ...)
{
    return 0;
}

class PrintfTest : public testing::Test
{
protected:
    void SetUp() override
    {
        g_Calls.clear();
        Zu::Init(&CaptureHook);
    }

    void TearDown() override
    {
        // Putting std::printf back keeps the capture hook out of later tests.
        Zu::Init(&std::printf);
    }
};

TEST_F(PrintfTest, EachCallIsOneLineCutAt255Characters)
{
    const std::string x254(254, 'x');
    const std::string x255(255, 'x');
    const std::string x300(300, 'x');
    // In the "cut inside a number" case, %.250s prints 250 characters, and the number fills the
    // rest up to 255: only 12345 of 1234567890 fits.
    const struct
    {
        const char* name;
        std::function<void()> log;
        std::string expected;
    } cases[] = {
        {"short text", [] { Zu::MyPrintf("value %d of %s", 42, "all"); }, "value 42 of all\n"},
        {"empty text", [] { Zu::MyPrintf("%s", ""); }, "\n"},
        {"254 characters", [&] { Zu::MyPrintf("%s", x254.c_str()); }, x254 + "\n"},
        {"255 characters", [&] { Zu::MyPrintf("%s", x255.c_str()); }, x255 + "\n"},
        {"300 characters", [&] { Zu::MyPrintf("%s", x300.c_str()); }, x255 + "\n"},
        {"cut inside a number", [&] { Zu::MyPrintf("%.250s%d", x300.c_str(), 1234567890); },
         std::string(250, 'x') + "12345\n"},
        {"format data is literal", [] { Zu::MyPrintf("%s", "%d %s %n %%"); }, "%d %s %n %%\n"},
        // A name from a record cannot start a forged line of its own, nor steer the terminal.
        {"newline in an argument", [] { Zu::MyPrintf("Refused %s.", "eth0\ninfo: FORGED"); },
         "Refused eth0\\ninfo: FORGED.\n"},
        {"other control characters", [] { Zu::MyPrintf("%s", "a\rb\tc\x1b[2Jd\x7f\x01"); },
         "a\\rb\\tc\\x1b[2Jd\\x7f\\x01\n"},
        {"UTF-8 is kept", [] { Zu::MyPrintf("%s", "caf\xc3\xa9"); }, "caf\xc3\xa9\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_Calls.clear();
        c.log();
        // Each MyPrintf call reaches the hook exactly once.
        ASSERT_EQ(1u, g_Calls.size());
        EXPECT_EQ("%s\n", g_Calls[0].format);
        EXPECT_EQ(c.expected, g_Calls[0].text);
    }
}

TEST_F(PrintfTest, InitIgnoresANullHook)
{
    // A null hook is ignored and CaptureHook stays installed. Installing OtherHook does replace
    // it, so the second message is not captured.
    Zu::Init(nullptr);
    Zu::MyPrintf("still captured");
    ASSERT_EQ(1u, g_Calls.size());
    EXPECT_EQ("still captured\n", g_Calls[0].text);

    Zu::Init(&OtherHook);
    EXPECT_EQ(&OtherHook, Zu::pPrintf);
    Zu::MyPrintf("not captured");
    EXPECT_EQ(1u, g_Calls.size());
}

TEST(StrTest, FormatHasNoLengthLimit)
{
    // A null format gives an empty string. Long results come back whole, unlike MyPrintf's
    // 255-character cut.
    EXPECT_EQ("", Zu::Str::Format(nullptr));
    EXPECT_EQ("", Zu::Str::Format("%s", ""));
    EXPECT_EQ("port 6379 on 127.0.0.1", Zu::Str::Format("port %d on %s", 6379, "127.0.0.1"));
    const std::string long1000(1000, 'q');
    EXPECT_EQ(long1000, Zu::Str::Format("%s", long1000.c_str()));
    EXPECT_EQ(long1000 + "!", Zu::Str::Format("%s!", long1000.c_str()));
}

TEST(StrTest, RemoveTrailingWhitespace)
{
    // Trailing spaces, tabs, \n, \r, \v, \f and \0 are all removed, while leading and inner blanks
    // are kept. A string made only of such characters becomes empty.
    const struct
    {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"eth0 \t\n", "eth0"},
        {"    ", ""},
        {"  lead", "  lead"},
        {"mid dle", "mid dle"},
        {std::string("name\0\0", 6), "name"},
        {std::string("a \0 \r\v\f", 7), "a"},
        {std::string("\0", 1), ""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.out, Zu::Str::RemoveTrailingWhitespace(c.in)) << '"' << c.in << '"';
    }
}

TEST(StrTest, HexStreamAppendsUpperCaseBytes)
{
    // Each byte is appended as two upper-case hex digits and a space. The return value is the
    // whole string, earlier text included, and a count of zero or less appends nothing.
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x47};
    std::string out = "pkt: ";
    EXPECT_STREQ("pkt: 0A FF ", Zu::HexStream(out, bytes, 2));
    EXPECT_EQ("pkt: 0A FF ", out);
    EXPECT_STREQ("pkt: 0A FF 0A FF 00 47 ", Zu::HexStream(out, bytes, 4));

    std::string none;
    EXPECT_STREQ("", Zu::HexStream(none, bytes, 0));
    EXPECT_STREQ("", Zu::HexStream(none, bytes, -3));
}

TEST(StrTest, ByteReflectTableAndProcessId)
{
    EXPECT_EQ(0x00, Zu::INTERNAL::BYTE_REFLECT[0]);
    EXPECT_EQ(0x80, Zu::INTERNAL::BYTE_REFLECT[1]);
    EXPECT_EQ(0x40, Zu::INTERNAL::BYTE_REFLECT[2]);
    EXPECT_EQ(0x1E, Zu::INTERNAL::BYTE_REFLECT[0x78]);
    EXPECT_EQ(0xFF, Zu::INTERNAL::BYTE_REFLECT[0xFF]);
    // Looking up a byte's entry and then that entry's entry returns the original byte for all 256
    // values.
    for (int i = 0; i < 256; ++i)
    {
        ASSERT_EQ(i, Zu::INTERNAL::BYTE_REFLECT[Zu::INTERNAL::BYTE_REFLECT[i]]) << i;
    }
    EXPECT_EQ(static_cast<int>(getpid()), Zu::GetProcessId());
}
} // namespace
