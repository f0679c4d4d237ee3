// PES fragments to access units, and the ADTS header the framework writes for the route.

#include "QorAnnexB.h"
#include "QorDefragmenter.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
typedef std::vector<unsigned char> Bytes_t;

Zu::CSlice<unsigned char> Slice(const Bytes_t& bytes)
{
    return Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size());
}

struct Collector
{
    std::vector<Qor::AccessUnit> m_Units;
    std::vector<bool> m_IsAdts;

    void Put(const Qor::AccessUnit& unit)
    {
        m_Units.push_back(unit);
        m_IsAdts.push_back(dynamic_cast<const Qor::AdtsFrame*>(&unit) != nullptr);
    }

    Bytes_t Data(size_t i) const
    {
        return Bytes_t(m_Units[i].GetData().begin(), m_Units[i].GetData().end());
    }
};

// An ADTS frame of `payload` bytes (LC, 48 kHz, stereo), payload bytes counting up from `seed`.
Bytes_t AdtsFrameBytes(size_t payload, unsigned char seed, bool crc = false)
{
    const size_t header = crc ? 9 : 7;
    const size_t length = payload + header;
    Bytes_t f = {0xFF, static_cast<unsigned char>(crc ? 0xF0 : 0xF1), 0x4C,
                 static_cast<unsigned char>(0x80 | (length >> 11)), static_cast<unsigned char>(length >> 3),
                 static_cast<unsigned char>(((length & 7) << 5) | 0x1F), 0xFC};
    if (crc)
    {
        f.push_back(0x12);
        f.push_back(0x34);
    }
    for (size_t i = 0; i < payload; ++i)
    {
        f.push_back(static_cast<unsigned char>(seed + i));
    }
    return f;
}

Qor::Fragment Piece(const Bytes_t& bytes, uint64_t pts, uint32_t flags)
{
    return Qor::Fragment(Slice(bytes), pts == UINT64_MAX ? Qor::Pcr() : Qor::Pcr::FromTimestamp(pts), flags);
}

// Three frames in one PES packet, cut into two fragments at every possible place: the same
// frames come out with times 1920 apart (1024 samples at 48 kHz), whole frames as views.
TEST(AdtsDefragmenter, FramesAcrossEveryFragmentBoundary)
{
    Bytes_t stream;
    std::vector<Bytes_t> frames = {AdtsFrameBytes(20, 1), AdtsFrameBytes(3, 50), AdtsFrameBytes(11, 90)};
    for (const Bytes_t& f : frames)
    {
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (size_t cut = 0; cut <= stream.size(); ++cut)
    {
        SCOPED_TRACE(cut);
        Qor::AdtsDefragmenter defragmenter;
        Collector out;
        defragmenter.Subscribe(Zu::MakeFunctor<&Collector::Put>(&out));
        defragmenter.PutFragment(Piece(Bytes_t(stream.begin(), stream.begin() + cut), 9000, Qor::Fragment::FLAG_UNIT_START));
        defragmenter.PutFragment(Piece(Bytes_t(stream.begin() + cut, stream.end()), 9000, 0));
        ASSERT_EQ(3u, out.m_Units.size());
        for (size_t i = 0; i < 3; ++i)
        {
            EXPECT_TRUE(out.m_IsAdts[i]);
            EXPECT_EQ(frames[i], out.Data(i));
            EXPECT_EQ(9000u + 1920u * i, out.m_Units[i].GetPts().GetBase());
        }
        EXPECT_EQ(0u, defragmenter.GetSkippedBytes());
    }
}

// A false sync word whose frame length is shorter than the header, garbage, a CRC frame and a
// frame split over two PES packets: no unit is ever shorter than its header, the real frames
// all come out, and a new PES time applies to the first frame that starts in that PES.
TEST(AdtsDefragmenter, ResynchronisesAndNeverEmitsAUnitShorterThanItsHeader)
{
    const Bytes_t a = AdtsFrameBytes(10, 1);
    const Bytes_t crc = AdtsFrameBytes(5, 7, true);
    const Bytes_t b = AdtsFrameBytes(30, 100);
    Bytes_t first = {0x00, 0x12, 0xFF, 0xF1, 0x4C, 0x80, 0x00, 0x9F, 0xFC, 0x55}; // frame length 4
    first.insert(first.end(), a.begin(), a.end());
    first.insert(first.end(), crc.begin(), crc.end());
    first.insert(first.end(), b.begin(), b.begin() + 12);
    const Bytes_t second(b.begin() + 12, b.end());
    const Bytes_t c = AdtsFrameBytes(4, 200);
    Bytes_t third = second;
    third.insert(third.end(), c.begin(), c.end());

    Qor::AdtsDefragmenter defragmenter;
    Collector out;
    defragmenter.Subscribe(Zu::MakeFunctor<&Collector::Put>(&out));
    defragmenter.PutFragment(Piece(first, 1000, Qor::Fragment::FLAG_UNIT_START));
    defragmenter.PutFragment(Piece(third, 50000, Qor::Fragment::FLAG_UNIT_START));
    ASSERT_EQ(4u, out.m_Units.size());
    EXPECT_EQ(a, out.Data(0));
    EXPECT_EQ(crc, out.Data(1));
    EXPECT_FALSE(Qor::AdtsFrame(out.m_Units[1].GetData(), Qor::Pcr()).GetProtectionAbsent());
    EXPECT_EQ(b, out.Data(2));
    EXPECT_EQ(c, out.Data(3));
    EXPECT_EQ(1000u, out.m_Units[0].GetPts().GetBase());
    EXPECT_EQ(1000u + 2 * 1920u, out.m_Units[2].GetPts().GetBase()) << "the split frame keeps the time it started with";
    EXPECT_EQ(50000u, out.m_Units[3].GetPts().GetBase());
    for (const Qor::AccessUnit& unit : out.m_Units)
    {
        EXPECT_GE(unit.GetSize(), Qor::AdtsFrame(unit.GetData(), Qor::Pcr()).GetHeaderSize());
    }
    EXPECT_EQ(10u, defragmenter.GetSkippedBytes());

    // A header cut after four bytes, then a discontinuity: the partial frame is forgotten.
    defragmenter.PutFragment(Piece(Bytes_t(a.begin(), a.begin() + 4), 60000, Qor::Fragment::FLAG_UNIT_START));
    defragmenter.PutFragment(Piece(c, 70000, Qor::Fragment::FLAG_UNIT_START | Qor::Fragment::FLAG_DISCONTINUITY));
    ASSERT_EQ(5u, out.m_Units.size());
    EXPECT_EQ(c, out.Data(4));
    EXPECT_EQ(70000u, out.m_Units[4].GetPts().GetBase());
}

Bytes_t Nal(std::initializer_list<unsigned char> start, std::initializer_list<unsigned char> body)
{
    Bytes_t b(start);
    b.insert(b.end(), body);
    return b;
}

Bytes_t Join(std::initializer_list<Bytes_t> parts)
{
    Bytes_t out;
    for (const Bytes_t& p : parts)
    {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(VideoDefragmenter, UnitsEndWhereTheNextStartsInCanonicalForm)
{
    // Unit 1: junk before the first start code, a three-byte start code and a trailing zero.
    const Bytes_t unit1 = Join({{0x55, 0x66}, Nal({0, 0, 0, 1}, {0x09, 0xF0}), Nal({0, 0, 1}, {0x67, 0x42, 0x00}),
                                {0x00}, Nal({0, 0, 1}, {0x65, 0x88, 0x84})});
    const Bytes_t canonical1 =
        Join({Nal({0, 0, 0, 1}, {0x09, 0xF0}), Nal({0, 0, 0, 1}, {0x67, 0x42}), Nal({0, 0, 0, 1}, {0x65, 0x88, 0x84})});
    // Unit 2 in canonical form over two PES packets: the second carries no time and no
    // delimiter, so it continues the unit.
    const Bytes_t unit2a = Nal({0, 0, 0, 1}, {0x41, 0x9A, 0x01});
    const Bytes_t unit2b = {0x02, 0x03};
    // Unit 3 has no PES time but starts with an access unit delimiter.
    const Bytes_t unit3 = Join({Nal({0, 0, 0, 1}, {0x09, 0x30}), Nal({0, 0, 0, 1}, {0x01, 0x9E})});

    Qor::AvcDefragmenter defragmenter;
    Collector out;
    defragmenter.Subscribe(Zu::MakeFunctor<&Collector::Put>(&out));
    Qor::Fragment f1 = Piece(Bytes_t(unit1.begin(), unit1.begin() + 7), 3600, Qor::Fragment::FLAG_UNIT_START);
    f1.SetDts(Qor::Pcr::FromTimestamp(0));
    defragmenter.PutFragment(f1);
    defragmenter.PutFragment(Piece(Bytes_t(unit1.begin() + 7, unit1.end()), 3600, 0));
    EXPECT_EQ(0u, out.m_Units.size()) << "a unit ends only when the next one starts";
    defragmenter.PutFragment(Piece(unit2a, 7200, Qor::Fragment::FLAG_UNIT_START));
    ASSERT_EQ(1u, out.m_Units.size());
    EXPECT_EQ(canonical1, out.Data(0));
    EXPECT_EQ(3600u, out.m_Units[0].GetPts().GetBase());
    EXPECT_EQ(0u, out.m_Units[0].GetDts().GetBase());
    EXPECT_TRUE(out.m_Units[0].GetDts().IsValid());
    defragmenter.PutFragment(Piece(unit2b, UINT64_MAX, Qor::Fragment::FLAG_UNIT_START));
    defragmenter.PutFragment(Piece(unit3, UINT64_MAX, Qor::Fragment::FLAG_UNIT_START));
    ASSERT_EQ(2u, out.m_Units.size());
    EXPECT_EQ(Join({unit2a, unit2b}), out.Data(1));
    EXPECT_EQ(7200u, out.m_Units[1].GetPts().GetBase());
    EXPECT_FALSE(out.m_Units[1].GetDts().IsValid());

    // A discontinuity drops the unit in progress; a piece without a start is not a unit.
    defragmenter.PutFragment(Piece(unit2a, 9000, Qor::Fragment::FLAG_DISCONTINUITY));
    defragmenter.Flush();
    EXPECT_EQ(2u, out.m_Units.size());
    defragmenter.PutFragment(Piece(unit3, 10800, Qor::Fragment::FLAG_UNIT_START));
    defragmenter.Flush();
    ASSERT_EQ(3u, out.m_Units.size());
    EXPECT_EQ(unit3, out.Data(2));
}

// A canonical unit in one piece is handed on as a view of that piece: no copy.
TEST(VideoDefragmenter, SinglePieceCanonicalUnitIsNotCopied)
{
    const Bytes_t unit = Join({Nal({0, 0, 0, 1}, {0x40, 0x01, 0x0C}), Nal({0, 0, 0, 1}, {0x26, 0x01, 0xAF})});
    const Zu::CSlice<unsigned char> slice = Slice(unit);
    Qor::HevcDefragmenter defragmenter;
    Collector out;
    defragmenter.Subscribe(Zu::MakeFunctor<&Collector::Put>(&out));
    defragmenter.PutFragment(Qor::Fragment(slice, Qor::Pcr::FromTimestamp(1), Qor::Fragment::FLAG_UNIT_START));
    defragmenter.Flush();
    ASSERT_EQ(1u, out.m_Units.size());
    EXPECT_EQ(slice.GetData(), out.m_Units[0].GetData().GetData());
    EXPECT_TRUE(Qor::AnnexB::IsRandomAccess(slice.GetData(), slice.GetSize(), true));
}

TEST(AdtsFrame, WriteHeaderDescribesTheAudio)
{
    struct Case
    {
        Qor::AudioCodecInfo_t::Codec_e codec;
        uint32_t rate;
        uint32_t channel;
        uint64_t payload;
        bool ok;
        Bytes_t header;
    };
    const Case cases[] = {
        {Qor::AudioCodecInfo_t::CODEC_AAC_LC, 48000, 3, 100, true, {0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC}},
        {Qor::AudioCodecInfo_t::CODEC_AAC_MAIN, 44100, 2, 0, true, {0xFF, 0xF1, 0x10, 0x40, 0x00, 0xFF, 0xFC}},
        // HE-AAC: the LC core at half the rate (24 kHz, index 6), 5.1 (configuration 6).
        {Qor::AudioCodecInfo_t::CODEC_AAC_HE, 48000, 12, 8184, true, {0xFF, 0xF1, 0x59, 0x83, 0xFF, 0xFF, 0xFC}},
        {Qor::AudioCodecInfo_t::CODEC_AAC_LC, 48000, 3, 8185, false, {}},  // beyond 13 bits
        {Qor::AudioCodecInfo_t::CODEC_PCM, 48000, 3, 10, false, {}},
        {Qor::AudioCodecInfo_t::CODEC_AAC_LC, 0, 3, 10, false, {}},
        {Qor::AudioCodecInfo_t::CODEC_AAC_LC, 47000, 3, 10, false, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.payload);
        Qor::AudioCodecInfo_t info;
        info.codec = c.codec;
        info.sampleRate = c.rate;
        info.channel = c.channel;
        Bytes_t header(7, 0xAA);
        EXPECT_EQ(c.ok, Qor::AdtsFrame::WriteHeader(header.data(), info, c.payload));
        if (c.ok)
        {
            EXPECT_EQ(c.header, header);
            // The header reads back as what it describes.
            Bytes_t frame = header;
            frame.resize(7 + c.payload);
            const Qor::AdtsFrame adts(Slice(frame), Qor::Pcr());
            EXPECT_EQ(7 + c.payload, adts.GetFrameLength());
            Qor::AdtsDataExtractor extractor;
            extractor.PutAu(adts);
            EXPECT_EQ(c.codec == Qor::AudioCodecInfo_t::CODEC_AAC_MAIN ? 4 : 1, extractor.GetInfo().codec);
            EXPECT_EQ(c.codec == Qor::AudioCodecInfo_t::CODEC_AAC_HE ? c.rate / 2 : c.rate, extractor.GetInfo().sampleRate);
            EXPECT_EQ(c.channel, extractor.GetInfo().channel);
        }
        else
        {
            EXPECT_EQ(Bytes_t(7, 0xAA), header);
        }
    }
}
} // namespace
