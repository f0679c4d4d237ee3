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
} // namespace Dravane
