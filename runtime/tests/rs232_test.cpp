/*
 * Tests the serial port class against a pseudo-terminal, which takes the same termios settings as
 * a real port. It checks that bytes pass unchanged both ways, that reads wait with a limit and
 * never fill past the slice, which speed, character size, mode and flow-control settings an open
 * applies, that Close and the destructor bring back the terminal's earlier settings, and how
 * failed opens are reported through the library's print hook. A capture hook collects the printed
 * text, and the failure test sets the hook back to printf at its end.
 */
#include "ZuRs232.h"

#include "ZuPrintf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

using Zu::CRs232;
using Zu::CSlice;

namespace
{
// A pseudo-terminal pair: the port under test opens the secondary side by its path, the test
// talks to it through the primary side and reads its settings through a descriptor of its own.
class PtyPair
{
public:
    PtyPair()
    {
        // posix_openpt, grantpt and unlockpt must all succeed before the secondary side's name
        // from ptsname can be opened; any failure leaves a descriptor negative, which Ok reports.
        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
        m_Primary = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_Primary < 0 || grantpt(m_Primary) != 0 || unlockpt(m_Primary) != 0)
            return;
        const char* name = ptsname(m_Primary);
        if (name == nullptr)
            return;
        m_Path = name;
        // Kept open, so the secondary side stays usable while the port is closed.
        m_Secondary = open(m_Path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PtyPair()
    {
        if (m_Secondary >= 0)
            close(m_Secondary);
        if (m_Primary >= 0)
            close(m_Primary);
    }
    bool Ok() const { return m_Primary >= 0 && m_Secondary >= 0; }
    const std::string& Path() const { return m_Path; }
    int Primary() const { return m_Primary; }

    termios Settings() const
    {
        termios settings = {};
        // The settings belong to the terminal, so reading them through the test's own descriptor
        // shows what the port applied.
        tcgetattr(m_Secondary, &settings);
        return settings;
    }

    // Everything the port sends, up to `count` bytes, waiting generously for each piece.
    std::string ReadPrimary(size_t count)
    {
        std::string bytes;
        while (bytes.size() < count)
        {
            pollfd pfd = {m_Primary, POLLIN, 0};
            // Stops early when nothing arrives within 10 s or the read fails, so a short result
            // appears as a mismatch rather than a hang.
            if (poll(&pfd, 1, 10000) != 1)
                break;
            char buffer[256];
            // Never asks for more than is still wanted, so any bytes beyond count stay in the
            // terminal.
            const ssize_t got = read(m_Primary, buffer, std::min(sizeof(buffer), count - bytes.size()));
            if (got <= 0)
                break;
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return bytes;
    }

private:
    int m_Primary = -1;
    int m_Secondary = -1;
    std::string m_Path;
};

// The size comes from the string, so embedded zero bytes are copied too.
CSlice<unsigned char> SliceOf(const std::string& bytes)
{
    return CSlice<unsigned char>::CopyOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string g_Printed;
// Print hook that appends each formatted text, cut to 511 characters, to g_Printed.
int CapturePrintf(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    g_Printed += text;
    return length;
}

// Bytes that a terminal in cooked mode would change, swallow or act on.
const std::string RAW_BYTES("a\r\nb\x03\x04\x7f\x11\x13\x1a\0\xff z", 14);
} // namespace

TEST(Rs232, RawBytesBothWays)
{
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    CRs232 port;
    ASSERT_TRUE(port.Open(pty.Path(), 115200, CRs232::FLOW_CONTROL_NONE));
    EXPECT_TRUE(port.IsValid());

    // Write reports all 14 bytes as sent.
    EXPECT_EQ(port.Write(SliceOf(RAW_BYTES)), RAW_BYTES.size());
    EXPECT_TRUE(port.Flush());
    EXPECT_EQ(pty.ReadPrimary(RAW_BYTES.size()), RAW_BYTES);

    ASSERT_EQ(write(pty.Primary(), RAW_BYTES.data(), RAW_BYTES.size()), static_cast<ssize_t>(RAW_BYTES.size()));
    std::string received;
    CSlice<unsigned char> buffer(64);
    while (received.size() < RAW_BYTES.size())
    {
        // A read may return fewer bytes than were written, so the loop gathers until all 14 are
        // in; each call waits at most 10 000 ms, and a zero result fails the test.
        const unsigned long got = port.Read(buffer, 10000);
        ASSERT_GT(got, 0u);
        received.append(reinterpret_cast<const char*>(buffer.GetData()), got);
    }
    EXPECT_EQ(received, RAW_BYTES);

    // A read never goes beyond the slice.
    ASSERT_EQ(write(pty.Primary(), "12345", 5), 5);
    CSlice<unsigned char> small(2);
    // Five bytes are waiting but the slice holds two, so this read takes "12" and leaves "345" for
    // the next call.
    EXPECT_EQ(port.Read(small, 10000), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.GetData()), 2), "12");
    // With no limit, Read returns the three bytes already waiting.
    EXPECT_EQ(port.Read(buffer), 3u);

    // Nothing more arrives within 100 ms.
    EXPECT_EQ(port.Read(buffer, 100), 0u);
    EXPECT_TRUE(port.Close());
    EXPECT_FALSE(port.IsValid());
    // Once closed, the port reads and writes nothing and returns 0.
    EXPECT_EQ(port.Read(buffer, 10), 0u);
    EXPECT_EQ(port.Write(SliceOf("x")), 0u);
}

TEST(Rs232, AppliedSettings)
{
    struct Case
    {
        int speed;
        speed_t expected;
    };
    // Each listed speed maps to its termios constant; any other value, such as 300, zero or a
    // negative one, gives B0.
    const Case speeds[] = {
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {921600, B921600},
        {1152000, B1152000}, {1500000, B1500000}, {300, B0},           {0, B0},
        {-1, B0},
    };
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    for (const Case& c : speeds)
    {
        SCOPED_TRACE(c.speed);
        CRs232 port;
        ASSERT_TRUE(port.Open(pty.Path(), c.speed, CRs232::FLOW_CONTROL_NONE));
        const termios settings = pty.Settings();
        EXPECT_EQ(cfgetospeed(&settings), c.expected);
        EXPECT_EQ(cfgetispeed(&settings), c.expected);
        EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(settings.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        EXPECT_EQ(settings.c_oflag & OPOST, 0u);
        EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
        // VMIN 1 with VTIME 0 makes a read return as soon as one byte is there, with no inter-byte
        // timer.
        EXPECT_EQ(settings.c_cc[VMIN], 1);
        EXPECT_EQ(settings.c_cc[VTIME], 0);
    }

    struct Flow
    {
        int value;
        tcflag_t cflag;
        tcflag_t iflag;
    };
    // Value 1 gives hardware flow, 2 software flow, and 0 or an unlisted 7 leaves both off.
    const Flow flows[] = {
        {1, CRTSCTS, 0},
        {2, 0, IXON | IXOFF},
        {0, 0, 0},
        {7, 0, 0},
    };
    for (const Flow& f : flows)
    {
        SCOPED_TRACE(f.value);
        CRs232 port;
        // The cast lets a value outside the named ones, 7, reach Open.
        ASSERT_TRUE(port.Open(pty.Path(), 57600, static_cast<CRs232::FlowControl_e>(f.value)));
        const termios settings = pty.Settings();
        EXPECT_EQ(settings.c_cflag & CRTSCTS, f.cflag);
        EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), f.iflag);
        if (f.value == 2)
        {
            EXPECT_EQ(settings.c_cc[VSTART], 17);
            EXPECT_EQ(settings.c_cc[VSTOP], 19);
        }
    }
}

TEST(Rs232, CloseRestoresThePortsSettings)
{
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    // The fresh terminal's settings, kept to compare with the state after Close.
    const termios before = pty.Settings();
    ASSERT_NE(before.c_lflag & ICANON, 0u); // a fresh terminal is in cooked mode
    {
        CRs232 port;
        ASSERT_TRUE(port.Open(pty.Path(), 230400, CRs232::FLOW_CONTROL_SOFTWARE));
        EXPECT_EQ(pty.Settings().c_lflag & ICANON, 0u);
        EXPECT_TRUE(port.Close());
        const termios after = pty.Settings();
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof(before.c_cc)), 0);

        // Open again after Close; the destructor closes and restores as well.
        ASSERT_TRUE(port.Open(pty.Path(), 9600, CRs232::FLOW_CONTROL_HARDWARE));
        EXPECT_FALSE(port.Open(pty.Path(), 9600, CRs232::FLOW_CONTROL_HARDWARE)); // already open
    }
    // The destructor's close brings lflag and cflag back to the fresh values, even though the last
    // open used another speed and hardware flow.
    EXPECT_EQ(pty.Settings().c_lflag, before.c_lflag);
    EXPECT_EQ(pty.Settings().c_cflag, before.c_cflag);
}

TEST(Rs232, OpenFailures)
{
    // A port that was never opened: Close reports success, while Flush fails.
    CRs232 never;
    EXPECT_TRUE(never.Close());
    EXPECT_FALSE(never.IsValid());
    EXPECT_FALSE(never.Flush());

    g_Printed.clear();
    // Library prints go to CapturePrintf until Init(&printf) below restores printf.
    Zu::Init(&CapturePrintf);
    CRs232 port;
    EXPECT_FALSE(port.Open("/dev/zu-no-such-port", 9600, CRs232::FLOW_CONTROL_NONE));
    EXPECT_EQ(g_Printed, "Error opening port: /dev/zu-no-such-port\n");
    // A device that is no terminal has no settings to save and restore.
    g_Printed.clear();
    EXPECT_FALSE(port.Open("/dev/null", 9600, CRs232::FLOW_CONTROL_NONE));
    EXPECT_EQ(g_Printed, "Error opening port: /dev/null\n");
    EXPECT_FALSE(port.IsValid());
    Zu::Init(&printf);
}
