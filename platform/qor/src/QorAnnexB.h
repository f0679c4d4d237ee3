#ifndef QOR_ANNEX_B_H
#define QOR_ANNEX_B_H

// The byte-stream format of H.264 and H.265 (start code prefixes 00 00 01, optionally with a
// leading zero byte, in front of every NAL unit).
//
// The canonical form this library hands on: every NAL unit behind a four-byte start code
// 00 00 00 01, no bytes before the first start code and no trailing zero bytes after a NAL unit.
// Both start-code lengths are valid byte streams; one fixed form lets a unit that went through
// RTP (which carries NAL units without their start codes) come back byte for byte.

#include "ZuSlice.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Qor
{
namespace AnnexB
{
struct Nal_t
{
    uint64_t offset;      // first byte of the NAL unit (its header)
    uint64_t size;        // bytes of the NAL unit, trailing zero bytes not counted
    uint32_t startLength; // 3 or 4: the start code in front of it
};

// Every NAL unit of a byte stream, in order. Bytes before the first start code are skipped; a
// start code with nothing behind it gives no unit.
void FindNals(const unsigned char* data, uint64_t size, std::vector<Nal_t>& nals);

// True when the NAL units found are already in the canonical form and cover the whole buffer.
bool IsCanonical(const std::vector<Nal_t>& nals, uint64_t size);

// The canonical size of the units.
uint64_t CanonicalSize(const std::vector<Nal_t>& nals);

// Writes the units in canonical form to `out` (CanonicalSize bytes).
void WriteCanonical(const unsigned char* data, const std::vector<Nal_t>& nals, unsigned char* out);

// The nal_unit_type of an H.264 NAL header byte, and of the first byte of an H.265 NAL header.
inline uint8_t AvcNalType(uint8_t header)
{
    return static_cast<uint8_t>(header & 0x1F);
}

inline uint8_t HevcNalType(uint8_t header)
{
    return static_cast<uint8_t>((header >> 1) & 0x3F);
}

constexpr uint8_t AVC_NAL_IDR = 5;
constexpr uint8_t AVC_NAL_SPS = 7;
constexpr uint8_t AVC_NAL_AUD = 9;
constexpr uint8_t HEVC_NAL_IRAP_FIRST = 16; // BLA_W_LP .. CRA_NUT (21) and the reserved IRAP types
constexpr uint8_t HEVC_NAL_IRAP_LAST = 23;
constexpr uint8_t HEVC_NAL_VPS = 32;
constexpr uint8_t HEVC_NAL_AUD = 35;

// Cuts a whole byte stream into access units, by the rules of the two standards: a unit starts
// at the first slice of a picture, or at a delimiter, parameter set or SEI that follows the
// previous picture's slices. Each unit is a NAL range [first, end) of `nals` (as FindNals gives
// them); bytes before the first unit's first NAL unit belong to no unit.
struct AccessUnitRange_t
{
    size_t first;
    size_t end;
};
void SplitAccessUnits(const unsigned char* data, const std::vector<Nal_t>& nals, bool hevc,
                      std::vector<AccessUnitRange_t>& units);

// The byte stream starts (after any leading zero bytes) with an access unit delimiter.
bool StartsWithAud(const unsigned char* data, uint64_t size, bool hevc);

// The unit holds a random access point (an IDR picture or an SPS for H.264, an IRAP picture or
// a VPS for H.265).
bool IsRandomAccess(const unsigned char* data, uint64_t size, bool hevc);
} // namespace AnnexB
} // namespace Qor

#endif
