#include "QorAnnexB.h"

#include <cstring>

namespace Qor
{
namespace AnnexB
{
namespace
{
// Position of the next 00 00 01 at or after `from`, or `size` when there is none.
uint64_t FindPrefix(const unsigned char* data, uint64_t size, uint64_t from)
{
    uint64_t i = from;
    while (i + 3 <= size)
    {
        // Skip quickly to the next zero byte: most bytes of coded slices are not zero.
        const void* zero = std::memchr(data + i, 0, size - i);
        if (zero == nullptr)
        {
            return size;
        }
        i = static_cast<uint64_t>(static_cast<const unsigned char*>(zero) - data);
        if (i + 3 > size)
        {
            return size;
        }
        if (data[i + 1] == 0 && data[i + 2] == 1)
        {
            return i;
        }
        ++i;
    }
    return size;
}
} // namespace

void FindNals(const unsigned char* data, uint64_t size, std::vector<Nal_t>& nals)
{
    nals.clear();
    if (data == nullptr)
    {
        return;
    }
    uint64_t prefix = FindPrefix(data, size, 0);
    while (prefix < size)
    {
        const uint32_t startLength = prefix > 0 && data[prefix - 1] == 0 ? 4 : 3;
        const uint64_t begin = prefix + 3;
        const uint64_t next = FindPrefix(data, size, begin);
        uint64_t end = next;
        // Zero bytes in front of the next start code (its leading zero byte included) belong to
        // no NAL unit: a NAL unit never ends with a zero byte.
        while (end > begin && data[end - 1] == 0)
        {
            --end;
        }
        if (end > begin)
        {
            nals.push_back(Nal_t{begin, end - begin, startLength});
        }
        prefix = next;
    }
}

bool IsCanonical(const std::vector<Nal_t>& nals, uint64_t size)
{
    if (nals.empty() || nals.front().offset != 4)
    {
        return false;
    }
    for (size_t i = 0; i < nals.size(); ++i)
    {
        if (nals[i].startLength != 4)
        {
            return false;
        }
        const uint64_t end = nals[i].offset + nals[i].size;
        const uint64_t expected = i + 1 < nals.size() ? nals[i + 1].offset - 4 : size;
        if (end != expected)
        {
            return false;
        }
    }
    return true;
}

uint64_t CanonicalSize(const std::vector<Nal_t>& nals)
{
    uint64_t size = 0;
    for (const Nal_t& nal : nals)
    {
        size += 4 + nal.size;
    }
    return size;
}

void WriteCanonical(const unsigned char* data, const std::vector<Nal_t>& nals, unsigned char* out)
{
    for (const Nal_t& nal : nals)
    {
        out[0] = 0;
        out[1] = 0;
        out[2] = 0;
        out[3] = 1;
        std::memcpy(out + 4, data + nal.offset, nal.size);
        out += 4 + nal.size;
    }
}

namespace
{
// A VCL NAL unit; `first` is set when it begins a new picture.
bool IsVcl(const unsigned char* nal, uint64_t size, bool hevc, bool& first)
{
    if (hevc)
    {
        const uint8_t type = HevcNalType(nal[0]);
        // first_slice_segment_in_pic_flag leads the slice header, after two header bytes.
        first = size > 2 && (nal[2] & 0x80) != 0;
        return type < 32;
    }
    const uint8_t type = AvcNalType(nal[0]);
    // first_mb_in_slice is 0 exactly when its ue(v) code is the single bit 1.
    first = size > 1 && (nal[1] & 0x80) != 0;
    return type >= 1 && type <= 5;
}

// A NAL unit that, after a picture's slices, opens the next access unit.
bool OpensUnit(uint8_t header, bool hevc)
{
    if (hevc)
    {
        const uint8_t type = HevcNalType(header);
        return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
    }
    const uint8_t type = AvcNalType(header);
    return (type >= 6 && type <= 9) || (type >= 14 && type <= 18);
}
} // namespace

void SplitAccessUnits(const unsigned char* data, const std::vector<Nal_t>& nals, bool hevc,
                      std::vector<AccessUnitRange_t>& units)
{
    units.clear();
    size_t start = 0;
    bool hasPicture = false;
    for (size_t i = 0; i < nals.size(); ++i)
    {
        const unsigned char* nal = data + nals[i].offset;
        bool first = false;
        const bool vcl = IsVcl(nal, nals[i].size, hevc, first);
        if (hasPicture && ((vcl && first) || (!vcl && OpensUnit(nal[0], hevc))))
        {
            units.push_back(AccessUnitRange_t{start, i});
            start = i;
            hasPicture = false;
        }
        hasPicture = hasPicture || vcl;
    }
    if (start < nals.size())
    {
        units.push_back(AccessUnitRange_t{start, nals.size()});
    }
}

bool StartsWithAud(const unsigned char* data, uint64_t size, bool hevc)
{
    uint64_t i = 0;
    while (i < size && data[i] == 0)
    {
        ++i;
    }
    if (i < 2 || i >= size || data[i] != 1 || i + 1 >= size)
    {
        return false;
    }
    const uint8_t header = data[i + 1];
    return hevc ? HevcNalType(header) == HEVC_NAL_AUD : AvcNalType(header) == AVC_NAL_AUD;
}

bool IsRandomAccess(const unsigned char* data, uint64_t size, bool hevc)
{
    if (data == nullptr)
    {
        return false;
    }
    for (uint64_t prefix = FindPrefix(data, size, 0); prefix + 3 < size; prefix = FindPrefix(data, size, prefix + 3))
    {
        const uint8_t header = data[prefix + 3];
        if (hevc)
        {
            const uint8_t type = HevcNalType(header);
            if (type == HEVC_NAL_VPS || (type >= HEVC_NAL_IRAP_FIRST && type <= HEVC_NAL_IRAP_LAST))
            {
                return true;
            }
        }
        else
        {
            const uint8_t type = AvcNalType(header);
            if (type == AVC_NAL_IDR || type == AVC_NAL_SPS)
            {
                return true;
            }
        }
    }
    return false;
}
} // namespace AnnexB
} // namespace Qor
