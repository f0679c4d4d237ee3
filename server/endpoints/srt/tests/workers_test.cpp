// The SRT workers' rules against a stand-in module: when the input exists, is configured,
// started, stopped and dropped; the per-link settings; the packets per SRT message a
// destination's output is given; what is reported without a connection.

#include "SrtFakes.h"
#include "SrtReceive.h"
#include "SrtTransmit.h"

#include "ZuSchedule.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Status reports a worker hands on.
template<class Status>
struct Reports
{
    void Take(const Status& status)
    {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(status);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses.size();
    }
    std::mutex mutex;
    std::vector<Status> statuses;
};

struct Bitrates
{
    void Take(unsigned long bitrate)
    {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(bitrate);
    }
    std::mutex mutex;
    std::vector<unsigned long> values;
};

class SrtWorkers : public ::testing::Test
{
protected:
    // No schedule thread: the polls run only when a test calls them.
    Zu::CSchedule m_Schedule;
    std::shared_ptr<SrtFake::Module> m_Module = std::make_shared<SrtFake::Module>();
};

struct ReceiveStep
{
    const char* what;
    std::function<void(SrtReceive&)> act;
    size_t created;    // inputs made so far
    int configures;    // of the latest input
    int starts;        // of the latest input
    bool hasInput;
    size_t reports;    // statuses handed on so far (a tear-down reports once)
};
} // namespace

TEST_F(SrtWorkers, FreshReceiveWorkerHasTheDefaults)
{
    SrtReceive worker(m_Schedule, m_Module);
    const Qor::SrtInputConfig_t& config = worker.GetConfig();
    EXPECT_EQ(3000u, config.discoveryTimeout);
    EXPECT_EQ(20u, config.latency);
    EXPECT_EQ(1316u, config.maxPayloadSize);
    EXPECT_EQ(Qor::SRT_CALL_MODE_CALLER, config.callMode);
    EXPECT_EQ(Qor::SRT_BONDING_MODE_NONE, config.bondingMode);
    EXPECT_EQ(Qor::SRT_RTP_PASSTHROUGH_DISABLED, config.rtpPassthrough);
    EXPECT_TRUE(config.links.empty());
    EXPECT_EQ(Common::ENABLE_DISABLED, worker.GetReceiveState());
    EXPECT_EQ(Common::LINK_STATUS_UNKNOWN, worker.GetLinkStatus());
    EXPECT_FALSE(worker.HasInput());
}

// The input exists while the worker is enabled and a link's interface is up; a changed setting
// configures the same input again; force replaces it; a tear-down reports each link once.
TEST_F(SrtWorkers, ReceiveInputFollowsStateLinksAndSettings)
{
    SrtReceive worker(m_Schedule, m_Module);
    Reports<Qor::SrtInputStatus_t> reports;
    worker.SubscribeSrtStatus(Zu::MakeFunctor<&Reports<Qor::SrtInputStatus_t>::Take>(&reports));
    worker.AddLink(1);
    worker.AddLink(2);
    const std::vector<ReceiveStep> steps = {
        {"enabled, no link state yet", [](SrtReceive& w) { w.SetReceiveState(Common::ENABLE_ENABLED); }, 0, 0, 0,
         false, 0},
        {"link 1 up", [](SrtReceive& w) { w.SetLinkStatus(Common::LINK_STATUS_UP, 1); }, 1, 1, 1, true, 0},
        {"nothing changed", [](SrtReceive&) {}, 1, 1, 1, true, 0},
        {"link 2 down, link 1 still up", [](SrtReceive& w) { w.SetLinkStatus(Common::LINK_STATUS_DOWN, 2); }, 1, 1,
         1, true, 0},
        {"a setting changed", [](SrtReceive& w) { w.SetLatency(120); }, 1, 2, 2, true, 0},
        {"the same value again still reconfigures", [](SrtReceive& w) { w.SetLatency(120); }, 1, 3, 3, true, 0},
        {"every link down", [](SrtReceive& w) { w.SetLinkStatus(Common::LINK_STATUS_DOWN, 1); }, 1, 3, 3, false, 1},
        {"a removed link's last state still counts",
         [](SrtReceive& w) {
             w.SetLinkStatus(Common::LINK_STATUS_UP, 2);
             w.RemoveLink(2);
         },
         2, 1, 1, true, 1},
        {"disabled", [](SrtReceive& w) { w.SetReceiveState(Common::ENABLE_DISABLED); }, 2, 1, 1, false, 2},
    };
    for (const ReceiveStep& step : steps)
    {
        SCOPED_TRACE(step.what);
        step.act(worker);
        worker.UpdateInput(false);
        worker.WaitForTransport();
        EXPECT_EQ(step.created, m_Module->Created());
        if (m_Module->Created() != 0)
        {
            EXPECT_EQ(step.configures, m_Module->Last()->configures);
            EXPECT_EQ(step.starts, m_Module->Last()->starts);
        }
        EXPECT_EQ(step.hasInput, worker.HasInput());
        EXPECT_EQ(step.reports, reports.Count());
    }
    // The tear-down's report lists every configured link with default values.
    ASSERT_EQ(2u, reports.Count());
    EXPECT_EQ(1u, reports.statuses.back().links.size());
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_INVALID, reports.statuses.back().links.at(1).connectionState);
    worker.UnsubscribeSrtStatus(Zu::MakeFunctor<&Reports<Qor::SrtInputStatus_t>::Take>(&reports));
}

TEST_F(SrtWorkers, ForcedUpdateReplacesTheInput)
{
    SrtReceive worker(m_Schedule, m_Module);
    worker.AddLink(1);
    worker.SetLinkStatus(Common::LINK_STATUS_UP, 1);
    worker.SetReceiveState(Common::ENABLE_ENABLED);
    worker.UpdateInput(false);
    worker.UpdateInput(true);
    worker.WaitForTransport();
    ASSERT_EQ(2u, m_Module->Created());
    EXPECT_TRUE(m_Module->Journal(0)->deleted.load());
    EXPECT_FALSE(m_Module->Journal(1)->deleted.load());
    EXPECT_EQ(1, m_Module->Journal(1)->configures);
}

TEST_F(SrtWorkers, WithoutModuleNothingIsMadeOrReported)
{
    SrtReceive receive(m_Schedule, nullptr);
    Reports<Qor::SrtInputStatus_t> reports;
    receive.SubscribeSrtStatus(Zu::MakeFunctor<&Reports<Qor::SrtInputStatus_t>::Take>(&reports));
    receive.AddLink(1);
    receive.SetLinkStatus(Common::LINK_STATUS_UP, 1);
    receive.SetReceiveState(Common::ENABLE_ENABLED);
    receive.UpdateInput(false);
    receive.ResetStatistics();
    EXPECT_FALSE(receive.HasInput());
    EXPECT_EQ(0u, reports.Count());
    receive.UnsubscribeSrtStatus(Zu::MakeFunctor<&Reports<Qor::SrtInputStatus_t>::Take>(&reports));

    // A destination without module reports one status with every link in its default state.
    SrtTransmit transmit(m_Schedule, nullptr);
    Reports<Qor::SrtOutputStatus_t> sent;
    transmit.SubscribeSrtStatus(Zu::MakeFunctor<&Reports<Qor::SrtOutputStatus_t>::Take>(&sent));
    transmit.AddLink(1);
    transmit.SetTransmitState(Common::ENABLE_ENABLED);
    EXPECT_FALSE(transmit.HasOutput());
    ASSERT_EQ(1u, sent.Count());
    EXPECT_EQ(1u, sent.statuses[0].links.size());
    transmit.SendPacketTs(SrtFake::Packet(1), 0);
    transmit.UnsubscribeSrtStatus(Zu::MakeFunctor<&Reports<Qor::SrtOutputStatus_t>::Take>(&sent));
}

// The per-link setters, the same for both directions.
TEST_F(SrtWorkers, LinkSettings)
{
    SrtTransmit worker(m_Schedule, m_Module);
    const Qor::SrtOutputConfig_t& config = worker.GetConfig();
    worker.SetNic("eth0", Zu::CIpAddress("10.0.0.1"), 1);
    EXPECT_TRUE(config.links.empty()) << "a link that was not added takes no settings";
    worker.AddLink(1);
    worker.ResetOutput(false);

    // Local port: the mode and the manual port arrive in either order.
    worker.SetLocalPortMode(Common::MODE_MANUAL, 1);
    EXPECT_EQ(0, config.links.at(1).localPort) << "manual before any port";
    worker.SetLocalPort(5000, 1);
    EXPECT_EQ(5000, config.links.at(1).localPort);
    worker.SetLocalPortMode(Common::MODE_AUTO, 1);
    EXPECT_EQ(0, config.links.at(1).localPort);
    worker.SetLocalPortMode(Common::MODE_MANUAL, 1);
    EXPECT_EQ(5000, config.links.at(1).localPort) << "the manual port is kept across automatic";

    // The interface name brings its address only when the name changes.
    worker.SetNic("eth0", Zu::CIpAddress("10.0.0.1"), 1);
    worker.SetNic("eth0", Zu::CIpAddress("10.0.0.2"), 1);
    EXPECT_EQ("10.0.0.1", config.links.at(1).localIp.GetIp(false));

    // The same remote address again rebuilds a single connection, not a bonded group.
    const struct
    {
        Qor::SrtBondingMode_e bonding;
        bool dirty;
    } sameAddress[] = {{Qor::SRT_BONDING_MODE_NONE, true},
                       {Qor::SRT_BONDING_MODE_BROADCAST, false},
                       {Qor::SRT_BONDING_MODE_BACKUP, false}};
    for (const auto& c : sameAddress)
    {
        worker.SetBondingMode(c.bonding);
        worker.SetRemoteIpAddress(Zu::CIpAddress("10.0.0.9"), 1);
        worker.ResetOutput(false);
        worker.SetRemoteIpAddress(Zu::CIpAddress("10.0.0.9"), 1);
        EXPECT_EQ(c.dirty, worker.IsOutputDirty()) << "bonding " << c.bonding;
        worker.ResetOutput(false);
        worker.SetLocalIpAddress(config.links.at(1).localIp, 1);
        EXPECT_EQ(c.dirty, worker.IsOutputDirty()) << "bonding " << c.bonding;
        worker.ResetOutput(false);
    }
    // Port and weight mark the settings dirty even when unchanged.
    worker.SetRemotePort(config.links.at(1).remotePort, 1);
    EXPECT_TRUE(worker.IsOutputDirty());
    worker.ResetOutput(false);
    worker.SetRemoteLinkWeight(65535, 1);
    EXPECT_TRUE(worker.IsOutputDirty());
    EXPECT_EQ(65535, config.links.at(1).weight);
    // A removed link keeps its local-port settings for its return.
    worker.RemoveLink(1);
    worker.AddLink(1);
    worker.SetLocalPortMode(Common::MODE_MANUAL, 1);
    EXPECT_EQ(5000, config.links.at(1).localPort);
}

namespace
{
struct PacketsStep
{
    const char* what;
    std::function<void(SrtTransmit&)> act;
    uint64_t inForce;
    std::vector<unsigned long> applied; // counts the output was given so far
};
} // namespace

// Packets per SRT message: automatic (also unset) follows the route, manual uses the record's
// count; a count of 0, or above 7, is never applied. The output gets the count in force when
// it is made and at once when it changes.
TEST_F(SrtWorkers, PacketsPerMessageTable)
{
    const std::vector<std::vector<PacketsStep>> tables = {
        {
            {"a record leaving mode and count unset, no route count yet", [](SrtTransmit&) {}, 7, {7}},
            {"the route reports 0", [](SrtTransmit& w) { w.SetTsPacketsNow(0); }, 7, {7}},
            {"the route reports 4", [](SrtTransmit& w) { w.SetTsPacketsNow(4); }, 4, {7, 4}},
            {"the route reports 0 again", [](SrtTransmit& w) { w.SetTsPacketsNow(0); }, 4, {7, 4}},
            {"the route reports 12", [](SrtTransmit& w) { w.SetTsPacketsNow(12); }, 4, {7, 4}},
        },
        {
            {"manual 5",
             [](SrtTransmit& w) {
                 w.SetTsPackets(5);
                 w.SetTsPacketsAuto(false);
             },
             5, {7, 5}},
            {"the route's count is kept aside", [](SrtTransmit& w) { w.SetTsPacketsNow(3); }, 5, {7, 5}},
            {"automatic again takes the route's", [](SrtTransmit& w) { w.SetTsPacketsAuto(true); }, 3, {7, 5, 3}},
        },
        {
            {"manual without a count follows the route", [](SrtTransmit& w) { w.SetTsPacketsAuto(false); }, 7, {7}},
            {"route 2", [](SrtTransmit& w) { w.SetTsPacketsNow(2); }, 2, {7, 2}},
            {"manual 9 is not usable", [](SrtTransmit& w) { w.SetTsPackets(9); }, 2, {7, 2}},
            {"manual 1", [](SrtTransmit& w) { w.SetTsPackets(1); }, 1, {7, 2, 1}},
        },
    };
    for (size_t t = 0; t < tables.size(); ++t)
    {
        SCOPED_TRACE("table " + std::to_string(t));
        auto module = std::make_shared<SrtFake::Module>();
        SrtTransmit worker(m_Schedule, module);
        worker.SetTransmitState(Common::ENABLE_ENABLED);
        for (const PacketsStep& step : tables[t])
        {
            SCOPED_TRACE(step.what);
            step.act(worker);
            worker.ResetOutput(false);
            EXPECT_EQ(step.inForce, worker.GetTsPacketsInForce());
            std::lock_guard<std::mutex> lock(module->Last()->mutex);
            EXPECT_EQ(step.applied, module->Last()->counts);
        }
    }
}

// Settings collected while disabled reach the new output whole; enabling and disabling act once.
TEST_F(SrtWorkers, TransmitStateActsOnChangesOnly)
{
    SrtTransmit worker(m_Schedule, m_Module);
    Reports<Qor::SrtOutputStatus_t> reports;
    worker.SubscribeSrtStatus(Zu::MakeFunctor<&Reports<Qor::SrtOutputStatus_t>::Take>(&reports));
    EXPECT_FALSE(worker.IsOutputDirty());
    worker.SetLatency(300);
    worker.AddLink(1);
    worker.SetTransmitState(Common::ENABLE_ENABLED);
    worker.SetTransmitState(Common::ENABLE_ENABLED);
    worker.WaitForTransport();
    ASSERT_EQ(1u, m_Module->Created());
    EXPECT_EQ(1, m_Module->Last()->configures);
    EXPECT_EQ(300u, m_Module->Last()->outputConfig.latency);
    // The enable configured the output with every setting held: the apply step that follows
    // it does not configure (reconnect) it again.
    EXPECT_FALSE(worker.IsOutputDirty());
    worker.ResetOutput(false);
    worker.WaitForTransport();
    EXPECT_EQ(1, m_Module->Last()->configures);
    worker.SetLatency(400);
    worker.ResetOutput(false);
    worker.WaitForTransport();
    EXPECT_EQ(2, m_Module->Last()->configures);
    EXPECT_EQ(400u, m_Module->Last()->outputConfig.latency);
    worker.SendPacketTs(SrtFake::Packet(3), 0);
    EXPECT_EQ(1u, m_Module->Last()->sent.size());
    // A datagram's packets reach the output in one call; a run with a packet that lacks the
    // sync byte goes packet by packet through the payload path, which judges each as before.
    std::vector<Qor::TsPacket> run = {SrtFake::Packet(4), SrtFake::Packet(5), SrtFake::Packet(6)};
    worker.SendPacketsTs(Qor::TsPacketSpan(run.data(), run.size()), 0);
    EXPECT_EQ(std::vector<size_t>{3}, m_Module->Last()->runs);
    run[1].GetData()[0] = 0x00;
    worker.SendPacketsTs(Qor::TsPacketSpan(run.data(), run.size()), 0);
    EXPECT_EQ(std::vector<size_t>{3}, m_Module->Last()->runs);
    ASSERT_EQ(7u, m_Module->Last()->sent.size());
    for (size_t i = 0; i < 3; ++i)
    {
        const std::vector<unsigned char> bytes(run[i].GetBytes(), run[i].GetBytes() + Qor::TsPacket::SIZE);
        EXPECT_EQ(bytes, m_Module->Last()->sent[4 + i]);
    }
    worker.SetTransmitState(Common::ENABLE_DISABLED);
    worker.SetTransmitState(Common::ENABLE_DISABLED);
    worker.WaitForTransport();
    EXPECT_TRUE(m_Module->Last()->deleted.load());
    EXPECT_EQ(1u, reports.Count());
    worker.ResetStatistics();
    EXPECT_EQ(1u, reports.Count()) << "a reset without output reports nothing";
    worker.UnsubscribeSrtStatus(Zu::MakeFunctor<&Reports<Qor::SrtOutputStatus_t>::Take>(&reports));
}

// A statistics reset reads the input's status with the reset flag; a link reset only for a link
// the last status listed.
TEST_F(SrtWorkers, StatisticsResets)
{
    m_Module->inputStatus.links[1];
    SrtReceive worker(m_Schedule, m_Module);
    worker.AddLink(1);
    worker.SetLinkStatus(Common::LINK_STATUS_UP, 1);
    worker.SetReceiveState(Common::ENABLE_ENABLED);
    worker.UpdateInput(false);
    worker.WaitForTransport();
    worker.ResetLinkStatistics(1);
    worker.UpdateSrtStatus();
    worker.ResetLinkStatistics(2);
    worker.ResetLinkStatistics(1);
    worker.ResetStatistics();
    std::lock_guard<std::mutex> lock(m_Module->Last()->mutex);
    EXPECT_EQ((std::vector<std::string>{"reset 1", "reset"}), m_Module->Last()->calls);
}

// With RTP tunnelling the bitrate is that of the RTP packets while they arrive; once plain
// transport stream comes again, the input's own measure.
TEST_F(SrtWorkers, TunnelBitrateFollowsWhatArrives)
{
    SrtReceive worker(m_Schedule, m_Module);
    Bitrates bitrates;
    worker.SubscribeInputStatus(Zu::MakeFunctor<&Bitrates::Take>(&bitrates));
    worker.AddLink(1);
    worker.SetLinkStatus(Common::LINK_STATUS_UP, 1);
    worker.SetRtpTunnelMode(Qor::SRT_RTP_PASSTHROUGH_ENABLED);
    worker.SetReceiveState(Common::ENABLE_ENABLED);
    worker.UpdateInput(false);
    SrtFake::TsInput* input = m_Module->LastTsInput();
    ASSERT_NE(nullptr, input);
    Zu::CSlice<unsigned char> rtp(1000);
    rtp[0] = 0x80;
    rtp[1] = 96;
    worker.UpdateBitrateStatus();
    for (int i = 0; i < 50; ++i)
    {
        input->DeliverRtp(Qor::RtpPacket(rtp));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker.UpdateBitrateStatus();
    input->Deliver(SrtFake::Packet(1));
    worker.UpdateBitrateStatus();
    ASSERT_EQ(3u, bitrates.values.size());
    EXPECT_GT(bitrates.values[1], 100000u) << "the RTP bytes (50 kB)";
    EXPECT_LT(bitrates.values[2], bitrates.values[1]) << "the input's measure (one 188-byte packet)";
    worker.UnsubscribeInputStatus(Zu::MakeFunctor<&Bitrates::Take>(&bitrates));
}
