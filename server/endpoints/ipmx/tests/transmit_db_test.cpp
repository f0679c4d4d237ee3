// The IPMX destination record on a private redis-server, its legs on a real interface's raw
// output: a leg whose interface records or raw output come after the record is taken up without
// a record change (and follows its output when that goes and comes back), the bitrate of what
// was sent is published on an injected clock, and every status event carries its payload.

#include "IpmxTransmitDb.h"

#include "EndpointTestSupport.h"
#include "IpmxTestSupport.h"
#include "TestSupport/WaitUntil.h"

#include "QorPlugin.h"

#include "TestSupport/TestNet.h"

#include "stream-status-event.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace
{
class IpmxTransmitDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Qor::Plugin::Instance().Initialize(IpmxTransmit::PLUGIN_KEY));
        ASSERT_TRUE(Qor::Plugin::Instance().Initialize("pcap"));
        TestSupport::RedisCli({"FLUSHALL"});
        m_pLink.reset(new TestSupport::PeerLink("10.96.1", "d"));
        ASSERT_TRUE(m_pLink->Ok());
        // No scheduler thread: the test runs the status timer's body itself.
        m_pParts.reset(new EndpointTest::ServerParts(false));
        m_Units = IpmxTest::ReadUnits(IpmxTest::FixturePath("h264_aac.ts", true), false);
        ASSERT_EQ(m_Units.m_Audio.size(), 48u);
    }

    void TearDown() override
    {
        m_pDb.reset();
        m_pParts.reset();
        m_pLink.reset();
    }

    // Audio only, multicast, on interface "if-a".
    static QorProto::IpmxDestination AudioOnly()
    {
        QorProto::IpmxDestination record;
        record.set_label("Monitor 1");
        record.set_active(true);
        record.set_routeactive(true);
        record.set_groupactive(true);
        record.set_audionetworkinterfaceid("if-a");
        record.set_audioipaddress("239.96.1.2");
        record.set_audioport(5006);
        return record;
    }

    void Create()
    {
        m_pDb.reset(new IpmxTransmitDb("dst1", m_pParts->m_Context, "Route A"));
        m_pDb->SetClock([this] { return m_Now.load(); });
    }

    void WriteInterface()
    {
        m_pParts->SetInterface("if-a", m_pLink->Local(), m_pLink->LocalAddress(), 24, true, m_pLink->LocalMac());
    }

    std::shared_ptr<NetworkAdapterOutput> AddAdapter()
    {
        std::shared_ptr<NetworkAdapterOutput> adapter =
            std::make_shared<NetworkAdapterOutput>(m_pParts->m_Redis, "if-a", m_pLink->Local());
        EXPECT_TRUE(adapter->GetOutput());
        m_pParts->m_Outputs.Insert(m_pLink->Local(), adapter);
        return adapter;
    }

    void SendAudio()
    {
        Qor::AudioCodecInfo_t info;
        info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
        info.sampleRate = 48000;
        info.channel = Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO;
        info.bitsPerSample = Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16;
        m_pDb->PutAudioInfo(info);
        for (const std::shared_ptr<Qor::AccessUnit>& unit : m_Units.m_Audio)
        {
            m_pDb->PutAudioAccessUnit(*unit);
        }
    }

    std::unique_ptr<TestSupport::PeerLink> m_pLink;
    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
    std::unique_ptr<IpmxTransmitDb> m_pDb;
    IpmxTest::Units_t m_Units;
    std::atomic<uint64_t> m_Now{1000000};
};

// The record first, then its interface's records, then the interface's raw output: the leg is
// taken up at each step without a new record, and follows the output when it goes and returns.
TEST_F(IpmxTransmitDbTest, LegIsTakenUpWhenItsInterfaceAndOutputAppear)
{
    Create();
    m_pDb->Set(AudioOnly());
    EXPECT_TRUE(m_pDb->GetWorker().HasOutput());
    EXPECT_TRUE(m_pDb->IsLegPending(IpmxTransmit::LEG_AUDIO));
    EXPECT_EQ(m_pDb->GetConnectionState(), QorProto::IPMX_CONNECTION_STATE_INVALID);

    WriteInterface();
    EXPECT_TRUE(m_pDb->IsLegPending(IpmxTransmit::LEG_AUDIO)) << "taken up without a raw output";
    m_pDb->UpdateIpmxStatus();
    EXPECT_TRUE(m_pDb->IsLegPending(IpmxTransmit::LEG_AUDIO));

    const std::shared_ptr<NetworkAdapterOutput> adapter = AddAdapter();
    m_pDb->UpdateIpmxStatus();
    EXPECT_FALSE(m_pDb->IsLegPending(IpmxTransmit::LEG_AUDIO));
    EXPECT_EQ(m_pDb->GetWorker().GetNic(IpmxTransmit::LEG_AUDIO), m_pLink->Local());
    EXPECT_EQ(m_pDb->GetWorker().GetNetOutput(IpmxTransmit::LEG_AUDIO), adapter->GetOutput());
    EXPECT_EQ(m_pDb->GetConnectionState(), QorProto::IPMX_CONNECTION_STATE_CONNECTED);
    SendAudio();
    // The output's audio thread sends the units at the pace of their times.
    EXPECT_TRUE(TestSupport::WaitUntil(
        [&] { return m_pDb->GetWorker().GetLegReport(IpmxTransmit::LEG_AUDIO).m_Status.m_RtpPackets > 0; }));

    // The output goes: the leg lets it go (and sends nothing); it comes back: the leg takes it.
    m_pParts->m_Outputs.Erase(m_pLink->Local());
    m_pDb->UpdateIpmxStatus();
    EXPECT_FALSE(m_pDb->GetWorker().GetNetOutput(IpmxTransmit::LEG_AUDIO));
    EXPECT_NE(m_pDb->GetConnectionState(), QorProto::IPMX_CONNECTION_STATE_CONNECTED);
    const std::shared_ptr<NetworkAdapterOutput> again = AddAdapter();
    m_pDb->UpdateIpmxStatus();
    EXPECT_EQ(m_pDb->GetWorker().GetNetOutput(IpmxTransmit::LEG_AUDIO), again->GetOutput());
    EXPECT_EQ(m_pDb->GetConnectionState(), QorProto::IPMX_CONNECTION_STATE_CONNECTED);
}

// While enabled the bitrate of the bytes sent in the last period is published; disabled, units
// are ignored and the bitrate 0 is published once; every status event carries its payload.
TEST_F(IpmxTransmitDbTest, BitrateAndStatusEvents)
{
    WriteInterface();
    AddAdapter();
    Create();
    m_pDb->Set(AudioOnly());
    m_pDb->UpdateIpmxStatus();
    SendAudio();
    // Every unit sent (the output's audio thread paces them over their second of media).
    ASSERT_TRUE(TestSupport::WaitUntil([&] {
        return m_pDb->GetWorker().GetLegReport(IpmxTransmit::LEG_AUDIO).m_Status.m_RtpPackets ==
               m_Units.m_Audio.size();
    }));
    const uint64_t bytes = m_pDb->GetWorker().GetLegReport(IpmxTransmit::LEG_AUDIO).m_Status.m_Bytes;
    m_Now += 500000; // half a second later
    m_pDb->UpdateIpmxStatus();

    QorProto::IpmxDestination off = AudioOnly();
    off.set_groupactive(false);
    m_pDb->Set(off);
    EXPECT_FALSE(m_pDb->GetWorker().HasOutput());
    SendAudio();
    m_pDb.reset();

    const auto streams = m_pParts->Read<QorProto::StreamStatusEvent>(IpmxTransmitDb::STREAM_STATUS_STREAM);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].payload().bitrate(), bytes * 8 * 2);
    EXPECT_EQ(streams[1].payload().bitrate(), 0u);
    const auto statuses = m_pParts->Read<QorProto::IpmxDestinationStatusEvent>(IpmxTransmitDb::STATUS_STREAM);
    ASSERT_GE(statuses.size(), 3u);
    for (const QorProto::IpmxDestinationStatusEvent& event : statuses)
    {
        EXPECT_EQ(event.id(), "dst1");
        EXPECT_TRUE(event.has_payload());
    }
    EXPECT_EQ(statuses[1].payload().connectionstate(), QorProto::IPMX_CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(statuses.back().payload().connectionstate(), QorProto::IPMX_CONNECTION_STATE_INVALID);
}
} // namespace
