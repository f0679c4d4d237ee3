// Frames through a NetOutputIf onto a veth: the encapsulator's frames leave namespace a through
// a small packet-socket output paced by the PreciseScheduler, and namespace b receives them as
// UDP or RTP datagrams; the frames on the wire are checked byte by byte.
#include "QorNetOutput.h"
#include "QorNetTools.h"
#include "QorPreciseScheduler.h"
#include "QorTsNetEncapsulator.h"

#include "TestSupport/TestNet.h"
#include "ZuFunctor.h"
#include "ZuTime.h"
#include "net_test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>

using namespace NetTest;

namespace {

// A raw-Ethernet output on a packet socket, sending each frame at its time through the
// precise scheduler and dropping frames that run later than the timeout.
class PacketSocketOutput : public Qor::NetOutputIf {
public:
    // Tells subscribers the output is going away, then waits for every scheduled Transmit to run
    // before closing the socket, so no callback touches a closed descriptor or a destroyed object.
    ~PacketSocketOutput() override
    {
        SetConfigState(CONFIG_STATE_GOING_AWAY);
        WaitForPending();
        if (m_Fd >= 0)
            close(m_Fd);
    }
    // The pending count is raised before scheduling, so a WaitForPending that runs before the
    // scheduler fires still waits for this frame; Transmit lowers it. Each frame is handed to the
    // scheduler with its timestamp and data, and Transmit later receives its lateness.
    void SendFrame(const Qor::EthFrame& frame) override
    {
        ++m_Pending;
        Qor::PreciseScheduler::GetInstance().ScheduleEvent(frame.GetTimestamp(),
                                                           Zu::MakeFunctor<&PacketSocketOutput::Transmit>(this),
                                                           frame.GetData());
    }
    // Must run inside the namespace that owns the interface: if_nametoindex and socket both act in
    // the calling thread's namespace. If bind fails, the descriptor ends as -1 and IsOpen is
    // false, yet the state still ends CONFIGURED.
    void ConfigureIf(const std::string& name) override
    {
        SetConfigState(CONFIG_STATE_RECONFIGURING);
        // Drains in-flight transmits so the old descriptor is not closed under a Transmit that is
        // still sending on it.
        WaitForPending();
        if (m_Fd >= 0)
            close(m_Fd);
        // Protocol 0 means the socket takes in no frames; it is used only to send.
        m_Fd = socket(AF_PACKET, SOCK_RAW, 0);
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
        if (bind(m_Fd, reinterpret_cast<sockaddr*>(&link), sizeof(link)) != 0) {
            close(m_Fd);
            m_Fd = -1;
        }
        SetConfigState(CONFIG_STATE_CONFIGURED);
    }
    void SetTimeout(unsigned long timeout) override { m_Timeout = timeout; }
    void SetSocketSendBufferSize(int) override {}

    // Polls every 10 ms with no upper bound, and returns once every scheduled Transmit has
    // finished.
    void WaitForPending()
    {
        while (m_Pending.load() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool IsOpen() const { return m_Fd >= 0; }
    uint64_t Sent() const { return m_Sent.load(); }

private:
    // Runs on the scheduler's thread. A frame later than the timeout is dropped and reported as an
    // overflow, not sent. A failed send is neither counted nor reported. The pending count is
    // lowered last, so a waiter sees m_Sent already updated.
    void Transmit(const Zu::CSlice<unsigned char>& data, unsigned long lateness)
    {
        if (lateness > m_Timeout.load())
            NotifyOutputOverflow();
        else if (m_Fd >= 0 && send(m_Fd, data.GetData(), data.GetSize(), 0) > 0)
            ++m_Sent;
        --m_Pending;
    }

    int m_Fd = -1;
    // Lateness bound in the units of the lateness argument. The test's timestamps are microsecond
    // ticks, so 200000 is 200 ms.
    std::atomic<unsigned long> m_Timeout{200000};
    std::atomic<uint64_t> m_Pending{0};
    std::atomic<uint64_t> m_Sent{0};
};

// Reads the hardware address in the caller's namespace and packs its six bytes big-endian. For
// example, 02:00:00:00:00:01 becomes 0x020000000001. A failed socket or ioctl leaves the zeroed
// request, so the value is 0.
Zu::CMacAddress InterfaceMac(const std::string& name)
{
    ifreq request{};
    // Copying at most IFNAMSIZ - 1 bytes keeps the terminating zero from the value-initialised
    // request.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ioctl(fd, SIOCGIFHWADDR, &request);
    close(fd);
    unsigned long value = 0;
    for (int i = 0; i < 6; ++i)
        value = (value << 8) | static_cast<unsigned char>(request.ifr_hwaddr.sa_data[i]);
    return Zu::CMacAddress(value);
}

struct StateLog {
    std::vector<int> m_States;
    int m_Overflows = 0;
    // States are stored as their integer values, in the order they are notified.
    void OnState(Qor::NetOutputIf::ConfigState_e state) { m_States.push_back(state); }
    void OnOverflow() { ++m_Overflows; }
};

TEST(NetOutputIf, NewSubscriberHearsTheCurrentStateAndLateFramesOverflow)
{
    TestSupport::VethPair veth("10.77.41");
    ASSERT_TRUE(veth.Ok());
    StateLog log;
    auto output = std::make_unique<PacketSocketOutput>();
    output->SubscribeConfigState(Zu::MakeFunctor<&StateLog::OnState>(&log));
    output->SubscribeOutputOverflow(Zu::MakeFunctor<&StateLog::OnOverflow>(&log));
    // Subscribing reports the current state at once. Before any configuration that value is 1.
    EXPECT_EQ(log.m_States, std::vector<int>{1}) << "not configured yet";
    TestSupport::VethPair::RunIn(veth.NsA(), [&] { output->ConfigureIf(veth.IfA()); });
    ASSERT_TRUE(output->IsOpen());
    // ConfigureIf adds RECONFIGURING and then CONFIGURED, so by these expectations RECONFIGURING
    // is 1 and CONFIGURED is 0.
    EXPECT_EQ(log.m_States, (std::vector<int>{1, 1, 0}));

    StateLog late;
    output->SubscribeConfigState(Zu::MakeFunctor<&StateLog::OnState>(&late));
    EXPECT_EQ(late.m_States, std::vector<int>{0}) << "the current state, at once";
    // Unsubscribing keeps `late` at {0}, so the destructor's state change does not reach it.
    output->UnsubscribeConfigState(Zu::MakeFunctor<&StateLog::OnState>(&late));

    // A frame due a second ago runs far beyond the 200 ms timeout: dropped, one overflow.
    Qor::BufferPool pool(4, 128);
    // 60 bytes is the smallest Ethernet frame without its FCS.
    Qor::EthFrame frame(pool.GetBuffer(), 60);
    frame.SetEthernetHeader(Zu::CMacAddress("FF:FF:FF:FF:FF:FF"), Zu::CMacAddress("02:00:00:00:00:01"), 0x88B5);
    // Due 1,000,000 µs ago: the lateness is about 1,000,000, which exceeds 200,000, so Transmit
    // drops the frame.
    frame.SetTimestamp(Zu::Time::GetTicks1M() - 1000000);
    output->SendFrame(frame);
    output->WaitForPending();
    EXPECT_EQ(log.m_Overflows, 1);
    EXPECT_EQ(output->Sent(), 0u);
    // One due now is sent: under a timeout no stall of a busy machine reaches, so the run's
    // own delay cannot make it late.
    output->SetTimeout(60000000);
    frame.SetTimestamp(Zu::Time::GetTicks1M());
    output->SendFrame(frame);
    output->WaitForPending();
    EXPECT_EQ(log.m_Overflows, 1);
    EXPECT_EQ(output->Sent(), 1u);

    // Running the destructor here, while `log` is still alive, records GOING_AWAY, which shows as
    // 2.
    output.reset();
    EXPECT_EQ(log.m_States, (std::vector<int>{1, 1, 0, 2}));
}

struct OutputCase {
    const char* m_Name;
    Qor::IpEncapsulation_e m_Encapsulation;
    bool m_Multicast;
};

class NetOutputVeth : public ::testing::TestWithParam<OutputCase> {};

TEST_P(NetOutputVeth, FramesOfSevenPacketsArriveInThePeerNamespace)
{
    const OutputCase& c = GetParam();
    const bool rtp = c.m_Encapsulation == Qor::IP_ENCAPSULATION_RTP;
    TestSupport::VethPair veth("10.77.42");
    ASSERT_TRUE(veth.Ok());
    const uint16_t port = 6000;
    // Either the multicast group or the peer's own unicast address. The receiving socket binds to
    // whichever is chosen.
    const std::string destination = c.m_Multicast ? "239.5.6.7" : veth.AddrB();

    Zu::CMacAddress macA, macB;
    TestSupport::VethPair::RunIn(veth.NsA(), [&] { macA = InterfaceMac(veth.IfA()); });
    TestSupport::VethPair::RunIn(veth.NsB(), [&] { macB = InterfaceMac(veth.IfB()); });
    ASSERT_TRUE(macA.IsValid());
    ASSERT_TRUE(macB.IsValid());

    // Namespace b: a UDP socket for the datagrams and a packet socket for the frames as sent.
    int udpFd = -1, captureFd = -1;
    TestSupport::VethPair::RunIn(veth.NsB(), [&] {
        udpFd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, destination.c_str(), &local.sin_addr);
        bind(udpFd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        if (c.m_Multicast) {
            ip_mreqn join{};
            inet_pton(AF_INET, destination.c_str(), &join.imr_multiaddr);
            join.imr_ifindex = static_cast<int>(if_nametoindex(veth.IfB().c_str()));
            // Joining the group on the peer interface also makes the kernel send IGMP. The capture
            // loop below skips that traffic.
            setsockopt(udpFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join));
        }
        // A packet socket bound to ETH_P_IP on ifB sees whole frames, Ethernet header included,
        // exactly as they left namespace a.
        captureFd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_IP);
        link.sll_ifindex = static_cast<int>(if_nametoindex(veth.IfB().c_str()));
        bind(captureFd, reinterpret_cast<sockaddr*>(&link), sizeof(link));
    });
    ASSERT_GE(udpFd, 0);
    ASSERT_GE(captureFd, 0);

    PacketSocketOutput output;
    // Framing is checked here, not lateness: no stall of a busy machine makes a frame late.
    output.SetTimeout(60000000);
    TestSupport::VethPair::RunIn(veth.NsA(), [&] { output.ConfigureIf(veth.IfA()); });
    ASSERT_TRUE(output.IsOpen());

    // As the running destination does it: the encapsulator feeds the output's SendFrame.
    Qor::TsNetEncapsulator encapsulator;
    Qor::EncapConfig_t config;
    config.m_SourceMac = macA;
    config.m_SourceIp = Zu::CIpAddress(veth.AddrA());
    config.m_SourcePort = 7000;
    config.m_DestinationIp = Zu::CIpAddress(destination);
    config.m_DestinationMac = c.m_Multicast ? Qor::GetMulticastMacAddress(config.m_DestinationIp) : macB;
    config.m_DestinationPort = port;
    config.m_Encapsulation = c.m_Encapsulation;
    config.m_Ssrc = 77;
    config.m_UseLastTimestamp = true;
    encapsulator.ConfigureEncapsulator(config);
    // 7 × 188 = 1316 payload bytes. With RTP that is 1328, and 1356 on IP after the 8-byte UDP and
    // 20-byte IPv4 headers.
    encapsulator.SetTpPerPacket(7);
    // Kept in a variable so the identical functor can be passed to Unsubscribe at the end.
    const auto send = Zu::MakeFunctor<&Qor::NetOutput::SendFrame>(static_cast<Qor::NetOutput*>(&output));
    encapsulator.Subscribe(send);

    const unsigned int datagrams = 20;
    // 27000 ticks of the 27 MHz clock are 1 ms. Datagram d is due at start + d ms, 20 ms from now
    // at the earliest, so none are late when they are scheduled.
    const unsigned long start = Zu::Time::GetTicks27M() + 27000 * 20; // 20 ms ahead
    for (unsigned int d = 0; d < datagrams; ++d) {
        const Bytes payload = TsPayload(d);
        for (unsigned int i = 0; i < 7; ++i)
            encapsulator.AddPacket(Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(payload.data() + i * 188, 188)),
                                   start + d * 27000);
    }
    output.WaitForPending();
    // One frame is expected per seven packets, all of them sent.
    EXPECT_EQ(output.Sent(), datagrams);

    // The datagrams, in order, with the packets as put in.
    int16_t firstSequence = 0;
    for (unsigned int d = 0; d < datagrams; ++d) {
        pollfd wait{udpFd, POLLIN, 0};
        ASSERT_EQ(poll(&wait, 1, 10000), 1) << "datagram " << d;
        unsigned char buffer[2048];
        const ssize_t size = recv(udpFd, buffer, sizeof(buffer), 0);
        ASSERT_EQ(size, static_cast<ssize_t>((rtp ? 12 : 0) + 7 * 188));
        const unsigned char* ts = buffer;
        if (rtp) {
            // The RTP version sits in the top two bits and must be 2. Payload type 33 is MPEG-2
            // TS, and the SSRC at offset 8 must be the configured 77.
            EXPECT_EQ(buffer[0] >> 6, 2);
            EXPECT_EQ(buffer[1] & 0x7F, 33);
            if (d == 0)
                firstSequence = static_cast<int16_t>(Get16(buffer + 2));
            EXPECT_EQ(Get16(buffer + 2), static_cast<uint16_t>(firstSequence + d));
            EXPECT_EQ(Get32(buffer + 8), 77u);
            ts += 12;
        }
        for (unsigned int i = 0; i < 7; ++i) {
            EXPECT_EQ(ts[i * 188], 0x47);
            EXPECT_EQ(DatagramOf(ts + i * 188), d);
        }
    }

    // The frames on the wire: addresses, and both checksums recomputed here.
    unsigned int frames = 0;
    // Keeps reading until 20 matching frames arrive. Each poll waits at most 10 s.
    while (frames < datagrams) {
        pollfd wait{captureFd, POLLIN, 0};
        ASSERT_EQ(poll(&wait, 1, 10000), 1);
        unsigned char frame[2048];
        const ssize_t size = recv(captureFd, frame, sizeof(frame), 0);
        ASSERT_GT(size, 14 + 20 + 8);
        const unsigned char* ip = frame + 14;
        // Byte 9 of the IPv4 header is the protocol (17 is UDP). The destination port is read 22
        // bytes in, which assumes a 20-byte header with no options.
        if (ip[9] != 17 || Get16(ip + 20 + 2) != port)
            continue; // other traffic (IGMP and the like)
        ++frames;
        unsigned long destinationMac = 0, sourceMac = 0;
        for (int i = 0; i < 6; ++i) {
            destinationMac = (destinationMac << 8) | frame[i];
            sourceMac = (sourceMac << 8) | frame[6 + i];
        }
        EXPECT_EQ(Zu::CMacAddress(destinationMac), c.m_Multicast ? Zu::CMacAddress("01:00:5E:05:06:07") : macB);
        EXPECT_EQ(Zu::CMacAddress(sourceMac), macA);
        // The sum covers the stored checksum field too, so a correct header checksum makes the
        // expected result 0.
        EXPECT_EQ(OnesComplement(Bytes(ip, ip + 20)), 0) << "IPv4 header checksum";
        EXPECT_TRUE(UdpChecksumOk(ip)) << "UDP checksum";
    }
    // Unsubscribes before `output` goes out of scope, so the encapsulator keeps no functor
    // pointing at it.
    encapsulator.Unsubscribe(send);
    close(udpFd);
    close(captureFd);
}

// The name generator turns m_Name into each instance's test name.
INSTANTIATE_TEST_SUITE_P(Outputs, NetOutputVeth,
                         ::testing::Values(OutputCase{"UdpUnicast", Qor::IP_ENCAPSULATION_UDP, false},
                                           OutputCase{"RtpUnicast", Qor::IP_ENCAPSULATION_RTP, false},
                                           OutputCase{"RtpMulticast", Qor::IP_ENCAPSULATION_RTP, true},
                                           OutputCase{"UdpMulticast", Qor::IP_ENCAPSULATION_UDP, true}),
                         [](const auto& info) { return std::string(info.param.m_Name); });

} // namespace
