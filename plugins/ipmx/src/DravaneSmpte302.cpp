/*
 * Turns SMPTE 302M pair frames into big-endian linear PCM. UnpackPair takes the two samples of one
 * frame out of their least-significant-first, bit-reversed bytes and leaves them left-justified in
 * 32-bit signed values. WritePcm runs UnpackPair over each frame of a unit and writes the top 16,
 * 20 or 24 bits of each sample. A 256-entry table, built once at static initialisation, reverses
 * the bit order of a byte for both.
 */
#include "DravaneSmpte302.h"

namespace Dravane
{
namespace
{
struct ReverseTable
{
    uint8_t m_Bytes[256];

    ReverseTable()
    {
        // Bit n of x goes to bit 7-n of the entry, so 0x01 gives 0x80 and 0xF0 gives 0x0F.
        for (unsigned int x = 0; x < 256; ++x)
        {
            unsigned int r = 0;
            for (unsigned int bit = 0; bit < 8; ++bit)
            {
                r |= ((x >> bit) & 1U) << (7 - bit);
            }
            m_Bytes[x] = static_cast<uint8_t>(r);
        }
    }
};

const ReverseTable REVERSE;

uint32_t R(uint8_t x)
{
    return REVERSE.m_Bytes[x];
}

void PutBigEndian(unsigned char*& out, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
    {
        *out++ = static_cast<unsigned char>(value >> (8 * i));
    }
}
} // namespace

uint8_t Reverse(uint8_t x)
{
    return REVERSE.m_Bytes[x];
}

bool UnpackPair(Qor::Smpte302Au::BitsPerSample_e bits, const unsigned char* b, int32_t& first, int32_t& second)
{
    uint32_t a;
    uint32_t c;
    switch (bits)
    {
    case Qor::Smpte302Au::BITS_PER_SAMPLE_16:
        // Each sample is built in the top bits of a 32-bit word, so every size shares one sign
        // bit. R of a masked upper nibble lands in the low four bits, and << 28 lifts it to the
        // top; this is how the second 16-bit sample gets its top four bits from b[4].
        a = R(b[1]) << 24 | R(b[0]) << 16;
        c = R(b[4] & 0xF0) << 28 | R(b[3]) << 20 | (R(b[2]) >> 4) << 16;
        break;
    case Qor::Smpte302Au::BITS_PER_SAMPLE_20:
        a = R(b[2] & 0xF0) << 28 | R(b[1]) << 20 | R(b[0]) << 12;
        c = R(b[5] & 0xF0) << 28 | R(b[4]) << 20 | R(b[3]) << 12;
        break;
    case Qor::Smpte302Au::BITS_PER_SAMPLE_24:
        a = R(b[2]) << 24 | R(b[1]) << 16 | R(b[0]) << 8;
        c = R(b[6] & 0xF0) << 28 | R(b[5]) << 20 | R(b[4]) << 12 | R(b[3] & 0x0F) << 4;
        break;
    default:
        return false;
    }
    first = static_cast<int32_t>(a);
    second = static_cast<int32_t>(c);
    return true;
}

uint64_t WritePcm(const Qor::Smpte302Au& unit, bool widen20, unsigned char* out, uint64_t room)
{
    const Qor::Smpte302Au::BitsPerSample_e bits = unit.GetBitsPerSample();
    if (!unit.HasHeader() || bits == Qor::Smpte302Au::BITS_PER_SAMPLE_RESERVED)
    {
        return 0;
    }
    const uint64_t frame = unit.GetInFrameSize();
    // Whole pair frames of what the header announces and the unit holds.
    const uint64_t frames = unit.GetSampleCount() * unit.GetPairCount();
    const bool wide = widen20 && bits == Qor::Smpte302Au::BITS_PER_SAMPLE_20;
    // Each output frame is one byte shorter than its input frame, except widened 20-bit, which
    // takes 6. The room needed is checked whole before anything is written, and too little room
    // writes nothing and returns 0.
    const uint64_t written = frames * (wide ? 6 : frame - 1);
    if (room < written)
    {
        return 0;
    }
    const unsigned char* in = unit.GetData().GetData() + Qor::Smpte302Au::HEADER_SIZE;
    for (uint64_t k = 0; k < frames; ++k, in += frame)
    {
        int32_t first = 0;
        int32_t second = 0;
        UnpackPair(bits, in, first, second);
        const uint32_t a = static_cast<uint32_t>(first);
        const uint32_t b = static_cast<uint32_t>(second);
        if (bits == Qor::Smpte302Au::BITS_PER_SAMPLE_16)
        {
            PutBigEndian(out, a >> 16, 2);
            PutBigEndian(out, b >> 16, 2);
        }
        else if (bits == Qor::Smpte302Au::BITS_PER_SAMPLE_20 && !wide)
        {
            // Two 20-bit values back to back in 40 bits.
            PutBigEndian(out, a >> 24, 1);
            // a >> 12 is the first 20-bit value. Shifted up 20 in 32 bits, only its low 12 bits
            // stay, and these follow the 8 bits sent above; b >> 12 fills the low 20 bits, for 8 +
            // 12 + 20 = 40 bits.
            PutBigEndian(out, (a >> 12) << 20 | b >> 12, 4);
        }
        else
        {
            // The top 24 bits go out, so a widened 20-bit sample keeps four zero bits below it.
            PutBigEndian(out, a >> 8, 3);
            PutBigEndian(out, b >> 8, 3);
        }
    }
    return written;
}
} // namespace Dravane
