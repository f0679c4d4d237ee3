// Linear PCM over RTP (packets of whole sample frames, units joined back to their duration, a
// lost packet ending a unit early) and SMPTE 302M units out of PES fragments (split, damaged,
// cut short).
#include "QorAudio.h"
#include "QorPacketizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

namespace
{
typedef std::vector<unsigned char> Bytes;

Qor::AudioCodecInfo_t Pcm(Qor::AudioCodecInfo_t::AudioBitsPerSample_e bits, uint32_t layout)
{
    Qor::AudioCodecInfo_t info;
    info.codec = Qor::AudioCodecInfo_t::CODEC_PCM;
    info.sampleRate = 48000;
    info.channel = layout;
    info.bitsPerSample = bits;
    return info;
}

struct Collect
{
    std::vector<Qor::RtpPacket> m_Packets;
    std::vector<Qor::AudioAccessUnit> m_Units;
    void OnPacket(const Qor::RtpPacket& packet)
    {
        m_Packets.push_back(packet);
    }
    void OnUnit(const Qor::AccessUnit& unit)
    {
        const Qor::AudioAccessUnit* audio = dynamic_cast<const Qor::AudioAccessUnit*>(&unit);
        ASSERT_NE(audio, nullptr);
        m_Units.push_back(*audio);
    }
};

Bytes Pattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
    {
        bytes[i] = static_cast<unsigned char>(i * 13 + 5);
    }
    return bytes;
}
} // namespace

TEST(PcmRtp, RoundTripWithLoss)
{
    struct Case
    {
        Qor::AudioCodecInfo_t m_Info;
        uint32_t m_FrameBytes;
    };
    const Case cases[] = {
        {Pcm(Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO), 4},
        {Pcm(Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_20, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_4_0), 10},
        {Pcm(Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_24, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_7_1), 24},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_FrameBytes);
        EXPECT_EQ(Qor::PcmRtpPacketizer::GetFrameBytes(c.m_Info), c.m_FrameBytes);
        Qor::PcmRtpPacketizer packetizer;
        packetizer.SetAudioInfo(c.m_Info);
        Collect sent;
        packetizer.Subscribe(Zu::MakeFunctor<&Collect::OnPacket>(&sent));
        // 40 ms in one unit: 40 packets of 1 ms (48 frames).
        const Bytes sound = Pattern(1920 * c.m_FrameBytes);
        packetizer.ProcessAu(Qor::AccessUnit(Zu::CSlice<unsigned char>::CopyOf(sound.data(), sound.size()),
                                             Qor::Pcr::FromTimestamp(900000)));
        ASSERT_EQ(sent.m_Packets.size(), 40u);
        EXPECT_EQ(sent.m_Packets[1].GetTimestamp() - sent.m_Packets[0].GetTimestamp(), 48u);

        Qor::PcmRtpDepacketizer depacketizer;
        depacketizer.SetAudioInfo(c.m_Info);
        depacketizer.SetUnitDuration(10000);
        Collect received;
        depacketizer.SubscribeAu(Zu::MakeFunctor<&Collect::OnUnit>(&received));
        for (size_t i = 0; i < sent.m_Packets.size(); ++i)
        {
            if (i != 25) // lost
            {
                depacketizer.PutPacket(sent.m_Packets[i]);
            }
        }
        depacketizer.Flush();
        // 10 ms units: 0-9, 10-19, then 20-24 cut short by the loss, 26-35, 36-39 at the end.
        ASSERT_EQ(received.m_Units.size(), 5u);
        const size_t starts[] = {0, 10, 20, 26, 36};
        const size_t lengths[] = {10, 10, 5, 10, 4};
        for (size_t u = 0; u < 5; ++u)
        {
            const size_t offset = starts[u] * 48 * c.m_FrameBytes;
            const Bytes expected(sound.begin() + offset, sound.begin() + offset + lengths[u] * 48 * c.m_FrameBytes);
            EXPECT_EQ(Bytes(received.m_Units[u].GetData().begin(), received.m_Units[u].GetData().end()), expected) << u;
            EXPECT_EQ(received.m_Units[u].GetPts().GetBase(), 900000u + starts[u] * 90) << u;
            EXPECT_EQ(received.m_Units[u].GetCodecInfo(), c.m_Info);
        }
        depacketizer.UnsubscribeAu(Zu::MakeFunctor<&Collect::OnUnit>(&received));
        packetizer.Unsubscribe(Zu::MakeFunctor<&Collect::OnPacket>(&sent));
    }
}

TEST(PcmRtp, UnusableFormatsSendAndTakeNothing)
{
    Qor::AudioCodecInfo_t odd = Pcm(Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_20, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_MONO);
    Qor::AudioCodecInfo_t noRate = Pcm(Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO);
    noRate.sampleRate = 0;
    for (const Qor::AudioCodecInfo_t& info : {odd, noRate, Qor::AudioCodecInfo_t()})
    {
        EXPECT_EQ(Qor::PcmRtpPacketizer::GetFrameBytes(info), 0u);
        Qor::PcmRtpPacketizer packetizer;
        packetizer.SetAudioInfo(info);
        Collect sent;
        packetizer.Subscribe(Zu::MakeFunctor<&Collect::OnPacket>(&sent));
        const Bytes sound = Pattern(100);
        packetizer.ProcessAu(Qor::AccessUnit(Zu::CSlice<unsigned char>::CopyOf(sound.data(), sound.size()),
                                             Qor::Pcr::FromTimestamp(0)));
        EXPECT_TRUE(sent.m_Packets.empty());
        packetizer.Unsubscribe(Zu::MakeFunctor<&Collect::OnPacket>(&sent));
    }
    // A depacketizer without a format discards.
    Qor::PcmRtpDepacketizer depacketizer;
    const Bytes packet = {0x80, 99, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4};
    depacketizer.PutPacket(Qor::RtpPacket(Zu::CSlice<unsigned char>::CopyOf(packet.data(), packet.size())));
    EXPECT_EQ(depacketizer.GetDiscardedPackets(), 1u);
}

// A packetizer that carries a unit's last frames to the next unit: they lead its first packet
// when its first sample follows them (a sample's slip of the unit's time either way is taken as
// following), and go alone before a unit that does not follow, before a new format, and on Flush.
TEST(PcmRtp, RemainderLeadsTheNextUnit)
{
    const Qor::AudioCodecInfo_t stereo =
        Pcm(Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO);
    Qor::PcmRtpPacketizer packetizer;
    packetizer.SetAudioInfo(stereo);
    packetizer.SetPacketTime(125); // 6 frames
    packetizer.SetCarryRemainder(true);
    Collect collect;
    packetizer.Subscribe(Zu::MakeFunctor<&Collect::OnPacket>(&collect));
    struct Step
    {
        const char* m_Name;
        uint64_t m_Pts;        // 90 kHz; 48 kHz sample n is at n x 15 / 8
        size_t m_Frames;       // 0: Flush; SIZE_MAX: a new format
        // RTP time, frames and frames of sound (the rest silence) of each packet made
        std::vector<std::tuple<uint32_t, size_t, size_t>> m_Packets;
    };
    const Step steps[] = {
        {"10 frames: one packet, 4 wait", 0, 10, {{0, 6, 6}}},
        {"follows: 4 + 5 make one, 3 wait", 19, 5, {{6, 6, 6}}}, // sample 10 is at 18.75 ticks
        {"a sample late: taken as following", 30, 10, {{12, 6, 6}, {18, 6, 6}}},
        {"a sample early: taken as following", 45, 6, {{24, 6, 6}}},
        // Sample 33 (61.9 ticks): within the packet the one waiting at 30 would fill.
        {"begins where the one waiting would play: it is dropped", 62, 7, {{33, 6, 6}}},
        {"a gap: the one waiting goes first, filled up with silence", 9000, 7, {{39, 6, 1}, {4800, 6, 6}}},
        {"a new format sends the one waiting, filled up", 0, SIZE_MAX, {{4806, 6, 1}}},
        {"Flush with nothing waiting", 0, 0, {}},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.m_Name);
        collect.m_Packets.clear();
        if (step.m_Frames == SIZE_MAX)
        {
            packetizer.SetAudioInfo(
                Pcm(Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_24, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO));
        }
        else if (step.m_Frames == 0)
        {
            packetizer.Flush();
        }
        else
        {
            const Bytes bytes = Pattern(step.m_Frames * 4);
            packetizer.ProcessAu(Qor::AccessUnit(Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size()),
                                                 Qor::Pcr::FromTimestamp(step.m_Pts)));
        }
        ASSERT_EQ(collect.m_Packets.size(), step.m_Packets.size());
        for (size_t i = 0; i < step.m_Packets.size(); ++i)
        {
            const Qor::RtpPacket& packet = collect.m_Packets[i];
            EXPECT_EQ(packet.GetTimestamp(), std::get<0>(step.m_Packets[i])) << i;
            ASSERT_EQ(packet.GetPayloadSize(), std::get<1>(step.m_Packets[i]) * 4) << i;
            const unsigned char* payload = packet.GetData().GetData() + Qor::RtpPacket::HEADER_SIZE;
            const size_t sound = std::get<2>(step.m_Packets[i]) * 4;
            EXPECT_EQ(std::count(payload + sound, payload + packet.GetPayloadSize(), 0),
                      static_cast<std::ptrdiff_t>(packet.GetPayloadSize() - sound))
                << i << ": silence after the sound";
        }
    }
    packetizer.Unsubscribe(Zu::MakeFunctor<&Collect::OnPacket>(&collect));
}

TEST(Smpte302Defragmenter, UnitsOutOfPesFragments)
{
    // A unit announcing 10 bytes of sample frames (16 bits, one pair: two frames).
    const Bytes unit = {0x00, 0x0A, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto fragment = [](const Bytes& bytes, size_t from, size_t to, uint32_t flags, uint64_t pts) {
        return Qor::Fragment(Zu::CSlice<unsigned char>::CopyOf(bytes.data() + from, to - from),
                             Qor::Pcr::FromTimestamp(pts), flags);
    };
    const uint32_t START = Qor::Fragment::FLAG_UNIT_START;
    const uint32_t LOST = Qor::Fragment::FLAG_DISCONTINUITY;
    Qor::Smpte302Defragmenter defragmenter;
    std::vector<Qor::AccessUnit> units;
    struct Sink
    {
        std::vector<Qor::AccessUnit>* m_Units;
        void On(const Qor::AccessUnit& unit)
        {
            ASSERT_NE(dynamic_cast<const Qor::Smpte302Au*>(&unit), nullptr);
            m_Units->push_back(unit);
        }
    } sink{&units};
    defragmenter.Subscribe(Zu::MakeFunctor<&Sink::On>(&sink));

    // Whole in one fragment, with bytes after it in the PES packet.
    Bytes padded = unit;
    padded.insert(padded.end(), {0xEE, 0xEE});
    defragmenter.PutFragment(fragment(padded, 0, padded.size(), START, 100));
    // Split in three pieces, the header itself split.
    defragmenter.PutFragment(fragment(unit, 0, 2, START, 200));
    defragmenter.PutFragment(fragment(unit, 2, 9, 0, 200));
    defragmenter.PutFragment(fragment(unit, 9, unit.size(), 0, 200));
    // Cut short by the next PES packet, and damaged by a loss: both dropped.
    defragmenter.PutFragment(fragment(unit, 0, 8, START, 300));
    defragmenter.PutFragment(fragment(unit, 0, 8, START, 400));
    defragmenter.PutFragment(fragment(unit, 8, unit.size(), LOST, 400));
    defragmenter.PutFragment(fragment(unit, 0, unit.size(), START, 500));

    ASSERT_EQ(units.size(), 3u);
    const uint64_t pts[] = {100, 200, 500};
    for (size_t i = 0; i < units.size(); ++i)
    {
        EXPECT_EQ(Bytes(units[i].GetData().begin(), units[i].GetData().end()), unit) << i;
        EXPECT_EQ(units[i].GetPts().GetBase(), pts[i]);
    }
    EXPECT_EQ(defragmenter.GetDroppedUnits(), 2u);
    defragmenter.Unsubscribe(Zu::MakeFunctor<&Sink::On>(&sink));

    // The extractor describes the stream and hands the units on with it.
    Qor::Smpte302Au au(units[0]);
    EXPECT_EQ(au.GetSampleCount(), 2u);
    const Qor::AudioCodecInfo_t info = au.GetCodecInfo();
    EXPECT_EQ(info.codec, Qor::AudioCodecInfo_t::CODEC_SMPTE302M);
    EXPECT_EQ(info.sampleRate, 48000u);
    EXPECT_EQ(info.channel, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO);
    EXPECT_EQ(info.bitsPerSample, Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16);
}
