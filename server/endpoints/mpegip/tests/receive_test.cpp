// The MPEG/IP source worker on real sockets (multicast on the loopback interface of the test's
// private namespace): shared sockets and what they run with, group membership, the apply step.

#include "MpegIpReceive.h"
#include "MpegIpTranslate.h"

#include "EndpointTestSupport.h"
#include "MpegIpTestSupport.h"

#include "TestSupport/TestNet.h"

#include "ZuSchedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace
{
using EndpointTest::WaitFor;
using MpegIpTest::IsJoined;

// Default multicast group for every worker from MakeWorker; Key() pairs it with "lo" and the
// fixture's port to name the shared socket.
const Zu::CIpAddress GROUP(std::string("239.1.1.1"));

// Packet sink for a worker's subscription. The counter is atomic because the waiting test loop
// reads it while deliveries add to it.
class Counter
{
public:
    // Adds the span's size, so it counts TS packets rather than datagrams: a datagram carrying 7
    // packets adds 7.
    void OnPackets(const Qor::TsPacketSpan& packets)
    {
        m_Packets += packets.size();
    }
    std::atomic<unsigned long> m_Packets{0};
};

class MpegIpReceiveTest : public ::testing::Test
{
protected:
    // Loopback multicast is enabled before any worker joins a group. A fresh UDP port per test
    // keeps each test's sockets under keys of their own.
    void SetUp() override
    {
        MpegIpTest::EnableLoopbackMulticast();
        m_Port = TestSupport::FreePort(SOCK_DGRAM);
    }

    // A worker for lo, the group and the port, enabled with its link up (not yet applied).
    std::unique_ptr<MpegIpReceive> MakeWorker(Counter* counter = nullptr, const Zu::CIpAddress& group = GROUP)
    {
        std::unique_ptr<MpegIpReceive> worker(new MpegIpReceive(m_Schedule));
        worker->SetNic("lo");
        worker->SetNicIpAddress(Zu::CIpAddress(std::string("127.0.0.1")));
        worker->SetDestinationIp(group);
        worker->SetDestinationPort(m_Port);
        // Link up and receive state enabled, so the first UpdateInput(false) starts the socket;
        // tests that need it stopped change one of these before applying.
        worker->SetLinkStatus(Common::LINK_STATUS_UP);
        worker->SetReceiveState(Common::ENABLE_ENABLED);
        // No counter means no subscription; the settings-merge test builds its workers this way
        // because it never receives.
        if (counter != nullptr)
        {
            worker->Subscribe(Zu::MakeFunctor<&Counter::OnPackets>(counter));
        }
        return worker;
    }

    std::string Key(const Zu::CIpAddress& group = GROUP) const
    {
        // The socket key is built from the interface name, the group and the port. Two workers
        // with the same three values get the same socket, as the first test checks.
        return MpegIpReceive::MakeKey("lo", group, m_Port);
    }

    // Sends until the counter moved by at least `packets` or the wait ends.
    bool Delivers(MpegIpTest::TsSender& sender, Counter& counter, unsigned long packets = 70)
    {
        // The baseline is taken before sending, so packets counted by earlier calls cannot satisfy
        // the condition; only growth of `packets` from here counts.
        const unsigned long start = counter.m_Packets.load();
        // Sends once per poll until the counter has grown enough; it returns false when the wait
        // times out.
        return WaitFor([&] {
            sender.Send();
            return counter.m_Packets.load() >= start + packets;
        });
    }

    Zu::CSchedule m_Schedule;
    uint16_t m_Port = 0;
};

// Two sources on one interface, group and port share a socket. Disabling one leaves the other
// receiving; when the last running one stops, the group is left and the socket stops.
TEST_F(MpegIpReceiveTest, SharedSocketRunsWhileOneSharerRuns)
{
    Counter counterA;
    Counter counterB;
    std::unique_ptr<MpegIpReceive> a = MakeWorker(&counterA);
    std::unique_ptr<MpegIpReceive> b = MakeWorker(&counterB);
    // The first apply creates and starts the socket under Key(). The second finds it there, so
    // both workers hold the same pointer and the sharer count is 2.
    a->UpdateInput(false);
    b->UpdateInput(false);
    ASSERT_TRUE(a->GetSocket());
    EXPECT_EQ(a->GetSocket(), b->GetSocket());
    EXPECT_EQ(Key(), a->GetSocketKey());
    EXPECT_EQ(2u, MpegIpReceive::GetSharerCount(Key()));
    EXPECT_TRUE(IsJoined("lo", "239.1.1.1"));

    MpegIpTest::TsSender sender("239.1.1.1", m_Port, 100);
    EXPECT_TRUE(Delivers(sender, counterA));
    EXPECT_TRUE(Delivers(sender, counterB));

    // Disabling a and applying stops only a. The socket keeps running and the group stays joined
    // because b still runs.
    a->SetReceiveState(Common::ENABLE_DISABLED);
    a->UpdateInput(false);
    EXPECT_FALSE(a->IsRunning());
    EXPECT_TRUE(b->IsRunning());
    EXPECT_TRUE(b->GetSocket()->IsRunning());
    EXPECT_TRUE(IsJoined("lo", "239.1.1.1"));
    EXPECT_TRUE(Delivers(sender, counterB));

    // Both stopped (the disabled one still holds its share): the group is left at once.
    b->SetReceiveState(Common::ENABLE_DISABLED);
    b->UpdateInput(false);
    // The stopped worker still holds its share, so the socket object outlives the stop and can be
    // inspected here.
    const std::shared_ptr<Qor::TsInputIpSocket> socket = b->GetSocket();
    EXPECT_FALSE(socket->IsRunning());
    EXPECT_FALSE(IsJoined("lo", "239.1.1.1"));

    // Enabling b again and applying restarts the same shared socket, which rejoins the group.
    b->SetReceiveState(Common::ENABLE_ENABLED);
    b->UpdateInput(false);
    EXPECT_TRUE(IsJoined("lo", "239.1.1.1"));
    // Destroying a worker drops its share: after a the count is 1, and after b no socket remains
    // and the group is left.
    a.reset();
    EXPECT_EQ(1u, MpegIpReceive::GetSharerCount(Key()));
    b.reset();
    EXPECT_EQ(0u, MpegIpReceive::GetSocketCount());
    EXPECT_FALSE(IsJoined("lo", "239.1.1.1"));
}

// A new group means a new socket; the old one goes when no one else uses it.
TEST_F(MpegIpReceiveTest, ChangingGroupMovesToAnotherSocket)
{
    Counter counter;
    std::unique_ptr<MpegIpReceive> worker = MakeWorker(&counter);
    worker->UpdateInput(false);
    const std::shared_ptr<Qor::TsInputIpSocket> first = worker->GetSocket();

    const Zu::CIpAddress other(std::string("239.1.1.2"));
    // A new group changes the key, so the apply moves the worker to a new socket. The old one had
    // this worker as its only sharer, so it stops and goes away, and its group is left.
    worker->SetDestinationIp(other);
    worker->UpdateInput(false);
    EXPECT_NE(first, worker->GetSocket());
    EXPECT_EQ(Key(other), worker->GetSocketKey());
    EXPECT_EQ(1u, MpegIpReceive::GetSocketCount());
    EXPECT_FALSE(first->IsRunning());
    EXPECT_FALSE(IsJoined("lo", "239.1.1.1"));
    EXPECT_TRUE(IsJoined("lo", "239.1.1.2"));

    MpegIpTest::TsSender sender("239.1.1.2", m_Port, 100);
    EXPECT_TRUE(Delivers(sender, counter));
}

// What a shared socket runs with is what its running sharers ask together (merged lists in
// address order).
TEST_F(MpegIpReceiveTest, SharersSettingsAreMerged)
{
    // P names the payload receiver whose IGMP filter modes and IpConfig_t the cases use.
    typedef Qor::IpPayloadReceive P;
    const Zu::CIpAddress s1(std::string("10.0.0.1"));
    const Zu::CIpAddress s2(std::string("10.0.0.2"));
    const Zu::CIpAddress s3(std::string("10.0.0.3"));
    struct Sharer_t
    {
        bool running;
        bool fec;
        P::IgmpFilterMode_e mode;
        std::vector<Zu::CIpAddress> list;
    };
    struct Case_t
    {
        const char* name;
        Sharer_t a;
        Sharer_t b;
        bool fec;
        P::IgmpFilterMode_e mode;
        std::vector<Zu::CIpAddress> list;
    };
    const P::IgmpFilterMode_e IN = P::IGMP_FILTER_MODE_INCLUDE;
    const P::IgmpFilterMode_e EX = P::IGMP_FILTER_MODE_EXCLUDE;
    // Worked examples: include lists combine in address order ({s1} with {s2,s1} gives {s1,s2}).
    // Two excludes keep their common addresses ({s1,s2} and {s2,s3} give {s2}). An include of s1
    // removes s1 from an exclude {s1,s2}, leaving EX {s2}. An empty include becomes an empty
    // exclude.
    const std::vector<Case_t> cases = {
        {"one sharer keeps its own filter", {true, true, IN, {s1}}, {false, false, EX, {}}, true, IN, {s1}},
        {"FEC of a stopped sharer does not count", {true, false, EX, {}}, {false, true, EX, {}}, false, EX, {}},
        {"FEC when any running sharer wants it", {true, false, EX, {}}, {true, true, EX, {}}, true, EX, {}},
        {"include lists add up", {true, false, IN, {s1}}, {true, false, IN, {s2, s1}}, false, IN, {s1, s2}},
        {"excludes keep what both exclude", {true, false, EX, {s1, s2}}, {true, false, EX, {s2, s3}}, false, EX,
         {s2}},
        {"an include lifts an exclude", {true, false, IN, {s1}}, {true, false, EX, {s1, s2}}, false, EX, {s2}},
        {"an empty include lets all through", {true, false, IN, {}}, {true, false, IN, {s1}}, false, EX, {}},
    };
    for (const Case_t& test : cases)
    {
        SCOPED_TRACE(test.name);
        // The workers live for one case only, so their shares are dropped at the end of each
        // iteration and the next case starts on a fresh socket.
        std::unique_ptr<MpegIpReceive> a = MakeWorker();
        std::unique_ptr<MpegIpReceive> b = MakeWorker();
        // Pairs each worker with its row so one loop configures both the same way.
        const std::pair<MpegIpReceive*, const Sharer_t*> sharers[] = {{a.get(), &test.a}, {b.get(), &test.b}};
        for (const auto& sharer : sharers)
        {
            sharer.first->SetReceiveState(sharer.second->running ? Common::ENABLE_ENABLED : Common::ENABLE_DISABLED);
            sharer.first->HandleFecState(sharer.second->fec ? Common::ENABLE_ENABLED : Common::ENABLE_DISABLED);
            sharer.first->SetIgmpFilterMode(sharer.second->mode);
            for (const Zu::CIpAddress& address : sharer.second->list)
            {
                sharer.first->AddIgmpFilterIp(address);
            }
            // Each sharer is applied in turn. After the second apply, the socket's settings
            // combine both sharers, counting only those that run.
            sharer.first->UpdateInput(false);
        }
        P::IpConfig_t config;
        bool fec = false;
        // Fills config and the FEC flag from the socket under Key(); the assertion ends the case
        // if the look-up fails.
        ASSERT_TRUE(MpegIpReceive::GetSocketSettings(Key(), config, fec));
        EXPECT_EQ(test.fec, fec);
        EXPECT_EQ(test.mode, config.m_IgmpFilterMode);
        EXPECT_EQ(test.list, config.m_IgmpFilterList);
        EXPECT_EQ("lo", config.m_InterfaceName);
        // In multicast mode the configured address is the group, not the interface address.
        EXPECT_EQ(GROUP, config.m_IpAddress);
    }
}

// A socket that refuses its configuration three times is not started.
TEST_F(MpegIpReceiveTest, FailedConfigurationDoesNotStart)
{
    EndpointTest::StdoutCapture capture;
    std::unique_ptr<MpegIpReceive> worker = MakeWorker();
    // An interface that does not exist makes every configuration attempt fail.
    worker->SetNic("nope0");
    worker->UpdateInput(false);
    const std::string text = capture.Text();
    // The attempts are numbered from 0, so exactly three log lines are expected; the check below
    // rules out a fourth.
    for (const char* line : {"UpdateInput()101: Configuration failed.  Attempt 0",
                             "UpdateInput()101: Configuration failed.  Attempt 1",
                             "UpdateInput()101: Configuration failed.  Attempt 2"})
    {
        EXPECT_EQ(1u, EndpointTest::CountOf(text, line)) << line;
    }
    EXPECT_EQ(0u, EndpointTest::CountOf(text, "Attempt 3"));
    // The failed socket is still created and held by the worker, but it is not running.
    ASSERT_TRUE(worker->GetSocket());
    EXPECT_FALSE(worker->GetSocket()->IsRunning());
    EXPECT_FALSE(worker->IsRunning());

    // A working interface afterwards starts it.
    worker->SetNic("lo");
    worker->UpdateInput(false);
    EXPECT_TRUE(worker->IsRunning());
}

// The apply step: a disabled source takes its socket without starting it; a link that is not up
// stops it; an apply without change touches nothing.
TEST_F(MpegIpReceiveTest, ApplyStepFollowsStateAndLink)
{
    std::unique_ptr<MpegIpReceive> worker = MakeWorker();
    // A disabled worker takes its socket on apply but neither starts it nor joins the group.
    worker->SetReceiveState(Common::ENABLE_DISABLED);
    worker->UpdateInput(false);
    ASSERT_TRUE(worker->GetSocket());
    EXPECT_FALSE(worker->GetSocket()->IsRunning());
    EXPECT_FALSE(IsJoined("lo", "239.1.1.1"));

    worker->SetReceiveState(Common::ENABLE_ENABLED);
    worker->UpdateInput(false);
    EXPECT_TRUE(worker->GetSocket()->IsRunning());

    // A link that is not up stops the socket and leaves the group, even though the receive state
    // is still enabled.
    worker->SetLinkStatus(Common::LINK_STATUS_DOWN);
    worker->UpdateInput(false);
    EXPECT_FALSE(worker->GetSocket()->IsRunning());
    EXPECT_FALSE(IsJoined("lo", "239.1.1.1"));
}

// Setters that leave the dirty flag down, and the receive address per stream mode.
TEST_F(MpegIpReceiveTest, SettersAndTheReceiveAddress)
{
    MpegIpReceive worker(m_Schedule);
    const Zu::CIpAddress nic(std::string("10.1.1.5"));
    const Zu::CIpAddress group(std::string("239.9.9.9"));

    // Setters in this test are checked only for the dirty flag and the configured address;
    // UpdateInput(true) is used between them to clear the flag.
    worker.SetNicIpAddress(nic); // multicast mode: stored only
    EXPECT_FALSE(worker.IsDirty());
    worker.SetDestinationIp(group);
    EXPECT_TRUE(worker.IsDirty());
    EXPECT_EQ(group, worker.GetConfig().m_IpAddress);
    worker.UpdateInput(true);
    EXPECT_FALSE(worker.IsDirty());

    // Switching to unicast makes the receive address the interface address stored earlier, without
    // setting it again.
    worker.SetStreamMode(Common::IP_STREAM_MODE_UNICAST);
    EXPECT_EQ(nic, worker.GetConfig().m_IpAddress);
    worker.UpdateInput(true);
    worker.SetDestinationIp(Zu::CIpAddress(std::string("239.9.9.10"))); // unicast mode: stored only
    EXPECT_FALSE(worker.IsDirty());
    // Setting an equal address is compared and ignored, so the flag stays down.
    worker.SetNicIpAddress(nic); // unchanged
    EXPECT_FALSE(worker.IsDirty());
    worker.SetNicIpAddress(Zu::CIpAddress(std::string("10.1.1.6")));
    EXPECT_TRUE(worker.IsDirty());
    EXPECT_EQ("10.1.1.6", worker.GetConfig().m_IpAddress.GetIp());
    worker.UpdateInput(true);

    // Removing an address that is not listed changes nothing. Adding nic, group, nic keeps the
    // duplicate ({nic, group, nic}); one removal then drops the first nic, leaving {group, nic}.
    worker.RemoveIgmpFilterIp(nic); // not in the list
    EXPECT_FALSE(worker.IsDirty());
    worker.AddIgmpFilterIp(nic);
    worker.AddIgmpFilterIp(group);
    worker.AddIgmpFilterIp(nic);
    worker.UpdateInput(true);
    worker.RemoveIgmpFilterIp(nic);
    EXPECT_TRUE(worker.IsDirty());
    EXPECT_EQ((std::vector<Zu::CIpAddress>{group, nic}), worker.GetConfig().m_IgmpFilterList);
}

// An unknown IGMP mode maps to exclude, and an unknown encapsulation maps to UDP.
TEST(MpegIpTranslateTest, Enums)
{
    EXPECT_EQ(Qor::IpPayloadReceive::IGMP_FILTER_MODE_EXCLUDE,
              MpegIp::Translate(QorProto::Igmp_IgmpFilterMode_IGMP_FILTER_MODE_UNKNOWN));
    EXPECT_EQ(Qor::IpPayloadReceive::IGMP_FILTER_MODE_EXCLUDE,
              MpegIp::Translate(QorProto::Igmp_IgmpFilterMode_IGMP_FILTER_MODE_EXCLUDE));
    EXPECT_EQ(Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE,
              MpegIp::Translate(QorProto::Igmp_IgmpFilterMode_IGMP_FILTER_MODE_INCLUDE));
    EXPECT_EQ(QorProto::IP_ENCAPSULATION_RTP, MpegIp::Translate(Qor::TsInputIp::ENCAPSULATION_RTP));
    EXPECT_EQ(QorProto::IP_ENCAPSULATION_UDP, MpegIp::Translate(Qor::TsInputIp::ENCAPSULATION_UDP));
    EXPECT_EQ(Qor::IP_ENCAPSULATION_RTP, MpegIp::TranslateIpEncapsulation(QorProto::IP_ENCAPSULATION_RTP));
    EXPECT_EQ(Qor::IP_ENCAPSULATION_UDP, MpegIp::TranslateIpEncapsulation(QorProto::IP_ENCAPSULATION_UNKNOWN));
}
} // namespace
