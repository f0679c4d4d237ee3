#include "ZuIpAddress.h"

#include <cstdio>
#include <ostream>

namespace Zu
{

const CIpAddress CIpAddress::MinIpAddress(0u);
const CIpAddress CIpAddress::MaxIpAddress(0xFFFFFFFFu);

CIpAddress::CIpAddress()
    : m_Ip{0, 0, 0, 0}
{
}

CIpAddress::CIpAddress(const std::string& text)
    : m_Ip{0, 0, 0, 0}
{
    SetIp(text);
}

CIpAddress::CIpAddress(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
    : m_Ip{a, b, c, d}
{
}

CIpAddress::CIpAddress(const unsigned int& hostOrder)
    : m_Ip{0, 0, 0, 0}
{
    SetIpInt(hostOrder);
}

CIpAddress& CIpAddress::operator=(const std::string& text)
{
    SetIp(text);
    return *this;
}

CIpAddress& CIpAddress::operator=(const unsigned int& hostOrder)
{
    SetIpInt(hostOrder);
    return *this;
}

bool CIpAddress::SetIp(const std::string& text)
{
    // Clearing first makes every failed parse below leave 0.0.0.0. The parts are copied into m_Ip
    // only after all four have passed both checks.
    SetIpInt(0);
    unsigned int parts[4] = {0, 0, 0, 0};
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) < 4)
        return false;
    for (unsigned int part : parts)
    {
        if (part > 255)
            return false;
    }
    for (int i = 0; i < 4; ++i)
        m_Ip[i] = static_cast<unsigned char>(parts[i]);
    return true;
}

void CIpAddress::SetIp(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    m_Ip[0] = a;
    m_Ip[1] = b;
    m_Ip[2] = c;
    m_Ip[3] = d;
}

void CIpAddress::SetIpInt(unsigned int hostOrder)
{
    m_Ip[0] = static_cast<unsigned char>(hostOrder >> 24);
    m_Ip[1] = static_cast<unsigned char>(hostOrder >> 16);
    m_Ip[2] = static_cast<unsigned char>(hostOrder >> 8);
    m_Ip[3] = static_cast<unsigned char>(hostOrder);
}

unsigned int CIpAddress::GetIpInt() const
{
    return (static_cast<unsigned int>(m_Ip[0]) << 24) | (static_cast<unsigned int>(m_Ip[1]) << 16) |
           (static_cast<unsigned int>(m_Ip[2]) << 8) | static_cast<unsigned int>(m_Ip[3]);
}

std::string CIpAddress::GetIp(bool padded) const
{
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), padded ? "%03d.%03d.%03d.%03d" : "%d.%d.%d.%d", m_Ip[0], m_Ip[1],
                  m_Ip[2], m_Ip[3]);
    return buffer;
}

unsigned char CIpAddress::operator[](unsigned long index) const
{
    return index < 4 ? m_Ip[index] : 0;
}

unsigned char& CIpAddress::operator[](unsigned long index)
{
    return index < 4 ? m_Ip[index] : m_Ip[0];
}

bool CIpAddress::operator==(const CIpAddress& other) const
{
    return m_Ip[0] == other.m_Ip[0] && m_Ip[1] == other.m_Ip[1] && m_Ip[2] == other.m_Ip[2] &&
           m_Ip[3] == other.m_Ip[3];
}

CIpAddress& CIpAddress::operator++()
{
    SetIpInt(GetIpInt() + 1u);
    return *this;
}

CIpAddress CIpAddress::operator++(int)
{
    CIpAddress old(*this);
    ++*this;
    return old;
}

CIpAddress& CIpAddress::operator--()
{
    SetIpInt(GetIpInt() - 1u);
    return *this;
}

CIpAddress CIpAddress::operator--(int)
{
    CIpAddress old(*this);
    --*this;
    return old;
}

bool CIpAddress::IsUnicast() const
{
    return GetIpInt() <= 0xDFFFFFFFu;
}

bool CIpAddress::IsMulticast() const
{
    const unsigned int value = GetIpInt();
    return value >= 0xE0000000u && value <= 0xEFFFFFFFu;
}

bool CIpAddress::IsNetmask() const
{
    // The zero bits below the last one bit must form a run from bit 0: ~mask is then 2^n - 1.
    const unsigned int inverse = ~GetIpInt();
    return (inverse & (inverse + 1u)) == 0;
}

CIpAddress CIpAddress::GetBroadcastAddress(const CIpAddress& mask) const
{
    CIpAddress result;
    for (int i = 0; i < 4; ++i)
        result.m_Ip[i] = static_cast<unsigned char>(m_Ip[i] | static_cast<unsigned char>(~mask.m_Ip[i]));
    return result;
}

std::string CIpAddress::GetCidrNotation(const CIpAddress& mask) const
{
    if (!mask.IsNetmask())
        return GetIp(false);
    unsigned int bits = 0;
    for (unsigned int value = mask.GetIpInt(); value != 0; value <<= 1)
        ++bits;
    const CIpAddress network(GetIpInt() & mask.GetIpInt());
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%s/%u", network.GetIp(false).c_str(), bits);
    return buffer;
}

std::ostream& operator<<(std::ostream& out, const CIpAddress& address)
{
    return out << address.GetIp(false);
}

} // namespace Zu
