// PcapNetOutputIf on a real veth pair: frames injected on one end are captured on the other.

#include "PcapNetOutputIf.h"
#include "PcapTestSupport.h"

#include "QorPreciseScheduler.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/ThreadStarter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace PcapTest;
using State = Qor::NetOutputIf::ConfigState_e;

namespace
{
const char* const ABSENT_INTERFACE = "qorabsent0";
const unsigned long GENEROUS_TIMEOUT = 10000000; // 10 s

class PcapOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PrintCapture::Instance().Clear();
        ASSERT_TRUE(m_Veth.Ok());
        m_Capture.reset(new PeerCapture(m_Veth.NsB(), m_Veth.IfB()));
        ASSERT_TRUE(m_Capture->Ok());
        m_Output.reset(new PcapNetOutputIf());
        // Lateness is the subject of one test only: elsewhere a loaded machine must not drop.
        m_Output->SetTimeout(GENEROUS_TIMEOUT);
        m_Output->SubscribeConfigState(Zu::MakeFunctor<&StateLog::On>(&m_States));
        m_Output->SubscribeOutputOverflow(Zu::MakeFunctor<&DropCounter::On>(&m_Drops));
    }

    void TearDown() override
    {
        m_Output.reset();
        m_Capture.reset();
    }

    // pcap opens the interface in the namespace of the calling thread.
    void Configure(const std::string& name)
    {
        TestSupport::VethPair::RunIn(m_Veth.NsA(), [&] { m_Output->ConfigureIf(name); });
    }

    void Send(uint32_t sequence, size_t size, uint64_t due)
    {
        m_Output->SendFrame(MakeFrame(FrameBytes(sequence, size), due));
    }

    TestSupport::VethPair m_Veth{"10.77.41"};
    std::unique_ptr<PeerCapture> m_Capture;
    StateLog m_States;
    DropCounter m_Drops;
    std::unique_ptr<PcapNetOutputIf> m_Output;
};

TEST_F(PcapOutputTest, FramesLeaveOnTheVethByteForByteInOrder)
{
    Configure(m_Veth.IfA());
    EXPECT_EQ(m_States.States(), (std::vector<int>{State::CONFIG_STATE_RECONFIGURING, State::CONFIG_STATE_RECONFIGURING,
                                                   State::CONFIG_STATE_CONFIGURED}));
    EXPECT_EQ(m_Output->GetConfigState(), State::CONFIG_STATE_CONFIGURED);

    // Shortest to longest that the veth's 1500-byte MTU carries, due in a paced run.
    const std::vector<size_t> sizes = {60, 61, 64, 188 + 42, 7 * 188 + 42, 1514};
    const uint64_t start = Now() + 20000;
    std::vector<Bytes> sent;
    for (uint32_t i = 0; i < 60; ++i)
    {
        sent.push_back(FrameBytes(i, sizes[i % sizes.size()]));
        m_Output->SendFrame(MakeFrame(sent.back(), start + i * 500));
    }
    ASSERT_TRUE(m_Capture->WaitFor(sent.size()));
    m_Output->WaitForPendingFrames();
    EXPECT_EQ(m_Capture->Frames(), sent);
    EXPECT_EQ(m_Drops.Count(), 0);
}

TEST_F(PcapOutputTest, LateFramesAreDroppedAndCountedOthersSent)
{
    Configure(m_Veth.IfA());
    m_Output->SetTimeout(500000);
    const uint64_t now = Now();
    Send(1, 100, now - 4000000); // four seconds late
    Send(2, 100, now + 20000);   // on time
    Send(3, 100, now - 2000000); // two seconds late
    Send(4, 100, now + 30000);
    ASSERT_TRUE(m_Capture->WaitFor(2));
    m_Output->WaitForPendingFrames();
    EXPECT_EQ(m_Drops.Count(), 2);

    // The default timeout (10 ms) drops a frame 200 ms late.
    PcapNetOutputIf other;
    DropCounter otherDrops;
    other.SubscribeOutputOverflow(Zu::MakeFunctor<&DropCounter::On>(&otherDrops));
    TestSupport::VethPair::RunIn(m_Veth.NsA(), [&] { other.ConfigureIf(m_Veth.IfA()); });
    other.SendFrame(MakeFrame(FrameBytes(5, 100), Now() - 200000));
    other.WaitForPendingFrames();
    EXPECT_EQ(otherDrops.Count(), 1);

    // A frame sent after them arrives after any of them would have.
    Send(6, 100, Now());
    ASSERT_TRUE(m_Capture->WaitFor(3));
    std::vector<uint32_t> sequences;
    for (const auto& frame : m_Capture->Frames())
    {
        sequences.push_back(SequenceOf(frame));
    }
    EXPECT_EQ(sequences, (std::vector<uint32_t>{2, 4, 6}));
    other.UnsubscribeOutputOverflow(Zu::MakeFunctor<&DropCounter::On>(&otherDrops));
}

TEST_F(PcapOutputTest, StateSubscribersHearTheCurrentStateAtOnceAndTheEnd)
{
    // A new output is not configured yet; the subscriber of SetUp heard that at once.
    EXPECT_EQ(m_States.States(), (std::vector<int>{State::CONFIG_STATE_RECONFIGURING}));
    Configure(m_Veth.IfA());

    StateLog late;
    m_Output->SubscribeConfigState(Zu::MakeFunctor<&StateLog::On>(&late));
    EXPECT_EQ(late.States(), (std::vector<int>{State::CONFIG_STATE_CONFIGURED}));

    m_Output.reset();
    EXPECT_EQ(late.States(), (std::vector<int>{State::CONFIG_STATE_CONFIGURED, State::CONFIG_STATE_GOING_AWAY}));
    EXPECT_EQ(m_States.States().back(), State::CONFIG_STATE_GOING_AWAY);
}

TEST_F(PcapOutputTest, FailedOpenIsNotConfiguredAndCountsFramesAsDropped)
{
    Configure(m_Veth.IfA());
    m_States.Clear();

    Configure(ABSENT_INTERFACE);
    EXPECT_EQ(PrintCapture::Instance().CountStartingWith("Failed to open port for transmitting: "), 1u);
    // Reconfiguring began, and it never completed.
    EXPECT_EQ(m_States.States(), (std::vector<int>{State::CONFIG_STATE_RECONFIGURING}));
    EXPECT_EQ(m_Output->GetConfigState(), State::CONFIG_STATE_RECONFIGURING);
    EXPECT_FALSE(m_Output->IsOpen());

    for (uint32_t i = 0; i < 5; ++i)
    {
        Send(100 + i, 100, Now());
    }
    m_Output->WaitForPendingFrames();
    EXPECT_EQ(m_Drops.Count(), 5);

    // Once the interface can be opened the output is configured again and frames flow.
    Configure(m_Veth.IfA());
    EXPECT_EQ(m_Output->GetConfigState(), State::CONFIG_STATE_CONFIGURED);
    Send(200, 100, Now());
    ASSERT_TRUE(m_Capture->WaitFor(1));
    m_Output->WaitForPendingFrames();
    ASSERT_EQ(m_Capture->Count(), 1u);
    EXPECT_EQ(SequenceOf(m_Capture->Frames()[0]), 200u);
    EXPECT_EQ(m_Drops.Count(), 5);
}

TEST_F(PcapOutputTest, FramesBeforeTheFirstConfigureAreDroppedAndCounted)
{
    Send(1, 100, Now());
    m_Output->WaitForPendingFrames();
    EXPECT_EQ(m_Drops.Count(), 1);
}

TEST_F(PcapOutputTest, AFailedInjectionLosesOnlyThatFrame)
{
    Configure(m_Veth.IfA());
    const uint64_t now = Now();
    Send(1, 100, now);
    Send(2, 4000, now); // longer than the link's MTU: the kernel refuses it
    Send(3, 100, now);
    ASSERT_TRUE(m_Capture->WaitFor(2));
    m_Output->WaitForPendingFrames();
    EXPECT_EQ(PrintCapture::Instance().CountStartingWith("Failed to transmit data."), 1u);
    EXPECT_EQ(m_Drops.Count(), 0);
    EXPECT_EQ(m_Output->GetConfigState(), State::CONFIG_STATE_CONFIGURED);
    Send(4, 100, Now());
    ASSERT_TRUE(m_Capture->WaitFor(3));
    std::vector<uint32_t> sequences;
    for (const auto& frame : m_Capture->Frames())
    {
        sequences.push_back(SequenceOf(frame));
    }
    EXPECT_EQ(sequences, (std::vector<uint32_t>{1, 3, 4}));
}

// Refused frames are not a console line each: the first one prints, the rest are counted and
// summarised once per period, and frames around them still leave.
TEST_F(PcapOutputTest, RefusedFramesPrintOneLineAndASummaryPerPeriod)
{
    Configure(m_Veth.IfA());
    m_Output->SetFailureSummaryPeriod(3600000000ULL); // no summary while the refusals come
    const uint64_t now = Now();
    Send(1, 100, now);
    for (uint32_t i = 0; i < 20; ++i)
    {
        Send(100 + i, 4000, now); // longer than the link's MTU: the kernel refuses it
    }
    Send(2, 100, now);
    m_Output->WaitForPendingFrames();
    ASSERT_TRUE(m_Capture->WaitFor(2));
    EXPECT_EQ(PrintCapture::Instance().CountStartingWith("Failed to transmit data"), 1u);
    EXPECT_EQ(PrintCapture::Instance().CountStartingWith("Failed to transmit data."), 1u);

    m_Output->SetFailureSummaryPeriod(0); // the next batch reports what was counted
    Send(3, 100, Now());
    m_Output->WaitForPendingFrames();
    ASSERT_TRUE(m_Capture->WaitFor(3));
    EXPECT_EQ(PrintCapture::Instance().CountStartingWith("Failed to transmit data: 19 frames refused"), 1u);
    EXPECT_EQ(m_Drops.Count(), 0);
}

// The output gives frames their departure time only on an interface whose root discipline
// holds them to it (fq here); on others it sends each batch at once. Frames arrive either way.
TEST_F(PcapOutputTest, DepartureTimesOnlyWhereTheDisciplinePacesByThem)
{
    struct Case_t
    {
        const char* discipline; // nullptr: the veth's own
        bool paced;
    } cases[] = {{nullptr, false}, {"pfifo", false}, {"fq", true}};
    uint32_t sequence = 0;
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.discipline != nullptr ? c.discipline : "default");
        if (c.discipline != nullptr &&
            TestSupport::VethPair::ExecIn(m_Veth.NsA(), {"tc", "qdisc", "replace", "dev", m_Veth.IfA(), "root", c.discipline}) != 0)
        {
            // The kernel lacks it (some build none of the pacing disciplines).
            std::printf("no %s queueing discipline in this kernel: case not run\n", c.discipline);
            continue;
        }
        Configure(m_Veth.IfA());
        int64_t lead = -1;
        int clock = -2;
        TestSupport::VethPair::RunIn(m_Veth.NsA(), [&] { clock = PcapNetOutputIf::GetPacingClock(if_nametoindex(m_Veth.IfA().c_str()), lead); });
        EXPECT_EQ(c.paced ? CLOCK_MONOTONIC : -1, clock);
        EXPECT_EQ(0, lead);
        EXPECT_EQ(c.paced, m_Output->IsPacedByKernel());
        const size_t before = m_Capture->Count();
        const uint64_t due = Now() + 20000;
        for (int i = 0; i < 5; ++i)
        {
            Send(sequence++, 150, due + static_cast<uint64_t>(i) * 1000);
        }
        ASSERT_TRUE(m_Capture->WaitFor(before + 5));
    }
    EXPECT_EQ(m_Drops.Count(), 0);
}

// Reconfiguring and destroying wait for every frame already scheduled: they leave before the
// interface is closed.
TEST_F(PcapOutputTest, ReconfigureAndDestroyWaitForPendingFrames)
{
    Configure(m_Veth.IfA());
    uint64_t last = Now() + 300000;
    for (uint32_t i = 0; i < 10; ++i)
    {
        last += 1000;
        Send(i, 200, last);
    }
    Configure(m_Veth.IfA());
    // Returned only once the last frame was sent (a batch leaves within half a wake period of
    // its time): all ten ran before the old handle closed.
    const uint64_t early = Qor::PreciseScheduler::GetInstance().GetWakePeriod() / 2;
    EXPECT_GE(Now() + early, last);
    EXPECT_EQ(m_Drops.Count(), 0);

    last = Now() + 300000;
    for (uint32_t i = 10; i < 20; ++i)
    {
        last += 1000;
        Send(i, 200, last);
    }
    m_Output.reset();
    EXPECT_GE(Now() + early, last);
    EXPECT_TRUE(m_Capture->WaitFor(20));
    EXPECT_EQ(m_Capture->Count(), 20u);
    EXPECT_EQ(m_Drops.Count(), 0);
    EXPECT_EQ(m_States.States().back(), State::CONFIG_STATE_GOING_AWAY);
    for (const auto& frame : m_Capture->Frames())
    {
        EXPECT_EQ(frame, FrameBytes(SequenceOf(frame), 200));
    }
}

// A frame stamped far ahead (a source's time stamps stepped, a PTS wrap) leaves at once and is
// counted by the scheduler, so it holds neither the wire nor the teardown, however long the
// teardown would wait: the output goes away at once.
TEST_F(PcapOutputTest, FramesStampedFarAheadLeaveAtOnceAndHoldNoTeardown)
{
    Configure(m_Veth.IfA());
    const uint64_t LONG_WAIT = 15000000;
    m_Output->SetTeardownWait(LONG_WAIT);
    Qor::PreciseScheduler& scheduler = Qor::PreciseScheduler::GetInstance();
    const uint64_t farBefore = scheduler.GetFarFrames();
    Send(1, 100, Now() + 3600000000ULL); // an hour ahead
    Send(2, 100, Now() + 600000000ULL);  // a source restarted ten minutes behind
    const uint64_t start = Now();
    m_Output.reset();
    const uint64_t elapsed = Now() - start;
    EXPECT_LT(elapsed, LONG_WAIT / 3) << "the teardown waited for frames due far ahead";
    EXPECT_EQ(scheduler.GetFarFrames() - farBefore, 2u);
    ASSERT_TRUE(m_Capture->WaitFor(2));
    EXPECT_EQ(SequenceOf(m_Capture->Frames()[0]), 1u);
    EXPECT_EQ(SequenceOf(m_Capture->Frames()[1]), 2u);
    EXPECT_EQ(m_Drops.Count(), 0);
}

// Frames that cannot leave within the teardown wait (here short, and the frames due within the
// scheduler's bound but after it) do not hold reconfiguring or going away past that wait: they
// are taken back and counted as dropped, and never reach the wire; a frame due before the end of
// the wait still leaves.
TEST_F(PcapOutputTest, FramesThatCannotLeaveWithinTheTeardownWaitAreDroppedAndCounted)
{
    const uint64_t WAIT = 200000;
    for (bool reconfigure : {true, false})
    {
        SCOPED_TRACE(reconfigure ? "reconfigure" : "destroy");
        if (!m_Output)
        {
            m_Output.reset(new PcapNetOutputIf());
            m_Output->SetTimeout(GENEROUS_TIMEOUT);
            m_Output->SubscribeOutputOverflow(Zu::MakeFunctor<&DropCounter::On>(&m_Drops));
        }
        Configure(m_Veth.IfA());
        m_Output->SetTeardownWait(WAIT);
        const size_t capturedBefore = m_Capture->Count();
        const int dropsBefore = m_Drops.Count();
        const uint64_t start = Now();
        const uint64_t due = start + Qor::PreciseScheduler::MAX_LEAD - 200000;
        Send(1, 100, start);
        for (uint32_t i = 0; i < 3; ++i)
        {
            Send(10 + i, 100, due + i);
        }
        if (reconfigure)
        {
            Configure(m_Veth.IfA());
        }
        else
        {
            m_Output.reset();
        }
        const uint64_t returned = Now();
        EXPECT_GE(returned - start, WAIT) << "did not wait for its frames";
        EXPECT_LT(returned, due) << "waited for frames past its teardown wait";
        EXPECT_EQ(m_Drops.Count() - dropsBefore, 3);
        // Past their time: none of them left.
        ASSERT_TRUE(m_Capture->WaitFor(capturedBefore + 1));
        while (Now() < due + 300000)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(m_Capture->Count(), capturedBefore + 1);
        EXPECT_EQ(SequenceOf(m_Capture->Frames().back()), 1u);
        if (reconfigure)
        {
            // Configured again, and frames flow.
            EXPECT_EQ(m_Output->GetConfigState(), State::CONFIG_STATE_CONFIGURED);
            Send(2, 100, Now());
            ASSERT_TRUE(m_Capture->WaitFor(capturedBefore + 2));
            m_Output->WaitForPendingFrames();
            EXPECT_EQ(m_Drops.Count() - dropsBefore, 3);
        }
    }
}

// A process in a time namespace (a container's, or the test command's shifted clocks) reads its
// clocks moved by the namespace's offsets, while the kernel holds frames to their departure
// times on its own clocks: the output takes each pacing clock's offset off the times it hands
// over. Monotonic and boot time are shifted, the wall clocks never. The namespace is made for a
// child of a process of the case's own (its offsets can be set only before a process enters it).
TEST(PcapOutputTimeNamespace, EachPacingClockIsShiftedByItsOffset)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWTIME) != 0)
            {
                std::fprintf(stderr, "no time namespace: %s\n", std::strerror(errno));
                std::exit(2);
            }
            const char offsets[] = "monotonic 50 250\nboottime 7 0\n";
            FILE* file = std::fopen("/proc/self/timens_offsets", "w");
            const bool written = file != nullptr && std::fputs(offsets, file) >= 0;
            if (file == nullptr || std::fclose(file) != 0 || !written)
            {
                std::fprintf(stderr, "offsets not set: %s\n", std::strerror(errno));
                std::exit(3);
            }
            const pid_t child = fork();
            if (child == 0)
            {
                const bool right = PcapNetOutputIf::GetTimeNamespaceShift(CLOCK_MONOTONIC) == 50000000250LL &&
                                   PcapNetOutputIf::GetTimeNamespaceShift(CLOCK_BOOTTIME) == 7000000000LL &&
                                   PcapNetOutputIf::GetTimeNamespaceShift(CLOCK_TAI) == 0 &&
                                   PcapNetOutputIf::GetTimeNamespaceShift(CLOCK_REALTIME) == 0;
                _exit(right ? 0 : 1);
            }
            int status = 0;
            waitpid(child, &status, 0);
            std::fprintf(stderr, "shifts %s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "right" : "wrong");
            std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
        },
        ::testing::ExitedWithCode(0), "shifts right");
}

// With no transmit thread to be had (the process out of threads), a frame is counted as dropped
// at once, and the output's wait for its frames does not count on it, so the output can go away.
// The process's scheduler is made without its thread, so the case runs in a process of its own.
TEST(PcapOutputNoThread, AFrameNoThreadCanSendIsDroppedAndTheWaitEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20); // a wait that never ends fails the case rather than the run
            TestSupport::ThreadStarter starter;
            starter.Refuse(true);
            DropCounter drops;
            {
                PcapNetOutputIf output;
                output.SubscribeOutputOverflow(Zu::MakeFunctor<&DropCounter::On>(&drops));
                output.SendFrame(MakeFrame(FrameBytes(1, 100), Now()));
                output.WaitForPendingFrames();
                output.UnsubscribeOutputOverflow(Zu::MakeFunctor<&DropCounter::On>(&drops));
            }
            std::fprintf(stderr, "drops %d\n", drops.Count());
            std::exit(drops.Count() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "drops 1");
}

// A producer that keeps sending while the output is reopened and fails over and over: every
// frame is either on the wire intact or counted as dropped, and none reaches a closed handle
// (the sanitizer builds would catch that).
TEST_F(PcapOutputTest, SendingWhileTheHandleClosesNeverTouchesAClosedHandle)
{
    Configure(m_Veth.IfA());
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> sent{0};
    std::thread producer([&] {
        while (!stop)
        {
            Send(sent, 120, Now());
            ++sent;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Something reaches the wire before the handle starts to come and go, however late the
    // producer gets a core.
    ASSERT_TRUE(WaitUntil([&] { return m_Capture->Count() > 0; }));
    TestSupport::VethPair::RunIn(m_Veth.NsA(), [&] {
        for (int i = 0; i < 20; ++i)
        {
            m_Output->ConfigureIf(i % 2 == 0 ? ABSENT_INTERFACE : m_Veth.IfA());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    stop = true;
    producer.join();
    m_Output->WaitForPendingFrames();

    ASSERT_GT(sent.load(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return m_Capture->Count() + m_Drops.Count() >= sent.load(); }));
    EXPECT_EQ(m_Capture->Count() + m_Drops.Count(), sent.load());
    EXPECT_GT(m_Capture->Count(), 0u);
    for (const auto& frame : m_Capture->Frames())
    {
        EXPECT_EQ(frame, FrameBytes(SequenceOf(frame), 120));
    }
}
} // namespace
