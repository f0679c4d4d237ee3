/*
 * Reads picture format, cropped size, scan structure and frame rate from the H.264 and H.265
 * parameter sets at the head of each access unit. PutAu walks the unit's Annex B start codes and
 * hands each NAL unit before the first slice to the codec's ReadNal. The H.264 reader takes
 * sequence parameter sets; the H.265 reader takes video and sequence parameter sets. Each reader
 * parses through RbspReader into a copy of the current info and writes only fields whose bits read
 * cleanly. PutAu calls the delegate only when something was read and the result differs from the
 * last info reported.
 */
#include "QorDataExtractor.h"
#include "QorRbspReader.h"

#include <algorithm>

namespace Qor
{
namespace
{
// Parameter sets are a few hundred bytes; anything longer is read up to here.
constexpr uint64_t MAX_PARAMETER_SET = 4096;

// Types that end the parameter-set search: H.264 slices are types 1 to 5, and every H.265 type up
// to 31 is a coded picture part; 33 is the H.265 sequence parameter set.
constexpr uint8_t AVC_NAL_SLICE_FIRST = 1;
constexpr uint8_t AVC_NAL_SLICE_LAST = 5;
constexpr uint8_t HEVC_NAL_VCL_LAST = 31;
constexpr uint8_t HEVC_NAL_SPS = 33;


// Euclid's algorithm; the caller's non-zero test on both terms keeps the result non-zero.
uint64_t Gcd(uint64_t a, uint64_t b)
{
    while (b != 0)
    {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void SetFrameRate(PictureInfo_t& picture, uint64_t numerator, uint64_t denominator)
{
    // Without both terms the picture keeps its previous rate rather than taking a zero.
    if (numerator == 0 || denominator == 0)
    {
        return;
    }
    // Worked: 60000 / 2002 share a divisor of 2 and become 30000 / 1001.
    const uint64_t divisor = Gcd(numerator, denominator);
    picture.frameRateNumerator = numerator / divisor;
    picture.frameRateDenominator = denominator / divisor;
}

// Sizes after cropping, in luma samples; false when the cropping is larger than the picture.
bool Crop(uint64_t width, uint64_t height, uint64_t cropX, uint64_t cropY, PictureInfo_t& picture)
{
    // Rejects a crop that leaves no picture, and any result above 65535 in either direction.
    if (cropX >= width || cropY >= height || width - cropX > 0xFFFF || height - cropY > 0xFFFF)
    {
        return false;
    }
    picture.width = static_cast<uint32_t>(width - cropX);
    picture.height = static_cast<uint32_t>(height - cropY);
    return true;
}

void SetFormat(PictureInfo_t& picture, uint32_t chroma, uint32_t depth, bool interlaced)
{
    picture.chromaFormat = chroma;
    picture.bitDepth = depth;
    // The pixel format follows from the chroma code and depth; a pair with no listed format gives
    // unknown.
    picture.pixelFormat = VideoDataExtractor::PixelFormatOf(chroma, depth);
    picture.scanStructure = interlaced ? PictureInfo_t::SCAN_INTERLACED : PictureInfo_t::SCAN_PROGRESSIVE;
}

// Profiles whose sequence parameter sets carry chroma format, bit depths and scaling matrices; all
// others are read as 4:2:0 at 8 bits.
bool AvcHighProfile(uint32_t profile)
{
    switch (profile)
    {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

// Reads a delta-coded scaling list only to move past it; once next reaches 0 the rest of the list
// repeats the last value and carries no bits, so no more reads happen.
void SkipScalingList(RbspReader& reader, uint32_t size)
{
    int32_t last = 8;
    int32_t next = 8;
    for (uint32_t j = 0; j < size && !reader.Failed(); ++j)
    {
        if (next != 0)
        {
            next = (last + reader.Se() + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// profile_tier_level (H.265 7.3.3) with the profile present; gives the general progressive and
// interlaced source flags.
void ReadProfileTierLevel(RbspReader& reader, uint32_t maxSubLayersMinus1, bool& progressive, bool& interlaced)
{
    // Profile space, tier, profile and the 32 compatibility flags come before the two source
    // flags.
    reader.Skip(2 + 1 + 5 + 32);
    progressive = reader.Bits(1) != 0;
    interlaced = reader.Bits(1) != 0;
    // Two constraint flags, 43 further bits, one more flag and the 8-bit level.
    reader.Skip(2 + 43 + 1 + 8);
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i)
    {
        profilePresent[i] = reader.Bits(1) != 0;
        levelPresent[i] = reader.Bits(1) != 0;
    }
    if (maxSubLayersMinus1 > 0)
    {
        // With sub-layers, the flag pairs are padded to eight with two bits each;
        // maxSubLayersMinus1 of 2 leaves 6 pairs, 12 bits.
        reader.Skip(2 * (8 - maxSubLayersMinus1));
    }
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i)
    {
        // Each present sub-layer profile takes 88 bits and each present level 8.
        reader.Skip((profilePresent[i] ? 88 : 0) + (levelPresent[i] ? 8 : 0));
    }
}
// The start of the VUI that H.264 (E.1.1) and H.265 (E.2.1) share: aspect ratio, overscan,
// video signal type and chroma sample location.
void SkipVuiOpening(RbspReader& reader)
{
    // An aspect ratio code of 255 means an explicit sample aspect ratio follows; the && reads the
    // 8-bit code only when the flag is set.
    if (reader.Bits(1) != 0 && reader.Bits(8) == 255)
    {
        reader.Skip(32); // sar_width, sar_height
    }
    if (reader.Bits(1) != 0)
    {
        reader.Skip(1);
    }
    if (reader.Bits(1) != 0)
    {
        // Video format and full-range flag, then 24 bits of colour description when present.
        reader.Skip(4);
        if (reader.Bits(1) != 0)
        {
            reader.Skip(24);
        }
    }
    if (reader.Bits(1) != 0)
    {
        // Chroma sample locations of the top and bottom fields.
        reader.Ue();
        reader.Ue();
    }
}

// scaling_list_data (H.265 7.3.4).
void SkipHevcScalingLists(RbspReader& reader)
{
    for (uint32_t size = 0; size < 4 && !reader.Failed(); ++size)
    {
        // 32×32 has only matrices 0 and 3, hence the step of 3 at size 3.
        for (uint32_t matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1)
        {
            if (reader.Bits(1) == 0)
            {
                // Not coded explicitly: only a ue delta to a reference matrix follows.
                reader.Ue();
                continue;
            }
            // 16 coefficients for 4×4, then 64 for every larger size.
            const uint32_t coefficients = std::min<uint32_t>(64, 1U << (4 + (size << 1)));
            if (size > 1)
            {
                // 16×16 and 32×32 lists start with a DC coefficient.
                reader.Se();
            }
            for (uint32_t i = 0; i < coefficients && !reader.Failed(); ++i)
            {
                reader.Se();
            }
        }
    }
}

// The rest of an H.265 sequence parameter set after the bit depths, up to the timing of its VUI
// (7.3.2.2, 7.3.7, E.2.1). False when it has none or cannot be read.
bool ReadHevcVuiTiming(RbspReader& reader, uint32_t maxSubLayersMinus1, uint64_t& unitsInTick, uint64_t& timeScale)
{
    // The bit length of picture order values, used by the long-term pictures below.
    const uint32_t pocBits = reader.UeMax(12) + 4;
    const bool orderingForAll = reader.Bits(1) != 0;
    // Three values for each sub-layer when ordering is given for all of them, otherwise only for
    // the highest.
    for (uint32_t i = orderingForAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1 && !reader.Failed(); ++i)
    {
        reader.Ue();
        reader.Ue();
        reader.Ue();
    }
    for (int i = 0; i < 6; ++i)
    {
        reader.Ue(); // coding and transform block sizes, transform hierarchy depths
    }
    // Scaling lists enabled and then present; the && reads the second flag only when the first is
    // set.
    if (reader.Bits(1) != 0 && reader.Bits(1) != 0)
    {
        SkipHevcScalingLists(reader);
    }
    reader.Skip(2); // amp, sample adaptive offset
    // With PCM on: its two bit depths, two block-size values and a loop filter flag.
    if (reader.Bits(1) != 0)
    {
        reader.Skip(8);
        reader.Ue();
        reader.Ue();
        reader.Skip(1);
    }
    // Short-term reference picture sets (7.3.7): each may be predicted from the one before.
    const uint32_t sets = reader.UeMax(64);
    std::vector<uint32_t> deltas;
    for (uint32_t set = 0; set < sets && !reader.Failed(); ++set)
    {
        // Every set but the first starts with a flag saying it is predicted from the set before.
        if (set != 0 && reader.Bits(1) != 0)
        {
            // Delta sign, then the magnitude.
            reader.Skip(1);
            reader.Ue();
            uint32_t count = 0;
            // A predicted set has one flag pair per picture of the previous set plus one, and its
            // own size is the number of pictures it uses; deltas keeps each set's size so the next
            // set can loop over it.
            for (uint32_t j = 0; j <= deltas[set - 1] && !reader.Failed(); ++j)
            {
                const bool used = reader.Bits(1) != 0;
                const bool useDelta = used || reader.Bits(1) != 0;
                count += useDelta ? 1 : 0;
            }
            deltas.push_back(count);
            continue;
        }
        const uint32_t negative = reader.UeMax(16);
        const uint32_t positive = reader.UeMax(16);
        for (uint32_t j = 0; j < negative + positive && !reader.Failed(); ++j)
        {
            reader.Ue();
            reader.Skip(1);
        }
        // An explicit set's size is its negative plus positive pictures, e.g. 2 and 1 give 3.
        deltas.push_back(negative + positive);
    }
    if (reader.Bits(1) != 0)
    {
        const uint32_t longTerm = reader.UeMax(32);
        for (uint32_t i = 0; i < longTerm && !reader.Failed(); ++i)
        {
            // Each long-term picture has a pocBits-wide value and one used flag.
            reader.Skip(pocBits + 1);
        }
    }
    reader.Skip(2); // temporal motion vector prediction, strong intra smoothing
    // The VUI present flag; without it there is no timing.
    if (reader.Failed() || reader.Bits(1) == 0)
    {
        return false;
    }
    // vui_parameters: the same opening as H.264's, then flags of H.265's own.
    SkipVuiOpening(reader);
    reader.Skip(3); // neutral chroma, field sequence, frame field information
    if (reader.Bits(1) != 0)
    {
        for (int i = 0; i < 4; ++i)
        {
            reader.Ue(); // default display window
        }
    }
    // The VUI timing present flag.
    if (reader.Bits(1) == 0)
    {
        return false;
    }
    unitsInTick = reader.Bits(32);
    timeScale = reader.Bits(32);
    // Either term being zero leaves no usable rate.
    return !reader.Failed() && unitsInTick != 0 && timeScale != 0;
}
} // namespace

// ---- VideoDataExtractor ----------------------------------------------------------------------
VideoDataExtractor::VideoDataExtractor(bool hevc)
    : m_Hevc(hevc)
{
    // The codec is set from construction, so the first info reported already names it.
    m_Info.codec = hevc ? VideoCodecInfo_t::CODEC_H265 : VideoCodecInfo_t::CODEC_H264;
}

PictureInfo_t::PixelFormat_e VideoDataExtractor::PixelFormatOf(uint32_t chromaFormat, uint32_t bitDepth)
{
    // chroma × 100 + depth makes each pair a single case: 4:2:2 at 10 bits is 210, and luma only
    // at 8 bits is 8.
    switch (chromaFormat * 100 + bitDepth)
    {
    case 8:
        return PictureInfo_t::PIXEL_FORMAT_GRAY8;
    case 108:
        return PictureInfo_t::PIXEL_FORMAT_YUV420P;
    case 208:
        return PictureInfo_t::PIXEL_FORMAT_YUV422P;
    case 308:
        return PictureInfo_t::PIXEL_FORMAT_YUV444P;
    case 110:
        return PictureInfo_t::PIXEL_FORMAT_YUV420P10;
    case 210:
        return PictureInfo_t::PIXEL_FORMAT_YUV422P10;
    case 310:
        return PictureInfo_t::PIXEL_FORMAT_YUV444P10;
    case 212:
        return PictureInfo_t::PIXEL_FORMAT_YUV422P12;
    default:
        return PictureInfo_t::PIXEL_FORMAT_UNKNOWN;
    }
}

void VideoDataExtractor::PutAu(const AccessUnit& unit)
{
    const unsigned char* data = unit.GetData().GetData();
    const uint64_t size = unit.GetData().GetSize();
    // Readers work on a copy, so a unit with no readable parameter set leaves m_Info as it was.
    VideoCodecInfo_t info = m_Info;
    bool read = false;
    // Parameter sets come before the first slice of a unit: the search ends there, so a large
    // picture is not scanned through.
    uint64_t pos = 0;
    while (pos + 3 <= size)
    {
        if (data[pos] != 0 || data[pos + 1] != 0 || data[pos + 2] != 1)
        {
            ++pos;
            continue;
        }
        const uint64_t start = pos + 3;
        uint64_t end = start;
        // A NAL unit ends at the next 00 00 01 or at 00 00 00, which also catches the leading zero
        // of a four-byte start code.
        while (end + 3 <= size && !(data[end] == 0 && data[end + 1] == 0 && (data[end + 2] == 1 || data[end + 2] == 0)))
        {
            ++end;
        }
        // No later start code: the unit runs to the end of the data.
        if (end + 3 > size)
        {
            end = size;
        }
        if (start < end)
        {
            // The type comes from the first header byte; the readers skip the whole header, one
            // byte in H.264 and two in H.265.
            const uint8_t type = m_Hevc ? AnnexB::HevcNalType(data[start]) : AnnexB::AvcNalType(data[start]);
            const bool slice = m_Hevc ? type <= HEVC_NAL_VCL_LAST
                                      : type >= AVC_NAL_SLICE_FIRST && type <= AVC_NAL_SLICE_LAST;
            if (slice)
            {
                break;
            }
            // Several parameter sets may update the copy in turn, so the last one read wins for
            // each field it sets.
            if (ReadNal(data + start, end - start, info))
            {
                read = true;
            }
        }
        pos = end;
    }
    // The first successful read is always reported; later ones only when the info changed, so the
    // delegate sees each change once.
    if (!read || (m_HasInfo && info == m_Info))
    {
        return;
    }
    m_HasInfo = true;
    m_Info = info;
    m_Delegate(m_Info);
}

// ---- H.264 -----------------------------------------------------------------------------------
bool AvcDataExtractor::ReadNal(const unsigned char* nal, uint64_t size, VideoCodecInfo_t& info)
{
    // Other types return false, so they do not count as read in PutAu.
    return size != 0 && AnnexB::AvcNalType(nal[0]) == AnnexB::AVC_NAL_SPS && ReadSps(nal, size, info);
}

bool AvcDataExtractor::ReadSps(const unsigned char* nal, uint64_t size, VideoCodecInfo_t& info)
{
    if (size < 2)
    {
        return false;
    }
    // Reads past the one-byte header, no further than MAX_PARAMETER_SET bytes.
    RbspReader reader(nal + 1, std::min<uint64_t>(size - 1, MAX_PARAMETER_SET));
    const uint32_t profile = reader.Bits(8);
    reader.Skip(16); // constraint flags, level
    // Sequence parameter set id.
    reader.UeMax(31);
    uint32_t chroma = 1;
    uint32_t depth = 8;
    bool separatePlanes = false;
    if (AvcHighProfile(profile))
    {
        // Chroma format code; 4:4:4 adds the separate colour plane flag.
        chroma = reader.UeMax(3);
        if (chroma == 3)
        {
            separatePlanes = reader.Bits(1) != 0;
        }
        // Luma depth minus 8; the chroma depth and the bypass flag that follow are not kept.
        depth = reader.UeMax(6) + 8;
        reader.UeMax(6);
        reader.Skip(1);
        if (reader.Bits(1) != 0)
        {
            // Eight lists, or twelve for 4:4:4: the first six are 4×4 (16 values), the rest 8×8
            // (64).
            const uint32_t lists = chroma != 3 ? 8 : 12;
            for (uint32_t i = 0; i < lists && !reader.Failed(); ++i)
            {
                if (reader.Bits(1) != 0)
                {
                    SkipScalingList(reader, i < 6 ? 16 : 64);
                }
            }
        }
    }
    // Frame number length.
    reader.UeMax(12);
    // Picture order type 0 has one length field, type 1 has offsets and a cycle of up to 255 more,
    // and type 2 has nothing.
    const uint32_t pocType = reader.UeMax(2);
    if (pocType == 0)
    {
        reader.UeMax(12);
    }
    else if (pocType == 1)
    {
        reader.Skip(1);
        reader.Se();
        reader.Se();
        const uint32_t cycle = reader.UeMax(255);
        for (uint32_t i = 0; i < cycle && !reader.Failed(); ++i)
        {
            reader.Se();
        }
    }
    // Reference frame count and the frame-number gap flag.
    reader.Ue();
    reader.Skip(1);
    const uint64_t widthMbs = static_cast<uint64_t>(reader.Ue()) + 1;
    // Height is in map units, macroblocks for frame-only streams and macroblock pairs otherwise,
    // hence the fields factor below.
    const uint64_t heightUnits = static_cast<uint64_t>(reader.Ue()) + 1;
    const bool frameMbsOnly = reader.Bits(1) != 0;
    if (!frameMbsOnly)
    {
        // Adaptive frame/field flag, present only when fields are allowed.
        reader.Skip(1);
    }
    reader.Skip(1);
    uint64_t crop[4] = {};
    if (reader.Bits(1) != 0)
    {
        for (uint64_t& value : crop)
        {
            value = reader.Ue();
        }
    }
    const bool vui = reader.Bits(1) != 0;
    // A read past the data fails here, before any size is trusted.
    if (reader.Failed())
    {
        return false;
    }
    // Separate colour planes are cropped as luma only.
    const uint32_t arrayType = separatePlanes ? 0 : chroma;
    const uint64_t fields = frameMbsOnly ? 1 : 2;
    const uint64_t cropUnitX = arrayType == 0 ? 1 : (chroma == 3 ? 1 : 2);
    // Worked: interlaced 4:2:0 with 34 map units is 2 × 34 × 16 = 1088 lines, crops in steps of 2
    // × 2 = 4, and a bottom crop of 2 gives 1080.
    const uint64_t cropUnitY = (arrayType == 0 ? 1 : (chroma == 1 ? 2 : 1)) * fields;
    PictureInfo_t picture = info.picture;
    if (!Crop(widthMbs * 16, fields * heightUnits * 16, cropUnitX * (crop[0] + crop[1]),
              cropUnitY * (crop[2] + crop[3]), picture))
    {
        return false;
    }
    SetFormat(picture, chroma, depth, !frameMbsOnly);
    if (vui)
    {
        SkipVuiOpening(reader);
        if (reader.Bits(1) != 0)
        {
            // e.g. 1001 and 60000 give 60000 / 2002, reduced to 30000 / 1001.
            const uint64_t unitsInTick = reader.Bits(32);
            const uint64_t timeScale = reader.Bits(32);
            if (!reader.Failed())
            {
                // Two ticks per frame (field pairs): time_scale / (2 x num_units_in_tick).
                SetFrameRate(picture, timeScale, 2 * unitsInTick);
            }
        }
    }
    // Written back only after cropping succeeded, so a rejected set leaves info untouched.
    info.picture = picture;
    info.interlace = frameMbsOnly ? 0 : 1;
    return true;
}

// ---- H.265 -----------------------------------------------------------------------------------
bool HevcDataExtractor::ReadNal(const unsigned char* nal, uint64_t size, VideoCodecInfo_t& info)
{
    if (size == 0)
    {
        return false;
    }
    // Video parameter sets and sequence parameter sets each go to their own reader.
    const uint8_t type = AnnexB::HevcNalType(nal[0]);
    if (type == AnnexB::HEVC_NAL_VPS)
    {
        return ReadVps(nal, size, info);
    }
    return type == HEVC_NAL_SPS && ReadSps(nal, size, info);
}

bool HevcDataExtractor::ReadSps(const unsigned char* nal, uint64_t size, VideoCodecInfo_t& info)
{
    if (size < 3)
    {
        return false;
    }
    // Reads past the two-byte header, no further than MAX_PARAMETER_SET bytes.
    RbspReader reader(nal + 2, std::min<uint64_t>(size - 2, MAX_PARAMETER_SET));
    // Video parameter set id; the 3-bit sub-layer count and the nesting flag follow.
    reader.Skip(4);
    const uint32_t maxSubLayersMinus1 = reader.Bits(3);
    reader.Skip(1);
    if (maxSubLayersMinus1 > 6)
    {
        return false;
    }
    bool progressive = false;
    bool interlaced = false;
    ReadProfileTierLevel(reader, maxSubLayersMinus1, progressive, interlaced);
    // Sequence parameter set id.
    reader.UeMax(15);
    const uint32_t chroma = reader.UeMax(3);
    bool separatePlanes = false;
    if (chroma == 3)
    {
        separatePlanes = reader.Bits(1) != 0;
    }
    // Width and height are already in luma samples, unlike the macroblock counts of H.264.
    const uint64_t width = reader.Ue();
    const uint64_t height = reader.Ue();
    // Conformance window offsets: left, right, top, bottom.
    uint64_t window[4] = {};
    if (reader.Bits(1) != 0)
    {
        for (uint64_t& value : window)
        {
            value = reader.Ue();
        }
    }
    const uint32_t depth = reader.UeMax(8) + 8;
    reader.UeMax(8); // chroma bit depth
    if (reader.Failed())
    {
        return false;
    }
    const uint32_t arrayType = separatePlanes ? 0 : chroma;
    // Offsets are in chroma units, doubled both ways for 4:2:0 and across only for 4:2:2; 1920 ×
    // 1088 with a bottom offset of 4 in 4:2:0 gives 1080.
    const uint64_t subWidth = arrayType == 1 || arrayType == 2 ? 2 : 1;
    const uint64_t subHeight = arrayType == 1 ? 2 : 1;
    PictureInfo_t picture = info.picture;
    if (!Crop(width, height, subWidth * (window[0] + window[1]), subHeight * (window[2] + window[3]), picture))
    {
        return false;
    }
    // Interlaced only when the source is marked interlaced and not progressive; both flags set, or
    // neither, count as progressive.
    const bool isInterlaced = interlaced && !progressive;
    SetFormat(picture, chroma, depth, isInterlaced);
    uint64_t unitsInTick = 0;
    uint64_t timeScale = 0;
    // One tick per picture here, unlike H.264's two: the rate is time_scale / num_units_in_tick.
    if (ReadHevcVuiTiming(reader, maxSubLayersMinus1, unitsInTick, timeScale))
    {
        SetFrameRate(picture, timeScale, unitsInTick);
    }
    info.picture = picture;
    info.interlace = isInterlaced ? 1 : 0;
    return true;
}

bool HevcDataExtractor::ReadVps(const unsigned char* nal, uint64_t size, VideoCodecInfo_t& info)
{
    if (size < 3)
    {
        return false;
    }
    RbspReader reader(nal + 2, std::min<uint64_t>(size - 2, MAX_PARAMETER_SET));
    // Id, two base-layer flags and the layer count: 4 + 1 + 1 + 6 bits.
    reader.Skip(4 + 1 + 1 + 6);
    const uint32_t maxSubLayersMinus1 = reader.Bits(3);
    // The nesting flag and 16 reserved bits.
    reader.Skip(1 + 16);
    if (maxSubLayersMinus1 > 6)
    {
        return false;
    }
    bool progressive = false;
    bool interlaced = false;
    ReadProfileTierLevel(reader, maxSubLayersMinus1, progressive, interlaced);
    const bool orderingForAll = reader.Bits(1) != 0;
    for (uint32_t i = orderingForAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1 && !reader.Failed(); ++i)
    {
        reader.Ue();
        reader.Ue();
        reader.Ue();
    }
    // Each layer set after the first carries one flag per layer id up to maxLayerId.
    const uint32_t maxLayerId = reader.Bits(6);
    const uint32_t layerSets = reader.UeMax(1023) + 1;
    for (uint32_t i = 1; i < layerSets && !reader.Failed(); ++i)
    {
        reader.Skip(maxLayerId + 1);
    }
    // The timing present flag.
    if (reader.Failed() || reader.Bits(1) == 0)
    {
        return false;
    }
    const uint64_t unitsInTick = reader.Bits(32);
    const uint64_t timeScale = reader.Bits(32);
    if (reader.Failed() || unitsInTick == 0 || timeScale == 0)
    {
        return false;
    }
    // Only the frame rate comes from a video parameter set; a sequence parameter set read later in
    // the unit starts from this rate and replaces it only with timing of its own.
    SetFrameRate(info.picture, timeScale, unitsInTick);
    return true;
}
} // namespace Qor
