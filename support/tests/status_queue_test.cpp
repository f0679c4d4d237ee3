// The queue between status producers and the Redis writer, driven through fake sinks: newest
// status per record, alarm edges kept whole and in order, a bound on what waits, and drops that
// are counted and told.
#include "StatusQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
typedef StatusQueue::Entry_t Entry;

// "S:stream/key=payload" for a status, "A:stream=payload" for an alarm.
std::string Show(const Entry& entry)
{
    return entry.kind == StatusQueue::KIND_STATUS ? "S:" + entry.stream + "/" + entry.key + "=" + entry.payload
                                                  : "A:" + entry.stream + "=" + entry.payload;
}

std::vector<std::string> Show(const std::vector<Entry>& entries)
{
    std::vector<std::string> shown;
    for (const auto& entry : entries)
    {
        shown.push_back(Show(entry));
    }
    return shown;
}

// A sink that keeps what it is given and answers with `answer` (all written when empty).
struct FakeSink
{
    std::vector<std::string> written;
    std::vector<bool> answer;
    std::function<void()> during;

    StatusQueue::Sink_f Sink()
    {
        return [this](const std::vector<Entry>& batch) {
            if (during)
            {
                during();
            }
            std::vector<bool> result = answer.empty() ? std::vector<bool>(batch.size(), true) : answer;
            for (size_t i = 0; i < batch.size() && i < result.size(); ++i)
            {
                if (result[i])
                {
                    written.push_back(Show(batch[i]));
                }
            }
            return result;
        };
    }
};

struct Push
{
    bool alarm;
    std::string stream;
    std::string key;
    std::string payload;
};

void Apply(StatusQueue& queue, const std::vector<Push>& pushes)
{
    for (const auto& push : pushes)
    {
        if (push.alarm)
        {
            queue.PushAlarm(push.stream, push.payload);
        }
        else
        {
            queue.PushStatus(push.stream, push.key, push.payload);
        }
    }
}
} // namespace

// Puts the queue in the state of a Redis that is away: one status, whose write failed, waits.
void FailOneWrite(StatusQueue& queue)
{
    queue.PushStatus("X", "x", "0");
    FakeSink failing;
    failing.answer = {false};
    EXPECT_FALSE(queue.WriteBatch(failing.Sink(), 1));
    EXPECT_TRUE(queue.IsMerging());
}

TEST(StatusQueueTest, AwayNewestStatusPerRecordAndEveryAlarmEdgeInOrder)
{
    const struct
    {
        const char* name;
        std::vector<Push> pushes;
        std::vector<std::string> away;  // what is written once Redis is back
    } cases[] = {
        {"a newer status replaces the waiting one in its place",
         {{false, "S", "r1", "1"}, {false, "S", "r2", "a"}, {false, "S", "r1", "2"}, {false, "S", "r1", "3"}},
         {"S:S/r1=3", "S:S/r2=a"}},
        {"the record is the stream and the key",
         {{false, "S", "r1", "1"}, {false, "T", "r1", "x"}, {false, "S", "", "e"}, {false, "T", "r1", "y"}},
         {"S:S/r1=1", "S:T/r1=y", "S:S/=e"}},
        {"alarm edges are never merged",
         {{true, "Log", "", "raise"}, {true, "Log", "", "clear"}, {true, "Log", "", "raise"}},
         {"A:Log=raise", "A:Log=clear", "A:Log=raise"}},
        {"statuses and alarms keep their order between them",
         {{false, "S", "r1", "1"}, {true, "Log", "", "raise"}, {false, "S", "r2", "a"}, {false, "S", "r1", "2"},
          {true, "Log", "", "clear"}},
         {"S:S/r1=2", "A:Log=raise", "S:S/r2=a", "A:Log=clear"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Redis there: every entry is written, in order.
        StatusQueue up(100);
        Apply(up, c.pushes);
        FakeSink all;
        EXPECT_TRUE(up.WriteBatch(all.Sink(), 100));
        ASSERT_EQ(c.pushes.size(), all.written.size());
        for (size_t i = 0; i < c.pushes.size(); ++i)
        {
            EXPECT_EQ(c.pushes[i].payload, all.written[i].substr(all.written[i].find('=') + 1));
        }

        // Redis away: the newest status of each record, every alarm.
        StatusQueue away(100);
        FailOneWrite(away);
        Apply(away, c.pushes);
        std::vector<std::string> expected = {"S:X/x=0"};
        expected.insert(expected.end(), c.away.begin(), c.away.end());
        EXPECT_EQ(expected, Show(away.Pending()));
        FakeSink sink;
        EXPECT_TRUE(away.WriteBatch(sink.Sink(), 100));
        EXPECT_EQ(expected, sink.written);
        EXPECT_FALSE(away.IsMerging());
        EXPECT_EQ(0u, away.Size());
        EXPECT_EQ(0u, away.TotalDropped().statuses + away.TotalDropped().alarms);
    }

    // A failure merges what waits already: the newest status of each record stays.
    StatusQueue queue(100);
    Apply(queue, {{false, "S", "r1", "1"}, {false, "S", "r2", "a"}, {false, "S", "r1", "2"}, {false, "S", "r2", "b"},
                  {false, "S", "r1", "3"}});
    FakeSink failing;
    failing.answer = {false};
    EXPECT_FALSE(queue.WriteBatch(failing.Sink(), 1));
    EXPECT_EQ((std::vector<std::string>{"S:S/r2=b", "S:S/r1=3"}), Show(queue.Pending()));
}

// What a failed write leaves: everything, in order, except a status overtaken by a newer one
// of its record while it was being written; an entry pushed without retry is given up.
TEST(StatusQueueTest, AFailedWriteLeavesTheEntriesInOrder)
{
    StatusQueue queue(100);
    Apply(queue, {{false, "S", "r1", "1"}, {true, "Log", "", "raise"}, {false, "S", "r2", "a"},
                  {true, "Log", "", "clear"}, {false, "S", "r3", "x"}});
    queue.PushStatus("S", "once", "o", false);

    FakeSink failing;
    failing.answer = {false, false, true, false, false, false};
    failing.during = [&] {
        // Meanwhile, on another thread: a newer status of r1 and of r3, and one more edge.
        queue.PushStatus("S", "r1", "2");
        queue.PushAlarm("Log", "raise");
        queue.PushStatus("S", "r3", "y");
    };
    EXPECT_FALSE(queue.WriteBatch(failing.Sink(), 100));
    EXPECT_EQ((std::vector<std::string>{"S:S/r2=a"}), failing.written);
    EXPECT_EQ((std::vector<std::string>{"A:Log=raise", "A:Log=clear", "S:S/r1=2", "A:Log=raise", "S:S/r3=y"}),
              Show(queue.Pending()));

    // Batches take the oldest first.
    FakeSink sink;
    EXPECT_TRUE(queue.WriteBatch(sink.Sink(), 2));
    EXPECT_EQ((std::vector<std::string>{"A:Log=raise", "A:Log=clear"}), sink.written);
    EXPECT_TRUE(queue.WriteBatch(sink.Sink(), 10));
    EXPECT_EQ(5u, sink.written.size());
    EXPECT_TRUE(queue.WriteBatch(sink.Sink(), 10));
    EXPECT_EQ(0u, queue.Size());

    // A sink that answers for fewer entries than it was given wrote none of them.
    queue.PushAlarm("Log", "edge");
    FakeSink confused;
    confused.answer = {true, true, true};
    queue.PushAlarm("Log", "edge 2");
    EXPECT_FALSE(queue.WriteBatch(confused.Sink(), 10));
    EXPECT_EQ(2u, queue.Size());
}

// Full (with Redis away): a status of a new record is dropped, an alarm pushes out the oldest status, and only
// a queue of alarms drops an alarm. One notice when dropping starts, one with the counts once
// the queue has drained to half.
TEST(StatusQueueTest, TheBoundDropsStatusesFirstAndCountsEveryDrop)
{
    std::vector<std::string> notices;
    StatusQueue queue(4, [&](const std::string& notice) { notices.push_back(notice); });
    queue.PushStatus("S", "r1", "1");
    FakeSink failing;
    failing.answer = {false};
    EXPECT_FALSE(queue.WriteBatch(failing.Sink(), 1));
    Apply(queue, {{false, "S", "r2", "1"}, {false, "S", "r3", "1"}, {true, "L", "", "a1"}});
    EXPECT_TRUE(notices.empty());

    const struct
    {
        const char* name;
        Push push;
        std::vector<std::string> pending;
        uint64_t statuses;
        uint64_t alarms;
    } steps[] = {
        {"a status of a waiting record still replaces it", {false, "S", "r2", "2"},
         {"S:S/r1=1", "S:S/r2=2", "S:S/r3=1", "A:L=a1"}, 0, 0},
        {"a status of a new record is dropped", {false, "S", "r4", "1"},
         {"S:S/r1=1", "S:S/r2=2", "S:S/r3=1", "A:L=a1"}, 1, 0},
        {"an alarm takes the place of the oldest status", {true, "L", "", "a2"},
         {"S:S/r2=2", "S:S/r3=1", "A:L=a1", "A:L=a2"}, 2, 0},
        {"again", {true, "L", "", "a3"}, {"S:S/r3=1", "A:L=a1", "A:L=a2", "A:L=a3"}, 3, 0},
        {"and again", {true, "L", "", "a4"}, {"A:L=a1", "A:L=a2", "A:L=a3", "A:L=a4"}, 4, 0},
        {"with no status left the alarm is dropped", {true, "L", "", "a5"},
         {"A:L=a1", "A:L=a2", "A:L=a3", "A:L=a4"}, 4, 1},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        Apply(queue, {step.push});
        EXPECT_EQ(step.pending, Show(queue.Pending()));
        EXPECT_EQ(step.statuses, queue.TotalDropped().statuses);
        EXPECT_EQ(step.alarms, queue.TotalDropped().alarms);
        EXPECT_LE(queue.Size(), queue.Capacity());
    }
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ("The Redis status queue is full (4 records): status and alarm records are being dropped.", notices[0]);

    // Entries being written count against the bound too.
    FakeSink sink;
    sink.answer = {true};
    sink.during = [&] { queue.PushStatus("S", "r9", "1"); };
    EXPECT_FALSE(queue.WriteBatch(sink.Sink(), 4));
    EXPECT_EQ(5u, queue.TotalDropped().statuses);
    EXPECT_EQ(1u, notices.size());

    // Written down to half the bound: the end of the drops is told once, with the counts.
    FakeSink working;
    EXPECT_TRUE(queue.WriteBatch(working.Sink(), 1));
    EXPECT_EQ(1u, notices.size());
    EXPECT_TRUE(queue.WriteBatch(working.Sink(), 1));
    EXPECT_EQ(2u, queue.Size());
    ASSERT_EQ(2u, notices.size());
    EXPECT_EQ("The Redis status queue has room again: 5 status records and 1 alarm records were dropped.",
              notices[1]);
    queue.PushStatus("S", "r5", "1");
    queue.PushStatus("S", "r6", "1");
    queue.PushStatus("S", "r7", "1");
    ASSERT_EQ(3u, notices.size());
    EXPECT_EQ(notices[0], notices[2]);
    EXPECT_EQ(6u, queue.TotalDropped().statuses);
}

// Producers on several threads against a writer that fails every other batch: every alarm
// arrives once and in each producer's order, and each record's last written status is its
// newest.
TEST(StatusQueueTest, ProducersNeverWaitForAFailingWriter)
{
    const int PRODUCERS = 4;
    const int ROUNDS = 2000;
    StatusQueue queue(100000);
    std::atomic<bool> done{false};
    std::vector<std::string> written;
    bool fail = false;
    const StatusQueue::Sink_f sink = [&](const std::vector<Entry>& batch) {
        fail = !fail;
        if (fail)
        {
            return std::vector<bool>(batch.size(), false);
        }
        for (const auto& entry : batch)
        {
            written.push_back(Show(entry));
        }
        return std::vector<bool>(batch.size(), true);
    };
    std::thread writer([&] {
        while (!done.load() || queue.Size() > 0)
        {
            if (queue.WaitForEntries(10))
            {
                queue.WriteBatch(sink, 64);
            }
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p)
    {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < ROUNDS; ++i)
            {
                queue.PushStatus("S", "p" + std::to_string(p) + "r" + std::to_string(i % 7), std::to_string(i));
                if (i % 10 == 0)
                {
                    queue.PushAlarm("L", "p" + std::to_string(p) + "-" + std::to_string(i));
                }
            }
        });
    }
    for (auto& producer : producers)
    {
        producer.join();
    }
    done.store(true);
    queue.Wake();
    writer.join();

    std::map<std::string, std::string> lastStatus;
    std::map<int, int> lastAlarm;
    size_t alarms = 0;
    for (const auto& shown : written)
    {
        if (shown.rfind("A:L=p", 0) == 0)
        {
            const int producer = shown[5] - '0';
            const int index = std::stoi(shown.substr(7));
            auto last = lastAlarm.find(producer);
            EXPECT_TRUE(last == lastAlarm.end() || last->second < index) << shown;
            lastAlarm[producer] = index;
            ++alarms;
        }
        else
        {
            const size_t eq = shown.find('=');
            lastStatus[shown.substr(0, eq)] = shown.substr(eq + 1);
        }
    }
    EXPECT_EQ(static_cast<size_t>(PRODUCERS * ROUNDS / 10), alarms);
    EXPECT_EQ(static_cast<size_t>(PRODUCERS * 7), lastStatus.size());
    for (const auto& status : lastStatus)
    {
        const int record = status.first.back() - '0';
        EXPECT_EQ(std::to_string(ROUNDS - 7 + (record - ROUNDS % 7 + 7) % 7), status.second) << status.first;
    }
    EXPECT_EQ(0u, queue.TotalDropped().statuses + queue.TotalDropped().alarms);
}
