// The access-unit input and the pass-through input fed packet by packet, as their receive thread
// would: codec information from RTP and reports, units out of the depacketizers (AAC once a
// report announced it, PCM likewise), and the pass-through streams by name. How the units of both
// essences land on the sender's clock is the table of every IPMX kind (gateway_ipmx_kinds).

#include "QorMediaTime.h"
#include "DravaneIpmxAuInput.h"
#include "DravaneIpmxPassInput.h"
#include "DravaneIpmxReport.h"

#include "IpmxTestSupport.h"
#include "net_test_helpers.h"
#include "TestSupport/TestProcess.h"
#include "TestSupport/WaitUntil.h"

#include "QorPacketizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using IpmxTest::Bytes;

namespace
{
// What the input hands on, in order.
struct Listener
{
    std::vector<Qor::VideoCodecInfo_t> m_VideoInfo;
    std::vector<Qor::AudioCodecInfo_t> m_AudioInfo;
    std::vector<std::shared_ptr<Qor::AccessUnit>> m_Video;
    std::vector<std::shared_ptr<Qor::AccessUnit>> m_Audio;

    void OnVideoInfo(const Qor::VideoCodecInfo_t& info)
    {
        m_VideoInfo.push_back(info);
    }
    void OnAudioInfo(const Qor::AudioCodecInfo_t& info)
    {
        m_AudioInfo.push_back(info);
    }
    void OnVideo(const Qor::AccessUnit& unit)
    {
        m_Video.emplace_back(unit.Clone());
    }
    void OnAudio(const Qor::AccessUnit& unit)
    {
        m_Audio.emplace_back(unit.Clone());
    }

    void Attach(Qor::DravaneIpmxAuInput& input)
    {
        input.SubscribeVideoInfo(Zu::MakeFunctor<&Listener::OnVideoInfo>(this));
        input.SubscribeAudioInfo(Zu::MakeFunctor<&Listener::OnAudioInfo>(this));
        input.SubscribeVideo(Zu::MakeFunctor<&Listener::OnVideo>(this));
        input.SubscribeAudio(Zu::MakeFunctor<&Listener::OnAudio>(this));
    }

    void Detach(Qor::DravaneIpmxAuInput& input)
    {
        input.UnsubscribeVideoInfo(Zu::MakeFunctor<&Listener::OnVideoInfo>(this));
        input.UnsubscribeAudioInfo(Zu::MakeFunctor<&Listener::OnAudioInfo>(this));
        input.UnsubscribeVideo(Zu::MakeFunctor<&Listener::OnVideo>(this));
        input.UnsubscribeAudio(Zu::MakeFunctor<&Listener::OnAudio>(this));
    }
};

// The RTP packets a packetizer makes of one unit.
struct Packets
{
    std::vector<Qor::RtpPacket> m_Packets;
    void On(const Qor::RtpPacket& packet)
    {
        m_Packets.push_back(packet);
    }

    static std::vector<Qor::RtpPacket> Of(Qor::RtpPacketizer& packetizer, const Qor::AccessUnit& unit)
    {
        Packets packets;
        packetizer.Subscribe(Zu::MakeFunctor<&Packets::On>(&packets));
        packetizer.ProcessAu(unit);
        packetizer.Unsubscribe(Zu::MakeFunctor<&Packets::On>(&packets));
        return packets.m_Packets;
    }
};

Qor::AccessUnit Unit(const Bytes& bytes, uint64_t pts)
{
    return Qor::AccessUnit(IpmxTest::Slice(bytes), Qor::Pcr::FromTimestamp(pts));
}

const Bytes PICTURE = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x10};
const Bytes HEVC_PICTURE = {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x08, 0x42};

Qor::IpmxVideoSrPacket VideoReport(uint16_t width, uint16_t height, uint32_t numerator, uint32_t denominator)
{
    Qor::VideoCodecInfo_t info;
    info.picture.width = width;
    info.picture.height = height;
    info.picture.frameRateNumerator = numerator;
    info.picture.frameRateDenominator = denominator;
    Qor::IpmxVideoSrPacket report;
    Dravane::WriteVideoReport(info, report);
    return report;
}

Qor::IpmxAudioSrPacket AudioReport(Qor::AudioCodecInfo_t::Codec_e codec, uint32_t layout,
                                   Qor::AudioCodecInfo_t::AudioBitsPerSample_e bits)
{
    Qor::IpmxAudioSrPacket report;
    Dravane::WriteAudioReport(IpmxTest::AudioInfo(codec, 48000, layout, bits), report);
    return report;
}

// A report naming the instant of NTP time `ntp` and RTP time `rtp`.
template<typename Report>
Report Timed(Report report, uint64_t ntp, uint32_t rtp)
{
    report.SetNtpTimestamp(ntp);
    report.SetRtpTimestamp(rtp);
    return report;
}
} // namespace

TEST(IpmxAuInput, VideoInformationFromPacketsAndReports)
{
    Qor::DravaneIpmxAuInput input;
    Listener listener;
    listener.Attach(input);

    // The first H.264 packet before any report: codec 1, no size, frame rate 0/1.
    Qor::AvcRtpPacketizer avc;
    for (const Qor::RtpPacket& packet : Packets::Of(avc, Unit(PICTURE, 3600)))
    {
        input.HandleVideoRtp(packet);
    }
    ASSERT_EQ(listener.m_VideoInfo.size(), 1u) << "one announcement per accepted packet";
    EXPECT_EQ(listener.m_VideoInfo[0].codec, Qor::VideoCodecInfo_t::CODEC_H264);
    EXPECT_EQ(listener.m_VideoInfo[0].picture.width, 0u);
    EXPECT_EQ(listener.m_VideoInfo[0].picture.frameRateNumerator, 0u);
    EXPECT_EQ(listener.m_VideoInfo[0].picture.frameRateDenominator, 1u);
    EXPECT_TRUE(listener.m_Video.empty()) << "the unit waits for the essence's first report";

    // A report: its picture fields, announced once; the codec stays; the unit goes on.
    input.HandleVideoRtcp(VideoReport(1920, 1080, 60000, 1001));
    ASSERT_EQ(listener.m_Video.size(), 1u);
    EXPECT_EQ(IpmxTest::BytesOf(listener.m_Video[0]->GetData()), PICTURE);
    EXPECT_NE(dynamic_cast<const Qor::AvcAu*>(listener.m_Video[0].get()), nullptr);
    ASSERT_EQ(listener.m_VideoInfo.size(), 2u);
    EXPECT_EQ(listener.m_VideoInfo[1].codec, Qor::VideoCodecInfo_t::CODEC_H264);
    EXPECT_EQ(listener.m_VideoInfo[1].picture.width, 1920u);
    EXPECT_EQ(listener.m_VideoInfo[1].picture.frameRateNumerator, 60000u);

    // The sender switches to H.265: codec 2, the picture fields of the last report, an H.265 unit.
    Qor::HevcRtpPacketizer hevc;
    for (const Qor::RtpPacket& packet : Packets::Of(hevc, Unit(HEVC_PICTURE, 7200)))
    {
        input.HandleVideoRtp(packet);
    }
    ASSERT_EQ(listener.m_VideoInfo.size(), 3u);
    EXPECT_EQ(listener.m_VideoInfo[2].codec, Qor::VideoCodecInfo_t::CODEC_H265);
    EXPECT_EQ(listener.m_VideoInfo[2].picture.height, 1080u);
    ASSERT_EQ(listener.m_Video.size(), 2u);
    EXPECT_NE(dynamic_cast<const Qor::HevcAu*>(listener.m_Video[1].get()), nullptr);
    EXPECT_EQ(IpmxTest::BytesOf(listener.m_Video[1]->GetData()), HEVC_PICTURE);

    // Another payload type is dropped without a word.
    avc.SetPayloadType(33);
    for (const Qor::RtpPacket& packet : Packets::Of(avc, Unit(PICTURE, 10800)))
    {
        input.HandleVideoRtp(packet);
    }
    EXPECT_EQ(listener.m_VideoInfo.size(), 3u);
    EXPECT_EQ(listener.m_Video.size(), 2u);
    listener.Detach(input);
}

TEST(IpmxAuInput, VideoReportBeforeAnyPacketAnnouncesNoCodec)
{
    Qor::DravaneIpmxAuInput input;
    Listener listener;
    listener.Attach(input);
    input.HandleVideoRtcp(VideoReport(1280, 720, 50, 1));
    ASSERT_EQ(listener.m_VideoInfo.size(), 1u);
    EXPECT_EQ(listener.m_VideoInfo[0].codec, Qor::VideoCodecInfo_t::CODEC_NONE);
    EXPECT_EQ(listener.m_VideoInfo[0].picture.width, 1280u);
    listener.Detach(input);
}

TEST(IpmxAuInput, AudioIsDepacketizedOnceAReportNamesItsCodec)
{
    typedef Qor::AudioCodecInfo_t A;
    Qor::DravaneIpmxAuInput input;
    Listener listener;
    listener.Attach(input);
    const Bytes aacFrame(200, 0x5A);
    Qor::AacRtpPacketizer aac;
    aac.SetClockRate(48000);
    const std::vector<Qor::RtpPacket> aacPackets = Packets::Of(aac, Unit(aacFrame, 90000));

    // Before any report: dropped.
    input.HandleAudioRtp(aacPackets[0]);
    EXPECT_TRUE(listener.m_Audio.empty());

    // An AAC report enables depacketizing from the next packet on; units carry the information,
    // and the time its report gives their RTP time (here: 1 s after the report's instant).
    const uint64_t ntp = 0xE1000000ULL << 32;
    input.HandleAudioRtcp(Timed(AudioReport(A::CODEC_AAC_LC, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_16), ntp,
                                1024));
    input.HandleAudioRtp(Packets::Of(aac, Unit(aacFrame, 90000 + 1920))[0]);
    ASSERT_EQ(listener.m_Audio.size(), 1u);
    const Qor::AudioAccessUnit* unit = dynamic_cast<const Qor::AudioAccessUnit*>(listener.m_Audio[0].get());
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(IpmxTest::BytesOf(unit->GetData()), aacFrame);
    EXPECT_EQ(unit->GetCodecInfo().codec, A::CODEC_AAC_LC);
    EXPECT_EQ(unit->GetPts().GetBase(), Qor::PtsAdd(Qor::NtpToPts(ntp), 90000))
        << "the RTP clock is the sample rate";

    // A PCM report: PCM packets come out as PCM units, in whole sample frames, on the time line
    // the audio had (the sender's clock and RTP time go on: 94976 samples after the report's).
    input.HandleAudioRtcp(
        Timed(AudioReport(A::CODEC_PCM, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_24), ntp, 1024));
    Qor::PcmRtpPacketizer pcm;
    Qor::AudioCodecInfo_t format;
    format.codec = A::CODEC_PCM;
    format.sampleRate = 48000;
    format.channel = A::CHANNEL_LAYOUT_STEREO;
    format.bitsPerSample = A::BITS_PER_SAMPLE_24;
    pcm.SetAudioInfo(format);
    Bytes samples(960 * 6);
    for (size_t i = 0; i < samples.size(); ++i)
    {
        samples[i] = static_cast<unsigned char>(i * 3);
    }
    for (const Qor::RtpPacket& packet : Packets::Of(pcm, Unit(samples, 180000)))
    {
        input.HandleAudioRtp(packet);
    }
    ASSERT_EQ(listener.m_Audio.size(), 2u) << "20 ms of sound make one unit";
    const Qor::AudioAccessUnit* pcmUnit = dynamic_cast<const Qor::AudioAccessUnit*>(listener.m_Audio[1].get());
    ASSERT_NE(pcmUnit, nullptr);
    EXPECT_EQ(IpmxTest::BytesOf(pcmUnit->GetData()), samples);
    EXPECT_EQ(pcmUnit->GetCodecInfo().codec, A::CODEC_PCM);
    EXPECT_EQ(pcmUnit->GetCodecInfo().bitsPerSample, A::BITS_PER_SAMPLE_24);
    EXPECT_EQ(pcmUnit->GetPts().GetBase(), Qor::PtsAdd(Qor::NtpToPts(ntp), 178080));

    // An unknown codec stops audio again.
    Qor::RtcpPacket unknown = AudioReport(A::CODEC_AAC_LC, A::CHANNEL_LAYOUT_STEREO, A::BITS_PER_SAMPLE_16);
    unknown.GetData()[151] = 0x22;
    input.HandleAudioRtcp(unknown);
    input.HandleAudioRtp(Packets::Of(aac, Unit(aacFrame, 200000))[0]);
    EXPECT_EQ(listener.m_Audio.size(), 2u);
    EXPECT_EQ(listener.m_AudioInfo.size(), 3u) << "every accepted report is announced";
    listener.Detach(input);
}

namespace
{
struct StreamListener
{
    std::vector<std::set<std::string>> m_Sets;
    std::vector<Bytes> m_Packets;
    void OnSet(const std::set<std::string>& set)
    {
        m_Sets.push_back(set);
    }
    void OnPacket(const Qor::RtpPacket& packet)
    {
        m_Packets.push_back(IpmxTest::BytesOf(packet.GetData()));
    }
};

class PassInput : public Qor::DravaneIpmxPassInput
{
public:
    using Qor::DravaneIpmxPassInput::HandleAudioRtcp;
    using Qor::DravaneIpmxPassInput::HandleAudioRtp;
    using Qor::DravaneIpmxPassInput::HandleVideoRtcp;
    using Qor::DravaneIpmxPassInput::HandleVideoRtp;
};
} // namespace

TEST(IpmxPassInput, StreamsByName)
{
    const Bytes rtp = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9};
    const Bytes receiverReport = {0x80, 201, 0, 1, 0, 0, 0, 7};
    struct Case
    {
        std::string m_Name;
        size_t m_Expected; // packets of the four below that reach a subscriber of the name
    };
    const Case cases[] = {{"video", 1}, {"video-rtcp", 1}, {"audio", 1}, {"audio-rtcp", 1}, {"Video", 0}, {"", 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        PassInput input;
        StreamListener listener;
        input.SubscribeStream(c.m_Name, Zu::MakeFunctor<&StreamListener::OnPacket>(&listener));
        input.HandleVideoRtp(Qor::RtpPacket(IpmxTest::Slice(rtp)));
        input.HandleVideoRtcp(Qor::RtcpPacket(IpmxTest::Slice(receiverReport)));
        input.HandleAudioRtp(Qor::RtpPacket(IpmxTest::Slice(rtp)));
        input.HandleAudioRtcp(Qor::RtcpPacket(IpmxTest::Slice(receiverReport)));
        ASSERT_EQ(listener.m_Packets.size(), c.m_Expected);
        if (c.m_Expected != 0)
        {
            EXPECT_EQ(listener.m_Packets[0], c.m_Name.find("rtcp") != std::string::npos ? receiverReport : rtp);
        }
        input.UnsubscribeStream(c.m_Name, Zu::MakeFunctor<&StreamListener::OnPacket>(&listener));
    }

    // Subscribed twice, a functor hears each packet twice; one unsubscribe removes one.
    PassInput input;
    StreamListener twice;
    input.SubscribeStream("video", Zu::MakeFunctor<&StreamListener::OnPacket>(&twice));
    input.SubscribeStream("video", Zu::MakeFunctor<&StreamListener::OnPacket>(&twice));
    input.HandleVideoRtp(Qor::RtpPacket(IpmxTest::Slice(rtp)));
    input.UnsubscribeStream("video", Zu::MakeFunctor<&StreamListener::OnPacket>(&twice));
    input.HandleVideoRtp(Qor::RtpPacket(IpmxTest::Slice(rtp)));
    EXPECT_EQ(twice.m_Packets.size(), 3u);
    input.UnsubscribeStream("video", Zu::MakeFunctor<&StreamListener::OnPacket>(&twice));

    // Every stream-set subscriber hears the set when another subscribes.
    StreamListener first;
    StreamListener second;
    input.SubscribeStreamSet(Zu::MakeFunctor<&StreamListener::OnSet>(&first));
    input.SubscribeStreamSet(Zu::MakeFunctor<&StreamListener::OnSet>(&second));
    ASSERT_EQ(first.m_Sets.size(), 2u);
    ASSERT_EQ(second.m_Sets.size(), 1u);
    const std::set<std::string> names = {"audio", "audio-rtcp", "video", "video-rtcp"};
    EXPECT_EQ(second.m_Sets[0], names);
    input.UnsubscribeStreamSet(Zu::MakeFunctor<&StreamListener::OnSet>(&first));
    input.UnsubscribeStreamSet(Zu::MakeFunctor<&StreamListener::OnSet>(&second));
}

namespace
{
// Units counted from the receive thread.
struct Counted
{
    std::mutex m_Mutex;
    size_t m_Units = 0;
    void On(const Qor::AccessUnit&)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Units;
    }
    size_t Units()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Units;
    }
};
} // namespace

// A source with a video essence only, on an interface that does not exist yet: the same record
// applied again once the interface is there starts reception; another host's datagrams to the
// same port are dropped.
TEST(IpmxInput, VideoOnlyOnAnInterfaceThatAppearsLater)
{
    const std::string name = "ipmxlate0";
    const uint16_t port = 6000;
    Qor::DravaneIpmxAuInput input;
    Counted counted;
    input.SubscribeVideo(Zu::MakeFunctor<&Counted::On>(&counted));
    Qor::IpmxCommonConfig_t config;
    config.m_Video.m_InterfaceName = name;
    config.m_Video.m_IpAddress = Zu::CIpAddress("10.88.0.1");
    config.m_Video.m_Port = port;
    config.m_Video.m_IgmpFilterMode = Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE;
    config.m_Video.m_IgmpFilterList.push_back(Zu::CIpAddress("10.88.0.1"));
    EXPECT_FALSE(input.Configure(config)) << "no such interface yet";
    input.Start();

    TestSupport::RunOrFail({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"});
    TestSupport::RunOrFail({"ip", "link", "set", name + "p", "up"});
    TestSupport::RunOrFail({"ip", "addr", "add", "10.88.0.1/24", "dev", name});
    TestSupport::RunOrFail({"ip", "addr", "add", "10.88.0.2/24", "dev", name});
    TestSupport::RunOrFail({"ip", "link", "set", name, "up"});
    EXPECT_TRUE(input.Configure(config)) << "the same record, now that the interface exists";
    EXPECT_TRUE(input.IsRunning());

    Qor::AvcRtpPacketizer avc;
    const Qor::RtpPacket packet = Packets::Of(avc, Unit(PICTURE, 3600))[0];
    NetTest::UdpSender sender("10.88.0.1");
    NetTest::UdpSender other("10.88.0.2");
    // The sender's report first: the unit waits for it otherwise.
    ASSERT_TRUE(sender.Send("10.88.0.1", port + 1,
                            IpmxTest::BytesOf(Timed(VideoReport(0, 0, 25, 1), 0xE1000000ULL << 32, 0).GetData())));
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return input.GetVideoStatus().m_RtcpPackets == 1; }));
    ASSERT_TRUE(other.Send("10.88.0.1", port, IpmxTest::BytesOf(packet.GetData())));
    ASSERT_TRUE(sender.Send("10.88.0.1", port, IpmxTest::BytesOf(packet.GetData())));
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return counted.Units() == 1; }));
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return input.GetVideoStatus().m_Foreign == 1; }));
    EXPECT_EQ(input.GetVideoStatus().m_RtpPackets, 1u);
    EXPECT_EQ(input.GetAudioStatus().m_RtpPackets, 0u);
    input.Stop();
    EXPECT_FALSE(input.IsRunning());
    input.UnsubscribeVideo(Zu::MakeFunctor<&Counted::On>(&counted));
    TestSupport::Run({"ip", "link", "del", name});
}
