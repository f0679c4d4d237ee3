/*
 * Parses H.264 and H.265 sequence parameter sets into SequenceInfo_t: the cropped picture size,
 * scan structure, chroma format, luma bit depth, sample aspect ratio and, when timing info is
 * present, a reduced frame rate. Each reader checks the NAL unit type, reads the bits through an
 * RbspReader, and fills a local SequenceInfo_t. Only on success does it copy that result into the
 * caller's, so a refused SPS leaves `info` untouched. The helpers in the anonymous namespace
 * decode or skip the syntax structures that lie between the wanted fields. They read on after a
 * failure and leave the check to bits.Failed() at chosen points.
 */
#include "QorParameterSets.h"
#include "QorRbspReader.h"

#include <cstddef>
#include <vector>

namespace Qor
{
namespace
{

// Indexed by aspect_ratio_idc 0..16. Entry 0 is 0:0, which GetDisplayAspectRatio treats as a
// square sample.
const uint32_t SAR_TABLE[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                   {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                   {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
// The aspect_ratio_idc that is followed by an explicit 16-bit width and 16-bit height.
const uint32_t EXTENDED_SAR = 255;

// Euclid's algorithm. For example, Gcd(60000, 2002) steps through the remainders 1942, 60, 22, 16,
// 6, 4, 2, 0 and returns 2.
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

// Stores the rate in lowest terms, so 60000/2002 becomes 30000/1001. A zero in either part leaves
// the picture's rate as it was.
void SetFrameRate(PictureInfo_t& picture, uint64_t numerator, uint64_t denominator)
{
    if (numerator == 0 || denominator == 0)
    {
        return;
    }
    const uint64_t divisor = Gcd(numerator, denominator);
    picture.frameRateNumerator = numerator / divisor;
    picture.frameRateDenominator = denominator / divisor;
}

// aspect_ratio_info of a VUI.
void ReadSar(RbspReader& bits, SequenceInfo_t& info)
{
    // A reserved idc (17..254) leaves sarWidth and sarHeight untouched.
    const uint32_t idc = bits.Bits(8);
    if (idc == EXTENDED_SAR)
    {
        info.sarWidth = bits.Bits(16);
        info.sarHeight = bits.Bits(16);
    }
    else if (idc < 17)
    {
        info.sarWidth = SAR_TABLE[idc][0];
        info.sarHeight = SAR_TABLE[idc][1];
    }
}

// The VUI fields both codecs share, up to the chroma location.
void ReadVuiStart(RbspReader& bits, SequenceInfo_t& info)
{
    // The flags must be read in this order to keep the bit position right; only the SAR is kept.
    if (bits.Bit() != 0) // aspect_ratio_info_present_flag
    {
        ReadSar(bits, info);
    }
    if (bits.Bit() != 0) // overscan_info_present_flag
    {
        bits.Skip(1);
    }
    if (bits.Bit() != 0) // video_signal_type_present_flag
    {
        // video_format and video_full_range_flag.
        bits.Skip(4);
        if (bits.Bit() != 0) // colour_description_present_flag
        {
            // Colour primaries, transfer characteristics and matrix coefficients, 8 bits each.
            bits.Skip(24);
        }
    }
    if (bits.Bit() != 0) // chroma_loc_info_present_flag
    {
        bits.Ue();
        bits.Ue();
    }
}

// Reads a scaling list only to move past it. Once `next` reaches 0 no further delta is read,
// because the remaining entries repeat `last`. For example, last 8 with delta -8 gives next 0, and
// the loop then consumes no more bits.
void SkipAvcScalingList(RbspReader& bits, unsigned size)
{
    int32_t last = 8;
    int32_t next = 8;
    for (unsigned j = 0; j < size && !bits.Failed(); ++j)
    {
        if (next != 0)
        {
            // A delta outside -128..127 is a broken stream; kept in 64 bits so it cannot overflow.
            next = static_cast<int32_t>(((static_cast<int64_t>(last) + bits.Se()) % 256 + 256) % 256);
        }
        last = next == 0 ? last : next;
    }
}

// The profile_idc values whose SPS carries chroma_format_idc, the bit depths and the scaling
// matrix fields. For any other profile the caller keeps 4:2:0 and 8 bits.
bool HasAvcHighProfileFields(uint32_t profile)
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

// Picture sizes larger than any level allows are refused.
const uint32_t MAX_DIMENSION = 16384;

// One short-term reference picture set of an H.265 SPS, as its delta POCs.
struct ShortTermRps_t
{
    std::vector<int32_t> negative; // DeltaPocS0
    std::vector<int32_t> positive; // DeltaPocS1
};

// The largest number of pictures per list; larger counts are refused rather than read.
const size_t MAX_RPS_PICTURES = 16;

// Decodes set number `index` and appends it, so `sets` must already hold every earlier set. Delta
// POCs are kept because the next set may be predicted from this one. Returns false on an
// out-of-range count or a reader failure, after which the caller stops reading.
bool ReadShortTermRps(RbspReader& bits, uint32_t index, std::vector<ShortTermRps_t>& sets)
{
    ShortTermRps_t set;
    // Index 0 has no earlier set, so the prediction flag is not read for it; a predicted set
    // refers to the set just before it.
    if (index != 0 && bits.Bit() != 0) // inter_ref_pic_set_prediction_flag
    {
        const ShortTermRps_t& reference = sets[index - 1];
        const int32_t sign = static_cast<int32_t>(bits.Bit());
        const uint32_t absMinus1 = bits.Ue();
        // Bounds the magnitude so that deltaRps stays within ±32768.
        if (absMinus1 > 0x7FFF)
        {
            return false;
        }
        const int32_t deltaRps = (1 - 2 * sign) * static_cast<int32_t>(absMinus1 + 1);
        const size_t numNegative = reference.negative.size();
        const size_t numDelta = numNegative + reference.positive.size();
        // One flag per picture of the reference set, plus one for the reference picture itself at
        // numDelta. A picture marked used keeps the default of true.
        std::vector<bool> useDelta(numDelta + 1, true);
        for (size_t j = 0; j <= numDelta; ++j)
        {
            const bool used = bits.Bit() != 0;
            if (!used)
            {
                useDelta[j] = bits.Bit() != 0;
            }
        }
        // This order yields the negative list nearest-first. For example, reference negatives
        // {-1,-2}, positives {1} and deltaRps -1 give negatives {-1,-2,-3} and no positives.
        for (size_t j = reference.positive.size(); j-- > 0;)
        {
            const int32_t poc = reference.positive[j] + deltaRps;
            if (poc < 0 && useDelta[numNegative + j])
            {
                set.negative.push_back(poc);
            }
        }
        if (deltaRps < 0 && useDelta[numDelta])
        {
            set.negative.push_back(deltaRps);
        }
        for (size_t j = 0; j < numNegative; ++j)
        {
            const int32_t poc = reference.negative[j] + deltaRps;
            if (poc < 0 && useDelta[j])
            {
                set.negative.push_back(poc);
            }
        }
        for (size_t j = numNegative; j-- > 0;)
        {
            const int32_t poc = reference.negative[j] + deltaRps;
            if (poc > 0 && useDelta[j])
            {
                set.positive.push_back(poc);
            }
        }
        if (deltaRps > 0 && useDelta[numDelta])
        {
            set.positive.push_back(deltaRps);
        }
        for (size_t j = 0; j < reference.positive.size(); ++j)
        {
            const int32_t poc = reference.positive[j] + deltaRps;
            if (poc > 0 && useDelta[numNegative + j])
            {
                set.positive.push_back(poc);
            }
        }
    }
    else
    {
        const uint32_t negatives = bits.Ue();
        const uint32_t positives = bits.Ue();
        if (negatives > MAX_RPS_PICTURES || positives > MAX_RPS_PICTURES)
        {
            return false;
        }
        int32_t poc = 0;
        for (uint32_t k = 0; k < negatives; ++k)
        {
            // Masking each delta bounds the sum, so 16 steps cannot overflow the int32.
            poc -= static_cast<int32_t>(bits.Ue() & 0x7FFF) + 1;
            bits.Skip(1); // used_by_curr_pic_s0_flag
            set.negative.push_back(poc);
        }
        poc = 0;
        for (uint32_t k = 0; k < positives; ++k)
        {
            poc += static_cast<int32_t>(bits.Ue() & 0x7FFF) + 1;
            bits.Skip(1);
            set.positive.push_back(poc);
        }
    }
    // A predicted set can hold one picture more than its reference, so the cap is checked here
    // too.
    if (set.negative.size() > MAX_RPS_PICTURES || set.positive.size() > MAX_RPS_PICTURES)
    {
        return false;
    }
    sets.push_back(set);
    return !bits.Failed();
}

// Skips a profile_tier_level with its general profile present. The caller limits
// maxSubLayersMinus1 to 6, within the 8-entry flag arrays.
void SkipHevcProfileTierLevel(RbspReader& bits, uint32_t maxSubLayersMinus1)
{
    bits.Skip(88); // general profile space, tier, profile, flags
    bits.Skip(8);  // general_level_idc
    bool profilePresent[8] = {false};
    bool levelPresent[8] = {false};
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i)
    {
        profilePresent[i] = bits.Bit() != 0;
        levelPresent[i] = bits.Bit() != 0;
    }
    if (maxSubLayersMinus1 > 0)
    {
        // Reserved bits pad the flag pairs to eight. For example, maxSubLayersMinus1 2 skips 12
        // bits.
        bits.Skip(2 * (8 - maxSubLayersMinus1));
    }
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i)
    {
        if (profilePresent[i])
        {
            // The sub-layer's profile fields; the 8 bits below are its level.
            bits.Skip(88);
        }
        if (levelPresent[i])
        {
            bits.Skip(8);
        }
    }
}

void SkipHevcScalingListData(RbspReader& bits)
{
    for (uint32_t sizeId = 0; sizeId < 4 && !bits.Failed(); ++sizeId)
    {
        // For sizeId 3, matrixId steps by 3, so only matrices 0 and 3 are visited.
        for (uint32_t matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1)
        {
            // A predicted list carries only its ue(v) delta to the reference list.
            if (bits.Bit() == 0) // scaling_list_pred_mode_flag
            {
                bits.Ue();
                continue;
            }
            const uint32_t coefficients = sizeId == 0 ? 16 : 64;
            // The larger sizes first carry a DC coefficient.
            if (sizeId > 1)
            {
                bits.Se();
            }
            for (uint32_t i = 0; i < coefficients && !bits.Failed(); ++i)
            {
                bits.Se();
            }
        }
    }
}

// Takes the luma depth only; the callers read the chroma depth and drop it.
void SetChromaAndDepth(PictureInfo_t& picture, uint32_t chromaFormat, uint32_t lumaDepthMinus8)
{
    picture.chromaFormat = chromaFormat;
    picture.bitDepth = lumaDepthMinus8 + 8;
}
} // namespace

// Scales width over height by the SAR. For example, 720x576 with SAR 16:11 gives about 1.818. A
// zero width or height gives 0.
float SequenceInfo_t::GetDisplayAspectRatio() const
{
    if (picture.width == 0 || picture.height == 0)
    {
        return 0.0f;
    }
    const double sar = sarWidth != 0 && sarHeight != 0 ? static_cast<double>(sarWidth) / sarHeight : 1.0;
    return static_cast<float>(sar * picture.width / picture.height);
}

// `nal` starts at the one-byte NAL header, and nal_unit_type 7 sits in its low five bits. Reading
// begins past that header.
bool ReadAvcSps(const unsigned char* nal, uint64_t size, SequenceInfo_t& info)
{
    if (nal == nullptr || size < 4 || (nal[0] & 0x1F) != 7)
    {
        return false;
    }
    RbspReader bits(nal, size, 1);
    SequenceInfo_t out;
    const uint32_t profile = bits.Bits(8);
    bits.Skip(16); // constraint flags, level_idc
    // Only ids 0..31 are valid.
    if (bits.Ue() > 31) // seq_parameter_set_id
    {
        return false;
    }
    // The values used when the profile carries no chroma or depth fields.
    uint32_t chromaFormat = 1;
    bool separateColourPlanes = false;
    uint32_t depthMinus8 = 0;
    if (HasAvcHighProfileFields(profile))
    {
        chromaFormat = bits.Ue();
        if (chromaFormat > 3)
        {
            return false;
        }
        if (chromaFormat == 3)
        {
            separateColourPlanes = bits.Bit() != 0;
        }
        depthMinus8 = bits.Ue();
        bits.Ue(); // bit_depth_chroma_minus8
        bits.Skip(1);
        // Luma depths above 14 bits are refused.
        if (depthMinus8 > 6)
        {
            return false;
        }
        if (bits.Bit() != 0) // seq_scaling_matrix_present_flag
        {
            // 4:4:4 has twelve lists. The first six are 4x4 lists of 16 entries; the rest are 8x8
            // lists of 64 entries.
            const unsigned lists = chromaFormat != 3 ? 8 : 12;
            for (unsigned i = 0; i < lists; ++i)
            {
                if (bits.Bit() != 0)
                {
                    SkipAvcScalingList(bits, i < 6 ? 16 : 64);
                }
            }
        }
    }
    bits.Ue(); // log2_max_frame_num_minus4
    const uint32_t pocType = bits.Ue();
    if (pocType == 0)
    {
        bits.Ue();
    }
    else if (pocType == 1)
    {
        bits.Skip(1);
        bits.Se();
        bits.Se();
        const uint32_t cycle = bits.Ue();
        if (cycle > 255)
        {
            return false;
        }
        for (uint32_t i = 0; i < cycle && !bits.Failed(); ++i)
        {
            bits.Se();
        }
    }
    else if (pocType != 2)
    {
        // A pic_order_cnt_type above 2 is invalid.
        return false;
    }
    bits.Ue();    // max_num_ref_frames
    bits.Skip(1); // gaps_in_frame_num_value_allowed_flag
    // Adding in 64 bits keeps a huge value from a broken stream from wrapping; the MAX_DIMENSION
    // check below refuses it.
    const uint64_t widthInMbs = bits.Ue() + 1ull;
    const uint64_t heightInMapUnits = bits.Ue() + 1ull;
    const bool frameMbsOnly = bits.Bit() != 0;
    if (!frameMbsOnly)
    {
        bits.Skip(1);
    }
    bits.Skip(1); // direct_8x8_inference_flag
    uint64_t crop[4] = {0, 0, 0, 0};
    if (bits.Bit() != 0)
    {
        for (uint64_t& c : crop)
        {
            c = bits.Ue();
        }
    }
    // Without frame_mbs_only, height is counted in map units of two macroblock rows each.
    const uint64_t frameHeightInMbs = (frameMbsOnly ? 1 : 2) * heightInMapUnits;
    const bool monochrome = chromaFormat == 0 || separateColourPlanes;
    const uint64_t cropUnitX = monochrome ? 1 : (chromaFormat == 3 ? 1 : 2);
    // For example, 1920x1088 4:2:0 progressive with a bottom crop of 4 gives cropY 8 and a height
    // of 1080.
    const uint64_t cropUnitY = (monochrome ? 1 : (chromaFormat == 1 ? 2 : 1)) * (frameMbsOnly ? 1 : 2);
    const uint64_t fullWidth = widthInMbs * 16;
    const uint64_t fullHeight = frameHeightInMbs * 16;
    const uint64_t cropX = cropUnitX * (crop[0] + crop[1]);
    const uint64_t cropY = cropUnitY * (crop[2] + crop[3]);
    // One check covers every read above, since a failure is only examined here.
    if (bits.Failed() || fullWidth > MAX_DIMENSION || fullHeight > MAX_DIMENSION || cropX >= fullWidth ||
        cropY >= fullHeight)
    {
        return false;
    }
    out.picture.width = static_cast<uint32_t>(fullWidth - cropX);
    out.picture.height = static_cast<uint32_t>(fullHeight - cropY);
    out.picture.scanStructure = frameMbsOnly ? PictureInfo_t::SCAN_PROGRESSIVE : PictureInfo_t::SCAN_INTERLACED;
    SetChromaAndDepth(out.picture, chromaFormat, depthMinus8);
    if (bits.Bit() != 0) // vui_parameters_present_flag
    {
        ReadVuiStart(bits, out);
        if (bits.Bit() != 0) // timing_info_present_flag
        {
            const uint64_t unitsInTick = bits.Bits(32);
            const uint64_t timeScale = bits.Bits(32);
            if (!bits.Failed())
            {
                // The H.264 clock counts in field units, hence the factor 2. For example, time
                // scale 60000 with 1001 units per tick gives 30000/1001.
                SetFrameRate(out.picture, timeScale, 2 * unitsInTick);
            }
        }
    }
    // A VUI cut short still leaves a usable size; a frame rate is only taken when read whole.
    info = out;
    return true;
}

bool ReadHevcSps(const unsigned char* nal, uint64_t size, SequenceInfo_t& info)
{
    // nal_unit_type sits in bits 1..6 of the first byte, and the SPS is type 33; reading begins
    // past the two-byte header.
    if (nal == nullptr || size < 4 || ((nal[0] >> 1) & 0x3F) != 33)
    {
        return false;
    }
    RbspReader bits(nal, size, 2);
    SequenceInfo_t out;
    bits.Skip(4); // sps_video_parameter_set_id
    const uint32_t maxSubLayersMinus1 = bits.Bits(3);
    // At most seven sub-layers.
    if (maxSubLayersMinus1 > 6)
    {
        return false;
    }
    bits.Skip(1);
    SkipHevcProfileTierLevel(bits, maxSubLayersMinus1);
    // Only ids 0..15 are valid.
    if (bits.Ue() > 15) // sps_seq_parameter_set_id
    {
        return false;
    }
    const uint32_t chromaFormat = bits.Ue();
    if (chromaFormat > 3)
    {
        return false;
    }
    bool separateColourPlanes = false;
    if (chromaFormat == 3)
    {
        separateColourPlanes = bits.Bit() != 0;
    }
    // H.265 states the size in luma samples directly, so a zero is refused below.
    const uint64_t fullWidth = bits.Ue();
    const uint64_t fullHeight = bits.Ue();
    uint64_t window[4] = {0, 0, 0, 0};
    if (bits.Bit() != 0) // conformance_window_flag
    {
        for (uint64_t& w : window)
        {
            w = bits.Ue();
        }
    }
    const uint32_t depthMinus8 = bits.Ue();
    bits.Ue(); // bit_depth_chroma_minus8
    const uint32_t log2MaxPocLsbMinus4 = bits.Ue();
    // Limits luma depth to 16 bits and the POC LSB length to 16 bits.
    if (depthMinus8 > 8 || log2MaxPocLsbMinus4 > 12)
    {
        return false;
    }
    const bool monochrome = chromaFormat == 0 || separateColourPlanes;
    const uint64_t subWidth = monochrome || chromaFormat == 3 ? 1 : 2;
    // For example, 4:2:0 at 1920x1088 with a bottom window offset of 4 gives cropY 8 and a height
    // of 1080.
    const uint64_t subHeight = monochrome || chromaFormat != 1 ? 1 : 2;
    const uint64_t cropX = subWidth * (window[0] + window[1]);
    const uint64_t cropY = subHeight * (window[2] + window[3]);
    if (bits.Failed() || fullWidth == 0 || fullHeight == 0 || fullWidth > MAX_DIMENSION || fullHeight > MAX_DIMENSION ||
        cropX >= fullWidth || cropY >= fullHeight)
    {
        return false;
    }
    out.picture.width = static_cast<uint32_t>(fullWidth - cropX);
    out.picture.height = static_cast<uint32_t>(fullHeight - cropY);
    // Progressive unless the VUI sets field_seq_flag.
    out.picture.scanStructure = PictureInfo_t::SCAN_PROGRESSIVE;
    SetChromaAndDepth(out.picture, chromaFormat, depthMinus8);

    // When clear, only the highest sub-layer's three values are present.
    const bool orderingForAll = bits.Bit() != 0;
    for (uint32_t i = orderingForAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i)
    {
        bits.Ue();
        bits.Ue();
        bits.Ue();
    }
    for (int i = 0; i < 6; ++i) // coding and transform block sizes, hierarchy depths
    {
        bits.Ue();
    }
    // The second flag is read only when the first is set, matching the syntax through the
    // short-circuit.
    if (bits.Bit() != 0 && bits.Bit() != 0) // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
    {
        SkipHevcScalingListData(bits);
    }
    bits.Skip(2); // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (bits.Bit() != 0) // pcm_enabled_flag
    {
        // PCM sample bit depths, two block sizes and the loop filter flag.
        bits.Skip(8);
        bits.Ue();
        bits.Ue();
        bits.Skip(1);
    }
    const uint32_t shortTermSets = bits.Ue();
    // More than 64 sets is out of range. The size is already known, so it is returned without the
    // VUI.
    if (shortTermSets > 64)
    {
        info = out;
        return true;
    }
    std::vector<ShortTermRps_t> sets;
    for (uint32_t i = 0; i < shortTermSets; ++i)
    {
        if (!ReadShortTermRps(bits, i, sets))
        {
            // The size is known; the VUI behind the sets is out of reach.
            info = out;
            return true;
        }
    }
    if (bits.Bit() != 0) // long_term_ref_pics_present_flag
    {
        const uint32_t longTerm = bits.Ue();
        if (longTerm > 32)
        {
            info = out;
            return true;
        }
        for (uint32_t i = 0; i < longTerm; ++i)
        {
            // Each entry is a POC LSB of log2MaxPocLsb bits plus a used flag.
            bits.Skip(log2MaxPocLsbMinus4 + 4 + 1);
        }
    }
    bits.Skip(2); // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    // The VUI is reached only when everything before it parsed.
    if (!bits.Failed() && bits.Bit() != 0) // vui_parameters_present_flag
    {
        ReadVuiStart(bits, out);
        bits.Skip(1); // neutral_chroma_indication_flag
        if (bits.Bit() != 0) // field_seq_flag
        {
            out.picture.scanStructure = PictureInfo_t::SCAN_INTERLACED;
        }
        bits.Skip(1); // frame_field_info_present_flag
        if (bits.Bit() != 0) // default_display_window_flag
        {
            for (int i = 0; i < 4; ++i)
            {
                bits.Ue();
            }
        }
        if (bits.Bit() != 0) // vui_timing_info_present_flag
        {
            const uint64_t unitsInTick = bits.Bits(32);
            const uint64_t timeScale = bits.Bits(32);
            if (!bits.Failed())
            {
                // Unlike H.264, time scale over units per tick is the frame rate directly.
                SetFrameRate(out.picture, timeScale, unitsInTick);
            }
        }
    }
    info = out;
    return true;
}
} // namespace Qor
