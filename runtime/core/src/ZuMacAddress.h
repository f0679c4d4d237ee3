#ifndef ZU_MAC_ADDRESS_H
#define ZU_MAC_ADDRESS_H

// MAC address value: six bytes, the first the most significant, with a 48-bit integer form.
#include <iosfwd>
#include <string>

namespace Zu
{

class CMacAddress
{
public:
    static constexpr unsigned long OCTET_COUNT = 6;

    CMacAddress();
    CMacAddress(const std::string& text);
    CMacAddress(unsigned long value);
    CMacAddress(const CMacAddress& other) = default;

    void Init();

    // Accepts "00:1A:2B:3C:4D:5E" (single-digit groups allowed) or "001A2B3C4D5E"; characters
    // that are not hexadecimal digits read as 0. False leaves the address unchanged.
    bool Set(std::string text);
    CMacAddress& operator=(const std::string& text);
    CMacAddress& operator=(const CMacAddress& other) = default;

    void FromUInt64(unsigned long value); // low 48 bits
    unsigned long ToUInt64() const;
    unsigned long GetMacInt() const { return ToUInt64(); }
    operator unsigned long() const { return ToUInt64(); }

    bool IsValid() const { return ToUInt64() != 0; }

    // "%02X" per byte, with or without ":" between them.
    std::string ToString(bool separated = true) const;
    operator std::string() const { return ToString(true); }

    // index must be below OCTET_COUNT; anything else stops the process.
    unsigned char operator[](const unsigned long& index) const;
    unsigned char& operator[](const unsigned long& index);

    bool operator==(const CMacAddress& other) const;
    bool operator!=(const CMacAddress& other) const { return !(*this == other); }

    // The 48-bit integer plus or minus one, wrapping within 48 bits.
    CMacAddress& operator++();
    CMacAddress operator++(int);
    CMacAddress& operator--();
    CMacAddress operator--(int);

private:
    unsigned char m_Mac[OCTET_COUNT];
};

std::ostream& operator<<(std::ostream& out, const CMacAddress& address);

} // namespace Zu

#endif
