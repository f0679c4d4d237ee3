/*
 * Stores a MAC address as six bytes, most significant first, and converts it to and from
 * hexadecimal text and a 48-bit unsigned long. Text parsing first pads and strips colon-separated
 * groups, then reads twelve digits in pairs. Increment and decrement work on the integer form,
 * masked to 48 bits.
 */
#include "ZuMacAddress.h"

#include <cassert>
#include <cstring>
#include <ostream>

namespace Zu
{

namespace
{

constexpr unsigned long MAC_MASK = 0xFFFFFFFFFFFFul;

// Always active, also in builds with NDEBUG: an index beyond the six bytes would touch the
// neighbouring object's memory.
inline void CheckIndex(unsigned long index)
{
    if (!(index < CMacAddress::OCTET_COUNT))
        __assert_fail("index < OCTET_COUNT", __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

unsigned char HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned char>(c - 'a' + 10);
    return 0; // lenient on purpose: other characters are not an error
}

} // namespace

CMacAddress::CMacAddress()
{
    Init();
}

CMacAddress::CMacAddress(const std::string& text)
{
    // Init comes first because Set writes nothing on failure, so a text that cannot be parsed
    // leaves all six bytes zero.
    Init();
    Set(text);
}

CMacAddress::CMacAddress(unsigned long value)
{
    FromUInt64(value);
}

void CMacAddress::Init()
{
    std::memset(m_Mac, 0, sizeof(m_Mac));
}

bool CMacAddress::Set(std::string text)
{
    if (text.find(':') != std::string::npos)
    {
        // Bring single-character groups to two characters ("0:1a:2" -> "00:1a:02").
        std::string::size_type i = 0;
        while (i < text.size())
        {
            if (text[i] == ':')
            {
                ++i;
                continue;
            }
            // A group is one character long when the character after it is ':' or the end of the
            // text. Inserting '0' before it makes it two, and the inner loop then moves i to the
            // next ':' or to the end. Empty groups and longer groups are left as they are.
            if (i + 1 >= text.size() || text[i + 1] == ':')
                text.insert(i, 1, '0');
            while (i < text.size() && text[i] != ':')
                ++i;
        }
        std::string stripped;
        stripped.reserve(text.size());
        for (char c : text)
        {
            if (c != ':')
                stripped += c;
        }
        text.swap(stripped);
    }
    // After the colons are removed, exactly twelve characters must remain. text is a copy, so the
    // caller's string is never changed.
    if (text.size() != 2 * OCTET_COUNT)
        return false;
    for (unsigned long i = 0; i < OCTET_COUNT; ++i)
        m_Mac[i] = static_cast<unsigned char>((HexValue(text[2 * i]) << 4) | HexValue(text[2 * i + 1]));
    return true;
}

CMacAddress& CMacAddress::operator=(const std::string& text)
{
    Set(text);
    return *this;
}

void CMacAddress::FromUInt64(unsigned long value)
{
    for (unsigned long i = 0; i < OCTET_COUNT; ++i)
        m_Mac[i] = static_cast<unsigned char>(value >> (8 * (OCTET_COUNT - 1 - i)));
}

unsigned long CMacAddress::ToUInt64() const
{
    unsigned long value = 0;
    for (unsigned long i = 0; i < OCTET_COUNT; ++i)
        value = (value << 8) | m_Mac[i];
    return value;
}

std::string CMacAddress::ToString(bool separated) const
{
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    // Eighteen characters cover the six digit pairs and the five separators.
    text.reserve(3 * OCTET_COUNT);
    for (unsigned long i = 0; i < OCTET_COUNT; ++i)
    {
        if (separated && i > 0)
            text += ':';
        text += DIGITS[m_Mac[i] >> 4];
        text += DIGITS[m_Mac[i] & 0x0F];
    }
    return text;
}

unsigned char CMacAddress::operator[](const unsigned long& index) const
{
    CheckIndex(index);
    return m_Mac[index];
}

unsigned char& CMacAddress::operator[](const unsigned long& index)
{
    CheckIndex(index);
    return m_Mac[index];
}

bool CMacAddress::operator==(const CMacAddress& other) const
{
    return std::memcmp(m_Mac, other.m_Mac, sizeof(m_Mac)) == 0;
}

CMacAddress& CMacAddress::operator++()
{
    // Masking to 48 bits makes FF:FF:FF:FF:FF:FF plus one give 0x1000000000000 & MAC_MASK = 0.
    // Below, zero minus one wraps the unsigned long to all ones, and the mask leaves
    // 0xFFFFFFFFFFFF.
    FromUInt64((ToUInt64() + 1) & MAC_MASK);
    return *this;
}

CMacAddress CMacAddress::operator++(int)
{
    CMacAddress old(*this);
    ++*this;
    return old;
}

CMacAddress& CMacAddress::operator--()
{
    FromUInt64((ToUInt64() - 1) & MAC_MASK);
    return *this;
}

CMacAddress CMacAddress::operator--(int)
{
    CMacAddress old(*this);
    --*this;
    return old;
}

std::ostream& operator<<(std::ostream& out, const CMacAddress& address)
{
    return out << address.ToString(true);
}

} // namespace Zu
