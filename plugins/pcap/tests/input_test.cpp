// PcapNetInputIf on a real veth pair: UDP sent from the peer namespace is captured, filtered by
// destination address and port, on the other end.

#include "PcapNetFile.h"
#include "PcapNetInputIf.h"
#include "PcapNetOutputIf.h"
#include "PcapTestSupport.h"

#include "QorEthFrame.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <dirent.h>
#include <fstream>
#include <memory>
#include <sys/time.h>

using namespace PcapTest;

namespace
{
const unsigned int PORT = 5004;
const unsigned int OTHER_PORT = 5006;
const Zu::CIpAddress GROUP(239, 1, 2, 3);
const char MARKER[] = "QORCAPT";

// Our datagrams carry MARKER, a kind letter and a sequence number.
enum Kind : char
{
    WARM_UP = 'W',
    FENCE = 'F',
    TRAFFIC = 'D',
    TRAILER = 'T',
};

struct Datagram
{
    Zu::CIpAddress m_Destination;
    uint16_t m_Port = 0;
    char m_Kind = 0;
    uint32_t m_Sequence = 0;
};

// One of our datagrams in a captured Ethernet frame, if it is one.
bool ParseDatagram(const Qor::EthFrame& frame, Datagram& out)
{
    if (frame.GetEtherType() != Qor::EthFrame::ETHERTYPE_IPV4)
    {
        return false;
    }
    const Qor::IpPacket ip = frame.GetIpPacket();
    if (!ip.IsValid() || !ip.IsUdp() || ip.GetUdpPayloadSize() < sizeof(MARKER) + 4)
    {
        return false;
    }
    const unsigned char* payload = ip.GetUdpPayload();
    if (std::memcmp(payload, MARKER, sizeof(MARKER) - 1) != 0)
    {
        return false;
    }
    out.m_Destination = ip.GetDestinationIp();
    out.m_Port = ip.GetUdpDestinationPort();
    out.m_Kind = static_cast<char>(payload[sizeof(MARKER) - 1]);
    std::memcpy(&out.m_Sequence, payload + sizeof(MARKER), 4);
    return true;
}

// A UDP socket in the sending namespace; multicast leaves through its veth end.
class UdpSender
{
public:
    UdpSender(const TestSupport::VethPair& veth)
    {
        TestSupport::VethPair::RunIn(veth.NsA(), [&] { m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        in_addr local{};
        inet_pton(AF_INET, veth.AddrA().c_str(), &local);
        if (m_Fd >= 0 && setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) != 0)
        {
            close(m_Fd);
            m_Fd = -1;
        }
    }

    ~UdpSender()
    {
        if (m_Fd >= 0)
        {
            close(m_Fd);
        }
    }

    bool Ok() const
    {
        return m_Fd >= 0;
    }

    bool Send(const Zu::CIpAddress& destination, unsigned int port, char kind, uint32_t sequence)
    {
        unsigned char payload[64] = {};
        std::memcpy(payload, MARKER, sizeof(MARKER) - 1);
        payload[sizeof(MARKER) - 1] = static_cast<unsigned char>(kind);
        std::memcpy(payload + sizeof(MARKER), &sequence, 4);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(destination.GetIpInt());
        return sendto(m_Fd, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(sizeof(payload));
    }

private:
    int m_Fd = -1;
};

// The input's subscriber. Until the fence datagram arrives it only notes warm-up datagrams;
// at the fence it resets the input's counters from the capture thread, so from then on its own
// counts and the input's count exactly the same frames.
class FrameLog
{
public:
    explicit FrameLog(PcapNetInputIf& input, PcapNetFile* writer = nullptr)
        : m_Input(input)
        , m_pWriter(writer)
    {
    }

    void On(const Qor::EthFrame& frame)
    {
        Datagram datagram;
        const bool ours = ParseDatagram(frame, datagram);
        std::lock_guard<std::mutex> lock(m_Lock);
        if (ours && datagram.m_Kind == WARM_UP)
        {
            m_WarmedUp = true;
        }
        if (ours && datagram.m_Kind == FENCE)
        {
            m_Input.ResetCounters();
            m_Fenced = true;
            m_Frames = 0;
            m_Bytes = 0;
            m_Datagrams.clear();
            m_Timestamps.clear();
            return;
        }
        if (!m_Fenced)
        {
            return;
        }
        ++m_Frames;
        m_Bytes += frame.GetDataLength();
        m_Timestamps.push_back(frame.GetTimestamp());
        if (ours)
        {
            m_Datagrams.push_back(datagram);
        }
        if (m_pWriter != nullptr)
        {
            m_pWriter->Write(frame);
        }
    }

    bool WarmedUp()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_WarmedUp;
    }

    bool Fenced()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Fenced;
    }

    bool HasTrailer()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return !m_Datagrams.empty() && m_Datagrams.back().m_Kind == TRAILER;
    }

    std::vector<Datagram> Datagrams()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Datagrams;
    }

    std::vector<unsigned long> Timestamps()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Timestamps;
    }

    uint64_t Frames()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Frames;
    }

    uint64_t Bytes()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Bytes;
    }

private:
    PcapNetInputIf& m_Input;
    PcapNetFile* m_pWriter;
    std::mutex m_Lock;
    bool m_WarmedUp = false;
    bool m_Fenced = false;
    uint64_t m_Frames = 0;
    uint64_t m_Bytes = 0;
    std::vector<Datagram> m_Datagrams;
    std::vector<unsigned long> m_Timestamps;
};

// Frames of the test EtherType that arrive after the log's fence, on top of the log.
class TestFrameRecorder
{
public:
    explicit TestFrameRecorder(FrameLog& log)
        : m_Log(log)
    {
    }

    void On(const Qor::EthFrame& frame)
    {
        m_Log.On(frame);
        if (frame.GetEtherType() == TEST_ETHERTYPE && m_Log.Fenced())
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Frames.emplace_back(frame.GetBytes(), frame.GetBytes() + frame.GetDataLength());
        }
    }

    std::vector<Bytes> Frames()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Frames;
    }

private:
    FrameLog& m_Log;
    std::mutex m_Lock;
    std::vector<Bytes> m_Frames;
};

unsigned long WallClockMicroseconds()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<unsigned long>(now.tv_sec) * 1000000UL + static_cast<unsigned long>(now.tv_usec);
}

// Threads of this process with the given name.
int CountThreadsNamed(const std::string& name)
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
    {
        return -1;
    }
    while (dirent* entry = readdir(tasks))
    {
        if (entry->d_name[0] == '.')
        {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        count += text == name ? 1 : 0;
    }
    closedir(tasks);
    return count;
}

class PcapInputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PrintCapture::Instance().Clear();
        ASSERT_TRUE(m_Veth.Ok());
        m_AddrB = Zu::CIpAddress(m_Veth.AddrB());
        m_Input.reset(new PcapNetInputIf());
    }

    void TearDown() override
    {
        m_Input.reset();
    }

    // libpcap looks for the interface, and the capture thread opens it, in the calling thread's
    // namespace.
    bool ConfigureAndStart(const std::string& name, const Zu::CIpAddress& address, unsigned int port)
    {
        bool configured = false;
        TestSupport::VethPair::RunIn(m_Veth.NsB(), [&] {
            configured = m_Input->Configure(name, address, port);
            m_Input->Start();
        });
        return configured;
    }

    // Sends warm-up datagrams (matching every filter used here) until one is seen, which also
    // settles the sender's neighbour entry, then the fence.
    void WarmUpAndFence(UdpSender& sender, FrameLog& log)
    {
        uint32_t sequence = 0;
        ASSERT_TRUE(WaitUntil([&] {
            if (sequence % 40 == 0)
            {
                sender.Send(m_AddrB, PORT, WARM_UP, sequence);
            }
            ++sequence;
            return log.WarmedUp();
        }));
        ASSERT_TRUE(sender.Send(m_AddrB, PORT, FENCE, 0));
        ASSERT_TRUE(WaitUntil([&] { return log.Fenced(); }));
    }

    TestSupport::VethPair m_Veth{"10.77.43"};
    Zu::CIpAddress m_AddrB;
    std::unique_ptr<PcapNetInputIf> m_Input;
};

TEST(PcapInputFilter, ExpressionIsBuiltFromTheAddressAndPortValues)
{
    struct Case
    {
        Zu::CIpAddress m_Address;
        unsigned int m_Port;
        const char* m_Expected;
    };
    const std::vector<Case> cases = {
        {Zu::CIpAddress(0, 0, 0, 0), 0, ""},
        {Zu::CIpAddress(10, 1, 2, 3), 0, "dst host 10.1.2.3"},
        {Zu::CIpAddress(0, 0, 0, 0), 5004, "dst port 5004"},
        {Zu::CIpAddress(239, 1, 1, 1), 65535, "dst host 239.1.1.1 && dst port 65535"},
        {Zu::CIpAddress(192, 168, 10, 1), 1, "dst host 192.168.10.1 && dst port 1"},
        {Zu::CIpAddress(10, 1, 0, 9), 80, "dst host 10.1.0.9 && dst port 80"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(GenerateFilterExpression(c.m_Address, c.m_Port), c.m_Expected);
    }
}

TEST_F(PcapInputTest, ConfigureChecksTheInterfaceAndTheFilter)
{
    struct Case
    {
        std::string m_Interface;
        unsigned int m_Port;
        bool m_Expected;
        const char* m_Message;
    };
    const std::vector<Case> cases = {
        {m_Veth.IfB(), PORT, true, nullptr},
        {"lo", 0, true, nullptr},
        {"qorabsent0", PORT, false,
         "Error attempting to configure interface(qorabsent0). The selected interface could not be found."},
        // The other end lives in the other namespace.
        {m_Veth.IfA(), PORT, false, "Error attempting to configure interface("},
        {m_Veth.IfB(), 70000, false, "Couldn't install filter dst host 10.77.43.2 && dst port 70000: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Interface + ":" + std::to_string(c.m_Port));
        PrintCapture::Instance().Clear();
        bool result = !c.m_Expected;
        TestSupport::VethPair::RunIn(m_Veth.NsB(), [&] { result = m_Input->Configure(c.m_Interface, m_AddrB, c.m_Port); });
        EXPECT_EQ(result, c.m_Expected);
        EXPECT_EQ(PrintCapture::Instance().Lines().size(), c.m_Message == nullptr ? 0u : 1u);
        if (c.m_Message != nullptr)
        {
            EXPECT_EQ(PrintCapture::Instance().CountStartingWith(c.m_Message), 1u);
        }
    }
}

// The same traffic (to the address and port, to the address on another port, to a group on the
// port, to a group on another port) under each filter: only what matches reaches the
// subscriber and the counters; what the capture wrote to a file is what capinfos and tshark see.
TEST_F(PcapInputTest, OnlyMatchingPacketsAreDeliveredAndCounted)
{
    struct Case
    {
        const char* m_Name;
        Zu::CIpAddress m_Address;
        unsigned int m_Port;
        std::vector<int> m_Kinds; // which of the four destinations pass
    };
    const std::vector<Case> cases = {
        {"address and port", m_AddrB, PORT, {0}},
        {"address", m_AddrB, 0, {0, 1}},
        {"port", Zu::CIpAddress(0, 0, 0, 0), PORT, {0, 2}},
        {"none", Zu::CIpAddress(0, 0, 0, 0), 0, {0, 1, 2, 3}},
    };
    const std::vector<std::pair<Zu::CIpAddress, unsigned int>> destinations = {
        {m_AddrB, PORT}, {m_AddrB, OTHER_PORT}, {GROUP, PORT}, {GROUP, OTHER_PORT}};
    const uint32_t rounds = 50;
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    UdpSender sender(m_Veth);
    ASSERT_TRUE(sender.Ok());

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        const std::string path = dir.File(std::string("capture-") + std::to_string(c.m_Port) + ".pcap");
        PcapNetFile writer;
        ASSERT_TRUE(writer.ConfigureFile(path, Qor::NetFile::NET_FILE_MODE_WRITE, 0));
        FrameLog log(*m_Input, &writer);
        const auto functor = Zu::MakeFunctor<&FrameLog::On>(&log);
        m_Input->Subscribe(functor);
        ASSERT_TRUE(ConfigureAndStart(m_Veth.IfB(), c.m_Address, c.m_Port));
        WarmUpAndFence(sender, log);
        const unsigned long sendStart = WallClockMicroseconds();

        for (uint32_t i = 0; i < rounds; ++i)
        {
            for (const auto& destination : destinations)
            {
                ASSERT_TRUE(sender.Send(destination.first, destination.second, TRAFFIC, i));
            }
        }
        ASSERT_TRUE(sender.Send(m_AddrB, PORT, TRAILER, rounds));
        // The link keeps order: once the trailer is in, everything sent before it is too.
        ASSERT_TRUE(WaitUntil([&] { return log.HasTrailer(); }));

        const Qor::NetInputIf::Counters_t counters = m_Input->GetCounters();
        m_Input->Stop();
        m_Input->Unsubscribe(functor);
        writer.Close();

        std::vector<int> perKind(destinations.size(), 0);
        for (const auto& datagram : log.Datagrams())
        {
            if (datagram.m_Kind != TRAFFIC)
            {
                continue;
            }
            for (size_t k = 0; k < destinations.size(); ++k)
            {
                if (datagram.m_Destination == destinations[k].first && datagram.m_Port == destinations[k].second)
                {
                    ++perKind[k];
                }
            }
        }
        std::vector<int> expected(destinations.size(), 0);
        for (int k : c.m_Kinds)
        {
            expected[static_cast<size_t>(k)] = static_cast<int>(rounds);
        }
        EXPECT_EQ(perKind, expected);
        if (c.m_Kinds.size() < destinations.size())
        {
            // Nothing of ours beyond the matching traffic and the trailer.
            EXPECT_EQ(log.Datagrams().size(), c.m_Kinds.size() * rounds + 1);
        }
        EXPECT_EQ(counters.m_Packets, log.Frames());
        EXPECT_EQ(counters.m_Bytes, log.Bytes());
        // Capture times in microseconds of the wall clock.
        for (unsigned long timestamp : log.Timestamps())
        {
            EXPECT_GE(timestamp + 1000000, sendStart);
            EXPECT_LE(timestamp, WallClockMicroseconds() + 1000000);
        }

        EXPECT_EQ(Capinfos(path, "-c", "Number of packets:"), std::to_string(log.Frames()));
        EXPECT_EQ(Capinfos(path, "-d", "Data size:"), std::to_string(log.Bytes()));
        if (c.m_Kinds.size() == 1)
        {
            std::string output;
            ASSERT_EQ(TestSupport::Run({"tshark", "-r", path, "-Y", "udp", "-T", "fields", "-e", "ip.dst", "-e",
                                        "udp.dstport"},
                                       &output),
                      0);
            std::string expectedText;
            for (uint32_t i = 0; i <= rounds; ++i)
            {
                expectedText += m_Veth.AddrB() + "\t" + std::to_string(PORT) + "\n";
            }
            EXPECT_EQ(output, expectedText);
        }
        EXPECT_EQ(m_Input->GetCounters().m_Packets, 0u);
    }
}

// A frame of exactly 9022 bytes is delivered; one byte more is cut by the capture and dropped
// with a message, and the counters do not count it.
TEST_F(PcapInputTest, FramesOverTheSizeLimitAreDroppedAndNotCounted)
{
    for (const auto& end : {std::make_pair(m_Veth.NsA(), m_Veth.IfA()), std::make_pair(m_Veth.NsB(), m_Veth.IfB())})
    {
        ASSERT_EQ(TestSupport::VethPair::ExecIn(end.first, {"ip", "link", "set", "dev", end.second, "mtu", "9200"}), 0);
    }
    UdpSender sender(m_Veth);
    ASSERT_TRUE(sender.Ok());
    PcapNetOutputIf output;
    output.SetTimeout(10000000);
    TestSupport::VethPair::RunIn(m_Veth.NsA(), [&] { output.ConfigureIf(m_Veth.IfA()); });
    ASSERT_TRUE(output.IsOpen());

    FrameLog log(*m_Input);
    TestFrameRecorder recorder(log);
    m_Input->Subscribe(Zu::MakeFunctor<&TestFrameRecorder::On>(&recorder));
    ASSERT_TRUE(ConfigureAndStart(m_Veth.IfB(), Zu::CIpAddress(0, 0, 0, 0), 0));
    WarmUpAndFence(sender, log);
    PrintCapture::Instance().Clear();

    const std::vector<size_t> sizes = {9022, 9023, 60, 9000};
    for (uint32_t i = 0; i < sizes.size(); ++i)
    {
        output.SendFrame(MakeFrame(FrameBytes(i, sizes[i]), Now()));
        output.WaitForPendingFrames();
    }
    ASSERT_TRUE(sender.Send(m_AddrB, PORT, TRAILER, 0));
    ASSERT_TRUE(WaitUntil([&] { return log.HasTrailer(); }));
    const Qor::NetInputIf::Counters_t counters = m_Input->GetCounters();
    m_Input->Stop();

    const std::vector<Bytes> ours = recorder.Frames();
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_EQ(ours[0], FrameBytes(0, 9022));
    EXPECT_EQ(ours[1], FrameBytes(2, 60));
    EXPECT_EQ(ours[2], FrameBytes(3, 9000));
    EXPECT_EQ(PrintCapture::Instance().CountStartingWith("Error reading packet from interface. Invalid packet size."), 1u);
    EXPECT_EQ(counters.m_Packets, log.Frames());
    EXPECT_EQ(counters.m_Bytes, log.Bytes());
}

// Start twice runs one capture thread; Stop ends it and the counters read zero afterwards.
TEST_F(PcapInputTest, OneCaptureThreadAndZeroCountersAfterStop)
{
    UdpSender sender(m_Veth);
    ASSERT_TRUE(sender.Ok());
    FrameLog log(*m_Input);
    m_Input->Subscribe(Zu::MakeFunctor<&FrameLog::On>(&log));
    ASSERT_TRUE(ConfigureAndStart(m_Veth.IfB(), m_AddrB, PORT));
    TestSupport::VethPair::RunIn(m_Veth.NsB(), [&] { m_Input->Start(); });
    // The thread names itself once it runs; after the warm-up there is still exactly one.
    EXPECT_TRUE(WaitUntil([&] { return CountThreadsNamed(PcapNetInputIf::THREAD_NAME) == 1; }));
    WarmUpAndFence(sender, log);
    EXPECT_EQ(CountThreadsNamed(PcapNetInputIf::THREAD_NAME), 1);
    for (uint32_t i = 0; i < 10; ++i)
    {
        ASSERT_TRUE(sender.Send(m_AddrB, PORT, TRAFFIC, i));
    }
    ASSERT_TRUE(WaitUntil([&] { return m_Input->GetCounters().m_Packets == 10; }));
    EXPECT_EQ(m_Input->GetCounters().m_Bytes, log.Bytes());
    m_Input->ResetCounters();
    EXPECT_EQ(m_Input->GetCounters().m_Packets, 0u);
    EXPECT_EQ(m_Input->GetCounters().m_Bytes, 0u);

    m_Input->Stop();
    EXPECT_EQ(CountThreadsNamed(PcapNetInputIf::THREAD_NAME), 0);
    EXPECT_FALSE(m_Input->IsOpen());
    const Qor::NetInputIf::Counters_t counters = m_Input->GetCounters();
    EXPECT_EQ(counters.m_Packets, 0u);
    EXPECT_EQ(counters.m_Bytes, 0u);
    EXPECT_EQ(counters.m_Drops, 0u);
    m_Input->Stop();
}

// Starting and stopping at every moment of the capture thread's cycle (opening, resetting the
// counters, capturing, retrying an interface it cannot open) while another thread reads and
// resets the counters and traffic flows: Stop always returns, nothing touches a closed handle
// (the sanitizer builds check that).
TEST_F(PcapInputTest, StopNeverWaitsOnTheCaptureThreadAndCountersSurviveIt)
{
    UdpSender sender(m_Veth);
    ASSERT_TRUE(sender.Ok());
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        while (!stop)
        {
            const Qor::NetInputIf::Counters_t counters = m_Input->GetCounters();
            (void)counters;
            if (++reads % 16 == 0)
            {
                m_Input->ResetCounters();
            }
        }
    });
    std::thread traffic([&] {
        uint32_t i = 0;
        while (!stop)
        {
            sender.Send(m_AddrB, PORT, TRAFFIC, i++);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    FrameLog log(*m_Input);
    m_Input->Subscribe(Zu::MakeFunctor<&FrameLog::On>(&log));
    ASSERT_TRUE(ConfigureAndStart(m_Veth.IfB(), m_AddrB, PORT));
    for (int i = 0; i < 60; ++i)
    {
        if (i % 3 == 0)
        {
            ASSERT_TRUE(WaitUntil([&] { return m_Input->IsOpen(); }));
        }
        else if (i % 3 == 1)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(i * 50));
        }
        m_Input->Stop();
        EXPECT_FALSE(m_Input->IsOpen());
        TestSupport::VethPair::RunIn(m_Veth.NsB(), [&] { m_Input->Start(); });
    }
    m_Input->Stop();
    // A capture thread that cannot open its interface (configured in the other namespace,
    // absent in its own) retries every second; Stop ends it in its wait.
    PrintCapture::Instance().Clear();
    TestSupport::VethPair::RunIn(m_Veth.NsA(), [&] { EXPECT_TRUE(m_Input->Configure(m_Veth.IfA(), m_AddrB, PORT)); });
    TestSupport::VethPair::RunIn(m_Veth.NsB(), [&] { m_Input->Start(); });
    ASSERT_TRUE(WaitUntil([&] { return PrintCapture::Instance().CountStartingWith("Failed to activate: ") > 0; }));
    m_Input->Stop();
    EXPECT_FALSE(m_Input->IsOpen());
    // The same object captures again once its interface is there.
    TestSupport::VethPair::RunIn(m_Veth.NsB(), [&] {
        EXPECT_TRUE(m_Input->Configure(m_Veth.IfB(), m_AddrB, PORT));
        m_Input->Start();
    });
    ASSERT_TRUE(WaitUntil([&] { return m_Input->IsOpen(); }));
    m_Input->Stop();
    stop = true;
    reader.join();
    traffic.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(m_Input->GetCounters().m_Packets, 0u);
}

// pcap_activate's warnings (promiscuous mode not supported, ...) are logged and the capture
// goes on; its errors fail the open.
TEST(PcapInputActivation, WarningsAreLoggedAndCaptureGoesOn)
{
    struct Case
    {
        int m_Status;
        bool m_Accepted;
        const char* m_Message;
    };
    const std::vector<Case> cases = {
        {0, true, nullptr},
        {PCAP_WARNING_PROMISC_NOTSUP, true, "Activated with a warning: "},
        {PCAP_WARNING, true, "Activated with a warning: "},
        {PCAP_ERROR, false, "Failed to activate: "},
        {PCAP_ERROR_NO_SUCH_DEVICE, false, "Failed to activate: "},
        {PCAP_ERROR_PERM_DENIED, false, "Failed to activate: "},
    };
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t* handle = pcap_create("lo", error);
    ASSERT_NE(handle, nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Status);
        PrintCapture::Instance().Clear();
        EXPECT_EQ(PcapNetInputIf::AcceptActivation(handle, c.m_Status), c.m_Accepted);
        const auto lines = PrintCapture::Instance().Lines();
        ASSERT_EQ(lines.size(), c.m_Message == nullptr ? 0u : 1u);
        if (c.m_Message != nullptr)
        {
            EXPECT_EQ(lines[0].rfind(c.m_Message, 0), 0u) << lines[0];
            // Never an empty reason.
            EXPECT_GT(lines[0].size(), std::string(c.m_Message).size());
        }
    }
    pcap_close(handle);
}
} // namespace
