// The MPEG/IP destination worker: framing (1 to 7 packets per datagram, UDP or RTP, source
// addresses auto or manual), multicast MACs, the receiver look-up address, and the gate that
// keeps frames from the output until the destination's MAC address is known. The output is a
// recording implementation of the framework's per-interface output interface.

#include "MpegIpTransmit.h"

#include "EndpointTestSupport.h"

#include "QorNetOutput.h"
#include "QorTsPacket.h"

#include "ZuSlice.h"
#include "ZuTime.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// The addresses handed to SetNic: the tests expect this MAC and IP as the automatic source, and
// the netmask and gateway decide which address's MAC the worker watches.
const Zu::CMacAddress NIC_MAC(std::string("02:11:22:33:44:55"));
const Zu::CIpAddress NIC_IP(std::string("192.168.1.10"));
const Zu::CIpAddress NETMASK(std::string("255.255.255.0"));
const Zu::CIpAddress GATEWAY(std::string("192.168.1.1"));

// Keeps every frame the worker sends as a byte string and lets a test set the configuration state
// the worker watches.
class RecordingOutput : public Qor::NetOutputIf
{
public:
    void SendFrame(const Qor::EthFrame& frame) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const Zu::CSlice<unsigned char> data = frame.GetData();
        // The std::string copies the bytes, so recorded frames outlive the frame object.
        m_Frames.emplace_back(reinterpret_cast<const char*>(data.GetData()), data.GetSize());
    }
    void ConfigureIf(const std::string&) override
    {
        // Any interface name puts the output in the configured state, which the worker needs
        // before it sends (see FollowsTheOutputState).
        SetConfigState(CONFIG_STATE_CONFIGURED);
    }
    void SetTimeout(unsigned long) override {}
    void SetSocketSendBufferSize(int) override {}

    // Changes the announced state without reconfiguring, so a test can take the output down and
    // bring it back.
    void Announce(ConfigState_e state)
    {
        SetConfigState(state);
    }
    // The swap returns only the frames since the last Take and empties the record; tests call it
    // to discard frames from earlier steps.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> frames;
        frames.swap(m_Frames);
        return frames;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Frames;
};

// Offset 0 is the Ethernet destination MAC and offset 6 is the source MAC.
std::string MacOf(const std::string& frame, size_t offset)
{
    Zu::CMacAddress mac;
    for (unsigned long i = 0; i < 6; ++i)
    {
        mac[i] = static_cast<unsigned char>(frame[offset + i]);
    }
    return mac.ToString(true);
}

// In these frames, offset 26 (14 + 12) is the IPv4 source address and 30 (14 + 16) the
// destination.
std::string IpOf(const std::string& frame, size_t offset)
{
    return Zu::CIpAddress(static_cast<unsigned char>(frame[offset]), static_cast<unsigned char>(frame[offset + 1]),
                          static_cast<unsigned char>(frame[offset + 2]), static_cast<unsigned char>(frame[offset + 3]))
        .GetIp();
}

// Big-endian: bytes 0x0F 0xA0 give 4000.
unsigned int Word(const std::string& frame, size_t offset)
{
    return (static_cast<unsigned char>(frame[offset]) << 8) | static_cast<unsigned char>(frame[offset + 1]);
}

// A 188-byte TS packet with sync byte 0x47 whose low continuity nibble follows counter; counter 18
// gives byte 3 = 0x12 and fills the payload with 18 (the value truncated to a byte, so 300 gives
// 44).
Qor::TsPacket Packet(unsigned int counter)
{
    Zu::CSlice<unsigned char> data(188);
    data.GetData()[0] = 0x47;
    data.GetData()[1] = 0x01;
    data.GetData()[2] = 0x00;
    data.GetData()[3] = static_cast<unsigned char>(0x10 | (counter & 0x0F));
    for (unsigned int i = 4; i < 188; ++i)
    {
        data.GetData()[i] = static_cast<unsigned char>(counter);
    }
    return Qor::TsPacket(data);
}

class MpegIpTransmitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pOutput = std::make_shared<RecordingOutput>();
        // Configured before any NIC is selected, so the worker links to a ready output.
        m_pOutput->ConfigureIf("rec0");
        m_pWorker.reset(new MpegIpTransmit());
        // As the destination record runs it; the tests give their own packet counts.
        m_pWorker->SetUseLastTimestamp(true);
        m_pWorker->SetRestampTs(false);
        // Auto off, so the count given by SetTsPacketsPerIpPacket is the one used.
        m_pWorker->SetTsPacketsPerIpPacketAuto(false);
    }

    void TearDown() override
    {
        // The worker is released before the fixture's output.
        m_pWorker.reset();
    }

    void SelectNic()
    {
        m_pWorker->SetNic("rec0", m_pOutput, NIC_MAC, NIC_IP, NETMASK, GATEWAY);
    }

    void Send(unsigned int packets)
    {
        for (unsigned int i = 0; i < packets; ++i)
        {
            // m_Counter runs across calls and tests, so continuity counters keep counting between
            // steps.
            m_pWorker->SendPacketTs(Packet(m_Counter++), Zu::Time::GetTicks27M());
        }
    }

    std::shared_ptr<RecordingOutput> m_pOutput;
    std::unique_ptr<MpegIpTransmit> m_pWorker;
    unsigned int m_Counter = 0;
};

TEST(MpegIpTransmitAddressTest, MulticastMac)
{
    struct Case_t
    {
        const char* group;
        const char* mac;
    };
    for (const Case_t& test : {Case_t{"239.1.2.3", "01:00:5E:01:02:03"}, Case_t{"239.129.2.3", "01:00:5E:01:02:03"},
                               Case_t{"224.0.0.1", "01:00:5E:00:00:01"},
                               Case_t{"233.255.255.255", "01:00:5E:7F:FF:FF"}})
    {
        EXPECT_EQ(test.mac, MpegIpTransmit::GetMulticastMacAddress(Zu::CIpAddress(std::string(test.group))).ToString())
            << test.group;
    }
}

// Whose MAC the monitor looks up: the receiver in the interface's subnet, else the gateway.
TEST(MpegIpTransmitAddressTest, ReceiverLookupAddress)
{
    struct Case_t
    {
        const char* nicIp;
        const char* netmask;
        const char* destination;
        const char* looked;
    };
    const std::vector<Case_t> cases = {
        {"192.168.1.10", "255.255.255.0", "192.168.1.20", "192.168.1.20"},
        {"192.168.1.10", "255.255.255.0", "10.0.0.5", "192.168.1.1"},
        {"0.0.0.0", "255.255.255.0", "10.0.0.5", "10.0.0.5"},
        {"192.168.1.10", "0.0.0.0", "10.0.0.5", "10.0.0.5"},
        {"192.168.1.10", "255.255.0.0", "192.168.7.7", "192.168.7.7"},
    };
    for (const Case_t& test : cases)
    {
        // A fresh worker with a null output: the look-up address needs only the interface's
        // addresses.
        MpegIpTransmit worker;
        worker.SetNic("rec0", nullptr, NIC_MAC, Zu::CIpAddress(std::string(test.nicIp)),
                      Zu::CIpAddress(std::string(test.netmask)), GATEWAY);
        EXPECT_EQ(test.looked, worker.GetTransmitDstAddress(Zu::CIpAddress(std::string(test.destination))).GetIp())
            << test.nicIp << "/" << test.netmask << " -> " << test.destination;
    }
}

// 1 to 7 packets per datagram, UDP or RTP, auto or manual source addresses, to a group.
TEST_F(MpegIpTransmitTest, FramesMulticastDatagrams)
{
    struct Case_t
    {
        unsigned int packets;
        Qor::IpEncapsulation_e encapsulation;
        bool manualSource;
    };
    const std::vector<Case_t> cases = {{1, Qor::IP_ENCAPSULATION_UDP, false}, {7, Qor::IP_ENCAPSULATION_UDP, true},
                                       {4, Qor::IP_ENCAPSULATION_RTP, false}, {7, Qor::IP_ENCAPSULATION_RTP, true}};
    SelectNic();
    m_pWorker->SetDestinationIpAddress(Zu::CIpAddress(std::string("239.1.2.3")));
    m_pWorker->SetDestinationPort(5000);
    m_pWorker->SetSourcePort(4000);
    m_pWorker->SetSourceIp(Zu::CIpAddress(std::string("10.20.30.40")));
    m_pWorker->SetSourceMac(Zu::CMacAddress(std::string("02AABBCCDDEE")));
    for (const Case_t& test : cases)
    {
        SCOPED_TRACE(std::to_string(test.packets) + (test.encapsulation == Qor::IP_ENCAPSULATION_RTP ? " RTP" : " UDP") +
                     (test.manualSource ? " manual" : " auto"));
        const Common::ModeAutoManual_e mode = test.manualSource ? Common::MODE_MANUAL : Common::MODE_AUTO;
        m_pWorker->SetSourceIpMode(mode);
        m_pWorker->SetSourceMacMode(mode);
        m_pWorker->SetEncapsulationMode(test.encapsulation);
        m_pWorker->SetTsPacketsPerIpPacket(static_cast<uint8_t>(test.packets));
        // ResetOutput applies the changed settings; the following Take drops anything sent while
        // they changed.
        m_pWorker->ResetOutput(false);
        ASSERT_TRUE(m_pWorker->IsLinkedToOutput());
        m_pOutput->Take();

        // Three full datagrams' worth, so exactly three frames are expected.
        Send(test.packets * 3);
        const std::vector<std::string> frames = m_pOutput->Take();
        ASSERT_EQ(3u, frames.size());
        const size_t rtp = test.encapsulation == Qor::IP_ENCAPSULATION_RTP ? 12 : 0;
        for (const std::string& frame : frames)
        {
            // For example, 7 packets over RTP give 14 + 20 + 8 + 12 + 1316 = 1370 bytes.
            ASSERT_EQ(14 + 20 + 8 + rtp + 188 * test.packets, frame.size());
            EXPECT_EQ("01:00:5E:01:02:03", MacOf(frame, 0));
            EXPECT_EQ(test.manualSource ? "02:AA:BB:CC:DD:EE" : "02:11:22:33:44:55", MacOf(frame, 6));
            EXPECT_EQ(test.manualSource ? "10.20.30.40" : "192.168.1.10", IpOf(frame, 14 + 12));
            EXPECT_EQ("239.1.2.3", IpOf(frame, 14 + 16));
            // The UDP header starts at 34 (14 + 20): the source port, then the destination port.
            EXPECT_EQ(4000u, Word(frame, 34));
            EXPECT_EQ(5000u, Word(frame, 36));
            if (rtp != 0)
            {
                // 0x80 is RTP version 2 with no padding, extension or CSRCs; the low 7 bits of the
                // next byte, the marker masked off, hold payload type 33.
                EXPECT_EQ(0x80u, static_cast<unsigned char>(frame[42]));
                EXPECT_EQ(33u, static_cast<unsigned char>(frame[43]) & 0x7F);
            }
            // The first TS packet's sync byte follows the headers directly.
            EXPECT_EQ(0x47, frame[42 + rtp]);
        }
    }
}

// A unicast destination sends nothing until the receiver's MAC is known, nothing after it is
// lost or the destination changes, and never to the zero address.
TEST_F(MpegIpTransmitTest, UnicastWaitsForTheReceiverMac)
{
    EndpointTest::StdoutCapture capture;
    SelectNic();
    m_pWorker->SetTsPacketsPerIpPacket(7);
    m_pWorker->SetDestinationPort(5000);
    m_pWorker->SetDestinationIpAddress(Zu::CIpAddress(std::string("10.0.0.5")));
    m_pWorker->ResetOutput(false);
    EXPECT_EQ("192.168.1.1", m_pWorker->GetMonitoredAddress().GetIp());
    // Two full datagrams, yet none leaves while the MAC is unknown.
    Send(14);
    EXPECT_TRUE(m_pOutput->Take().empty());

    // The looked-up MAC fills the frame's destination MAC, while the IP destination stays
    // 10.0.0.5.
    m_pWorker->UpdateMacAddress(Zu::CMacAddress(std::string("02:00:00:00:00:99")));
    Send(14);
    std::vector<std::string> frames = m_pOutput->Take();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ("02:00:00:00:00:99", MacOf(frames[0], 0));
    EXPECT_EQ("10.0.0.5", IpOf(frames[0], 30));

    // An empty MAC counts as losing the receiver; the line is expected exactly once.
    m_pWorker->UpdateMacAddress(Zu::CMacAddress());
    Send(14);
    EXPECT_TRUE(m_pOutput->Take().empty());
    EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(), "Lost Unicast Receiver."));

    m_pWorker->UpdateMacAddress(Zu::CMacAddress(std::string("02:00:00:00:00:99")));
    Send(7);
    EXPECT_EQ(1u, m_pOutput->Take().size());
    // A new destination: the old receiver's MAC is not used for it.
    m_pWorker->SetDestinationIpAddress(Zu::CIpAddress(std::string("192.168.1.77")));
    // Sent with the new destination before ResetOutput; the Take below covers this send and the
    // one after the reset, so neither reaches the output.
    Send(7);
    m_pWorker->ResetOutput(false);
    EXPECT_EQ("192.168.1.77", m_pWorker->GetMonitoredAddress().GetIp());
    Send(7);
    EXPECT_TRUE(m_pOutput->Take().empty());
    m_pWorker->UpdateMacAddress(Zu::CMacAddress(std::string("02:00:00:00:00:77")));
    Send(7);
    frames = m_pOutput->Take();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("02:00:00:00:00:77", MacOf(frames[0], 0));
    EXPECT_EQ("192.168.1.77", IpOf(frames[0], 30));
}

// The output's state: frames go only to a configured output; a new output replaces the old one.
TEST_F(MpegIpTransmitTest, FollowsTheOutputState)
{
    SelectNic();
    m_pWorker->SetTsPacketsPerIpPacket(1);
    m_pWorker->SetDestinationIpAddress(Zu::CIpAddress(std::string("239.1.2.3")));
    m_pWorker->ResetOutput(false);
    Send(1);
    EXPECT_EQ(1u, m_pOutput->Take().size());

    // While reconfiguring the output gets nothing, and configured again it receives once more.
    m_pOutput->Announce(Qor::NetOutputIf::CONFIG_STATE_RECONFIGURING);
    Send(1);
    EXPECT_TRUE(m_pOutput->Take().empty());
    m_pOutput->Announce(Qor::NetOutputIf::CONFIG_STATE_CONFIGURED);
    Send(1);
    EXPECT_EQ(1u, m_pOutput->Take().size());

    std::shared_ptr<RecordingOutput> other = std::make_shared<RecordingOutput>();
    // Moving to rec1, whose output is not configured yet.
    m_pWorker->SetNic("rec1", other, NIC_MAC, NIC_IP, NETMASK, GATEWAY);
    Send(1);
    EXPECT_TRUE(other->Take().empty()); // not configured yet
    other->ConfigureIf("rec1");
    m_pOutput->Announce(Qor::NetOutputIf::CONFIG_STATE_CONFIGURED); // the old one no longer counts
    Send(1);
    EXPECT_TRUE(m_pOutput->Take().empty());
    // Exactly one frame: the packet sent while rec1 was unconfigured does not reach it later
    // either.
    EXPECT_EQ(1u, other->Take().size());
    EXPECT_EQ("rec1", m_pWorker->GetNic());
}

// A worker no setter told about its source addresses, source port or packet count (a record
// that leaves them unset) sends from the interface's IP and MAC, from its destination port, with
// the route's count; a source port given later is used, and 0 again means the destination port.
TEST_F(MpegIpTransmitTest, UnsetSourceFieldsReadAsAutomatic)
{
    // A local worker that is never told the auto-count setting, the source modes or a source port;
    // it shares the fixture's output and counter.
    MpegIpTransmit worker;
    worker.SetUseLastTimestamp(true);
    worker.SetRestampTs(false);
    worker.SetNic("rec0", m_pOutput, NIC_MAC, NIC_IP, NETMASK, GATEWAY);
    worker.SetDestinationIpAddress(Zu::CIpAddress(std::string("239.1.2.3")));
    worker.SetDestinationPort(5000);
    worker.ResetOutput(false);
    // No count yet: the route has not announced one, and nothing is lowered to 1 meanwhile.
    EXPECT_EQ(7u, worker.GetTpPerPacket());
    // Takes effect without ResetOutput: the frames below carry 3 packets each.
    worker.SetTsPacketsPerIpPacketNow(3);
    ASSERT_TRUE(worker.IsLinkedToOutput());
    m_pOutput->Take();
    const auto send = [&](unsigned int packets) {
        for (unsigned int i = 0; i < packets; ++i)
        {
            worker.SendPacketTs(Packet(m_Counter++), Zu::Time::GetTicks27M());
        }
        return m_pOutput->Take();
    };
    std::vector<std::string> frames = send(6);
    ASSERT_EQ(2u, frames.size());
    for (const std::string& frame : frames)
    {
        ASSERT_EQ(14 + 20 + 8 + 188 * 3u, frame.size());
        EXPECT_EQ(NIC_MAC.ToString(true), MacOf(frame, 6));
        EXPECT_EQ(NIC_IP.GetIp(), IpOf(frame, 14 + 12));
        // No source port given, so the source port equals the destination port, 5000.
        EXPECT_EQ(5000u, Word(frame, 34));
        EXPECT_EQ(5000u, Word(frame, 36));
    }
    worker.SetSourcePort(4000);
    worker.ResetOutput(false);
    frames = send(3);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(4000u, Word(frames[0], 34));
    worker.SetSourcePort(0);
    worker.SetDestinationPort(6000);
    // With the source port back to 0, the new destination port 6000 is used for both ports.
    worker.ResetOutput(false);
    frames = send(3);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(6000u, Word(frames[0], 34));
    EXPECT_EQ(6000u, Word(frames[0], 36));
}

// With restamping on, frames pass dropper, scheduler and impairer on their way out.
TEST_F(MpegIpTransmitTest, RestampPathReachesTheOutput)
{
    m_pWorker->SetRestampTs(true);
    // A repeated call with the same value must leave restamping on.
    m_pWorker->SetRestampTs(true);
    EXPECT_TRUE(m_pWorker->IsRestamp());
    SelectNic();
    // Two packets per datagram, so 4 packets give 2 frames on each path.
    m_pWorker->SetTsPacketsPerIpPacket(2);
    m_pWorker->SetDestinationIpAddress(Zu::CIpAddress(std::string("239.1.2.3")));
    m_pWorker->ResetOutput(false);
    Send(4);
    EXPECT_EQ(2u, m_pOutput->Take().size());
    // Switched off without ResetOutput, frames still reach the output directly.
    m_pWorker->SetRestampTs(false);
    Send(4);
    EXPECT_EQ(2u, m_pOutput->Take().size());
}

// Setters with rules of their own.
TEST_F(MpegIpTransmitTest, SetterRules)
{
    EndpointTest::StdoutCapture capture;
    m_pWorker->SetFecTransmissionMode(MpegIpTransmit::FEC_TRANSMISSION_COLUMNS);
    m_pWorker->SetFecRows(4);
    m_pWorker->SetFecCols(5);
    // In columns-only mode the 4 rows are not reported, only the columns.
    EXPECT_EQ(0u, m_pWorker->GetEncapConfig().m_FecRows);
    EXPECT_EQ(5u, m_pWorker->GetEncapConfig().m_FecColumns);
    m_pWorker->SetFecTransmissionMode(MpegIpTransmit::FEC_TRANSMISSION_ROWS_AND_COLUMNS);
    // Switching to rows and columns brings back the rows set earlier.
    EXPECT_EQ(4u, m_pWorker->GetEncapConfig().m_FecRows);
    m_pWorker->SetFecTransmissionMode(MpegIpTransmit::FEC_TRANSMISSION_OFF);
    EXPECT_FALSE(m_pWorker->GetEncapConfig().m_FecEnabled);

    SelectNic();
    m_pWorker->SetSourceIpMode(Common::MODE_AUTO);
    m_pWorker->SetSourceIp(Zu::CIpAddress(std::string("10.9.9.9")));
    // In auto mode the manual address is ignored and the interface's IP is used.
    EXPECT_EQ("192.168.1.10", m_pWorker->GetEncapConfig().m_SourceIp.GetIp());
    m_pWorker->SetSourceIpMode(static_cast<Common::ModeAutoManual_e>(7));
    // Mode 7 is unknown: the line is printed once and the source IP stays the interface's.
    EXPECT_EQ("192.168.1.10", m_pWorker->GetEncapConfig().m_SourceIp.GetIp());
    EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(), "Unknown Ip Mode 7"));

    m_pWorker->SetTsPacketsPerIpPacket(3);
    m_pWorker->ResetOutput(false);
    // With auto off, the value is stored only, and the count stays 3.
    m_pWorker->SetTsPacketsPerIpPacketNow(6); // manual mode: stored only
    EXPECT_EQ(3u, m_pWorker->GetTpPerPacket());
    m_pWorker->SetTsPacketsPerIpPacketAuto(true);
    // Auto on plus ResetOutput picks up the stored 6; later calls apply at once.
    m_pWorker->ResetOutput(false);
    EXPECT_EQ(6u, m_pWorker->GetTpPerPacket());
    m_pWorker->SetTsPacketsPerIpPacketNow(5);
    EXPECT_EQ(5u, m_pWorker->GetTpPerPacket());

    // The untimed SendPacket path, with no bitrate known, prints the zero-bitrate line once.
    m_pWorker->SendPacket(Packet(0));
    EXPECT_EQ(1u, EndpointTest::CountOf(capture.Text(), "Packet was attempted to be sent with zero bitrate."));
}
} // namespace
