#ifndef QOR_CRC32_H
#define QOR_CRC32_H

#include <cstddef>
#include <cstdint>

namespace Qor
{
// The CRC-32 of PSI sections: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, bits taken most
// significant first, no final inversion. Run over a whole section including its CRC_32 field it
// gives 0 for an intact section.
uint32_t Crc32(const unsigned char* data, size_t size, uint32_t crc = 0xFFFFFFFFu);
} // namespace Qor

#endif
