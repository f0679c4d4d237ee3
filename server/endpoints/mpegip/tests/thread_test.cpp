// MPEG/IP endpoints reconfigured while media flows (also run under ThreadSanitizer): a source
// whose route subscribes and unsubscribes and whose record changes while its socket delivers;
// a destination whose record changes while a route thread sends through it and the receiver
// monitor reports. Bounded in time; the checks are that nothing breaks and media still flows.

#include "MpegIpReceiveDb.h"
#include "MpegIpTransmitDb.h"

#include "EndpointTestSupport.h"
#include "MpegIpTestSupport.h"

#include "NetworkAdapterOutput.h"

#include "TestSupport/TestNet.h"

#include "ZuSlice.h"
#include "ZuTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace
{
using EndpointTest::WaitFor;

// Counts the packets the source delivers to it; the other two handlers do nothing and exist so
// that the packets-per-frame and TS sync subscriptions have a target to subscribe and unsubscribe
// during the churn.
class Sink
{
public:
    void OnPacket(const Qor::TsPacket&)
    {
        // Runs on the source's receive thread while the test thread reads the count, hence the
        // atomic.
        ++m_Packets;
    }
    void OnPacketsPerFrame(unsigned long)
    {
    }
    void OnSync()
    {
    }
    std::atomic<unsigned long> m_Packets{0};
};

// Route and group stay active in every record, so only the active flag, the label and the port
// vary between calls.
QorProto::MpegIpSource Source(uint16_t port, bool active, const std::string& label)
{
    QorProto::MpegIpSource record;
    record.set_label(label);
    record.set_active(active);
    record.set_routeactive(true);
    record.set_groupactive(true);
    record.set_networkinterfaceid("lo");
    record.set_destinationaddress("239.3.3.3");
    record.set_destinationport(port);
    return record;
}

TEST(MpegIpThreadTest, SourceReconfiguredWhileReceiving)
{
    MpegIpTest::EnableLoopbackMulticast();
    TestSupport::RedisCli({"FLUSHALL"});
    EndpointTest::ServerParts parts;
    parts.SetInterface("lo", "lo", "127.0.0.1", 8, true);
    const uint16_t port = TestSupport::FreePort(SOCK_DGRAM);
    MpegIpReceiveDb source("s", parts.m_Context, "R");
    source.Set(Source(port, true, "a"));

    std::atomic<bool> quit{false};
    // Keeps datagrams arriving about every half millisecond for the whole test, so each subscribe,
    // unsubscribe and Set below races with delivery.
    std::thread sender([&] {
        MpegIpTest::TsSender out("239.3.3.3", port, 0x44, 7);
        while (!quit.load())
        {
            out.Send();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    // Rounds alternate between the two sinks; sinks[1] only ever receives during odd churn rounds,
    // which the check at the end relies on.
    Sink sinks[2];
    // Four seconds of churn, and on until each sink has had packets in its rounds (a busy
    // machine may give the receive thread too little of a 5 ms round), within a limit.
    const auto start = std::chrono::steady_clock::now();
    // True once four seconds have passed and both sinks have counted packets, or at fifteen
    // seconds regardless; e.g. if sinks[1] is still at zero at four seconds, the churn goes on
    // until it counts one or the limit is hit.
    const auto churned = [&] {
        const auto now = std::chrono::steady_clock::now();
        return now >= start + std::chrono::seconds(4) &&
               ((sinks[0].m_Packets.load() > 0 && sinks[1].m_Packets.load() > 0) || now >= start + std::chrono::seconds(15));
    };
    unsigned int round = 0;
    while (!churned())
    {
        Sink& sink = sinks[round % 2];
        source.SubscribeSendPacket(Zu::MakeFunctor<&Sink::OnPacket>(&sink));
        source.SubscribePacketsPerFrame(Zu::MakeFunctor<&Sink::OnPacketsPerFrame>(&sink));
        source.m_TsSyncDelegate.Subscribe(Zu::MakeFunctor<&Sink::OnSync>(&sink));
        source.SetLocationLabel("Route " + std::to_string(round));
        // round % 5 == 4 makes every fifth record inactive (rounds 4, 9, 14...), and the next
        // round activates it again; the label cycles through three values.
        source.Set(Source(port, round % 5 != 4, "label " + std::to_string(round % 3)));
        // The 5 ms window is when the subscribed sink can be handed packets by the receive thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        source.UnsubscribeSendPacket(Zu::MakeFunctor<&Sink::OnPacket>(&sink));
        source.UnsubscribePacketsPerFrame(Zu::MakeFunctor<&Sink::OnPacketsPerFrame>(&sink));
        source.m_TsSyncDelegate.Unsubscribe(Zu::MakeFunctor<&Sink::OnSync>(&sink));
        ++round;
    }
    // The last churn round may have left the source inactive, so an active record is set before
    // the final delivery check.
    source.Set(Source(port, true, "end"));
    source.SubscribeSendPacket(Zu::MakeFunctor<&Sink::OnPacket>(&sinks[0]));
    // Taken after subscribing, so only packets from the final record count; more than 100 new ones
    // are required.
    const unsigned long before = sinks[0].m_Packets.load();
    EXPECT_TRUE(WaitFor([&] { return sinks[0].m_Packets.load() > before + 100; }));
    source.UnsubscribeSendPacket(Zu::MakeFunctor<&Sink::OnPacket>(&sinks[0]));
    // The sender stops only after the wait, because the check needs live traffic.
    quit.store(true);
    sender.join();
    EXPECT_GT(sinks[1].m_Packets.load(), 0u);
}

TEST(MpegIpThreadTest, DestinationReconfiguredWhileSending)
{
    const char* pluginDir = getenv("QOR_PLUGIN_DIR");
    // The test needs the plug-in directory variable and a readable pcap library in it, and stops
    // otherwise.
    ASSERT_NE(pluginDir, nullptr);
    ASSERT_EQ(access((std::string(pluginDir) + "/libqor-pcap.so").c_str(), R_OK), 0)
        << "the pcap plug-in is a dependency of this test";
    TestSupport::RedisCli({"FLUSHALL"});
    TestSupport::PeerLink link("10.80.1", "t");
    ASSERT_TRUE(link.Ok());
    EndpointTest::ServerParts parts;
    parts.SetInterface("if1", link.Local(), link.LocalAddress(), 24, true, link.LocalMac());
    // The output is in the server's map before the destination exists, so the destination has an
    // output from its first record on.
    parts.m_Outputs.Insert(link.Local(), std::make_shared<NetworkAdapterOutput>(parts.m_Redis, "if1", link.Local()));
    std::unique_ptr<MpegIpTest::UdpReceiver> receiver;
    TestSupport::VethPair::RunIn(link.Ns(), [&] {
        receiver.reset(new MpegIpTest::UdpReceiver(5010, "239.4.4.4", link.RemoteAddress()));
    });

    MpegIpTransmitDb destination("d", parts.m_Context, "R");
    QorProto::MpegIpDestination record;
    record.set_active(true);
    record.set_routeactive(true);
    record.set_groupactive(true);
    record.set_networkinterfaceid("if1");
    record.set_destinationport(5010);
    record.set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_MANUAL);
    record.set_sourceipaddressmode(QorProto::MODE_AUTO_MANUAL_AUTO);
    record.set_sourcemacaddressmode(QorProto::MODE_AUTO_MANUAL_AUTO);

    std::atomic<bool> quit{false};
    // Each iteration sends one packet and announces seven packets per frame, both racing the Set
    // calls on the test thread.
    std::thread route([&] {
        MpegIpTest::TsGenerator generator(0x55);
        std::string bytes;
        while (!quit.load())
        {
            bytes.clear();
            generator.Append(bytes);
            Zu::CSlice<unsigned char> data(188);
            memcpy(data.GetData(), bytes.data(), 188);
            destination.SendPacketTs(Qor::TsPacket(data), Zu::Time::GetTicks27M());
            destination.SetPacketsPerFrame(7);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    // A group, the receiver itself (found by ARP), another group, a host that never answers.
    const std::string addresses[] = {"239.4.4.4", link.RemoteAddress(), "239.4.4.5", "10.80.1.99"};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    unsigned int round = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        // The periods 4, 7 and 2 shift against each other, so the combinations vary; e.g. round 9
        // gives the receiver's own address, 3 packets and RTP.
        record.set_destinationaddress(addresses[round % 4]);
        record.set_tspackets(1 + round % 7);
        record.set_encapsulation(round % 2 == 0 ? QorProto::IP_ENCAPSULATION_UDP : QorProto::IP_ENCAPSULATION_RTP);
        destination.Set(record);
        destination.SetLocationLabel("Route " + std::to_string(round));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++round;
    }
    // The final record is the group the receiver joined, 7 packets, UDP: 7 × 188 = 1316 bytes per
    // datagram.
    record.set_destinationaddress("239.4.4.4");
    record.set_tspackets(7);
    record.set_encapsulation(QorProto::IP_ENCAPSULATION_UDP);
    destination.Set(record);
    // Discards datagrams from the churn, whose size or encapsulation may differ.
    receiver->Drain();
    std::string datagram;
    EXPECT_TRUE(WaitFor([&] {
        datagram = receiver->Receive(1000);
        return datagram.size() == 1316;
    }));
    // The route thread stops only after the check, because datagrams need packets to keep coming.
    quit.store(true);
    route.join();
}
} // namespace
