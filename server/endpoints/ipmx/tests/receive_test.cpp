// The IPMX source worker on the real "dravane" input, fed over a veth pair by the real output
// (through the "pcap" network output) from a peer namespace: a source with only a video leg
// runs, a named sender is the only one heard, and no report runs after the input is torn down.

#include "IpmxReceive.h"
#include "IpmxTestSupport.h"

#include "QorIpmx.h"
#include "QorPlugin.h"
#include "QorPluginFactory.h"

#include "ZuThread.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
const char* const GROUP = "239.94.1.1";
const uint16_t VIDEO_PORT = 5004;

// What the worker hands on (on the input's receive thread) and reports (on the schedule's).
struct Heard
{
    std::atomic<size_t> m_Video{0};
    std::atomic<size_t> m_Reports{0};
    std::atomic<bool> m_TornDown{false};
    std::atomic<size_t> m_LateReports{0};

    void OnVideo(const Qor::AccessUnit&)
    {
        ++m_Video;
    }
    void OnStatus(int)
    {
        ++m_Reports;
        if (m_TornDown.load())
        {
            ++m_LateReports;
        }
    }
};

// Counts the datagrams of a group's port in this namespace, from any sender: once it heard a
// burst, so did the input.
class GroupListener
{
public:
    GroupListener(const std::string& interfaceAddress)
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(VIDEO_PORT);
        inet_pton(AF_INET, GROUP, &local.sin_addr);
        bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        ip_mreq request{};
        inet_pton(AF_INET, GROUP, &request.imr_multiaddr);
        inet_pton(AF_INET, interfaceAddress.c_str(), &request.imr_interface);
        setsockopt(m_Fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
        m_Thread = std::thread([this] {
            char buffer[4096];
            while (!m_Quit.load())
            {
                pollfd waitFor = {m_Fd, POLLIN, 0};
                if (poll(&waitFor, 1, 20) > 0 && recv(m_Fd, buffer, sizeof(buffer), 0) > 0)
                {
                    ++m_Count;
                }
            }
        });
    }
    ~GroupListener()
    {
        m_Quit.store(true);
        m_Thread.join();
        close(m_Fd);
    }
    size_t Count() const
    {
        return m_Count.load();
    }

private:
    int m_Fd = -1;
    std::atomic<size_t> m_Count{0};
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

class IpmxReceiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Qor::Plugin::Instance().Initialize("pcap"));
        ASSERT_TRUE(Qor::Plugin::Instance().Initialize(IpmxReceive::PLUGIN_KEY));
        m_pLink.reset(new TestSupport::PeerLink("10.94.1", "r"));
        ASSERT_TRUE(m_pLink->Ok());
        m_Units = IpmxTest::ReadUnits(IpmxTest::FixturePath("h264_aac.ts", true), false);
        ASSERT_EQ(m_Units.m_Video.size(), 25u);
        m_pWorker.reset(new IpmxReceive(m_Schedule));
        m_pWorker->SubscribeVideoAu(Zu::MakeFunctor<&Heard::OnVideo>(&m_Heard));
        m_pWorker->SubscribeIpmxStatus(Zu::MakeFunctor<&Heard::OnStatus>(&m_Heard));
        m_SchedulerThread.Run();
    }

    void TearDown() override
    {
        m_pWorker.reset();
        m_pOutput.reset();
        m_SchedulerThread.Cancel();
        m_pNet.reset();
        m_pLink.reset();
    }

    // Only the video leg, multicast, on the link's local end.
    void ConfigureVideoLeg()
    {
        m_pWorker->SetNic(IpmxReceive::LEG_VIDEO, m_pLink->Local());
        m_pWorker->SetNicIpAddress(IpmxReceive::LEG_VIDEO, Zu::CIpAddress(m_pLink->LocalAddress()));
        m_pWorker->SetLinkStatus(IpmxReceive::LEG_VIDEO, Common::LINK_STATUS_UP);
        m_pWorker->SetIp(IpmxReceive::LEG_VIDEO, Zu::CIpAddress(GROUP));
        m_pWorker->SetPort(IpmxReceive::LEG_VIDEO, VIDEO_PORT);
        m_pWorker->SetReceiveState(Common::ENABLE_ENABLED);
    }

    // The real output in the peer namespace, sending the video to the group.
    void StartSender()
    {
        TestSupport::VethPair::RunIn(m_pLink->Ns(), [&] {
            m_pNet.reset(Qor::PluginFactory<Qor::NetOutputIf>::Instance().Create("pcap"));
            ASSERT_TRUE(m_pNet);
            // A loaded machine may run the transmit thread late: nothing here is about lateness.
            m_pNet->SetTimeout(5000000);
            m_pNet->ConfigureIf(m_pLink->Remote());
        });
        m_pOutput.reset(Qor::PluginFactory<Qor::IpmxAuOutput>::Instance().Create(IpmxReceive::PLUGIN_KEY));
        ASSERT_TRUE(m_pOutput);
        Qor::IpmxCommonConfig_t send;
        send.m_Video.m_InterfaceName = m_pLink->Remote();
        send.m_Video.m_IpAddress = Zu::CIpAddress(GROUP);
        send.m_Video.m_Port = VIDEO_PORT;
        m_pOutput->SetVideoNetOutputIf(m_pNet);
        m_pOutput->SetVideoSource(Zu::CMacAddress(m_pLink->RemoteMac()), Zu::CIpAddress(m_pLink->RemoteAddress()));
        m_pOutput->Configure(send);
    }

    void SendVideo()
    {
        Qor::VideoCodecInfo_t info;
        info.codec = Qor::VideoCodecInfo_t::CODEC_H264;
        for (const std::shared_ptr<Qor::AccessUnit>& unit : m_Units.m_Video)
        {
            m_pOutput->PutVideoInfo(info);
            m_pOutput->PutVideoAccessUnit(*unit);
        }
    }

    std::unique_ptr<TestSupport::PeerLink> m_pLink;
    IpmxTest::Units_t m_Units;
    Zu::CSchedule m_Schedule;
    Zu::CThread m_SchedulerThread{Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&m_Schedule), "Scheduler",
                                  Zu::CThread::GetPriority()};
    Heard m_Heard;
    std::unique_ptr<IpmxReceive> m_pWorker;
    std::shared_ptr<Qor::NetOutputIf> m_pNet;
    std::unique_ptr<Qor::IpmxAuOutput> m_pOutput;
};

// A source with a video leg alone runs and hands on every picture; with another host named as
// its sender it hears none of them (though they reach the interface), with the real sender
// named it hears them all again.
TEST_F(IpmxReceiveTest, VideoOnlySourceHearsItsNamedSenderOnly)
{
    ConfigureVideoLeg();
    m_pWorker->UpdateInput(false);
    ASSERT_TRUE(m_pWorker->HasInput()) << "a source without an audio leg did not start";
    StartSender();
    SendVideo();
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return m_Heard.m_Video.load() == 25; }, 20000))
        << m_Heard.m_Video.load() << " pictures";

    struct Case_t
    {
        std::string sender;
        size_t heard;
    } cases[] = {{"10.94.1.9", 0}, {m_pLink->RemoteAddress(), 25}};
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.sender);
        m_pWorker->SetSender(Zu::CIpAddress(c.sender));
        m_pWorker->UpdateInput(false);
        GroupListener listener(m_pLink->LocalAddress());
        m_Heard.m_Video.store(0);
        SendVideo();
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener.Count() >= 25; }, 20000))
            << "the pictures did not reach the interface";
        if (c.heard != 0)
        {
            EXPECT_TRUE(TestSupport::WaitUntil([&] { return m_Heard.m_Video.load() == c.heard; }, 20000));
        }
        // The input reads its sockets before the listener's datagrams are counted here.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(m_Heard.m_Video.load(), c.heard);
    }
}

// The report runs while the input exists and never once it has been torn down, however often
// the source is switched on and off.
TEST_F(IpmxReceiveTest, NoReportAfterTeardown)
{
    m_pWorker->SetReportPeriod(2);
    ConfigureVideoLeg();
    for (int round = 0; round < 20; ++round)
    {
        m_Heard.m_TornDown.store(false);
        const size_t before = m_Heard.m_Reports.load();
        m_pWorker->SetReceiveState(Common::ENABLE_ENABLED);
        m_pWorker->UpdateInput(false);
        ASSERT_TRUE(m_pWorker->HasInput());
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return m_Heard.m_Reports.load() >= before + 2; }, 20000));
        m_pWorker->SetReceiveState(Common::ENABLE_DISABLED);
        m_pWorker->UpdateInput(false);
        m_Heard.m_TornDown.store(true);
        ASSERT_FALSE(m_pWorker->HasInput());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_Heard.m_LateReports.load(), 0u);
}
} // namespace
