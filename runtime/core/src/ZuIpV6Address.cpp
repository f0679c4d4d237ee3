/*
 * Stores an IPv6 address as sixteen bytes in network order and converts it to and from text, raw
 * byte slices and the system in6_addr. Each setter clears the bytes first, so a failure leaves the
 * all-zero address. Text goes through inet_pton and inet_ntop, except the full form, which is
 * printed group by group. Comparisons work on the bytes from the first one on.
 */
#include "ZuIpV6Address.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace Zu
{

namespace
{

// The parser sees at most this many characters; the full eight-group form has 39.
constexpr std::string::size_type MAX_TEXT = 40;

} // namespace

CIpV6Address::CIpV6Address()
{
    std::memset(m_Ip, 0, sizeof(m_Ip));
}

CIpV6Address::CIpV6Address(const std::string& text)
{
    SetIp(text);
}

CIpV6Address::CIpV6Address(const CSlice<unsigned char>& bytes)
{
    SetIp(bytes);
}

CIpV6Address& CIpV6Address::operator=(const std::string& text)
{
    SetIp(text);
    return *this;
}

bool CIpV6Address::SetIp(const std::string& text)
{
    std::memset(m_Ip, 0, sizeof(m_Ip));
    if (text.empty())
        return true;
    // Only the first MAX_TEXT characters reach inet_pton. It returns 1 only when all of that text
    // forms a valid address; any other result leaves the bytes cleared.
    const std::string head = text.substr(0, MAX_TEXT);
    in6_addr parsed;
    if (inet_pton(AF_INET6, head.c_str(), &parsed) != 1)
        return false;
    std::memcpy(m_Ip, parsed.s6_addr, sizeof(m_Ip));
    return true;
}

bool CIpV6Address::SetIp(const CSlice<unsigned char>& bytes)
{
    std::memset(m_Ip, 0, sizeof(m_Ip));
    if (bytes.GetSize() != BYTE_COUNT)
        return false;
    std::memcpy(m_Ip, bytes.GetData(), BYTE_COUNT);
    return true;
}

bool CIpV6Address::FillIp(CSlice<unsigned char>& bytes) const
{
    if (bytes.GetSize() != BYTE_COUNT)
        return false;
    std::memcpy(bytes.GetData(), m_Ip, BYTE_COUNT);
    return true;
}

void CIpV6Address::FillIp(in6_addr& address) const
{
    std::memcpy(address.s6_addr, m_Ip, BYTE_COUNT);
}

std::string CIpV6Address::GetIp(bool full) const
{
    char buffer[INET6_ADDRSTRLEN + 8];
    if (full)
    {
        unsigned int groups[8];
        // Each group joins two bytes with the first one high: bytes 0x20 and 0x01 become 0x2001,
        // printed as "2001".
        for (int i = 0; i < 8; ++i)
            groups[i] = (static_cast<unsigned int>(m_Ip[2 * i]) << 8) | m_Ip[2 * i + 1];
        std::snprintf(buffer, sizeof(buffer), "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", groups[0], groups[1],
                      groups[2], groups[3], groups[4], groups[5], groups[6], groups[7]);
        return buffer;
    }
    in6_addr address;
    FillIp(address);
    if (inet_ntop(AF_INET6, &address, buffer, sizeof(buffer)) == nullptr)
        return std::string();
    return buffer;
}

CIpV6Address CIpV6Address::GetSubnetPrefixAddress(const int& prefix) const
{
    CIpV6Address result;
    if (prefix < 0 || prefix > 128)
        return result;
    for (int i = 0; i < static_cast<int>(BYTE_COUNT); ++i)
    {
        // bits is how many prefix bits fall in byte i. With prefix 20, bytes 0 and 1 keep 0xFF,
        // byte 2 gets 0xFF << 4 cut to 0xF0, and every later byte gets 0. A prefix of 0 clears all
        // bytes, and 128 keeps all of them.
        const int bits = prefix - 8 * i;
        unsigned char mask = 0;
        if (bits >= 8)
            mask = 0xFF;
        else if (bits > 0)
            mask = static_cast<unsigned char>(0xFF << (8 - bits));
        result.m_Ip[i] = static_cast<unsigned char>(m_Ip[i] & mask);
    }
    return result;
}

std::string CIpV6Address::GetCidrNotation(const int& prefix) const
{
    if (prefix < 0 || prefix > 128)
        return std::string();
    return GetSubnetPrefixAddress(prefix).GetIp(false) + "/" + std::to_string(prefix);
}

bool CIpV6Address::IsMulticast() const
{
    // Multicast addresses have 0xFF as their first byte. IsUnicast is the exact complement, so ::
    // counts as unicast.
    return m_Ip[0] == 0xFF;
}

bool CIpV6Address::IsUnicast() const
{
    return m_Ip[0] != 0xFF;
}

bool CIpV6Address::IsValid() const
{
    for (unsigned char byte : m_Ip)
    {
        if (byte != 0)
            return true;
    }
    return false;
}

unsigned char CIpV6Address::operator[](unsigned long index) const
{
    return index < BYTE_COUNT ? m_Ip[index] : 0;
}

unsigned char& CIpV6Address::operator[](unsigned long index)
{
    return index < BYTE_COUNT ? m_Ip[index] : m_Ip[0];
}

bool CIpV6Address::operator==(const CIpV6Address& other) const
{
    // memcmp compares the bytes as unsigned char from index 0. So operator>, and every comparison
    // built on it, follows the numeric order of the 128-bit big-endian value.
    return std::memcmp(m_Ip, other.m_Ip, BYTE_COUNT) == 0;
}

bool CIpV6Address::operator>(const CIpV6Address& other) const
{
    return std::memcmp(m_Ip, other.m_Ip, BYTE_COUNT) > 0;
}

std::ostream& operator<<(std::ostream& out, const CIpV6Address& address)
{
    return out << address.GetIp(false);
}

} // namespace Zu
