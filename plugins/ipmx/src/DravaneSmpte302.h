#ifndef DRAVANE_SMPTE302_H
#define DRAVANE_SMPTE302_H

// The samples of one SMPTE 302M channel-pair frame. Every byte of the frame is bit-reversed
// first; the validity, user, channel-status and parity bits that follow each sample are left
// out.

#include "QorAudio.h"

#include <cstdint>

namespace Dravane
{
// Byte x with its bits in reverse order (bit 7 becomes bit 0, and so on).
uint8_t Reverse(uint8_t x);

// The two samples of the pair frame at `b` (5, 6 or 7 bytes for 16, 20 or 24 bits) as 32-bit
// two's-complement values with the sample's most significant bit at bit 31 and zeros below its
// least significant one. False, and nothing read, for the reserved depth.
bool UnpackPair(Qor::Smpte302Au::BitsPerSample_e bits, const unsigned char* b, int32_t& first, int32_t& second);

// The linear PCM of a unit's whole pair frames (as many as its header announces and its data
// holds), big-endian and in stream order, so the channels stay interleaved as they came: 16-bit
// samples in 2 bytes, 24-bit ones in 3, 20-bit ones two in 5 bytes (L20) or, with `widen20`,
// each in the upper 20 bits of 3 bytes (L24). Written into `out`, which has room for `room`
// bytes; the bytes written, 0 for a unit without header or of the reserved depth, or when the
// room is short.
uint64_t WritePcm(const Qor::Smpte302Au& unit, bool widen20, unsigned char* out, uint64_t room);
} // namespace Dravane

#endif
