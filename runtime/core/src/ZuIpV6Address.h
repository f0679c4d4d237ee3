#ifndef ZU_IP_V6_ADDRESS_H
#define ZU_IP_V6_ADDRESS_H

// IPv6 address value: sixteen bytes in network order. The all-zero value (::) is the empty address.
#include "ZuSlice.h"

#include <iosfwd>
#include <netinet/in.h>
#include <string>

namespace Zu
{

class CIpV6Address
{
public:
    static constexpr unsigned long BYTE_COUNT = 16;

    CIpV6Address();
    CIpV6Address(const std::string& text);
    CIpV6Address(const CSlice<unsigned char>& bytes);
    CIpV6Address(const CIpV6Address& other) = default;

    CIpV6Address& operator=(const std::string& text);
    CIpV6Address& operator=(const CIpV6Address& other) = default;

    // Standard text forms ("::" compression, a trailing dotted IPv4 part). An empty text gives
    // true and ::; an invalid one gives false and ::.
    bool SetIp(const std::string& text);
    // Exactly 16 bytes; any other size gives false and ::.
    bool SetIp(const CSlice<unsigned char>& bytes);

    // Copies the 16 bytes into a slice of exactly 16 bytes; any other size writes nothing.
    bool FillIp(CSlice<unsigned char>& bytes) const;
    void FillIp(in6_addr& address) const;

    // full: eight groups of four lower-case digits; otherwise the standard compressed form.
    std::string GetIp(bool full = false) const;
    operator std::string() const { return GetIp(false); }

    // "network/prefix" for a prefix of 0 to 128; an empty text above 128.
    std::string GetCidrNotation(const int& prefix) const;
    // The address with all but the first `prefix` bits cleared; :: above 128.
    CIpV6Address GetSubnetPrefixAddress(const int& prefix) const;

    bool IsMulticast() const;
    bool IsUnicast() const;
    bool IsValid() const; // not ::

    // Out-of-range indexes read as 0 (const) or refer to the first byte (non-const).
    unsigned char operator[](unsigned long index) const;
    unsigned char& operator[](unsigned long index);

    bool operator==(const CIpV6Address& other) const;
    bool operator!=(const CIpV6Address& other) const { return !(*this == other); }
    // Byte-wise order from the first byte to the last.
    bool operator>(const CIpV6Address& other) const;
    bool operator>=(const CIpV6Address& other) const { return *this > other || *this == other; }
    bool operator<=(const CIpV6Address& other) const { return *this == other || !(*this > other); }
    bool operator<(const CIpV6Address& other) const { return !(*this >= other); }

private:
    unsigned char m_Ip[BYTE_COUNT];
};

std::ostream& operator<<(std::ostream& out, const CIpV6Address& address);

} // namespace Zu

#endif
