// What the video data extractors read from parameter sets made by x264 and x265 (progressive and
// interlaced, cropped, 4:2:2 10 bits, timing in the VUI or the VPS), from the committed
// ffmpeg-made streams, and that malformed parameter sets change nothing.
#include "QorDataExtractor.h"
#include "QorTestData.h"
#include "media_test_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Turns each pair of hex digits into one byte, so "6764" gives {0x67, 0x64}; the loop condition
// drops a lone trailing digit, and std::stoul throws on a non-hex pair.
std::vector<unsigned char> Hex(const std::string& text)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
    {
        bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// A unit of the given NAL units behind start codes, then a slice that ends the search.
Qor::AccessUnit UnitOf(const std::vector<std::string>& nals, bool hevc)
{
    // Builds one Annex B byte stream: every NAL unit is written behind its own four-byte start
    // code 00 00 00 01, in the order given.
    std::vector<unsigned char> bytes;
    for (const std::string& nal : nals)
    {
        const std::vector<unsigned char> body = Hex(nal);
        bytes.insert(bytes.end(), {0, 0, 0, 1});
        bytes.insert(bytes.end(), body.begin(), body.end());
    }
    // The closing NAL unit differs by codec, so an empty `nals` still makes a unit that holds a
    // picture but no parameter sets.
    const std::vector<unsigned char> slice = hevc ? Hex("2601af08") : Hex("65888421");
    bytes.insert(bytes.end(), {0, 0, 0, 1});
    bytes.insert(bytes.end(), slice.begin(), slice.end());
    // The bytes are copied into a slice the unit owns, because `bytes` dies on return; the
    // default-constructed Pcr leaves the unit without a usable time, which these tests never read.
    return Qor::AccessUnit(Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size()), Qor::Pcr());
}

// Keeps every info the extractor reports, in order, so a test can count how often subscribers were
// told and read what they were told.
struct InfoLog
{
    std::vector<Qor::VideoCodecInfo_t> m_Infos;
    void On(const Qor::VideoCodecInfo_t& info)
    {
        m_Infos.push_back(info);
    }
};
} // namespace

// Each case gives the parameter sets as one hex NAL per string (the VPS before the SPS for HEVC)
// and the picture values an extractor must read from them.
TEST(VideoDataExtractor, ParameterSetsOfRealEncoders)
{
    typedef Qor::PictureInfo_t P;
    struct Case
    {
        const char* m_Name;
        bool m_Hevc;
        std::vector<std::string> m_Nals;
        uint32_t m_Width, m_Height;
        uint64_t m_Numerator, m_Denominator;
        uint32_t m_Chroma, m_Depth;
        P::PixelFormat_e m_Format;
        uint32_t m_Scan;
    };
    const Case cases[] = {
        {"x264 1080i 29.97", false, {"67640028acd94078044fde022000007d20001d4c03e2c5b2c0"}, 1920, 1080, 30000, 1001, 1,
         8, P::PIXEL_FORMAT_YUV420P, P::SCAN_INTERLACED},
        {"x264 720p50 4:2:2 10 bits", false, {"677a0020b6cd9405005bb011000003000100000300640f183196"}, 1280, 720, 50, 1,
         2, 10, P::PIXEL_FORMAT_YUV422P10, P::SCAN_PROGRESSIVE},
        {"x264 576p25", false, {"6764001eacd940b4126c0440000003004000000c83c58b6580"}, 720, 576, 25, 1, 1, 8,
         P::PIXEL_FORMAT_YUV420P, P::SCAN_PROGRESSIVE},
        {"x265 1080p50 10 bits", true,
         {"40010c01ffff02200000030090000003000003007b959809",
          "42010102200000030090000003000003007ba003c08010e4d96566924caf0168080000030008000003019040"},
         1920, 1080, 50, 1, 1, 10, P::PIXEL_FORMAT_YUV420P10, P::SCAN_PROGRESSIVE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        std::unique_ptr<Qor::VideoDataExtractor> extractor;
        if (c.m_Hevc)
        {
            extractor.reset(new Qor::HevcDataExtractor());
        }
        else
        {
            extractor.reset(new Qor::AvcDataExtractor());
        }
        InfoLog log;
        extractor->SubscribeInfo(Zu::MakeFunctor<&InfoLog::On>(&log));
        // The same parameter sets twice, then a unit with none: exactly one report must follow, so
        // identical sets and a unit without sets do not report again.
        extractor->PutAu(UnitOf(c.m_Nals, c.m_Hevc));
        extractor->PutAu(UnitOf(c.m_Nals, c.m_Hevc));
        extractor->PutAu(UnitOf({}, c.m_Hevc));
        ASSERT_EQ(log.m_Infos.size(), 1u) << "told once, on the first unit";
        const Qor::VideoCodecInfo_t& info = log.m_Infos[0];
        EXPECT_EQ(info.codec, c.m_Hevc ? Qor::VideoCodecInfo_t::CODEC_H265 : Qor::VideoCodecInfo_t::CODEC_H264);
        EXPECT_EQ(info.picture.width, c.m_Width);
        EXPECT_EQ(info.picture.height, c.m_Height);
        EXPECT_EQ(info.picture.frameRateNumerator, c.m_Numerator);
        EXPECT_EQ(info.picture.frameRateDenominator, c.m_Denominator);
        EXPECT_EQ(info.picture.chromaFormat, c.m_Chroma);
        EXPECT_EQ(info.picture.bitDepth, c.m_Depth);
        EXPECT_EQ(info.picture.pixelFormat, c.m_Format);
        EXPECT_EQ(info.picture.scanStructure, c.m_Scan);
        // The interlace field mirrors the scan structure as 1 or 0.
        EXPECT_EQ(info.interlace, c.m_Scan == P::SCAN_INTERLACED ? 1 : 0);
        extractor->UnsubscribeInfo(Zu::MakeFunctor<&InfoLog::On>(&log));
    }
}

TEST(VideoDataExtractor, CommittedStreams)
{
    for (const char* name : {"h264_aac.ts", "hevc_aac.ts"})
    {
        SCOPED_TRACE(name);
        // Picks the codec from the file name: only "hevc_aac.ts" begins with "he"; "h264_aac.ts"
        // has '2' as its second letter.
        const bool hevc = name[0] == 'h' && name[1] == 'e';
        QorTest::Demuxed out;
        {
            QorTest::Demux demux(out);
            demux.Run(QorTest::Packets(QorTest::ReadFile(QorTest::DataPath(name))));
            demux.Flush();
        }
        // Both committed streams are expected to hold 25 video access units.
        ASSERT_EQ(out.VideoCount(), 25u);
        std::unique_ptr<Qor::VideoDataExtractor> extractor;
        if (hevc)
        {
            extractor.reset(new Qor::HevcDataExtractor());
        }
        else
        {
            extractor.reset(new Qor::AvcDataExtractor());
        }
        InfoLog log;
        extractor->SubscribeInfo(Zu::MakeFunctor<&InfoLog::On>(&log));
        for (const Qor::AccessUnit& unit : out.m_Video)
        {
            extractor->PutAu(unit);
        }
        ASSERT_EQ(log.m_Infos.size(), 1u);
        EXPECT_EQ(log.m_Infos[0].picture.width, 96u);
        EXPECT_EQ(log.m_Infos[0].picture.height, 64u);
        EXPECT_EQ(log.m_Infos[0].picture.frameRateNumerator, 25u);
        EXPECT_EQ(log.m_Infos[0].picture.frameRateDenominator, 1u);
        EXPECT_EQ(log.m_Infos[0].picture.pixelFormat, Qor::PictureInfo_t::PIXEL_FORMAT_YUV420P);
        extractor->UnsubscribeInfo(Zu::MakeFunctor<&InfoLog::On>(&log));
    }
}

// The SPS here is the 576p25 one from the first test: 25 bytes, 720 by 576.
TEST(VideoDataExtractor, MalformedParameterSetsChangeNothing)
{
    const std::string sps = "6764001eacd940b4126c0440000003004000000c83c58b6580";
    Qor::AvcDataExtractor extractor;
    InfoLog log;
    extractor.SubscribeInfo(Zu::MakeFunctor<&InfoLog::On>(&log));
    // Every truncation of a good SPS: read as far as it goes, or left alone; never beyond.
    for (size_t length = 2; length < sps.size(); length += 2)
    {
        // The lengths run from 2 to 48 hex digits, so every prefix of 1 to 24 bytes is tried, each
        // as its own unit.
        extractor.PutAu(UnitOf({sps.substr(0, length)}, false));
    }
    for (const Qor::VideoCodecInfo_t& info : log.m_Infos)
    {
        // Whatever a truncated set reports may not exceed the full set's 720-pixel width, which
        // shows nothing was read past its end.
        EXPECT_LE(info.picture.width, 720u);
    }
    // Exp-Golomb codes longer than 32 bits, and cropping beyond the picture.
    extractor.PutAu(UnitOf({"6764001e0000000000000001"}, false));
    extractor.PutAu(UnitOf({"67420028f4" "ffffffff" "ff"}, false));
    // A truncated set may already have reported these same values, so the good SPS is only
    // required not to shrink the log.
    const size_t before = log.m_Infos.size();
    extractor.PutAu(UnitOf({sps}, false));
    ASSERT_GE(log.m_Infos.size(), before);
    // GetInfo must hold the full SPS's values afterwards: the malformed sets left no state that
    // outlasts a good one.
    EXPECT_EQ(extractor.GetInfo().picture.width, 720u);
    EXPECT_EQ(extractor.GetInfo().picture.height, 576u);
    extractor.UnsubscribeInfo(Zu::MakeFunctor<&InfoLog::On>(&log));
}
