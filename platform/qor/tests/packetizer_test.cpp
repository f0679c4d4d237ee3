// Access units to RTP and back (RFC 6184, RFC 7798, RFC 3640): units demultiplexed from the
// ffmpeg fixtures go through the packetizers and depacketizers and must come back byte for
// byte; losses and the receive-only forms are checked on hand-made packets.

#include "media_test_helpers.h"

#include "QorPacketizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
using QorTest::Demux;
using QorTest::Demuxed;
typedef std::vector<unsigned char> Bytes_t;

struct Packets
{
    std::vector<Qor::RtpPacket> m_Packets;
    void Put(const Qor::RtpPacket& packet)
    {
        m_Packets.push_back(packet);
    }
};

struct Units
{
    std::vector<Qor::AccessUnit> m_Units;
    void Put(const Qor::AccessUnit& unit)
    {
        m_Units.push_back(unit);
    }
};

// Packetizes the units one by one, checks the packets, depacketizes them and returns what
// came back.
std::vector<Qor::AccessUnit> RoundTrip(Qor::RtpPacketizer& packetizer, Qor::RtpDepacketizer& depacketizer,
                                       const std::vector<Qor::AccessUnit>& units, uint8_t payloadType, uint32_t maxSize)
{
    Packets packets;
    Units back;
    packetizer.SetRtpPacketMaxSize(maxSize);
    packetizer.Subscribe(Zu::MakeFunctor<&Packets::Put>(&packets));
    depacketizer.SubscribeAu(Zu::MakeFunctor<&Units::Put>(&back));
    uint16_t expectedSequence = packetizer.GetNextSequenceNumber();
    for (const Qor::AccessUnit& unit : units)
    {
        packets.m_Packets.clear();
        packetizer.ProcessAu(unit);
        EXPECT_FALSE(packets.m_Packets.empty());
        for (size_t i = 0; i < packets.m_Packets.size(); ++i)
        {
            const Qor::RtpPacket& packet = packets.m_Packets[i];
            EXPECT_TRUE(packet.IsValid());
            EXPECT_LE(packet.GetSize(), maxSize);
            EXPECT_EQ(payloadType, packet.GetPayloadType());
            EXPECT_EQ(packetizer.GetSsrc(), packet.GetSsrc());
            EXPECT_EQ(expectedSequence++, packet.GetSequenceNumber());
            EXPECT_EQ(i + 1 == packets.m_Packets.size(), packet.GetMarker());
            EXPECT_EQ(packets.m_Packets.front().GetTimestamp(), packet.GetTimestamp());
            depacketizer.PutPacket(packet);
        }
    }
    packetizer.Unsubscribe(Zu::MakeFunctor<&Packets::Put>(&packets));
    depacketizer.UnsubscribeAu(Zu::MakeFunctor<&Units::Put>(&back));
    EXPECT_EQ(0u, depacketizer.GetDiscardedPackets());
    return back.m_Units;
}

TEST(RtpPacketizer, TransportStreamToUnitsToRtpToUnitsKeepsEveryUnit)
{
    struct Case
    {
        const char* file;
        bool hevc;
    };
    for (const Case& c : {Case{"h264_aac.ts", false}, Case{"hevc_aac.ts", true}})
    {
        Demuxed source;
        {
            Demux demux(source);
            demux.Run(QorTest::Packets(QorTest::ReadFile(QorTest::DataPath(c.file))));
            demux.Flush();
        }
        ASSERT_EQ(25u, source.m_Video.size());
        ASSERT_EQ(48u, source.m_Audio.size());
        // 1356 is the route's limit; 120 forces fragmentation of almost every NAL unit and
        // leaves only the smallest ones to aggregate.
        for (uint32_t maxSize : {1356u, 120u})
        {
            SCOPED_TRACE(std::string(c.file) + " " + std::to_string(maxSize));
            std::unique_ptr<Qor::RtpPacketizer> packetizer(c.hevc ? static_cast<Qor::RtpPacketizer*>(new Qor::HevcRtpPacketizer)
                                                                  : new Qor::AvcRtpPacketizer);
            std::unique_ptr<Qor::RtpDepacketizer> depacketizer(
                c.hevc ? static_cast<Qor::RtpDepacketizer*>(new Qor::HevcRtpDepacketizer) : new Qor::AvcRtpDepacketizer);
            const std::vector<Qor::AccessUnit> video =
                RoundTrip(*packetizer, *depacketizer, source.m_Video, c.hevc ? 97 : 96, maxSize);
            ASSERT_EQ(source.m_Video.size(), video.size());
            for (size_t i = 0; i < video.size(); ++i)
            {
                EXPECT_EQ(QorTest::Bytes(source.m_Video[i]), QorTest::Bytes(video[i])) << "video " << i;
                EXPECT_EQ(source.m_Video[i].GetPts().GetBase() & 0xFFFFFFFFu, video[i].GetPts().GetBase());
            }

            // Audio as the route hands it on: the raw frame behind the 7-byte ADTS header.
            std::vector<Qor::AccessUnit> raw;
            for (const Qor::AccessUnit& frame : source.m_Audio)
            {
                raw.emplace_back(frame.GetData().SubSlice(7, frame.GetSize() - 7), frame.GetPts());
            }
            Qor::AacRtpPacketizer aacPacketizer;
            Qor::AacRtpDepacketizer aacDepacketizer;
            const std::vector<Qor::AccessUnit> audio = RoundTrip(aacPacketizer, aacDepacketizer, raw, 98, maxSize);
            ASSERT_EQ(raw.size(), audio.size());
            for (size_t i = 0; i < audio.size(); ++i)
            {
                EXPECT_EQ(QorTest::Bytes(raw[i]), QorTest::Bytes(audio[i])) << "audio " << i;
                EXPECT_EQ(raw[i].GetPts(), audio[i].GetPts());
            }
        }
    }
}

Zu::CSlice<unsigned char> Slice(const Bytes_t& bytes)
{
    return Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size());
}

Qor::RtpPacket Rtp(uint8_t pt, bool marker, uint16_t sequence, uint32_t timestamp, const Bytes_t& payload)
{
    Bytes_t bytes(12);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    Qor::RtpPacket packet(Slice(bytes));
    packet.WriteHeader(pt, marker, sequence, timestamp, 1234);
    return packet;
}

Bytes_t Counting(size_t size, unsigned char seed)
{
    Bytes_t b(size);
    for (size_t i = 0; i < size; ++i)
    {
        b[i] = static_cast<unsigned char>(seed + i * 7);
    }
    return b;
}

// A unit of three NAL units, the middle one fragmented; losing one of its fragments drops that
// NAL unit and keeps the others. STAP-A (receive only) gives its NAL units in order.
TEST(AvcRtpDepacketizer, LostFragmentDropsItsNalUnitAndStapAIsRead)
{
    Bytes_t big = Counting(500, 3);
    big[0] = 0x65;
    const Bytes_t unit = [&] {
        Bytes_t u = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1};
        u.insert(u.end(), big.begin(), big.end());
        u.insert(u.end(), {0, 0, 0, 1, 0x06, 0x05, 0x11});
        return u;
    }();
    Qor::AvcRtpPacketizer packetizer;
    packetizer.SetRtpPacketMaxSize(200);
    Packets packets;
    packetizer.Subscribe(Zu::MakeFunctor<&Packets::Put>(&packets));
    packetizer.ProcessAu(Qor::AccessUnit(Slice(unit), Qor::Pcr::FromTimestamp(4000)));
    ASSERT_EQ(1u + 3u + 1u, packets.m_Packets.size());
    EXPECT_EQ(28, packets.m_Packets[1].GetPayloadBytes()[0] & 0x1F);

    Qor::AvcRtpDepacketizer depacketizer;
    Units units;
    depacketizer.SubscribeAu(Zu::MakeFunctor<&Units::Put>(&units));
    for (size_t i = 0; i < packets.m_Packets.size(); ++i)
    {
        if (i != 2)
        {
            depacketizer.PutPacket(packets.m_Packets[i]);
        }
    }
    ASSERT_EQ(1u, units.m_Units.size());
    EXPECT_EQ((Bytes_t{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x06, 0x05, 0x11}), QorTest::Bytes(units.m_Units[0]));
    EXPECT_EQ(4000u, units.m_Units[0].GetPts().GetBase());

    // STAP-A with two NAL units, then a unit whose marker is missing: the next time stamp ends it.
    depacketizer.PutPacket(Rtp(96, false, 100, 7000, {0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x03, 0x68, 0xCE, 0x38}));
    depacketizer.PutPacket(Rtp(96, false, 101, 7000, {0x65, 0x88}));
    depacketizer.PutPacket(Rtp(96, true, 102, 10000, {0x41, 0x9A}));
    ASSERT_EQ(3u, units.m_Units.size());
    EXPECT_EQ((Bytes_t{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0, 0, 0, 1, 0x65, 0x88}),
              QorTest::Bytes(units.m_Units[1]));
    EXPECT_EQ(7000u, units.m_Units[1].GetPts().GetBase());
    EXPECT_EQ(10000u, units.m_Units[2].GetPts().GetBase());

    // Malformed or unsupported packets are counted and change nothing.
    const uint64_t before = depacketizer.GetDiscardedPackets();
    depacketizer.PutPacket(Rtp(96, true, 103, 13000, {0x18, 0x00, 0x09, 0x67}));   // STAP-A overrun
    depacketizer.PutPacket(Rtp(96, true, 104, 13000, {0x19, 0x00}));               // STAP-B
    depacketizer.PutPacket(Qor::RtpPacket(Slice({0x80, 0x60})));                  // no header
    EXPECT_EQ(before + 3, depacketizer.GetDiscardedPackets());
}

TEST(HevcRtpPacketizer, AggregatesParameterSetsAndFragmentsTheRest)
{
    // VPS, SPS, PPS (small), then a slice of 400 bytes.
    Bytes_t slice = Counting(400, 9);
    slice[0] = 0x26;
    slice[1] = 0x01;
    const Bytes_t unit = [&] {
        Bytes_t u = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xC1};
        u.insert(u.end(), {0, 0, 0, 1});
        u.insert(u.end(), slice.begin(), slice.end());
        return u;
    }();
    Qor::HevcRtpPacketizer packetizer;
    packetizer.SetRtpPacketMaxSize(160);
    Packets packets;
    packetizer.Subscribe(Zu::MakeFunctor<&Packets::Put>(&packets));
    packetizer.ProcessAu(Qor::AccessUnit(Slice(unit), Qor::Pcr::FromTimestamp(1)));
    ASSERT_GE(packets.m_Packets.size(), 4u);
    EXPECT_EQ(48, (packets.m_Packets[0].GetPayloadBytes()[0] >> 1) & 0x3F) << "aggregation packet first";
    EXPECT_EQ(49, (packets.m_Packets[1].GetPayloadBytes()[0] >> 1) & 0x3F);
    EXPECT_EQ(0x80 | 19, packets.m_Packets[1].GetPayloadBytes()[2]) << "start bit and type 19 (IDR_W_RADL)";
    Qor::HevcRtpDepacketizer depacketizer;
    Units units;
    depacketizer.SubscribeAu(Zu::MakeFunctor<&Units::Put>(&units));
    for (const Qor::RtpPacket& packet : packets.m_Packets)
    {
        depacketizer.PutPacket(packet);
    }
    ASSERT_EQ(1u, units.m_Units.size());
    EXPECT_EQ(unit, QorTest::Bytes(units.m_Units[0]));
}

// AAC: a frame larger than a packet goes in fragments and comes back whole; a lost fragment
// loses the frame; a frame beyond the 13-bit AU size is not sent. A packet with two AU
// headers gives two frames one frame time apart. With the sample rate known (an
// AudioAccessUnit) the RTP clock is the sample rate.
TEST(AacRtpPacketizer, FragmentsMultipleUnitsAndClockRate)
{
    const Bytes_t frame = Counting(3000, 1);
    Qor::AacRtpPacketizer packetizer;
    packetizer.SetRtpPacketMaxSize(1356);
    Packets packets;
    packetizer.Subscribe(Zu::MakeFunctor<&Packets::Put>(&packets));
    packetizer.ProcessAu(Qor::AccessUnit(Slice(frame), Qor::Pcr::FromTimestamp(90000)));
    ASSERT_EQ(3u, packets.m_Packets.size());
    Qor::AacRtpDepacketizer depacketizer;
    Units units;
    depacketizer.SubscribeAu(Zu::MakeFunctor<&Units::Put>(&units));
    for (const Qor::RtpPacket& packet : packets.m_Packets)
    {
        depacketizer.PutPacket(packet);
    }
    ASSERT_EQ(1u, units.m_Units.size());
    EXPECT_EQ(frame, QorTest::Bytes(units.m_Units[0]));
    EXPECT_EQ(90000u, units.m_Units[0].GetPts().GetBase());

    packets.m_Packets.clear();
    packetizer.ProcessAu(Qor::AccessUnit(Slice(frame), Qor::Pcr::FromTimestamp(91920)));
    depacketizer.PutPacket(packets.m_Packets[0]);
    depacketizer.PutPacket(packets.m_Packets[2]);
    EXPECT_EQ(1u, units.m_Units.size());

    packets.m_Packets.clear();
    packetizer.ProcessAu(Qor::AccessUnit(Slice(Counting(8192, 0)), Qor::Pcr::FromTimestamp(1)));
    EXPECT_TRUE(packets.m_Packets.empty());

    // Two AUs of 3 and 2 bytes in one packet.
    depacketizer.PutPacket(Rtp(98, true, 500, 180000, {0x00, 0x20, 0x00, 0x18, 0x00, 0x10, 0xA1, 0xA2, 0xA3, 0xB1, 0xB2}));
    ASSERT_EQ(3u, units.m_Units.size());
    EXPECT_EQ((Bytes_t{0xA1, 0xA2, 0xA3}), QorTest::Bytes(units.m_Units[1]));
    EXPECT_EQ((Bytes_t{0xB1, 0xB2}), QorTest::Bytes(units.m_Units[2]));
    EXPECT_EQ(180000u, units.m_Units[1].GetPts().GetBase());
    EXPECT_EQ(180000u + 1920u, units.m_Units[2].GetPts().GetBase());

    // A unit that is one whole ADTS frame loses its header; the 48 kHz clock of the
    // information sets the time stamp.
    Qor::AudioCodecInfo_t info;
    info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
    info.sampleRate = 48000;
    info.channel = 3;
    Bytes_t adts(7);
    ASSERT_TRUE(Qor::AdtsFrame::WriteHeader(adts.data(), info, 4));
    adts.insert(adts.end(), {1, 2, 3, 4});
    packets.m_Packets.clear();
    packetizer.ProcessAu(Qor::AudioAccessUnit(Qor::AccessUnit(Slice(adts), Qor::Pcr::FromTimestamp(900000)), info, 48000));
    ASSERT_EQ(1u, packets.m_Packets.size());
    EXPECT_EQ(480000u, packets.m_Packets[0].GetTimestamp());
    EXPECT_EQ(8u, packets.m_Packets[0].GetPayloadSize());
    Qor::AacRtpDepacketizer at48k;
    at48k.SetClockRate(48000);
    Units units48;
    at48k.SubscribeAu(Zu::MakeFunctor<&Units::Put>(&units48));
    at48k.PutPacket(packets.m_Packets[0]);
    ASSERT_EQ(1u, units48.m_Units.size());
    EXPECT_EQ((Bytes_t{1, 2, 3, 4}), QorTest::Bytes(units48.m_Units[0]));
    EXPECT_EQ(900000u, units48.m_Units[0].GetPts().GetBase());
}
} // namespace

// Every packetizer counts its RTP time on across the 33-bit PTS wrap: one PTS cycle is not a
// whole number of RTP cycles at audio rates, so an RTP time made from the wrapped PTS stepped
// back (286,331,153 at 48 kHz) at every wrap. Each row: units of one frame each across the wrap;
// every RTP step is the frame's samples (a PCM unit's whole samples, the remainder included),
// and the time a report would state (PeekRtpTime) is the unit's first packet's.
TEST(RtpPacketizer, RtpTimeCountsOnAcrossThePtsWrap)
{
    const uint64_t wrap = Qor::Pcr::BASE_MODULO;
    struct Case
    {
        const char* m_Name;
        uint32_t m_Rate;
        uint64_t m_FrameTicks; // a unit's duration
        uint32_t m_Samples;    // the RTP step of a unit
    };
    const Case cases[] = {
        {"H.264", 90000, 3600, 3600},
        {"AAC 48 kHz", 48000, 1920, 1024},
        {"AAC 44.1 kHz", 44100, 2090, 1024}, // 1024 samples are 2089.8 ticks: units come rounded
        {"L16 48 kHz", 48000, 1800, 960},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        std::unique_ptr<Qor::RtpPacketizer> packetizer;
        Qor::AudioCodecInfo_t info;
        info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
        info.sampleRate = c.m_Rate;
        info.channel = Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO;
        info.bitsPerSample = Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16;
        Bytes_t payload(200, 0x42);
        if (c.m_Rate == 90000)
        {
            packetizer.reset(new Qor::AvcRtpPacketizer());
            payload = {0, 0, 0, 1, 0x65, 1, 2, 3};
        }
        else if (std::string(c.m_Name).rfind("AAC", 0) == 0)
        {
            Qor::AacRtpPacketizer* aac = new Qor::AacRtpPacketizer();
            aac->SetClockRate(c.m_Rate);
            packetizer.reset(aac);
        }
        else
        {
            Qor::PcmRtpPacketizer* pcm = new Qor::PcmRtpPacketizer();
            info.codec = Qor::AudioCodecInfo_t::CODEC_PCM;
            pcm->SetAudioInfo(info);
            pcm->SetPacketTime(125);
            packetizer.reset(pcm);
            payload.assign(c.m_Samples * 4, 0x42);
        }
        Packets packets;
        packetizer->Subscribe(Zu::MakeFunctor<&Packets::Put>(&packets));
        uint32_t last = 0;
        // A hundred units; the wrap comes after the tenth.
        const uint64_t first = wrap - 10 * c.m_FrameTicks;
        for (uint64_t i = 0; i < 100; ++i)
        {
            SCOPED_TRACE(i);
            const Qor::Pcr pts = Qor::Pcr::FromTimestamp((first + i * c.m_FrameTicks) % wrap);
            const uint32_t stated = packetizer->PeekRtpTime(pts, c.m_Rate);
            packets.m_Packets.clear();
            packetizer->ProcessAu(Qor::AccessUnit(Zu::CSlice<unsigned char>::CopyOf(payload.data(), payload.size()), pts));
            ASSERT_FALSE(packets.m_Packets.empty());
            const uint32_t time = packets.m_Packets.front().GetTimestamp();
            EXPECT_EQ(time, stated);
            if (i != 0)
            {
                const int64_t step = static_cast<int32_t>(time - last);
                EXPECT_NEAR(step, c.m_Samples, 1);
            }
            last = time;
        }
    }
}
