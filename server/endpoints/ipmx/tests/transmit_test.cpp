// The IPMX destination worker on the real "dravane" output, its legs on network outputs that keep
// the frames they are given: a leg sends on its own, a unicast leg sends to the MAC address its
// receiver monitor found, the output is never deleted under a route thread, and SMPTE 302M
// audio leaves as linear PCM.

#include "IpmxTransmit.h"
#include "IpmxTestSupport.h"

#include "QorAudio.h"
#include "QorPlugin.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
typedef IpmxTest::Bytes Bytes;

const uint16_t VIDEO_PORT = 5004;
const uint16_t AUDIO_PORT = 5006;
const Zu::CMacAddress NIC_MAC(0x020000000001UL);

bool PluginPresent()
{
    return Qor::Plugin::Instance().Initialize(IpmxTransmit::PLUGIN_KEY);
}

std::vector<IpmxTest::Frame_t> RtpTo(IpmxTest::CaptureOutput& output, uint16_t port)
{
    std::vector<IpmxTest::Frame_t> frames;
    for (const IpmxTest::Frame_t& frame : output.Frames())
    {
        if (frame.m_DestinationPort == port && !frame.IsRtcp())
        {
            frames.push_back(frame);
        }
    }
    return frames;
}

Qor::AudioCodecInfo_t AacInfo()
{
    Qor::AudioCodecInfo_t info;
    info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
    info.sampleRate = 48000;
    info.channel = Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO;
    info.bitsPerSample = Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16;
    return info;
}

class IpmxTransmitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(PluginPresent()) << "libqor-dravane is missing from the plug-in directory";
        m_Units = IpmxTest::ReadUnits(IpmxTest::FixturePath("h264_aac.ts", true), false);
        ASSERT_EQ(m_Units.m_Video.size(), 25u);
        m_Video = std::make_shared<IpmxTest::CaptureOutput>();
        m_Audio = std::make_shared<IpmxTest::CaptureOutput>();
    }

    // Enabled, the leg on a network output of interface 10.0.0.5/24 (no interface name: no
    // receiver monitor runs), sending to `destination`.
    void UseLeg(IpmxTransmit::Leg_e leg, const std::shared_ptr<IpmxTest::CaptureOutput>& output,
                const char* destination, uint16_t port)
    {
        m_Worker.SetTransmitState(Common::ENABLE_ENABLED);
        m_Worker.SetNic(leg, "", output, NIC_MAC, Zu::CIpAddress("10.0.0.5"), Zu::CIpAddress("255.255.255.0"),
                        Zu::CIpAddress("10.0.0.1"));
        m_Worker.SetIp(leg, Zu::CIpAddress(destination));
        m_Worker.SetPort(leg, port);
        m_Worker.ResetOutput(false);
    }

    void SendVideo()
    {
        Qor::VideoCodecInfo_t info;
        info.codec = Qor::VideoCodecInfo_t::CODEC_H264;
        for (const std::shared_ptr<Qor::AccessUnit>& unit : m_Units.m_Video)
        {
            m_Worker.PutVideoInfo(info);
            m_Worker.PutVideoAccessUnit(*unit);
        }
    }

    IpmxTest::Units_t m_Units;
    std::shared_ptr<IpmxTest::CaptureOutput> m_Video;
    std::shared_ptr<IpmxTest::CaptureOutput> m_Audio;
    IpmxTransmit m_Worker;
};

// The address a unicast leg's monitor looks for: the receiver itself in the interface's subnet
// (or when an address is unknown), else the gateway.
TEST(IpmxTransmitAddress, MonitoredAddress)
{
    struct Case_t
    {
        const char* destination;
        const char* address;
        const char* netmask;
        const char* expected;
    } cases[] = {
        {"10.0.0.20", "10.0.0.5", "255.255.255.0", "10.0.0.20"},
        {"192.168.1.20", "10.0.0.5", "255.255.255.0", "10.0.0.1"},
        {"192.168.1.20", "10.0.0.5", "0.0.0.0", "192.168.1.20"},
        {"192.168.1.20", "0.0.0.0", "255.255.255.0", "192.168.1.20"},
        {"10.0.1.20", "10.0.0.5", "255.255.0.0", "10.0.1.20"},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.destination + std::string(" from ") + c.address + "/" + c.netmask);
        EXPECT_EQ(IpmxTransmit::GetTransmitDstAddress(Zu::CIpAddress(c.destination), Zu::CIpAddress(c.address),
                                                      Zu::CIpAddress(c.netmask), Zu::CIpAddress("10.0.0.1")),
                  Zu::CIpAddress(c.expected));
    }
}

// A destination with only its video leg sends video (no audio leg holds it back), to the group's
// MAC address from the interface's own.
TEST_F(IpmxTransmitTest, VideoOnlyDestinationSendsVideo)
{
    UseLeg(IpmxTransmit::LEG_VIDEO, m_Video, "239.1.2.3", VIDEO_PORT);
    ASSERT_TRUE(m_Worker.HasOutput());
    EXPECT_FALSE(m_Worker.IsMonitorRunning(IpmxTransmit::LEG_VIDEO)) << "a multicast leg needs no monitor";

    SendVideo();
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return RtpTo(*m_Video, VIDEO_PORT).size() >= 25; }, 20000));
    for (const IpmxTest::Frame_t& frame : RtpTo(*m_Video, VIDEO_PORT))
    {
        EXPECT_EQ(frame.m_DestinationMac, Zu::CMacAddress(0x01005E010203UL));
        EXPECT_EQ(frame.m_SourceMac, NIC_MAC);
        EXPECT_EQ(frame.m_DestinationIp, Zu::CIpAddress("239.1.2.3"));
        EXPECT_TRUE(frame.m_ChecksumsValid);
    }
    EXPECT_TRUE(m_Worker.GetLegReport(IpmxTransmit::LEG_VIDEO).m_Status.m_Ready);
    EXPECT_FALSE(m_Worker.GetLegReport(IpmxTransmit::LEG_AUDIO).m_Used);

    // Disabled: the output goes, units are dropped; enabled again: a new output sends.
    m_Worker.SetTransmitState(Common::ENABLE_DISABLED);
    m_Worker.ResetOutput(false);
    EXPECT_FALSE(m_Worker.HasOutput());
    m_Video->ClearFrames();
    SendVideo();
    EXPECT_TRUE(m_Video->Frames().empty());
    m_Worker.SetTransmitState(Common::ENABLE_ENABLED);
    m_Worker.SetTransmitState(Common::ENABLE_ENABLED);
    m_Worker.ResetOutput(false);
    SendVideo();
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return RtpTo(*m_Video, VIDEO_PORT).size() >= 25; }, 20000));
}

// A unicast leg: its receiver monitor finds the receiver's MAC address by ARP over a real link,
// and the output sends to that address; nothing is sent before.
TEST_F(IpmxTransmitTest, UnicastLegSendsToTheReceiverTheMonitorFound)
{
    TestSupport::PeerLink link("10.93.1", "t");
    ASSERT_TRUE(link.Ok());
    m_Worker.SetTransmitState(Common::ENABLE_ENABLED);
    m_Worker.SetNic(IpmxTransmit::LEG_AUDIO, link.Local(), m_Audio, NIC_MAC, Zu::CIpAddress(link.LocalAddress()),
                    Zu::CIpAddress("255.255.255.0"), Zu::CIpAddress("10.93.1.254"));
    m_Worker.SetIp(IpmxTransmit::LEG_AUDIO, Zu::CIpAddress(link.RemoteAddress()));
    m_Worker.SetPort(IpmxTransmit::LEG_AUDIO, AUDIO_PORT);
    m_Worker.PutAudioInfo(AacInfo());
    m_Worker.PutAudioAccessUnit(*m_Units.m_Audio[0]);
    EXPECT_TRUE(m_Audio->Frames().empty()) << "sent before the output was configured";
    m_Worker.ResetOutput(false);
    EXPECT_TRUE(m_Worker.IsMonitorRunning(IpmxTransmit::LEG_AUDIO));

    const Zu::CMacAddress remote(link.RemoteMac());
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return m_Worker.GetReceiverMac(IpmxTransmit::LEG_AUDIO) == remote; },
                                       20000))
        << "the monitor did not find " << link.RemoteMac();
    EXPECT_TRUE(m_Worker.GetLegReport(IpmxTransmit::LEG_AUDIO).m_Status.m_Ready);
    for (size_t i = 1; i < 10; ++i)
    {
        m_Worker.PutAudioAccessUnit(*m_Units.m_Audio[i]);
    }
    // The output's audio thread sends them at the pace of their times.
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return RtpTo(*m_Audio, AUDIO_PORT).size() >= 9; }));
    const std::vector<IpmxTest::Frame_t> frames = RtpTo(*m_Audio, AUDIO_PORT);
    for (const IpmxTest::Frame_t& frame : frames)
    {
        EXPECT_EQ(frame.m_DestinationMac, remote);
        EXPECT_EQ(frame.m_DestinationIp, Zu::CIpAddress(link.RemoteAddress()));
    }

    // A new destination forgets the receiver: nothing goes out until its own is found.
    m_Worker.SetIp(IpmxTransmit::LEG_AUDIO, Zu::CIpAddress("10.93.1.77"));
    EXPECT_FALSE(m_Worker.GetReceiverMac(IpmxTransmit::LEG_AUDIO).IsValid());
    m_Worker.ResetOutput(false);
    m_Audio->ClearFrames();
    const uint64_t unsent = m_Worker.GetLegReport(IpmxTransmit::LEG_AUDIO).m_Status.m_Unsent;
    m_Worker.PutAudioAccessUnit(*m_Units.m_Audio[10]);
    EXPECT_TRUE(TestSupport::WaitUntil(
        [&] { return m_Worker.GetLegReport(IpmxTransmit::LEG_AUDIO).m_Status.m_Unsent == unsent + 2; }))
        << "the unit's report and packet are held back";
    EXPECT_TRUE(RtpTo(*m_Audio, AUDIO_PORT).empty());
}

// The output is replaced and deleted only once no route thread is inside it: a route thread
// held inside the network output keeps the disabling waiting, and both end cleanly once it is
// let go (a deletion under it would be a use after free, which ASan reports).
TEST_F(IpmxTransmitTest, OutputOutlivesTheRouteThreadInsideIt)
{
    UseLeg(IpmxTransmit::LEG_AUDIO, m_Audio, "239.1.2.4", AUDIO_PORT);
    m_Worker.PutAudioInfo(AacInfo());

    m_Audio->Close();
    std::thread route([&] {
        for (size_t i = 0; i < 5; ++i)
        {
            m_Worker.PutAudioAccessUnit(*m_Units.m_Audio[i]);
        }
    });
    ASSERT_TRUE(m_Audio->WaitBlocked());
    std::atomic<bool> disabled(false);
    std::thread configuration([&] {
        m_Worker.SetTransmitState(Common::ENABLE_DISABLED);
        disabled.store(true);
    });
    // The disabling cannot finish while the route thread is inside.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(disabled.load());
    m_Audio->Open();
    route.join();
    configuration.join();
    EXPECT_TRUE(disabled.load());
    EXPECT_FALSE(m_Worker.HasOutput());
}

// SMPTE 302M audio (an ffmpeg-made stream: 1 kHz at 1/8 and 500 Hz at 1/4 of full scale, 16 bits)
// leaves as 16-bit linear PCM RTP whose samples are the stream's own.
TEST_F(IpmxTransmitTest, Smpte302AudioLeavesAsPcm)
{
    std::vector<std::shared_ptr<Qor::AccessUnit>> units;
    struct Keep
    {
        std::vector<std::shared_ptr<Qor::AccessUnit>>* m_Units;
        void On(const Qor::AccessUnit& unit)
        {
            m_Units->emplace_back(unit.Clone());
        }
    } keep{&units};
    Qor::Smpte302Defragmenter defragmenter;
    defragmenter.Subscribe(Zu::MakeFunctor<&Keep::On>(&keep));
    for (const Qor::Fragment& fragment :
         IpmxTest::Fragments(IpmxTest::FixturePath("s302m_16bit.ts"), Qor::Program::STREAM_KIND_SMPTE302M))
    {
        defragmenter.PutFragment(fragment);
    }
    ASSERT_EQ(units.size(), 5u);

    UseLeg(IpmxTransmit::LEG_AUDIO, m_Audio, "239.1.2.4", AUDIO_PORT);
    m_Worker.PutAudioInfo(Qor::Smpte302Au(*units[0]).GetCodecInfo());
    for (const std::shared_ptr<Qor::AccessUnit>& unit : units)
    {
        m_Worker.PutAudioAccessUnit(*unit);
    }
    const size_t frames = 4800;
    Bytes expected;
    for (size_t n = 0; n < frames; ++n)
    {
        const double phase = 2.0 * M_PI * static_cast<double>(n) / 48000.0;
        for (const int value : {static_cast<int>(std::lround(4096.0 * std::sin(1000.0 * phase))),
                                static_cast<int>(std::lround(8192.0 * std::sin(500.0 * phase)))})
        {
            expected.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
            expected.push_back(static_cast<unsigned char>(value & 0xFF));
        }
    }
    // The output's audio thread sends the units at the pace of their times, every packet one
    // packet time (6 sample frames of 4 bytes).
    Bytes sent;
    ASSERT_TRUE(TestSupport::WaitUntil(
        [&] {
            sent.clear();
            for (const IpmxTest::Frame_t& frame : RtpTo(*m_Audio, AUDIO_PORT))
            {
                EXPECT_EQ(frame.m_Payload[1] & 0x7F, 99) << "not the PCM payload type";
                EXPECT_EQ(frame.m_Payload.size(), 12u + 24u);
                sent.insert(sent.end(), frame.m_Payload.begin() + 12, frame.m_Payload.end());
            }
            return sent.size() >= expected.size() * 9 / 10;
        },
        20000))
        << sent.size() << " of " << expected.size() << " bytes of PCM";
    ASSERT_LE(sent.size(), expected.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), expected.begin())) << "the PCM is not the stream's samples";
}
} // namespace
