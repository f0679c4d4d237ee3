// The two plug-ins as the server reaches them (loader by key, then the registry): an
// ffmpeg-made transport stream crosses output -> broker -> input packet for packet; a wrong
// password delivers nothing; a broker that stops and comes back is rejoined by both.

#include "ZixiPluginTestSupport.h"

#include "QorPlugin.h"
#include "QorPluginFactory.h"
#include "QorZixi.h"

#include <gtest/gtest.h>

#include <memory>

using namespace ZixiTest;

namespace
{
class ZixiTransfer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // If the broker cannot start, the test stops here, before either plug-in exists.
        ASSERT_TRUE(m_Broker.Start());
        ASSERT_TRUE(Qor::Plugin::Instance().Initialize("zixi-out"));
        ASSERT_TRUE(Qor::Plugin::Instance().Initialize("zixi-in"));
        // Each plug-in is first initialised under its key, then created from the factory under the
        // same key; the fixture owns both objects through unique_ptr.
        m_Output.reset(Qor::PluginFactory<Qor::ZixiTsOutput>::Instance().Create("zixi-out"));
        m_Input.reset(Qor::PluginFactory<Qor::ZixiTsInput>::Instance().Create("zixi-in"));
        ASSERT_TRUE(m_Output && m_Input);
        // All three subscriptions are made before any test calls Start, so no delivery can happen
        // before the collectors are listening.
        m_Input->Subscribe(Zu::MakeFunctor<&Collector::OnPacket>(&m_Collector));
        m_Input->SubscribeRuns(Zu::MakeFunctor<&Collector::OnRun>(&m_Runs));
        m_Input->SubscribeTpPerZixiPacket(Zu::MakeFunctor<&Collector::OnTpPerPacket>(&m_Collector));
        m_Stream = ReadTsFile("h264_aac.ts");
        // The file must divide into whole frames of 7 packets, so that the frame counts checked as
        // m_Stream.size() / 7 come out exact.
        ASSERT_EQ(m_Stream.size() % 7, 0u);
    }

    void TearDown() override
    {
        // m_Input is null when SetUp failed before creating it.
        if (m_Input)
        {
            // The input is stopped before its subscribers are removed, so no callback reaches a
            // collector while the list changes.
            m_Input->Stop();
            m_Input->Unsubscribe(Zu::MakeFunctor<&Collector::OnPacket>(&m_Collector));
            m_Input->UnsubscribeRuns(Zu::MakeFunctor<&Collector::OnRun>(&m_Runs));
            m_Input->UnsubscribeTpPerZixiPacket(Zu::MakeFunctor<&Collector::OnTpPerPacket>(&m_Collector));
        }
        // Both plug-ins are reset here on purpose: members are destroyed in reverse order, so
        // m_Collector and m_Runs would otherwise be gone before m_Input. m_Broker, declared first,
        // is still running while they close.
        m_Input.reset();
        m_Output.reset();
    }

    // Frames go only once the output has its stream and the broker has the input as a client.
    bool BothConnected(const std::string& stream = "cam1")
    {
        return WaitUntil([&] {
            // Requiring exactly "1" client means the broker has the input attached to this stream
            // and no other client.
            return m_Output->GetStatus(false).m_ConnectionState == Qor::ZIXI_CONNECTION_STATE_CONNECTED &&
                   m_Input->GetStatus(false).m_ConnectionState == Qor::ZIXI_CONNECTION_STATE_CONNECTED &&
                   TestBroker::Info(stream, "clients") == "1";
        }, 15000);
    }

    void SendStream()
    {
        for (const Bytes& packet : m_Stream)
        {
            m_Output->SendPacket(ToPacket(packet));
        }
    }

    // The stream handed to the output in runs of these sizes in turn (a run is framed as its
    // packets one by one).
    void SendStreamInRuns(const std::vector<size_t>& sizes)
    {
        std::vector<Qor::TsPacket> packets;
        for (const Bytes& packet : m_Stream)
        {
            packets.push_back(ToPacket(packet));
        }
        size_t next = 0;
        // The run sizes are used in a cycle, so sizes must not be empty (modulo zero). With {3,
        // 10, 1, 7} the runs are 3, 10, 1, 7, 3, 10 and so on.
        for (size_t sent = 0; sent < packets.size(); next = (next + 1) % sizes.size())
        {
            // The last run is cut to what is left: with 5 packets remaining and a size of 10, it
            // sends 5.
            const size_t size = std::min(sizes[next], packets.size() - sent);
            m_Output->SendPackets(Qor::TsPacketSpan(packets.data() + sent, size));
            sent += size;
        }
    }

    TestBroker m_Broker;
    std::unique_ptr<Qor::ZixiTsOutput> m_Output;
    std::unique_ptr<Qor::ZixiTsInput> m_Input;
    Collector m_Collector;
    Collector m_Runs;
    std::vector<Bytes> m_Stream;
};

TEST_F(ZixiTransfer, TransportStreamArrivesPacketExact)
{
    m_Input->Configure(InputConfig({CLIENT_PORT}));
    m_Input->Start();
    // This is set before Configure so every frame carries 7 packets.
    m_Output->SetTpPerPacket(7);
    m_Output->Configure(OutputConfig({FEEDER_PORT}));
    ASSERT_TRUE(BothConnected());
    // These runs do not line up with 7, so the output must regroup them. For example, 3 + 10 = 13
    // packets make one frame of 7 with 6 carried into the next.
    SendStreamInRuns({3, 10, 1, 7});
    ASSERT_TRUE(WaitUntil([&] { return m_Collector.Count() == m_Stream.size(); }));
    EXPECT_TRUE(m_Collector.Packets() == m_Stream);
    EXPECT_EQ(m_Collector.TpPerPacket(), (std::vector<unsigned long>{7}));
    // m_SentPackets counts frames rather than TS packets.
    EXPECT_EQ(m_Output->GetStatus(false).m_SentPackets, m_Stream.size() / 7);
    // The run subscriber got the same stream, one frame's 7 packets per call.
    ASSERT_TRUE(WaitUntil([&] { return m_Runs.Count() == m_Stream.size(); }));
    EXPECT_TRUE(m_Runs.Packets() == m_Stream);
    // Every call to the run subscriber held exactly one frame's 7 packets.
    EXPECT_EQ(m_Runs.RunSizes(), std::vector<size_t>(m_Stream.size() / 7, 7));
    // Received bytes count only TS packet payloads: each packet adds Qor::TsPacket::SIZE.
    EXPECT_EQ(m_Input->GetStatus(false).m_ReceivedBytes, m_Stream.size() * Qor::TsPacket::SIZE);
}

TEST_F(ZixiTransfer, TenKilobyteStreamIdIsCarriedWhole)
{
    // The 10000-character id is given to input, output and the broker lookup in BothConnected
    // alike.
    const std::string stream(10000, 's');
    m_Input->Configure(InputConfig({CLIENT_PORT}, stream));
    m_Input->Start();
    m_Output->Configure(OutputConfig({FEEDER_PORT}, stream));
    ASSERT_TRUE(BothConnected(stream));
    SendStream();
    ASSERT_TRUE(WaitUntil([&] { return m_Collector.Count() == m_Stream.size(); }));
    EXPECT_TRUE(m_Collector.Packets() == m_Stream);
}

TEST_F(ZixiTransfer, WrongPasswordNeverDelivers)
{
    Qor::ZixiInputConfig_t config = InputConfig({CLIENT_PORT});
    config.m_Password = "not-the-stream's";
    m_Input->Configure(config);
    m_Input->Start();
    m_Output->Configure(OutputConfig({FEEDER_PORT}));
    ASSERT_TRUE(WaitUntil([&] {
        // The input reports the refusal as a password error while the output still connects
        // normally.
        return m_Input->GetStatus(false).m_ConnectionError == Qor::ZIXI_CONNECTION_ERROR_PASSWORD;
    }));
    ASSERT_TRUE(WaitUntil([&] {
        return m_Output->GetStatus(false).m_ConnectionState == Qor::ZIXI_CONNECTION_STATE_CONNECTED;
    }));
    SendStream();
    // Two or more reconnections show the input keeps retrying and is refused each time, while the
    // sent stream is delivered nowhere.
    ASSERT_TRUE(WaitUntil([&] { return m_Input->GetStatus(false).m_Reconnections >= 2; }));
    EXPECT_EQ(m_Collector.Count(), 0u);
    EXPECT_NE(m_Input->GetStatus(false).m_ConnectionState, Qor::ZIXI_CONNECTION_STATE_CONNECTED);
}

TEST_F(ZixiTransfer, BrokerStoppedAndRestarted)
{
    m_Input->Configure(InputConfig({CLIENT_PORT}));
    m_Input->Start();
    m_Output->Configure(OutputConfig({FEEDER_PORT}));
    ASSERT_TRUE(BothConnected());
    SendStream();
    ASSERT_TRUE(WaitUntil([&] { return m_Collector.Count() == m_Stream.size(); }));

    m_Broker.Stop();
    ASSERT_TRUE(WaitUntil([&] {
        const Qor::ZixiOutputStatus_t out = m_Output->GetStatus(false);
        const Qor::ZixiInputStatus_t in = m_Input->GetStatus(false);
        return out.m_ConnectionError == Qor::ZIXI_CONNECTION_ERROR_REMOTE_ADDRESS &&
               in.m_ConnectionError == Qor::ZIXI_CONNECTION_ERROR_REMOTE_ADDRESS &&
               out.m_ConnectionState != Qor::ZIXI_CONNECTION_STATE_CONNECTED &&
               in.m_ConnectionState != Qor::ZIXI_CONNECTION_STATE_CONNECTED;
    }, 15000));
    SendStream(); // nowhere to go: dropped, never queued
    // The count is still that of the first pass, so nothing sent while the broker was down
    // arrived.
    EXPECT_EQ(m_Collector.Count(), m_Stream.size());

    ASSERT_TRUE(m_Broker.Start());
    ASSERT_TRUE(BothConnected());
    // Both sides rejoined by themselves; nothing in the test reconfigures them.
    EXPECT_GE(m_Output->GetStatus(false).m_Reconnections, 1u);
    EXPECT_GE(m_Input->GetStatus(false).m_Reconnections, 1u);
    SendStream();
    ASSERT_TRUE(WaitUntil([&] { return m_Collector.Count() == 2 * m_Stream.size(); }));
    const std::vector<Bytes> packets = m_Collector.Packets();
    // Only the second half is compared with the file, because the first half was checked before
    // the broker stopped.
    EXPECT_TRUE(std::vector<Bytes>(packets.begin() + m_Stream.size(), packets.end()) == m_Stream);
}
} // namespace
