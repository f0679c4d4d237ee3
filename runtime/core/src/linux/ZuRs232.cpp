/*
 * Drives one serial port through a descriptor in Platform_t, where an fd of -1 means closed. Open
 * saves the port's own settings, then applies raw 8N1 settings with the chosen speed and flow
 * control. Close puts the saved settings back and closes the descriptor. Read, Write and Flush on
 * a closed port return 0 or false.
 */
#include "ZuRs232.h"

#include "ZuPrintf.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace
{
speed_t SpeedOf(int speed)
{
    switch (speed)
    {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    case 1152000:
        return B1152000;
    case 1500000:
        return B1500000;
    default:
        return B0;
    }
}

// Raw 8N1 with the receiver on and the modem lines ignored; a read returns with the first byte.
termios MakeTemplate()
{
    termios settings = {};
    settings.c_cflag = CS8 | CREAD | CLOCAL;
    settings.c_iflag = IGNPAR;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return settings;
}
} // namespace

namespace Zu
{

struct CRs232::Platform_t
{
    int fd = -1;
    // The port's settings from before Open, restored by Close.
    termios saved = {};
    // The settings applied last, which the next Open starts from.
    termios applied = MakeTemplate();
};

CRs232::CRs232()
    : m_pPlatform(new Platform_t)
{
}

CRs232::~CRs232()
{
    Close();
    delete m_pPlatform;
}

bool CRs232::Open(std::string device, int speed, FlowControl_e flowControl)
{
    if (IsValid())
    {
        return false;
    }
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
    {
        MyPrintf("Error opening port: %s", device.c_str());
        return false;
    }
    // Without the port's own settings there is nothing Close could put back.
    if (tcgetattr(fd, &m_pPlatform->saved) != 0)
    {
        MyPrintf("Error opening port: %s", device.c_str());
        close(fd);
        return false;
    }

    termios settings = m_pPlatform->applied;
    const speed_t platformSpeed = SpeedOf(speed);
    cfsetispeed(&settings, platformSpeed);
    cfsetospeed(&settings, platformSpeed);
    // Size, parity, stop bits and hardware flow control are cleared first, so flags left in
    // `applied` by an earlier Open do not carry over.
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_iflag = IGNPAR;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (flowControl == FLOW_CONTROL_HARDWARE)
    {
        settings.c_cflag |= CRTSCTS;
    }
    else if (flowControl == FLOW_CONTROL_SOFTWARE)
    {
        settings.c_iflag |= IXON | IXOFF;
        settings.c_cc[VSTART] = 17; // DC1
        settings.c_cc[VSTOP] = 19;  // DC3
    }

    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &settings) != 0)
    {
        MyPrintf("Error opening port: %s", device.c_str());
        close(fd);
        return false;
    }
    // The settings are committed only once the port accepts them; every failure above closes the
    // descriptor and leaves the object closed.
    m_pPlatform->applied = settings;
    m_pPlatform->fd = fd;
    return true;
}

unsigned long CRs232::Read(CSlice<unsigned char>& buffer)
{
    if (!IsValid())
    {
        return 0;
    }
    const ssize_t count = read(m_pPlatform->fd, buffer.GetData(), buffer.GetSize());
    // An error and no data both give 0. With VMIN 1 and VTIME 0, the read blocks until at least
    // one byte arrives.
    return count > 0 ? static_cast<unsigned long>(count) : 0;
}

unsigned long CRs232::Read(CSlice<unsigned char>& buffer, unsigned long timeout)
{
    if (!IsValid())
    {
        return 0;
    }
    pollfd pfd = {m_pPlatform->fd, POLLIN, 0};
    // poll takes an int, so longer timeouts are capped at 2147483647 ms.
    const int wait = timeout > 0x7FFFFFFFUL ? 0x7FFFFFFF : static_cast<int>(timeout);
    // A timeout, an error, or readiness without POLLIN gives 0.
    if (poll(&pfd, 1, wait) <= 0 || (pfd.revents & POLLIN) == 0)
    {
        return 0;
    }
    return Read(buffer);
}

unsigned long CRs232::Write(const CSlice<unsigned char>& buffer)
{
    if (!IsValid())
    {
        return 0;
    }
    const ssize_t count = write(m_pPlatform->fd, buffer.GetData(), buffer.GetSize());
    // The count may be smaller than the buffer.
    return count > 0 ? static_cast<unsigned long>(count) : 0;
}

bool CRs232::Flush()
{
    return IsValid() && tcdrain(m_pPlatform->fd) == 0;
}

bool CRs232::Close()
{
    if (!IsValid())
    {
        return true;
    }
    // The saved settings go back while the descriptor is still open; a failure here does not stop
    // the close.
    tcsetattr(m_pPlatform->fd, TCSANOW, &m_pPlatform->saved);
    // The platform releases the descriptor even when close() reports an error, so it is never
    // closed a second time: by then its number may belong to another file. EINTR is no failure.
    const int result = close(m_pPlatform->fd);
    const bool closed = result == 0 || errno == EINTR;
    m_pPlatform->fd = -1;
    return closed;
}

bool CRs232::IsValid() const
{
    return m_pPlatform->fd >= 0;
}

} // namespace Zu
