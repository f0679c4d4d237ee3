#ifndef ZU_IP_ADDRESS_H
#define ZU_IP_ADDRESS_H

// IPv4 address value: four bytes in writing order (a.b.c.d), with a host-order integer form.
#include <iosfwd>
#include <string>

namespace Zu
{

class CIpAddress
{
public:
    static const CIpAddress MinIpAddress; // 0.0.0.0
    static const CIpAddress MaxIpAddress; // 255.255.255.255

    CIpAddress();
    CIpAddress(const std::string& text);
    CIpAddress(unsigned char a, unsigned char b, unsigned char c, unsigned char d);
    CIpAddress(const unsigned int& hostOrder);

    CIpAddress& operator=(const std::string& text);
    CIpAddress& operator=(const unsigned int& hostOrder);
    CIpAddress& operator=(const CIpAddress& other) = default;
    CIpAddress(const CIpAddress& other) = default;

    // Dotted decimal; an invalid text leaves 0.0.0.0 and gives false.
    bool SetIp(const std::string& text);
    void SetIp(unsigned char a, unsigned char b, unsigned char c, unsigned char d);
    void SetIpInt(unsigned int hostOrder);

    unsigned int GetIpInt() const;
    operator unsigned int() const { return GetIpInt(); }

    // "192.168.1.10", or with padded true "192.168.001.010".
    std::string GetIp(bool padded = false) const;
    operator std::string() const { return GetIp(false); }

    // Out-of-range indexes read as 0 (const) or refer to the first byte (non-const).
    unsigned char operator[](unsigned long index) const;
    unsigned char& operator[](unsigned long index);

    bool operator==(const CIpAddress& other) const;
    bool operator!=(const CIpAddress& other) const { return !(*this == other); }
    bool operator<(const CIpAddress& other) const { return GetIpInt() < other.GetIpInt(); }
    bool operator>(const CIpAddress& other) const { return GetIpInt() > other.GetIpInt(); }
    bool operator<=(const CIpAddress& other) const { return GetIpInt() <= other.GetIpInt(); }
    bool operator>=(const CIpAddress& other) const { return GetIpInt() >= other.GetIpInt(); }

    // Integer plus or minus one, wrapping at both ends.
    CIpAddress& operator++();
    CIpAddress operator++(int);
    CIpAddress& operator--();
    CIpAddress operator--(int);

    bool IsUnicast() const;   // up to 223.255.255.255, 0.0.0.0 and loopback included
    bool IsMulticast() const; // 224.0.0.0 to 239.255.255.255
    bool IsNetmask() const;   // contiguous ones from the top, then only zeros

    CIpAddress GetBroadcastAddress(const CIpAddress& mask) const;
    // "network/bits" with a netmask; the plain address otherwise.
    std::string GetCidrNotation(const CIpAddress& mask) const;

private:
    unsigned char m_Ip[4];
};

std::ostream& operator<<(std::ostream& out, const CIpAddress& address);

} // namespace Zu

#endif
