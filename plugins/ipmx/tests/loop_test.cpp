// The plug-in file as the server reaches it: the loader and the registry under "dravane", then
// an access-unit output (with the "pcap" network output) in one network namespace sending the
// units of an ffmpeg-made H.264 + AAC stream over a veth pair to an access-unit input in the
// other, which gives back the same units and codec information; and a second sender on the
// same group and ports that the input, naming its sender, never hears.

#include "QorMediaTime.h"
#include "IpmxTestSupport.h"
#include "net_test_helpers.h"

#include "QorAudio.h"
#include "QorIpmx.h"
#include "QorPlugin.h"
#include "QorPluginFactory.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <memory>
#include <mutex>

using IpmxTest::Bytes;

namespace
{
const char* const KEY = "dravane";

template<typename I>
Qor::IPluginRegistrar<I>* Registrar()
{
    return Qor::PluginFactory<I>::Instance().Find(KEY);
}

// What the input hands on; its calls come on the receive thread.
struct Received
{
    std::mutex m_Mutex;
    std::vector<std::shared_ptr<Qor::AccessUnit>> m_Video;
    std::vector<std::shared_ptr<Qor::AccessUnit>> m_Audio;
    Qor::VideoCodecInfo_t m_VideoInfo;
    Qor::AudioCodecInfo_t m_AudioInfo;
    size_t m_AudioInfoCount = 0;

    void OnVideo(const Qor::AccessUnit& unit)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Video.emplace_back(unit.Clone());
    }
    void OnAudio(const Qor::AccessUnit& unit)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Audio.emplace_back(unit.Clone());
    }
    void OnVideoInfo(const Qor::VideoCodecInfo_t& info)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_VideoInfo = info;
    }
    void OnAudioInfo(const Qor::AudioCodecInfo_t& info)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_AudioInfo = info;
        ++m_AudioInfoCount;
    }
    size_t VideoCount()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Video.size();
    }
    size_t AudioInfoCount()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_AudioInfoCount;
    }
    size_t AudioCount()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Audio.size();
    }
};
} // namespace

TEST(IpmxPlugin, RegistersFourInterfacesUnderItsKey)
{
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize(KEY));
    Qor::IPluginRegistrar<Qor::IpmxAuOutput>* output = Registrar<Qor::IpmxAuOutput>();
    Qor::IPluginRegistrar<Qor::IpmxAuInput>* input = Registrar<Qor::IpmxAuInput>();
    Qor::IPluginRegistrar<Qor::IpmxPassInput>* pass = Registrar<Qor::IpmxPassInput>();
    Qor::IPluginRegistrar<Qor::Smpte302Decoder>* decoder = Registrar<Qor::Smpte302Decoder>();
    ASSERT_NE(output, nullptr);
    ASSERT_NE(input, nullptr);
    ASSERT_NE(pass, nullptr);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(Registrar<Qor::IpmxPassOutput>(), nullptr) << "the pass-through output is not registered";

    // A second InitializePlugin changes nothing.
    const std::string file = Qor::Plugin::Instance().GetPluginDirectory() + "/libqor-dravane.so";
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    void (*initialize)() = reinterpret_cast<void (*)()>(dlsym(handle, "InitializePlugin"));
    ASSERT_NE(initialize, nullptr);
    initialize();
    dlclose(handle);
    EXPECT_EQ(Registrar<Qor::IpmxAuOutput>(), output);
    EXPECT_EQ(Registrar<Qor::IpmxAuInput>(), input);
    EXPECT_EQ(Registrar<Qor::IpmxPassInput>(), pass);
    EXPECT_EQ(Registrar<Qor::Smpte302Decoder>(), decoder);

    // Every GetPlugin makes an object of its own.
    std::unique_ptr<Qor::IpmxAuOutput> first(output->GetPlugin());
    std::unique_ptr<Qor::IpmxAuOutput> second(output->GetPlugin());
    EXPECT_NE(first.get(), second.get());
    std::unique_ptr<Qor::IpmxPassInput> passInput(pass->GetPlugin());
    std::unique_ptr<Qor::Smpte302Decoder> smpte302(decoder->GetPlugin());
    EXPECT_NE(passInput.get(), nullptr);
    EXPECT_NE(smpte302.get(), nullptr);
}

TEST(IpmxPlugin, UnitsCrossAVethPairAndComeBackWhole)
{
    TestSupport::VethPair veth("10.77.61");
    ASSERT_TRUE(veth.Ok());
    const std::string foreign = "10.77.61.3";
    ASSERT_EQ(TestSupport::VethPair::ExecIn(veth.NsA(), {"ip", "addr", "add", foreign + "/24", "dev", veth.IfA()}),
              0);
    Zu::CMacAddress macA;
    Zu::CMacAddress macB;
    TestSupport::VethPair::RunIn(veth.NsA(), [&] { macA = IpmxTest::InterfaceMac(veth.IfA()); });
    TestSupport::VethPair::RunIn(veth.NsB(), [&] { macB = IpmxTest::InterfaceMac(veth.IfB()); });
    const uint16_t videoPort = 5004;
    const uint16_t audioPort = 5006;
    const std::string audioGroup = "239.77.61.2";

    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("pcap"));
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize(KEY));
    std::shared_ptr<Qor::NetOutputIf> net(Qor::PluginFactory<Qor::NetOutputIf>::Instance().Create("pcap"));
    ASSERT_TRUE(net);
    // A loaded machine may run the transmit thread late: nothing here is about lateness.
    net->SetTimeout(5000000);
    TestSupport::VethPair::RunIn(veth.NsA(), [&] { net->ConfigureIf(veth.IfA()); });
    ASSERT_EQ(net->GetConfigState(), Qor::NetOutputIf::CONFIG_STATE_CONFIGURED);

    // The input: video unicast to its interface, audio on a group, both naming their sender.
    std::unique_ptr<Qor::IpmxAuInput> input(Qor::PluginFactory<Qor::IpmxAuInput>::Instance().Create(KEY));
    ASSERT_TRUE(input);
    Received received;
    input->SubscribeVideo(Zu::MakeFunctor<&Received::OnVideo>(&received));
    input->SubscribeAudio(Zu::MakeFunctor<&Received::OnAudio>(&received));
    input->SubscribeVideoInfo(Zu::MakeFunctor<&Received::OnVideoInfo>(&received));
    input->SubscribeAudioInfo(Zu::MakeFunctor<&Received::OnAudioInfo>(&received));
    Qor::IpmxCommonConfig_t receive;
    receive.m_Video.m_InterfaceName = veth.IfB();
    receive.m_Video.m_IpAddress = Zu::CIpAddress(veth.AddrB());
    receive.m_Video.m_Port = videoPort;
    receive.m_Audio.m_InterfaceName = veth.IfB();
    receive.m_Audio.m_IpAddress = Zu::CIpAddress(audioGroup);
    receive.m_Audio.m_Port = audioPort;
    for (Qor::IpPayloadReceive::IpConfig_t* essence : {&receive.m_Video, &receive.m_Audio})
    {
        essence->m_IgmpFilterMode = Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE;
        essence->m_IgmpFilterList.push_back(Zu::CIpAddress(veth.AddrA()));
    }
    bool configured = false;
    TestSupport::VethPair::RunIn(veth.NsB(), [&] {
        configured = input->Configure(receive);
        input->Start();
        input->SendIgmpJoin();
    });
    ASSERT_TRUE(configured);

    // The output, as the destination worker sets it up: the receiver's MAC for unicast video.
    std::unique_ptr<Qor::IpmxAuOutput> output(Qor::PluginFactory<Qor::IpmxAuOutput>::Instance().Create(KEY));
    ASSERT_TRUE(output);
    Qor::IpmxCommonConfig_t send;
    send.m_Video.m_InterfaceName = veth.IfA();
    send.m_Video.m_IpAddress = Zu::CIpAddress(veth.AddrB());
    send.m_Video.m_Port = videoPort;
    send.m_Audio.m_InterfaceName = veth.IfA();
    send.m_Audio.m_IpAddress = Zu::CIpAddress(audioGroup);
    send.m_Audio.m_Port = audioPort;
    output->SetVideoNetOutputIf(net);
    output->SetAudioNetOutputIf(net);
    output->SetVideoSource(macA, Zu::CIpAddress(veth.AddrA()));
    output->SetAudioSource(macA, Zu::CIpAddress(veth.AddrA()));
    output->SetVideoDestinationMac(macB);
    output->Configure(send);

    const IpmxTest::Units_t units = IpmxTest::ReadUnits(IpmxTest::FixturePath("h264_aac.ts", true), false);
    ASSERT_EQ(units.m_Video.size(), 25u);
    ASSERT_EQ(units.m_Audio.size(), 48u);
    // What a route gives: the codec alone for video, the ADTS description for audio.
    Qor::VideoCodecInfo_t videoInfo;
    videoInfo.codec = Qor::VideoCodecInfo_t::CODEC_H264;
    Qor::AudioCodecInfo_t audioInfo;
    audioInfo.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
    audioInfo.sampleRate = 48000;
    audioInfo.channel = Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO;
    audioInfo.bitsPerSample = Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16;
    output->PutAudioInfo(audioInfo);
    for (size_t i = 0; i < units.m_Video.size(); ++i)
    {
        output->PutVideoInfo(videoInfo);
        output->PutVideoAccessUnit(*units.m_Video[i]);
        for (size_t a = i * 48 / 25; a < (i + 1) * 48 / 25; ++a)
        {
            output->PutAudioAccessUnit(*units.m_Audio[a]);
        }
    }
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return received.VideoCount() == 25 && received.AudioCount() == 48; }))
        << received.VideoCount() << " video and " << received.AudioCount() << " audio units; sent "
        << output->GetVideoStatus().m_RtpPackets << "/" << output->GetAudioStatus().m_RtpPackets
        << " RTP packets, received " << input->GetVideoStatus().m_RtpPackets << "/"
        << input->GetAudioStatus().m_RtpPackets;

    // The input puts both essences on the sender's clock (its reports' NTP times): every unit,
    // video and audio, comes out moved by one and the same distance from the PTS it was sent with.
    const int64_t offset =
        Qor::PtsDistance(units.m_Video[0]->GetPts().GetBase(), received.m_Video[0]->GetPts().GetBase());
    for (size_t i = 0; i < 25; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(IpmxTest::BytesOf(received.m_Video[i]->GetData()), IpmxTest::BytesOf(units.m_Video[i]->GetData()));
        const int64_t drift =
            Qor::PtsDistance(units.m_Video[i]->GetPts().GetBase(), received.m_Video[i]->GetPts().GetBase()) -
            offset;
        EXPECT_LE(std::abs(drift), 1) << "a tick may go in the NTP time's rounding";
        EXPECT_NE(dynamic_cast<const Qor::AvcAu*>(received.m_Video[i].get()), nullptr);
    }
    for (size_t i = 0; i < 48; ++i)
    {
        SCOPED_TRACE(i);
        // The raw AAC frame: ADTS carries its header, RTP does not.
        const Bytes sent = IpmxTest::BytesOf(units.m_Audio[i]->GetData());
        EXPECT_EQ(IpmxTest::BytesOf(received.m_Audio[i]->GetData()), Bytes(sent.begin() + 7, sent.end()));
        // A tick more may go in the round trip through the 48 kHz RTP clock.
        const int64_t drift =
            Qor::PtsDistance(units.m_Audio[i]->GetPts().GetBase(), received.m_Audio[i]->GetPts().GetBase()) -
            offset;
        EXPECT_LE(std::abs(drift), 2);
    }
    {
        std::lock_guard<std::mutex> lock(received.m_Mutex);
        // The picture as the sender's reports describe it, read from the stream's parameter sets.
        EXPECT_EQ(received.m_VideoInfo.codec, Qor::VideoCodecInfo_t::CODEC_H264);
        EXPECT_EQ(received.m_VideoInfo.picture.width, 96u);
        EXPECT_EQ(received.m_VideoInfo.picture.height, 64u);
        EXPECT_EQ(received.m_VideoInfo.picture.frameRateNumerator, 25u);
        EXPECT_EQ(received.m_VideoInfo.picture.frameRateDenominator, 1u);
        EXPECT_EQ(received.m_VideoInfo.picture.chromaFormat, 1u);
        EXPECT_EQ(received.m_VideoInfo.picture.bitDepth, 8u);
        EXPECT_EQ(received.m_VideoInfo.picture.scanStructure, Qor::PictureInfo_t::SCAN_PROGRESSIVE);
        EXPECT_EQ(received.m_AudioInfo, audioInfo);
    }

    // A second sender on the same group and ports: a report announcing PCM at 96 kHz and RTP,
    // and the same to the unicast video port. They reach the far namespace (a socket joined
    // for any sender hears them) but not the input.
    Qor::IpmxAudioSrPacket forged;
    forged.InitIpmxInfoBlock(40, 0);
    forged.SetAudioInfo(2, 96000, 24, 8, 125, 96000, 0, std::string(), 0, 1);
    const Bytes forgedReport = IpmxTest::BytesOf(forged.GetData());
    const Bytes forgedRtp = {0x80, 98, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 16, 0, 8, 1, 2};
    // Each unit comes with a report, read from a socket of its own: the count is taken once the
    // reports of all 48 units are in, not while some are still waiting to be read.
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return received.AudioInfoCount() == 48; }))
        << received.AudioInfoCount() << " audio reports";
    const size_t audioInfoCount = received.AudioInfoCount();
    int anyListener = -1;
    TestSupport::VethPair::RunIn(veth.NsB(), [&] {
        anyListener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(anyListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        const timeval limit = {20, 0};
        setsockopt(anyListener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(audioPort + 1);
        inet_pton(AF_INET, audioGroup.c_str(), &local.sin_addr);
        bind(anyListener, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        ip_mreqn join{};
        inet_pton(AF_INET, audioGroup.c_str(), &join.imr_multiaddr);
        join.imr_ifindex = static_cast<int>(if_nametoindex(veth.IfB().c_str()));
        setsockopt(anyListener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join));
    });
    const uint64_t foreignBefore = input->GetVideoStatus().m_Foreign;
    TestSupport::VethPair::RunIn(veth.NsA(), [&] {
        NetTest::UdpSender other(foreign);
        EXPECT_TRUE(other.Send(audioGroup, audioPort + 1, forgedReport));
        EXPECT_TRUE(other.Send(audioGroup, audioPort, forgedRtp));
        EXPECT_TRUE(other.Send(veth.AddrB(), videoPort + 1, forgedReport));
    });
    unsigned char buffer[512];
    const ssize_t got = recv(anyListener, buffer, sizeof(buffer), 0);
    close(anyListener);
    EXPECT_EQ(got, static_cast<ssize_t>(forgedReport.size())) << "the forged report reached the namespace";
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return input->GetVideoStatus().m_Foreign == foreignBefore + 1; }))
        << "the unicast essence drops a datagram of another sender";
    // The sender's next unit: its report is queued behind the forged one on the same socket, so
    // once it is read the forged one would have been read too.
    output->PutAudioAccessUnit(*units.m_Audio[0]);
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return received.AudioCount() == 49; }));
    {
        std::lock_guard<std::mutex> lock(received.m_Mutex);
        EXPECT_EQ(received.m_AudioInfoCount, audioInfoCount + 1) << "no report of the other sender was read";
        EXPECT_EQ(received.m_AudioInfo, audioInfo);
    }

    TestSupport::VethPair::RunIn(veth.NsB(), [&] {
        input->SendIgmpLeave();
        input->Stop();
    });
    input->UnsubscribeVideo(Zu::MakeFunctor<&Received::OnVideo>(&received));
    input->UnsubscribeAudio(Zu::MakeFunctor<&Received::OnAudio>(&received));
    input->UnsubscribeVideoInfo(Zu::MakeFunctor<&Received::OnVideoInfo>(&received));
    input->UnsubscribeAudioInfo(Zu::MakeFunctor<&Received::OnAudioInfo>(&received));
    output.reset();
}
