#ifndef QOR_RBSP_READER_H
#define QOR_RBSP_READER_H

// Bits of an RBSP: a NAL unit's payload with the emulation prevention bytes (00 00 03) taken
// out. Reading past the end sets the failure flag and gives zeros, so a reader checks once at
// the end. Shared by the parameter-set readers of the demultiplexer and the access-unit side.

#include <cstdint>
#include <vector>

namespace Qor
{
class RbspReader
{
public:
    // `headerSize` bytes at the start (the NAL unit header) are not part of the payload.
    RbspReader(const unsigned char* nal, uint64_t size, uint64_t headerSize = 0)
    {
        m_Bytes.reserve(size);
        uint32_t zeros = 0;
        for (uint64_t i = headerSize; i < size; ++i)
        {
            const unsigned char byte = nal[i];
            if (zeros >= 2 && byte == 0x03)
            {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            m_Bytes.push_back(byte);
        }
    }

    bool Failed() const { return m_Failed; }

    uint32_t Bit()
    {
        if (m_Position >= m_Bytes.size() * 8)
        {
            m_Failed = true;
            return 0;
        }
        const uint32_t bit = (m_Bytes[m_Position / 8] >> (7 - m_Position % 8)) & 1;
        ++m_Position;
        return bit;
    }

    uint32_t Bits(uint32_t count)
    {
        uint32_t value = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            value = (value << 1) | Bit();
        }
        return value;
    }

    void Skip(uint64_t count)
    {
        m_Position += count;
        if (m_Position > m_Bytes.size() * 8)
        {
            m_Failed = true;
        }
    }

    // Exp-Golomb ue(v); values beyond 32 bits are malformed.
    uint32_t Ue()
    {
        uint32_t zeros = 0;
        while (Bit() == 0)
        {
            if (m_Failed || ++zeros > 31)
            {
                m_Failed = true;
                return 0;
            }
        }
        return static_cast<uint32_t>((1ULL << zeros) - 1 + Bits(zeros));
    }

    int32_t Se()
    {
        const uint32_t code = Ue();
        return (code & 1) != 0 ? static_cast<int32_t>((code + 1ULL) / 2) : -static_cast<int32_t>(code / 2);
    }

    // Ue() that must not exceed `max`.
    uint32_t UeMax(uint32_t max)
    {
        const uint32_t value = Ue();
        if (value > max)
        {
            m_Failed = true;
        }
        return value;
    }

private:
    std::vector<unsigned char> m_Bytes;
    uint64_t m_Position = 0;
    bool m_Failed = false;
};
} // namespace Qor

#endif
