/*
 * Computes the section CRC-32 a byte at a time, using a 256-entry table built at compile time by
 * shifting each byte value through the polynomial eight times.
 */
#include "QorCrc32.h"

#include <array>

namespace Qor
{
namespace
{
constexpr uint32_t POLYNOMIAL = 0x04C11DB7u;

constexpr std::array<uint32_t, 256> MakeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
        {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ POLYNOMIAL : crc << 1;
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> TABLE = MakeTable();
} // namespace

uint32_t Crc32(const unsigned char* data, size_t size, uint32_t crc)
{
    for (size_t i = 0; i < size; ++i)
    {
        // The top byte of the running CRC, XORed with the data byte, picks the entry. Passing an
        // earlier result as crc continues a CRC across calls.
        crc = (crc << 8) ^ TABLE[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}
} // namespace Qor
