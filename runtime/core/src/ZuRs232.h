#ifndef ZU_RS232_H
#define ZU_RS232_H

// A serial port in raw 8N1 mode at one of a fixed list of speeds, with optional hardware or
// software flow control. The port's own settings are saved by Open and put back by Close.
#include "ZuSlice.h"

#include <string>

namespace Zu
{

class CRs232
{
public:
    // Any int is a valid value (no flow control for the others).
    enum FlowControl_e : int
    {
        FLOW_CONTROL_NONE = 0,     // any value other than the two below
        FLOW_CONTROL_HARDWARE = 1, // RTS/CTS
        FLOW_CONTROL_SOFTWARE = 2, // XON (17) / XOFF (19)
    };

    CRs232();
    ~CRs232();

    CRs232(const CRs232&) = delete;
    CRs232& operator=(const CRs232&) = delete;

    // Speeds 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600, 1152000 and 1500000;
    // any other value selects speed 0 (hang up). False when the port is open already, or when
    // the device cannot be opened or is no terminal whose settings can be read and set.
    bool Open(std::string device, int speed, FlowControl_e flowControl);

    // Up to the slice's size; 0 on failure.
    unsigned long Read(CSlice<unsigned char>& buffer);
    // Waits up to `timeout` ms for input; 0 when nothing arrived.
    unsigned long Read(CSlice<unsigned char>& buffer, unsigned long timeout);
    // 0 on failure.
    unsigned long Write(const CSlice<unsigned char>& buffer);
    // Waits until every written byte has been sent.
    bool Flush();
    // True when not open; otherwise the saved settings go back and the device is closed. A
    // failed close gives false; the descriptor is released all the same and never closed twice.
    bool Close();
    bool IsValid() const;

private:
    struct Platform_t;
    Platform_t* m_pPlatform;
};

} // namespace Zu

#endif
