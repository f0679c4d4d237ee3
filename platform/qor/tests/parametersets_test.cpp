// Sequence parameter sets as encoders write them (libx264 and libx265 through ffmpeg), against
// what ffprobe reads from the same streams; and units cut short or corrupted, which must never be
// read outside their bytes.

#include "QorAnnexB.h"
#include "QorParameterSets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

struct SpsCase
{
    const char* name;
    bool hevc;
    const char* hex;
    uint32_t width;
    uint32_t height;
    uint64_t rateN;
    uint64_t rateD;
    uint32_t scan;
    uint32_t chroma;
    uint32_t depth;
    uint32_t sarWidth;
    uint32_t sarHeight;
};

const SpsCase CASES[] = {
    {"x264 baseline 4:2:0 160x120 25", false, "6742c00bda0a11f97011000003000100000300320f142aa0", 160, 120, 25, 1,
     Qor::PictureInfo_t::SCAN_PROGRESSIVE, 1, 8, 1, 1},
    {"x264 4:4:4 160x120 25", false, "67f4000b919682847e27011000000300100000030320f142aa", 160, 120, 25, 1,
     Qor::PictureInfo_t::SCAN_PROGRESSIVE, 3, 8, 1, 1},
    {"x264 interlaced 1920x1080 25 SAR 16:11", false,
     "67f40028919d00f0089f97041000000300100000030321f162ea", 1920, 1080, 25, 1,
     Qor::PictureInfo_t::SCAN_INTERLACED, 3, 8, 16, 11},
    {"x264 4:2:2 10 bits scaling matrix 720x576 29.97", false,
     "677a001fb6cb405a0936022000007d20001d4c01e30654", 720, 576, 30000, 1001, Qor::PictureInfo_t::SCAN_PROGRESSIVE,
     2, 10, 1, 1},
    {"x265 1280x720 50", true, "4201010408000003009e080000030000789000501005a2cb2b2a5261780b7020200040000003004000000c82",
     1280, 720, 50, 1, Qor::PictureInfo_t::SCAN_PROGRESSIVE, 3, 8, 1, 1},
    {"x265 10 bits cropped 1918x1078 59.94 SAR 4:3", true,
     "42010102200000030090000003000003007ba003c08010e754d96566924caf0e680800001f480007530040", 1918, 1078, 60000,
     1001, Qor::PictureInfo_t::SCAN_PROGRESSIVE, 1, 10, 4, 3},
};

bool Read(bool hevc, const std::vector<unsigned char>& nal, Qor::SequenceInfo_t& info)
{
    return hevc ? Qor::ReadHevcSps(nal.data(), nal.size(), info) : Qor::ReadAvcSps(nal.data(), nal.size(), info);
}

TEST(ParameterSets, EncoderOutputReadsAsTheProberSees)
{
    for (const SpsCase& c : CASES)
    {
        SCOPED_TRACE(c.name);
        Qor::SequenceInfo_t info;
        ASSERT_TRUE(Read(c.hevc, FromHex(c.hex), info));
        EXPECT_EQ(c.width, info.picture.width);
        EXPECT_EQ(c.height, info.picture.height);
        EXPECT_EQ(c.rateN, info.picture.frameRateNumerator);
        EXPECT_EQ(c.rateD, info.picture.frameRateDenominator);
        EXPECT_EQ(c.scan, info.picture.scanStructure);
        EXPECT_EQ(c.chroma, info.picture.chromaFormat);
        EXPECT_EQ(c.depth, info.picture.bitDepth);
        EXPECT_EQ(c.sarWidth, info.sarWidth);
        EXPECT_EQ(c.sarHeight, info.sarHeight);
    }
}

TEST(ParameterSets, DisplayAspectRatioCountsThePixelShape)
{
    Qor::SequenceInfo_t info;
    EXPECT_EQ(0.0f, info.GetDisplayAspectRatio());
    info.picture.width = 1920;
    info.picture.height = 1080;
    EXPECT_FLOAT_EQ(16.0f / 9.0f, info.GetDisplayAspectRatio());
    info.picture.width = 720;
    info.picture.height = 576;
    info.sarWidth = 16;
    info.sarHeight = 15;
    EXPECT_FLOAT_EQ(4.0f / 3.0f, info.GetDisplayAspectRatio());
}

// Every prefix of every case is read without touching a byte beyond it (ASan watches), and the
// unit of another codec or NAL type is refused outright.
TEST(ParameterSets, ShortAndForeignUnitsStayInBounds)
{
    for (const SpsCase& c : CASES)
    {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> full = FromHex(c.hex);
        for (size_t length = 0; length < full.size(); ++length)
        {
            std::vector<unsigned char> cut(full.begin(), full.begin() + static_cast<long>(length));
            Qor::SequenceInfo_t info;
            if (Read(c.hevc, cut, info))
            {
                // What a cut unit still yields is the size, never something else.
                EXPECT_EQ(c.width, info.picture.width) << length;
                EXPECT_EQ(c.height, info.picture.height) << length;
            }
        }
        Qor::SequenceInfo_t info;
        EXPECT_FALSE(Read(!c.hevc, full, info));
        std::vector<unsigned char> pps = full;
        pps[0] = c.hevc ? static_cast<unsigned char>(34 << 1) : 0x68;
        EXPECT_FALSE(Read(c.hevc, pps, info));
        EXPECT_EQ(0u, info.picture.width);
    }
    // Long runs of zero bits make ue(v) codes that do not fit 32 bits.
    std::vector<unsigned char> zeros(64, 0);
    zeros[0] = 0x67;
    zeros[1] = 100;
    Qor::SequenceInfo_t info;
    EXPECT_FALSE(Qor::ReadAvcSps(zeros.data(), zeros.size(), info));
    zeros[0] = 33 << 1;
    EXPECT_FALSE(Qor::ReadHevcSps(zeros.data(), zeros.size(), info));
}

// Access units of a byte stream: first slices, and delimiters, parameter sets and SEI after a
// picture, open a unit; later slices of a picture and its trailing units stay with it.
TEST(ParameterSets, ByteStreamsSplitIntoAccessUnits)
{
    struct SplitCase
    {
        const char* name;
        bool hevc;
        std::vector<std::vector<unsigned char>> nals;
        std::vector<size_t> unitStarts;
    };
    // H.264 slices: 0x80 after the header is first_mb_in_slice 0; 0x40 is another slice.
    // H.265 slices: 0x80 after the two header bytes is first_slice_segment_in_pic_flag.
    const SplitCase cases[] = {
        {"sps pps idr, then two slices of one picture, then a picture",
         false,
         {{0x67, 0x42}, {0x68, 0xCE}, {0x65, 0x88}, {0x41, 0x80}, {0x41, 0x40}, {0x41, 0x80}},
         {0, 3, 5}},
        {"delimiters open units", false, {{0x09, 0xF0}, {0x65, 0x88}, {0x09, 0xF0}, {0x41, 0x9A}}, {0, 2}},
        {"sei after a picture opens the next", false, {{0x65, 0x88}, {0x06, 0x05}, {0x41, 0x80}}, {0, 1}},
        {"hevc vps sps pps idr, trailing picture", true,
         {{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC1}, {0x26, 0x01, 0xAF}, {0x02, 0x01, 0xD0}},
         {0, 4}},
        {"hevc second slice segment stays", true, {{0x26, 0x01, 0x80}, {0x26, 0x01, 0x40}, {0x02, 0x01, 0x80}}, {0, 2}},
    };
    for (const SplitCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> stream;
        for (const std::vector<unsigned char>& nal : c.nals)
        {
            stream.insert(stream.end(), {0, 0, 0, 1});
            stream.insert(stream.end(), nal.begin(), nal.end());
        }
        std::vector<Qor::AnnexB::Nal_t> nals;
        Qor::AnnexB::FindNals(stream.data(), stream.size(), nals);
        ASSERT_EQ(c.nals.size(), nals.size());
        std::vector<Qor::AnnexB::AccessUnitRange_t> units;
        Qor::AnnexB::SplitAccessUnits(stream.data(), nals, c.hevc, units);
        std::vector<size_t> starts;
        for (const Qor::AnnexB::AccessUnitRange_t& unit : units)
        {
            starts.push_back(unit.first);
        }
        EXPECT_EQ(c.unitStarts, starts);
        ASSERT_FALSE(units.empty());
        EXPECT_EQ(nals.size(), units.back().end);
    }
}
} // namespace
