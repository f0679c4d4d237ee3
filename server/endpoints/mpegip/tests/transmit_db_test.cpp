// The MPEG/IP destination record with the real "pcap" output on a veth pair, a receiver in a
// peer namespace and a real Redis: datagrams of 7 packets to a group, a unicast receiver found by
// ARP, refused values, an output that appears after the record, TS status and "TS Sync Loss".

#include "MpegIpTransmitDb.h"

#include "EndpointTestSupport.h"
#include "MpegIpTestSupport.h"

#include "NetworkAdapterOutput.h"

#include "TestSupport/TestNet.h"

#include "ZuSlice.h"
#include "ZuTime.h"

#include <gtest/gtest.h>

#include <functional>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using EndpointTest::WaitFor;

const char* const TS_STREAM = "MpegIpDestinationTsStatusStream";
const char* const STATUS_STREAM = "MpegIpDestinationStatusStream";

// Feeds the destination as a route would, from its own thread, about 2 Mbit/s: 14 packets per
// 10 ms step of a schedule, each step's packets with the step's send time. A late wake-up (a
// busy machine) sends the steps it missed at once, with their own times, so neither the rate
// the destination measures nor where it closes a datagram (a gap of 100 ms closes one early)
// depends on when the thread ran.
class Pump
{
public:
    explicit Pump(TsTransmit& destination)
        : m_Destination(destination)
        , m_Thread([this] { Run(); })
    {
    }
    ~Pump()
    {
        Stop();
    }
    void Stop()
    {
        m_Quit.store(true);
        if (m_Thread.joinable())
        {
            m_Thread.join();
        }
    }

private:
    void Run()
    {
        std::string bytes;
        MpegIpTest::TsGenerator generator(0x101);
        const std::chrono::milliseconds step(10);
        const uint64_t stepTicks = 27000000 / 100;
        auto due = std::chrono::steady_clock::now();
        uint64_t sendTime = Zu::Time::GetTicks27M();
        while (!m_Quit.load())
        {
            for (; due <= std::chrono::steady_clock::now() && !m_Quit.load(); due += step, sendTime += stepTicks)
            {
                for (int i = 0; i < 14; ++i)
                {
                    bytes.clear();
                    generator.Append(bytes);
                    Zu::CSlice<unsigned char> data(188);
                    memcpy(data.GetData(), bytes.data(), 188);
                    m_Destination.SendPacketTs(Qor::TsPacket(data), sendTime);
                }
            }
            std::this_thread::sleep_until(due);
        }
    }

    TsTransmit& m_Destination;
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

// The UDP frames to one port on an interface, read raw in the namespace it is made in.
class FrameCapture
{
public:
    FrameCapture(const std::string& interfaceName, uint16_t port)
        : m_Port(port)
    {
        m_Fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
        sockaddr_ll address = {};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_IP);
        address.sll_ifindex = static_cast<int>(if_nametoindex(interfaceName.c_str()));
        m_Ok = m_Fd >= 0 && address.sll_ifindex != 0 &&
               bind(m_Fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~FrameCapture()
    {
        if (m_Fd >= 0)
        {
            close(m_Fd);
        }
    }
    bool Ok() const
    {
        return m_Ok;
    }
    // The source MAC ("02:00:...", lower case) of the next frame to the port, empty when none
    // came within the wait.
    std::string NextSourceMac(int timeoutMs = 5000)
    {
        unsigned char frame[2048];
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            pollfd descriptor = {m_Fd, POLLIN, 0};
            if (poll(&descriptor, 1, 100) <= 0)
            {
                continue;
            }
            const ssize_t got = recv(m_Fd, frame, sizeof(frame), 0);
            // Ethernet (14), IPv4 without options (20), UDP: the destination port at 36.
            if (got < 42 || frame[12] != 0x08 || frame[13] != 0x00 || frame[23] != 17 ||
                ((frame[36] << 8) | frame[37]) != m_Port)
            {
                continue;
            }
            char text[18];
            std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", frame[6], frame[7], frame[8], frame[9],
                          frame[10], frame[11]);
            return text;
        }
        return std::string();
    }

private:
    int m_Fd = -1;
    bool m_Ok = false;
    uint16_t m_Port;
};

class MpegIpTransmitDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(access((EndpointTestEnv("QOR_PLUGIN_DIR") + "/libqor-pcap.so").c_str(), R_OK), 0)
            << "the pcap plug-in is a dependency of this test";
        TestSupport::RedisCli({"FLUSHALL"});
        m_pLink.reset(new TestSupport::PeerLink("10.79.1", "a"));
        ASSERT_TRUE(m_pLink->Ok());
        m_Port = 5004;
        m_pParts.reset(new EndpointTest::ServerParts());
        m_pParts->SetInterface("if1", m_pLink->Local(), m_pLink->LocalAddress(), 24, true, m_pLink->LocalMac());
    }

    void TearDown() override
    {
        m_pPump.reset();
        m_pDb.reset();
        m_pParts->m_Outputs.Clear();
        m_pParts.reset();
        m_pReceiver.reset();
        m_pLink.reset();
    }

    static std::string EndpointTestEnv(const char* name)
    {
        const char* value = getenv(name);
        return value != nullptr ? value : "";
    }

    void AddOutput()
    {
        m_pParts->m_Outputs.Insert(m_pLink->Local(),
                                   std::make_shared<NetworkAdapterOutput>(m_pParts->m_Redis, "if1", m_pLink->Local()));
    }

    QorProto::MpegIpDestination Record(const std::string& destination)
    {
        QorProto::MpegIpDestination record;
        record.set_active(true);
        record.set_routeactive(true);
        record.set_groupactive(true);
        record.set_networkinterfaceid("if1");
        record.set_destinationaddress(destination);
        record.set_destinationport(m_Port);
        record.set_sourceipaddressmode(QorProto::MODE_AUTO_MANUAL_AUTO);
        record.set_sourcemacaddressmode(QorProto::MODE_AUTO_MANUAL_AUTO);
        record.set_sourceport(4000);
        record.set_encapsulation(QorProto::IP_ENCAPSULATION_UDP);
        record.set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_MANUAL);
        record.set_tspackets(7);
        return record;
    }

    void Create()
    {
        m_pDb.reset(new MpegIpTransmitDb("dst1", m_pParts->m_Context, "Route A"));
    }

    void Listen(const std::string& group = "")
    {
        TestSupport::VethPair::RunIn(m_pLink->Ns(), [&] {
            m_pReceiver.reset(new MpegIpTest::UdpReceiver(m_Port, group, group.empty() ? "" : m_pLink->RemoteAddress()));
        });
    }

    // The next datagram that arrives within the wait, or empty.
    std::string NextDatagram(int timeoutMs = 15000)
    {
        return m_pReceiver->Receive(timeoutMs);
    }

    std::vector<QorProto::MpegIpDestinationStatus> Statuses()
    {
        std::vector<QorProto::MpegIpDestinationStatus> statuses;
        for (const auto& event : m_pParts->Read<QorProto::MpegIpDestinationStatusEvent>(STATUS_STREAM))
        {
            statuses.push_back(event.payload());
        }
        return statuses;
    }

    std::unique_ptr<TestSupport::PeerLink> m_pLink;
    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
    std::unique_ptr<MpegIpTransmitDb> m_pDb;
    std::unique_ptr<MpegIpTest::UdpReceiver> m_pReceiver;
    std::unique_ptr<Pump> m_pPump;
    uint16_t m_Port = 0;
};

// 7 packets per datagram to a group: 1316-byte datagrams from the interface's address; the TS
// status shows the rate and 7 packets per datagram; a stop raises "TS Sync Loss" once, and
// disabling clears it once.
TEST_F(MpegIpTransmitDbTest, SendsToAGroup)
{
    AddOutput();
    Listen("239.2.2.2");
    Create();
    m_pDb->Set(Record("239.2.2.2"));
    EXPECT_EQ(7u, m_pDb->GetTsPacketsPerFrame());
    const std::vector<QorProto::MpegIpDestinationStatus> statuses = Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(QorProto::IP_STREAM_MODE_MULTICAST, statuses.back().streammode());
    EXPECT_EQ("00:00:00:00:00:00", statuses.back().receivermacaddress());

    m_pPump.reset(new Pump(*m_pDb));
    const std::string datagram = NextDatagram();
    ASSERT_EQ(1316u, datagram.size());
    EXPECT_EQ(0x47, datagram[0]);
    EXPECT_EQ(0x101, MpegIpTest::PidOf(datagram, 188 * 6));
    EXPECT_EQ(m_pLink->LocalAddress(), m_pReceiver->LastSource());
    EXPECT_EQ(4000u, m_pReceiver->LastSourcePort());

    ASSERT_TRUE(WaitFor([&] {
        const auto ts = m_pParts->TsStatuses(TS_STREAM, "dst1");
        return !ts.empty() && ts.back().sync() && ts.back().packetsper() == 7;
    }));
    EXPECT_GT(m_pDb->GetTsBitrate(), 1000000u);
    const std::vector<int> before = m_pParts->AlarmTransitions("TS Sync Loss", "dst1");
    ASSERT_TRUE(before.empty() || before == (std::vector<int>{2, 1}));

    m_pPump->Stop();
    ASSERT_TRUE(WaitFor([&] { return m_pParts->AlarmTransitions("TS Sync Loss", "dst1").size() == before.size() + 1; }));
    QorProto::MpegIpDestination off = Record("239.2.2.2");
    off.set_routeactive(false);
    m_pDb->Set(off);
    const std::vector<int> after = m_pParts->AlarmTransitions("TS Sync Loss", "dst1");
    ASSERT_EQ(before.size() + 2, after.size());
    EXPECT_EQ(2, after[after.size() - 2]);
    EXPECT_EQ(1, after.back());
    EXPECT_FALSE(m_pParts->TsStatuses(TS_STREAM, "dst1").back().sync());
}

// A unicast receiver is found by ARP: its MAC shows in the status and the datagrams (RTP here)
// reach it; nothing is sent before.
TEST_F(MpegIpTransmitDbTest, FindsAUnicastReceiver)
{
    AddOutput();
    Listen();
    Create();
    QorProto::MpegIpDestination record = Record(m_pLink->RemoteAddress());
    record.set_encapsulation(QorProto::IP_ENCAPSULATION_RTP);
    m_pDb->Set(record);
    m_pPump.reset(new Pump(*m_pDb));
    const std::string remoteMac = m_pLink->RemoteMac();
    ASSERT_TRUE(WaitFor([&] {
        const auto statuses = Statuses();
        return !statuses.empty() && statuses.back().receivermacaddress() == Zu::CMacAddress(remoteMac).ToString();
    }));
    EXPECT_EQ(QorProto::IP_STREAM_MODE_UNICAST, Statuses().back().streammode());
    const std::string datagram = NextDatagram();
    ASSERT_EQ(12u + 1316u, datagram.size());
    EXPECT_EQ(0x80, static_cast<unsigned char>(datagram[0]));
    EXPECT_EQ(0x47, datagram[12]);
}

// A destination gets its worker with its first record: before it, the route announces its
// packets per frame and feeds packets, which reach nothing; the worker made by the record (auto
// count) sends datagrams of the count announced before it existed.
TEST_F(MpegIpTransmitDbTest, FedAndToldItsCountBeforeItsFirstRecord)
{
    AddOutput();
    Listen("239.2.2.5");
    Create();
    m_pPump.reset(new Pump(*m_pDb));
    m_pDb->SetPacketsPerFrame(4);
    EXPECT_TRUE(NextDatagram(500).empty());
    EXPECT_FALSE(m_pDb->HasWorker());

    QorProto::MpegIpDestination record = Record("239.2.2.5");
    record.set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_AUTO);
    m_pDb->Set(record);
    EXPECT_TRUE(m_pDb->HasWorker());
    EXPECT_EQ(4u, m_pDb->GetTsPacketsPerFrame());
    EXPECT_EQ(4u * 188u, NextDatagram().size());
}

// A first record that names no source modes, source port, encapsulation or packet mode (as a
// new user writes one): the receiver's kernel delivers every datagram, sent from the interface's
// address and MAC and from the destination port, in UDP, with the route's packet count.
TEST_F(MpegIpTransmitDbTest, AFirstRecordWithoutSourceFieldsSendsFromTheInterface)
{
    AddOutput();
    Listen("239.2.2.6");
    Create();
    QorProto::MpegIpDestination record = Record("239.2.2.6");
    record.clear_sourceipaddressmode();
    record.clear_sourcemacaddressmode();
    record.clear_sourceport();
    record.clear_encapsulation();
    record.clear_tspacketsmode();
    record.clear_tspackets();
    m_pDb->Set(record);
    m_pDb->SetPacketsPerFrame(7);
    EXPECT_EQ(Zu::CMacAddress(m_pLink->LocalMac()).ToString(), m_pDb->GetWorker().GetEncapConfig().m_SourceMac.ToString());
    m_pPump.reset(new Pump(*m_pDb));
    for (int i = 0; i < 20; ++i)
    {
        const std::string datagram = NextDatagram();
        ASSERT_EQ(1316u, datagram.size()) << "datagram " << i;
        EXPECT_EQ(0x47, datagram[0]);
        EXPECT_EQ(m_pLink->LocalAddress(), m_pReceiver->LastSource());
        EXPECT_EQ(m_Port, m_pReceiver->LastSourcePort());
    }
}

// Values that are refused, and auto mode before the route announced its packets per frame.
TEST_F(MpegIpTransmitDbTest, RefusedValuesAndAutoMode)
{
    EndpointTest::StdoutCapture capture;
    AddOutput();
    Listen("239.2.2.3");
    Create();
    QorProto::MpegIpDestination record = Record("239.2.2.3");
    record.set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_AUTO);
    m_pDb->Set(record);
    EXPECT_EQ(0u, m_pDb->GetTsPacketsPerFrame());
    m_pPump.reset(new Pump(*m_pDb));
    EXPECT_TRUE(NextDatagram(1500).empty());

    m_pDb->SetPacketsPerFrame(4);
    EXPECT_EQ(4u * 188u, NextDatagram().size());
    EXPECT_EQ(4u, m_pDb->GetTsPacketsPerFrame());

    record.set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_MANUAL);
    for (unsigned int refused : {0u, 8u, 300u})
    {
        record.set_tspackets(refused);
        m_pDb->Set(record);
        EXPECT_EQ(7u, m_pDb->GetTsPacketsPerFrame()) << refused;
    }
    EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(), "The number of TS packets per IP packet 8 is refused"));
    EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(), "The number of TS packets per IP packet 0 is refused"));
    m_pReceiver->Drain();
    std::string datagram;
    ASSERT_TRUE(WaitFor([&] {
        datagram = NextDatagram();
        return datagram.size() == 1316u;
    }));

    // Out-of-range values from a record are refused, each with a line naming the record, the
    // field and the value, and the destination keeps sending where it did.
    struct Refused_t
    {
        const char* field;
        const char* value;
        std::function<void(QorProto::MpegIpDestination&)> set;
    };
    const std::vector<Refused_t> refusedValues = {
        {"destinationPort", "0", [](QorProto::MpegIpDestination& r) { r.set_destinationport(0); }},
        {"destinationPort", "65536", [](QorProto::MpegIpDestination& r) { r.set_destinationport(65536); }},
        {"destinationPort", "4294967295", [](QorProto::MpegIpDestination& r) { r.set_destinationport(4294967295u); }},
        {"sourcePort", "65536", [](QorProto::MpegIpDestination& r) { r.set_sourceport(65536); }},
        {"destinationAddress", "999.1.1.1", [](QorProto::MpegIpDestination& r) { r.set_destinationaddress("999.1.1.1"); }},
        {"destinationAddress", "-1", [](QorProto::MpegIpDestination& r) { r.set_destinationaddress("-1"); }},
        {"destinationAddress", "", [](QorProto::MpegIpDestination& r) { r.set_destinationaddress(""); }},
        {"destinationAddress", "::1", [](QorProto::MpegIpDestination& r) { r.set_destinationaddress("::1"); }},
    };
    record.set_tspackets(7);
    const Qor::EncapConfig_t kept = m_pDb->GetWorker().GetEncapConfig();
    for (const Refused_t& refusal : refusedValues)
    {
        SCOPED_TRACE(std::string(refusal.field) + "=" + refusal.value);
        QorProto::MpegIpDestination hostile = record;
        refusal.set(hostile);
        m_pDb->Set(hostile);
        const Qor::EncapConfig_t now = m_pDb->GetWorker().GetEncapConfig();
        EXPECT_TRUE(now.m_DestinationIp == kept.m_DestinationIp);
        EXPECT_EQ(kept.m_DestinationPort, now.m_DestinationPort);
        EXPECT_EQ(kept.m_SourcePort, now.m_SourcePort);
        EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(), "The record MpegIpDestination dst1 is refused its " +
                                                                std::string(refusal.field) + " (" + refusal.value +
                                                                "): "));
        m_pDb->Set(record);
    }
    m_pReceiver->Drain();
    ASSERT_TRUE(WaitFor([&] { return NextDatagram().size() == 1316u; }));

    // An interface address with a prefix length above 32 is not used.
    m_pParts->SetInterface("bad", m_pLink->Local(), m_pLink->LocalAddress(), 33, true, m_pLink->LocalMac());
    QorProto::MpegIpDestination onBad = record;
    onBad.set_networkinterfaceid("bad");
    m_pDb->Set(onBad);
    EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(), "The prefix length 33"));
    EXPECT_EQ(m_pLink->Local(), m_pDb->GetWorker().GetNic());
}

// The source MAC of the frames, as a receiver on the link reads them off the wire: the
// interface's own when its record names none, and one written to the record later reaches the
// running output.
TEST_F(MpegIpTransmitDbTest, SourceMacFollowsTheInterface)
{
    m_pParts->SetStatus("if1", m_pLink->Local(), "");
    AddOutput();
    std::unique_ptr<FrameCapture> frames;
    TestSupport::VethPair::RunIn(m_pLink->Ns(), [&] { frames.reset(new FrameCapture(m_pLink->Remote(), m_Port)); });
    ASSERT_TRUE(frames->Ok());
    Create();
    m_pDb->Set(Record("239.2.2.6"));
    m_pPump.reset(new Pump(*m_pDb));
    EXPECT_EQ(m_pLink->LocalMac(), frames->NextSourceMac());

    m_pParts->SetStatus("if1", m_pLink->Local(), "02:aa:bb:cc:dd:ee");
    ASSERT_TRUE(WaitFor([&] { return frames->NextSourceMac() == "02:aa:bb:cc:dd:ee"; }, 10000));
}

// The record names an interface before its records and its output exist, and the output goes
// later: the destination sends only through an output, and until it has one its TS status says
// bitrate 0 and no sync, with "TS Sync Loss", while the route feeds it. Each missing piece is
// said once, however often the status timer tries again.
TEST_F(MpegIpTransmitDbTest, SendsOnlyThroughAnOutputAndSaysSoMeanwhile)
{
    EndpointTest::StdoutCapture capture;
    Listen("239.2.2.4");
    Create();
    QorProto::MpegIpDestination record = Record("239.2.2.4");
    record.set_networkinterfaceid("if2");
    m_pDb->Set(record);
    EXPECT_TRUE(m_pDb->IsInterfacePending());
    m_pPump.reset(new Pump(*m_pDb));
    const auto statuses = [&] { return m_pParts->TsStatuses(TS_STREAM, "dst1"); };
    const auto lastSync = [&] { return !statuses().empty() && statuses().back().sync(); };
    const size_t before = statuses().size();
    ASSERT_TRUE(WaitFor([&] { return statuses().size() >= before + 3; }));
    for (const QorProto::TsStatus& status : statuses())
    {
        EXPECT_EQ(0u, status.bitrate());
        EXPECT_FALSE(status.sync());
    }
    EXPECT_EQ((std::vector<int>{2}), m_pParts->AlarmTransitions("TS Sync Loss", "dst1"));
    EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(), "Failed to find the DeviceNetworkInterface record with ID(if2)."));

    // The records come: the output is still missing, said once.
    m_pParts->SetInterface("if2", m_pLink->Local(), m_pLink->LocalAddress(), 24, true, m_pLink->LocalMac());
    const size_t withRecords = statuses().size();
    ASSERT_TRUE(WaitFor([&] { return statuses().size() >= withRecords + 2; }));
    EXPECT_FALSE(lastSync());
    EXPECT_TRUE(m_pDb->IsInterfacePending());
    EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(),
                                        "The adapter(" + m_pLink->Local() + ") has not yet created an instance."));
    EXPECT_TRUE(NextDatagram(500).empty());

    // The output appears: the stream goes out, the status follows, the alarm clears.
    AddOutput();
    EXPECT_EQ(1316u, NextDatagram().size());
    ASSERT_TRUE(WaitFor(lastSync));
    EXPECT_FALSE(m_pDb->IsInterfacePending());
    EXPECT_GT(statuses().back().bitrate(), 1000000u);
    EXPECT_EQ((std::vector<int>{2, 1}), m_pParts->AlarmTransitions("TS Sync Loss", "dst1"));

    // The output leaves the server's map (its interface went): nothing is sent, and it says so.
    m_pParts->m_Outputs.Erase(m_pLink->Local());
    ASSERT_TRUE(WaitFor([&] { return !lastSync(); }));
    EXPECT_EQ(0u, statuses().back().bitrate());
    EXPECT_EQ((std::vector<int>{2, 1, 2}), m_pParts->AlarmTransitions("TS Sync Loss", "dst1"));
    EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(), "The adapter(" + m_pLink->Local() + ") in use is gone."));
    m_pReceiver->Drain();
    EXPECT_TRUE(NextDatagram(1500).empty());

    // And it comes back.
    AddOutput();
    EXPECT_EQ(1316u, NextDatagram().size());
    ASSERT_TRUE(WaitFor(lastSync));
}
} // namespace
