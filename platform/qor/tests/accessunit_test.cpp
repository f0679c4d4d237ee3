/*
 * Checks the media-unit types and the tables around them: access units and their shared buffers,
 * ADTS header parsing, codec-info defaults and code tables, the ADTS information extractor, the
 * program map string and stream kinds, and the default settings of the RTP converters. The ADTS
 * frames are built by hand with Adts, so each expected header field can be traced to the bytes
 * written. The tests share no state and may run in any order.
 */
#include "QorAll.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
using Bytes = Zu::CSlice<unsigned char>;

// An ADTS frame: header of 7 bytes (no CRC) and `payload` bytes.
Bytes Adts(uint8_t profile, uint8_t rateIndex, uint8_t channels, uint16_t payload, bool withCrc = false)
{
    // With withCrc the header grows to 9 bytes, so Adts(0, 4, 6, 10, true) is 19 bytes long.
    const uint16_t header = withCrc ? 9 : 7;
    const uint16_t length = static_cast<uint16_t>(header + payload);
    Bytes frame(length);
    // Every byte is set to zero, payload included, so only the header bytes written below carry
    // meaning.
    for (uint16_t i = 0; i < length; ++i)
    {
        frame[i] = 0;
    }
    frame[0] = 0xFF;
    // The low bit is protection_absent: 1 means no CRC follows the header.
    frame[1] = static_cast<unsigned char>(0xF0 | (withCrc ? 0x00 : 0x01));
    // Two bits of profile, four of sampling-rate index, then the top bit of the three-bit channel
    // configuration; for 6 channels that bit is 1 and the 2 below go into byte 3.
    frame[2] = static_cast<unsigned char>((profile << 6) | (rateIndex << 2) | (channels >> 2));
    // The 13-bit frame length, header included, is split over bytes 3 to 5: for 107, 107 >> 11 = 0
    // here, 107 >> 3 = 13 in byte 4, and (107 & 7) << 5 = 0x60 in byte 5.
    frame[3] = static_cast<unsigned char>(((channels & 0x03) << 6) | (length >> 11));
    frame[4] = static_cast<unsigned char>(length >> 3);
    // 0x1F and the 0xFC of byte 6 set the buffer-fullness field to all ones and leave the
    // frame-count field at 0, one raw block.
    frame[5] = static_cast<unsigned char>(((length & 0x07) << 5) | 0x1F);
    frame[6] = 0xFC;
    return frame;
}

TEST(AccessUnit, SharesItsBytesAndCarriesTimesAsPcr)
{
    Bytes buffer(100);
    // FromTimestamp takes a 90 kHz value; the unit keeps the Pcr, so GetPts().GetBase() gives back
    // 3003.
    Qor::AccessUnit unit(buffer, Qor::Pcr::FromTimestamp(3003), Qor::Pcr::FromTimestamp(0));
    EXPECT_EQ(buffer.GetData(), unit.GetData().GetData());
    EXPECT_EQ(100u, unit.GetSize());
    EXPECT_EQ(3003u, unit.GetPts().GetBase());
    EXPECT_TRUE(unit.GetDts().IsValid());
    // A unit built 7 bytes into another unit's buffer shares it.
    Qor::AccessUnit inner(unit.GetData().SubSlice(7, 93), unit.GetPts(), Qor::Pcr());
    EXPECT_EQ(buffer.GetData() + 7, inner.GetData().GetData());
    EXPECT_EQ(buffer.GetRef(), inner.GetData().GetRef());
    EXPECT_FALSE(inner.GetDts().IsValid());
    // Without a valid DTS the decoding time falls back to the PTS.
    EXPECT_EQ(inner.GetPts(), inner.GetDecodingTime());
    // A time stamp assigned to a Pcr keeps its 90 kHz meaning.
    Qor::Pcr pts = inner.GetPts();
    // GetValue is in 27 MHz ticks: 3003 × 300 = 900900.
    EXPECT_EQ(3003u * 300u, pts.GetValue());

    Qor::AudioCodecInfo_t info;
    info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
    info.sampleRate = 48000;
    Qor::AudioAccessUnit audio(inner, info, 48000);
    EXPECT_EQ(48000u, audio.GetSampleRate());
    EXPECT_EQ(info, audio.GetCodecInfo());
    EXPECT_EQ(inner.GetData().GetData(), audio.GetData().GetData());
    // Clone keeps the dynamic type and shares the bytes rather than copying them, as the two
    // checks below require.
    std::unique_ptr<Qor::AccessUnit> clone(audio.Clone());
    ASSERT_NE(nullptr, dynamic_cast<Qor::AudioAccessUnit*>(clone.get()));
    EXPECT_EQ(audio.GetData().GetData(), clone->GetData().GetData());
}

TEST(AdtsFrame, HeaderFieldsAndKind)
{
    struct Case
    {
        Bytes data;
        bool protectionAbsent;
        uint8_t profile;
        uint32_t rate;
        uint8_t channels;
        uint16_t length;
    } cases[] = {
        {Adts(1, 3, 2, 100), true, 1, 48000, 2, 107},
        {Adts(0, 4, 6, 10, true), false, 0, 44100, 6, 19},
        {Adts(1, 11, 1, 0), true, 1, 8000, 1, 7},
        {Adts(1, 13, 7, 1), true, 1, 0, 7, 8}, // reserved rate index
    };
    for (const Case& c : cases)
    {
        Qor::AdtsFrame frame(c.data, Qor::Pcr::FromTimestamp(1));
        EXPECT_TRUE(frame.HasSyncWord());
        EXPECT_EQ(c.protectionAbsent, frame.GetProtectionAbsent());
        EXPECT_EQ(c.protectionAbsent ? 7u : 9u, frame.GetHeaderSize());
        EXPECT_EQ(c.profile, frame.GetProfile());
        EXPECT_EQ(c.rate, frame.GetSampleRate());
        EXPECT_EQ(c.channels, frame.GetChannelConfiguration());
        EXPECT_EQ(c.length, frame.GetFrameLength());
        // The frame is reached through an AccessUnit reference to show it is still an AdtsFrame at
        // run time.
        const Qor::AccessUnit& unit = frame;
        EXPECT_NE(nullptr, dynamic_cast<const Qor::AdtsFrame*>(&unit));
    }
    Qor::AccessUnit plain(Adts(1, 3, 2, 1), Qor::Pcr());
    const Qor::AccessUnit& plainRef = plain;
    EXPECT_EQ(nullptr, dynamic_cast<const Qor::AdtsFrame*>(&plainRef));
    // Two bytes cannot hold the length field, so the frame length reads as 0.
    Qor::AdtsFrame shortFrame(Bytes(2), Qor::Pcr());
    EXPECT_EQ(0u, shortFrame.GetFrameLength());
}

TEST(CodecInfo, DefaultsAndCodeTables)
{
    Qor::VideoCodecInfo_t video;
    EXPECT_EQ(3, video.codec);
    EXPECT_EQ(0, video.interlace);
    EXPECT_EQ(-1, video.picture.pixelFormat);
    EXPECT_EQ(0u, video.picture.frameRateNumerator);
    EXPECT_EQ(1u, video.picture.frameRateDenominator);
    EXPECT_EQ(1u, video.picture.bitDepth);
    Qor::AudioCodecInfo_t audio;
    EXPECT_EQ(12, audio.codec);
    EXPECT_EQ(0u, audio.sampleRate);
    EXPECT_EQ(0u, audio.GetChannelCount());
    EXPECT_EQ(0u, audio.GetBitsPerSample());

    // The layout codes the server derives from a channel count, back to the count.
    struct Layout
    {
        uint32_t code;
        uint32_t channels;
    } layouts[] = {{2, 1}, {3, 2}, {4, 3}, {7, 4}, {8, 5}, {12, 6}, {13, 8}, {0, 0}, {99, 0}};
    for (const Layout& l : layouts)
    {
        audio.channel = l.code;
        EXPECT_EQ(l.channels, audio.GetChannelCount()) << l.code;
    }
    // ADTS channel configurations 1 to 7 give codes that count back to their channels.
    const uint32_t configurationChannels[] = {0, 1, 2, 3, 4, 5, 6, 8};
    for (uint32_t configuration = 1; configuration <= 7; ++configuration)
    {
        audio.channel = Qor::AudioCodecInfo_t::ChannelLayoutFromConfiguration(configuration);
        EXPECT_EQ(configurationChannels[configuration], audio.GetChannelCount()) << configuration;
    }
    struct Bits
    {
        Qor::AudioCodecInfo_t::AudioBitsPerSample_e code;
        uint32_t bits;
    } bits[] = {{Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16, 16},
                {Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_20, 20},
                {Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_24, 24},
                {Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_32, 32},
                {Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_UNKNOWN, 0}};
    for (const Bits& b : bits)
    {
        audio.bitsPerSample = b.code;
        EXPECT_EQ(b.bits, audio.GetBitsPerSample());
    }
    struct Picture
    {
        int32_t format;
        uint8_t chroma;
        uint16_t depth;
    } pictures[] = {
        {Qor::PictureInfo_t::PIXEL_FORMAT_YUV420P, 1, 8},  {Qor::PictureInfo_t::PIXEL_FORMAT_UYVY, 2, 8},
        {Qor::PictureInfo_t::PIXEL_FORMAT_V210, 2, 10},    {Qor::PictureInfo_t::PIXEL_FORMAT_YUV444P10, 3, 10},
        {Qor::PictureInfo_t::PIXEL_FORMAT_GRAY8, 0, 8},    {Qor::PictureInfo_t::PIXEL_FORMAT_YUV422P12, 2, 12},
        {Qor::PictureInfo_t::PIXEL_FORMAT_UNKNOWN, 1, 8},  {1000, 1, 8},
    };
    for (const Picture& p : pictures)
    {
        EXPECT_EQ(p.chroma, Qor::GetPictureChroma(p.format)) << p.format;
        EXPECT_EQ(p.depth, Qor::GetPictureBitDepth(p.format)) << p.format;
    }
}

class InfoSink
{
public:
    void OnInfo(const Qor::AudioCodecInfo_t& info)
    {
        infos.push_back(info);
    }
    std::vector<Qor::AudioCodecInfo_t> infos;
};

TEST(AdtsDataExtractor, AnnouncesTheInformationOnFirstUnitAndOnChange)
{
    Qor::AdtsDataExtractor extractor;
    InfoSink sink;
    extractor.SubscribeInfo(Zu::MakeFunctor<&InfoSink::OnInfo>(&sink));
    const Qor::Pcr pts = Qor::Pcr::FromTimestamp(1);
    // The first unit with a valid header is announced even though no information came before it.
    extractor.PutAu(Qor::AccessUnit(Adts(1, 3, 2, 20), pts));
    extractor.PutAu(Qor::AccessUnit(Adts(1, 3, 2, 30), pts)); // same information
    // Three zero bytes have no sync word, so the extractor skips the unit and keeps the last
    // information.
    extractor.PutAu(Qor::AccessUnit(Bytes(3), pts));          // no header: ignored
    extractor.PutAu(Qor::AccessUnit(Adts(0, 4, 6, 20), pts)); // changed
    ASSERT_EQ(2u, sink.infos.size());
    EXPECT_EQ(Qor::AudioCodecInfo_t::CODEC_AAC_LC, sink.infos[0].codec);
    EXPECT_EQ(48000u, sink.infos[0].sampleRate);
    EXPECT_EQ(2u, sink.infos[0].GetChannelCount());
    // ADTS carries no sample size, and the extractor reports 16 bits.
    EXPECT_EQ(16u, sink.infos[0].GetBitsPerSample());
    EXPECT_EQ(Qor::AudioCodecInfo_t::CODEC_AAC_MAIN, sink.infos[1].codec);
    EXPECT_EQ(44100u, sink.infos[1].sampleRate);
    EXPECT_EQ(6u, sink.infos[1].GetChannelCount());
    extractor.UnsubscribeInfo(Zu::MakeFunctor<&InfoSink::OnInfo>(&sink));
    // Channels change from 6 to 1 here, yet nothing arrives after unsubscribing, so the count
    // stays at 2.
    extractor.PutAu(Qor::AccessUnit(Adts(1, 3, 1, 20), pts));
    EXPECT_EQ(2u, sink.infos.size());
}

TEST(Program, MapStringChangesWithEveryField)
{
    // The fields in order: program number, service type, PMT PID, PCR PID, descriptors, texts,
    // streams; PIDs of 0 ask the generator to choose.
    Qor::Program program{80, 1, 0, 0, {}, {}, {{256, Qor::Program::STREAM_KIND_H264, {}}, {512, 4, {}}}};
    std::map<unsigned int, Qor::Program> base{{80, program}};
    const std::string text = Qor::GetProgramMapString(base);
    EXPECT_EQ(text, Qor::GetProgramMapString(std::map<unsigned int, Qor::Program>{{80, program}}));

    // Nine copies of the base map, each differing from it in exactly one field, so every field
    // must show in the string.
    std::vector<std::map<unsigned int, Qor::Program>> changed(9, base);
    changed[0][80].programNumber = 81;
    changed[1][80].serviceType = 2;
    changed[2][80].pmtPid = 0x1000;
    changed[3][80].pcrPid = 256;
    changed[4][80].descriptors = {0x05, 0x00};
    changed[5][80].texts = {"provider", "name"};
    changed[6][80].streams[1].kind = 5;
    changed[7][80].streams.pop_back();
    changed[8][80].streams[0].descriptors = {0x28};
    for (size_t i = 0; i < changed.size(); ++i)
    {
        EXPECT_NE(text, Qor::GetProgramMapString(changed[i])) << i;
    }
    // Texts cannot imitate one another's boundaries.
    std::map<unsigned int, Qor::Program> a = base;
    std::map<unsigned int, Qor::Program> b = base;
    a[80].texts = {"a b", "c"};
    b[80].texts = {"a", "b c"};
    EXPECT_NE(Qor::GetProgramMapString(a), Qor::GetProgramMapString(b));
    // An empty map gives an empty string.
    EXPECT_EQ("", Qor::GetProgramMapString({}));
    EXPECT_EQ(Qor::Program::STREAM_KIND_H265, Qor::GetStreamKind(0x24, {}));
    // Stream type 0x06 is told apart by its registration descriptor: the "BSSD" identifier gives
    // SMPTE 302M.
    EXPECT_EQ(Qor::Program::STREAM_KIND_SMPTE302M, Qor::GetStreamKind(0x06, {0x05, 0x04, 'B', 'S', 'S', 'D'}));
    // A registration descriptor without its identifier bytes leaves the stream as private data.
    EXPECT_EQ(Qor::Program::STREAM_KIND_PRIVATE_DATA, Qor::GetStreamKind(0x06, {0x05, 0x09}));
    EXPECT_EQ(0x1Bu, Qor::GetStreamType(Qor::Program::STREAM_KIND_H264));
}

TEST(Converters, DefaultPayloadTypesAndDerivedInterfaces)
{
    struct Case
    {
        std::unique_ptr<Qor::RtpPacketizer> packetizer;
        uint8_t payloadType;
    };
    // The default payload types are 96, 97 and 98 in the order H.264, H.265, AAC.
    Case cases[] = {
        {std::unique_ptr<Qor::RtpPacketizer>(new Qor::AvcRtpPacketizer), 96},
        {std::unique_ptr<Qor::RtpPacketizer>(new Qor::HevcRtpPacketizer), 97},
        {std::unique_ptr<Qor::RtpPacketizer>(new Qor::AacRtpPacketizer), 98},
    };
    for (Case& c : cases)
    {
        EXPECT_EQ(c.payloadType, c.packetizer->GetPayloadType());
        c.packetizer->SetRtpPacketMaxSize(1356);
        EXPECT_EQ(1356u, c.packetizer->GetRtpPacketMaxSize());
        // Nothing subscribes to the packetizer, so the call is only expected to return.
        c.packetizer->ProcessAu(Qor::AccessUnit(Bytes(10), Qor::Pcr(0)));
    }
    std::unique_ptr<Qor::RtpDepacketizer> depacketizer(new Qor::HevcRtpDepacketizer);
    // A default-constructed packet carries no bytes; the depacketizer must accept it without a
    // result.
    depacketizer->PutPacket(Qor::RtpPacket());
    std::unique_ptr<Qor::VideoDefragmenter> video(new Qor::AvcDefragmenter);
    video->PutFragment(Qor::Fragment(Bytes(4), Qor::Pcr::FromTimestamp(9), 0));
    // Only the module types are needed here; no module is created.
    std::shared_ptr<Qor::SrtModule> srt;
    std::shared_ptr<Qor::NdiModule> ndi;
    EXPECT_FALSE(srt);
    EXPECT_FALSE(ndi);
}
} // namespace
