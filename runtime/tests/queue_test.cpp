/*
 * Tests the bounded in-process message queue and the named POSIX queue wrapper. The in-process
 * tests cover zero, finite and unlimited waits on push and pop, order across the ring's end,
 * reference counts of slices passed through the queue, many producers with many consumers, and a
 * blocked pop woken by cancelling its thread. The named-queue fixture sends the library's print
 * hook to a captured log in SetUp and restores it in TearDown, gives each test a name from the pid
 * and a counter, and unlinks that name afterwards so a failed test leaves nothing behind. Those
 * tests cover texts with their terminating zero, timeouts, opening an existing or missing queue,
 * which handle removes the name, use across fork and the queue memory limit.
 */
#include "ZuMessageQueue.h"
#include "ZuPrintf.h"
#include "ZuSlice.h"
#include "ZuThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mqueue.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Zu::CMessageQueue;
using Zu::CNamedQ;
using Zu::CSlice;

namespace
{

// ---- CMessageQueue between threads ----

TEST(MessageQueue, BoundedPushAndTimedPop)
{
    // Capacity 2: once both places are taken, a zero limit fails at once and a 50 ms limit fails
    // after waiting.
    CMessageQueue<int> queue(2);
    EXPECT_TRUE(queue.Push(1, 0));
    EXPECT_TRUE(queue.Push(2));
    EXPECT_EQ(queue.GetCount(), 2u);
    EXPECT_FALSE(queue.Push(3, 0));
    EXPECT_FALSE(queue.Push(3, 50)) << "full: nothing pops meanwhile";
    EXPECT_EQ(queue.GetCount(), 2u);

    int value = 0;
    ASSERT_TRUE(queue.Pop(value, 0));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(queue.Pop(value));
    EXPECT_EQ(value, 2);
    EXPECT_EQ(queue.GetCount(), 0u);
    value = -1;
    EXPECT_FALSE(queue.Pop(value, 50));
    // value is still -1 after the timed-out pop.
    EXPECT_EQ(value, -1) << "a failed pop leaves the place untouched";
}

TEST(MessageQueue, FullPushWaitsForAPop)
{
    CMessageQueue<int> queue(2);
    ASSERT_TRUE(queue.Push(1));
    ASSERT_TRUE(queue.Push(2));
    std::atomic<bool> popped(false);
    std::thread consumer(
        [&]
        {
            // Give the producer time to block first; the outcome does not depend on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int value = 0;
            // The consumer pops the oldest value, 1, which frees the place that the producer's
            // push of 3 is waiting for.
            popped = queue.Pop(value, 60000) && value == 1;
        });
    EXPECT_TRUE(queue.Push(3, 60000));
    consumer.join();
    EXPECT_TRUE(popped);
    int value = 0;
    // What is left, 2 and then 3, comes out in push order.
    ASSERT_TRUE(queue.Pop(value, 0));
    EXPECT_EQ(value, 2);
    ASSERT_TRUE(queue.Pop(value, 0));
    EXPECT_EQ(value, 3);
}

TEST(MessageQueue, PopWithoutLimitWaitsForAPush)
{
    CMessageQueue<std::string> queue(4);
    std::string got;
    // Pop with no limit returns only once a value is there, so the join below waits for the push.
    std::thread consumer([&] { queue.Pop(got); });
    // Some time for the consumer to block; the result does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(queue.Push(std::string("late")));
    consumer.join();
    EXPECT_EQ(got, "late");
}

TEST(MessageQueue, OrderAcrossTheRingEnd)
{
    // With capacity 3 and bursts of 1, 2 and 3, the first three rounds already pass 6 values
    // through 3 places, so head and tail each go past the ring's end twice, and 20 rounds repeat
    // this.
    CMessageQueue<int> queue(3);
    int next = 0, expected = 0;
    for (int round = 0; round < 20; ++round)
    {
        // Fill in bursts of one to three and drain in other bursts, so head and tail wrap often.
        const int burst = 1 + round % 3;
        for (int i = 0; i < burst; ++i)
            ASSERT_TRUE(queue.Push(next++, 0));
        for (int i = 0; i < burst; ++i)
        {
            int value = -1;
            ASSERT_TRUE(queue.Pop(value, 0));
            EXPECT_EQ(value, expected++);
        }
    }
    EXPECT_EQ(queue.GetCount(), 0u);
}

// Counts the buffers that have been freed.
std::atomic<int> g_Freed(0);

// Frees the buffer as the array it was made as and counts the call, which lets the tests see when
// the last holder let go.
void CountingDelete(void* object)
{
    delete[] static_cast<unsigned char*>(object);
    ++g_Freed;
}

// A 188-byte buffer filled with one value, held by a reference record whose delete function for
// the bytes is CountingDelete.
CSlice<unsigned char> CountedBuffer(unsigned char fill)
{
    auto* bytes = new unsigned char[188];
    std::memset(bytes, fill, 188);
    auto* ref = new Zu::CPtrRef(bytes, &CountingDelete, &Zu::CPtrRef::Deleter_t<Zu::CPtrRef>::Delete);
    return CSlice<unsigned char>(ref, bytes, 188, false);
}

TEST(MessageQueue, PoppedSliceIsTheOnlyHolder)
{
    g_Freed = 0;
    CMessageQueue<CSlice<unsigned char>> queue(4);
    {
        CSlice<unsigned char> produced = CountedBuffer(0x47);
        ASSERT_TRUE(queue.Push(produced, 1000));
        EXPECT_EQ(produced.GetRef()->GetCount(), 2u); // the producer and the ring
    }
    CSlice<unsigned char> consumed;
    // Pop moves the value out of the ring, so once the producer's copy has gone out of scope the
    // consumer holds the only reference.
    ASSERT_TRUE(queue.Pop(consumed, 1000));
    EXPECT_EQ(consumed.GetRef()->GetCount(), 1u) << "the ring keeps no copy";
    EXPECT_EQ(consumed[187], 0x47);
    EXPECT_EQ(g_Freed, 0);
    // Dropping the last reference runs CountingDelete.
    consumed.Reset();
    EXPECT_EQ(g_Freed, 1);

    // Values still queued are released with the queue.
    {
        CMessageQueue<CSlice<unsigned char>> doomed(4);
        ASSERT_TRUE(doomed.Push(CountedBuffer(1), 0));
        ASSERT_TRUE(doomed.Push(CountedBuffer(2), 0));
        // Both buffers are still queued and neither is freed before the queue is destroyed.
        EXPECT_EQ(g_Freed, 1);
    }
    EXPECT_EQ(g_Freed, 3);
}

TEST(MessageQueue, ManyProducersAndConsumers)
{
    constexpr int PRODUCERS = 4, CONSUMERS = 3, ITEMS = 3000;
    // Capacity 8 against 12 000 items keeps producers blocked, and sometimes timed out, so each
    // push is retried until it goes in.
    CMessageQueue<CSlice<unsigned char>> queue(8);
    std::vector<std::thread> threads;
    for (int p = 0; p < PRODUCERS; ++p)
    {
        threads.emplace_back(
            [&queue, p]
            {
                for (int i = 0; i < ITEMS; ++i)
                {
                    // Each item carries its producer index in bytes 0 to 3 and its sequence number
                    // in bytes 4 to 7.
                    CSlice<unsigned char> item(8);
                    std::memcpy(item.GetData(), &p, sizeof(int));
                    std::memcpy(item.GetData() + 4, &i, sizeof(int));
                    while (!queue.Push(item, 1000))
                    {
                    }
                }
            });
    }
    std::mutex lock;
    std::vector<int> seen(PRODUCERS * ITEMS, 0);
    std::atomic<int> total(0);
    std::atomic<bool> outOfOrder(false);
    for (int c = 0; c < CONSUMERS; ++c)
    {
        threads.emplace_back(
            [&]
            {
                // The last sequence this consumer saw from each producer; it starts at -1 so that
                // a first item of 0 passes the order check.
                std::vector<int> last(PRODUCERS, -1);
                CSlice<unsigned char> item;
                // Consumers stop once all items are counted; the 10 ms pop limit lets a consumer
                // notice a total reached by the others instead of waiting forever on an empty
                // queue.
                while (total.load() < PRODUCERS * ITEMS)
                {
                    if (!queue.Pop(item, 10))
                        continue;
                    int p = 0, i = 0;
                    std::memcpy(&p, item.GetData(), sizeof(int));
                    std::memcpy(&i, item.GetData() + 4, sizeof(int));
                    // One consumer sees the items of one producer in the order they were pushed.
                    if (i <= last[p])
                        outOfOrder = true;
                    last[p] = i;
                    {
                        std::lock_guard<std::mutex> guard(lock);
                        // seen is shared by all consumers, hence the lock; every slot must end at
                        // exactly 1, so no item is lost or delivered twice.
                        ++seen[p * ITEMS + i];
                    }
                    ++total;
                }
            });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(outOfOrder);
    EXPECT_EQ(total.load(), PRODUCERS * ITEMS);
    for (int k = 0; k < PRODUCERS * ITEMS; ++k)
        ASSERT_EQ(seen[k], 1) << "item " << k;
    EXPECT_EQ(queue.GetCount(), 0u);
}

// A worker blocked in Pop without a limit is woken by the thread's cancellation.
class BlockedConsumer
{
public:
    explicit BlockedConsumer(CMessageQueue<int>& queue)
        : m_Queue(queue)
    {
    }
    // Runs on the thread: it sets m_Entered just before the pop so the test knows the wait is
    // about to begin, then records whether the pop came back without a value.
    bool Body()
    {
        int value = 0;
        m_Entered = true;
        const bool got = m_Queue.Pop(value);
        if (!got)
            m_WokenWithFalse = true;
        return got;
    }
    CMessageQueue<int>& m_Queue;
    std::atomic<bool> m_Entered{false};
    std::atomic<bool> m_WokenWithFalse{false};
};

TEST(MessageQueue, CancelWakesABlockedPop)
{
    CMessageQueue<int> queue(2);
    BlockedConsumer consumer(queue);
    Zu::CThread thread(Zu::MakeFunctor<&BlockedConsumer::Body>(&consumer), "QueueConsumer", 0);
    thread.Run();
    while (!consumer.m_Entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The check right after relies on Cancel returning only once the body has finished.
    EXPECT_TRUE(thread.Cancel());
    EXPECT_TRUE(consumer.m_WokenWithFalse);
}

// ---- CNamedQ ----

// Captures the log lines of the code under test.
std::mutex g_LogLock;
std::string g_Log;

// Print hook for the library: it formats into a 512-byte line, truncating longer text, appends it
// to g_Log under the lock that Log() also takes, and returns the length vsnprintf reports.
int CaptureLog(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(g_LogLock);
    g_Log += line;
    return length;
}

class NamedQueue : public testing::Test
{
protected:
    void SetUp() override
    {
        m_OldHook = Zu::pPrintf;
        Zu::Init(&CaptureLog);
        g_Log.clear();
        // serial is shared by all tests of this fixture, so every test in the run gets its own
        // name, e.g. zuq-test-4242-1 and then zuq-test-4242-2.
        static int serial = 0;
        m_Name = "zuq-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    }
    void TearDown() override
    {
        Zu::pPrintf = m_OldHook;
        // POSIX queue names start with a slash; the result is ignored, so a name that is already
        // gone causes no failure.
        mq_unlink(("/" + m_Name).c_str());
    }
    std::string Log()
    {
        std::lock_guard<std::mutex> guard(g_LogLock);
        return g_Log;
    }

    Zu::Printf_f m_OldHook = nullptr;
    std::string m_Name;
};

TEST_F(NamedQueue, SendAndReceiveTexts)
{
    // Made with size 64 and depth 4; the largest text it reports is 63, one less than the size
    // given.
    CNamedQ queue(m_Name, true, 64, 4);
    ASSERT_TRUE(queue.IsValid()) << Log();
    EXPECT_EQ(queue.GetName(), m_Name);
    EXPECT_EQ(queue.GetQueueDepth(), 4u);
    EXPECT_EQ(queue.GetMaxMsgSize(), 63u);
    EXPECT_EQ(queue.GetMessageCount(), 0u);

    // Send passes the text with its terminating zero, so "abc" goes as 4 bytes and an empty text
    // as 1.
    ASSERT_TRUE(queue.Send("abc"));
    ASSERT_TRUE(queue.Send("", 1000));
    EXPECT_EQ(queue.GetMessageCount(), 2u);
    const std::string first = queue.Receive(1000);
    EXPECT_EQ(first, std::string("abc\0", 4)) << "the terminating zero travels with the text";
    EXPECT_EQ(queue.Receive(0), std::string("\0", 1));
    EXPECT_EQ(queue.Receive(100), "") << "empty queue: the limit ends the wait";
    EXPECT_EQ(Log(), "");

    // 63 characters fit; 64 do not.
    EXPECT_TRUE(queue.Send(std::string(63, 'x'), 1000));
    // 64 characters and their zero no longer fit, so the send fails with EMSGSIZE and the wrapper
    // logs the return value and errno.
    EXPECT_FALSE(queue.Send(std::string(64, 'x'), 1000));
    EXPECT_NE(Log().find("CNamedQ '" + m_Name + "' send failed ret=-1 errno=" + std::to_string(EMSGSIZE)),
              std::string::npos)
        << Log();
}

TEST_F(NamedQueue, FullQueueTimesOutAndClearEmptiesIt)
{
    CNamedQ queue(m_Name, true, 32, 2);
    ASSERT_TRUE(queue.IsValid()) << Log();
    ASSERT_TRUE(queue.Send("one"));
    ASSERT_TRUE(queue.Send("two"));
    // Depth 2 is full after two sends, so the third waits its 50 ms and fails with ETIMEDOUT,
    // which is logged together with its message text.
    EXPECT_FALSE(queue.Send("three", 50));
    EXPECT_NE(Log().find("CNamedQ '" + m_Name + "' send failed ret=-1 errno=" + std::to_string(ETIMEDOUT) +
                         " '" + strerror(ETIMEDOUT) + "'"),
              std::string::npos)
        << Log();
    // Clear drops the queued messages and so makes room for a new send.
    queue.Clear();
    EXPECT_EQ(queue.GetMessageCount(), 0u);
    ASSERT_TRUE(queue.Send("four", 1000));
    EXPECT_EQ(queue.Receive(1000), std::string("four\0", 5));
}

TEST_F(NamedQueue, MissingQueueWithoutCreate)
{
    CNamedQ queue(m_Name, false, 64, 4);
    EXPECT_FALSE(queue.IsValid());
    // Opening a name that does not exist without create fails with ENOENT, and the log line reads
    // create failed.
    EXPECT_EQ(Log(), "CNamedQ '" + m_Name + "' create failed " + std::to_string(ENOENT) + " " +
                         strerror(ENOENT) + "\n");
    // An invalid queue gives an empty text and a zero count.
    EXPECT_EQ(queue.Receive(10), "");
    EXPECT_EQ(queue.GetMessageCount(), 0u);
}

TEST_F(NamedQueue, TwoHandlesAndOwnership)
{
    // unique_ptr lets the test destroy the owner at a chosen point further down.
    auto owner = std::make_unique<CNamedQ>(m_Name, true, 128, 8);
    ASSERT_TRUE(owner->IsValid()) << Log();

    // A second opener with create finds the queue there: it keeps the maker's attributes and
    // does not own the name.
    {
        CNamedQ second(m_Name, true, 16, 2);
        ASSERT_TRUE(second.IsValid()) << Log();
        // 127 and 8 come from the maker's 128 and 8, not from this opener's 16 and 2.
        EXPECT_EQ(second.GetMaxMsgSize(), 127u);
        EXPECT_EQ(second.GetQueueDepth(), 8u);
        ASSERT_TRUE(second.Send("from second"));
        EXPECT_EQ(owner->Receive(1000), std::string("from second\0", 12));
        ASSERT_TRUE(owner->Send("from owner"));
        // ShutDown closes this handle; as a non-owner it leaves the name in place for the reader
        // below.
        second.ShutDown();
        EXPECT_FALSE(second.IsValid());
    }
    {
        CNamedQ reader(m_Name, false, 0, 0);
        ASSERT_TRUE(reader.IsValid()) << "the name survives a non-owner";
        EXPECT_EQ(reader.Receive(1000), std::string("from owner\0", 11));
    }
    // OpenQ returns 0 when the handle is already open.
    EXPECT_EQ(owner->OpenQ(true), 0) << "already open";
    owner.reset(); // the maker removes the name
    g_Log.clear();
    // With the name gone, an open without create fails just as it does for a name never made.
    CNamedQ late(m_Name, false, 0, 0);
    EXPECT_FALSE(late.IsValid());
    EXPECT_NE(Log().find("create failed " + std::to_string(ENOENT)), std::string::npos);
}

TEST_F(NamedQueue, BetweenProcesses)
{
    CNamedQ queue(m_Name, true, 256, 4);
    ASSERT_TRUE(queue.IsValid()) << Log();
    // The child opens the queue by name and sends ten texts; with depth 4 its sends have to wait
    // for the parent's receives.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CNamedQ sender(m_Name, false, 0, 0);
        bool ok = sender.IsValid();
        for (int i = 0; ok && i < 10; ++i) // more than the depth: waits for the reader
            ok = sender.Send("message " + std::to_string(i), 60000);
        sender.ShutDown();
        // _exit reports success only through the exit code and skips destructors, so the child's
        // copy of the owner's handle is never destroyed, which would remove the name.
        _exit(ok ? 0 : 1);
    }
    for (int i = 0; i < 10; ++i)
    {
        const std::string text = "message " + std::to_string(i);
        // Each text arrives in send order with its terminating zero.
        EXPECT_EQ(queue.Receive(60000), text + std::string(1, '\0'));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(NamedQueue, GlobalInitLimitsQueueMemory)
{
    // The threadsafe style runs the statement in a child that re-executes the test binary, so the
    // limit set there never touches this process.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const std::string name = m_Name;
    // Exit codes show the failing step: 1 when GlobalInit fails, 2 when the soft or hard limit is
    // not 1024 and 2048, and 3 when a queue of eight 4096-byte messages, far above the 1024-byte
    // limit, is still created.
    EXPECT_EXIT(
        {
            if (!CNamedQ::GlobalInit(1024, 2048))
                std::_Exit(1);
            rlimit limit;
            getrlimit(RLIMIT_MSGQUEUE, &limit);
            if (limit.rlim_cur != 1024 || limit.rlim_max != 2048)
                std::_Exit(2);
            CNamedQ tooBig(name, true, 4096, 8);
            std::_Exit(tooBig.IsValid() ? 3 : 0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
