// The stream reader against a real redis-server: history then live entries, in order, to every
// callback of a stream whenever it subscribed; outages; and a prompt destructor.
#include "RedisStreamPub.h"

#include "SupportRedis.h"
#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using TestSupport::RedisCli;

namespace
{
// Name of the stream the reader uses for its wake-up entries; the first test checks that it never
// holds more than one entry.
const char* SENTINEL = "QorServerRedisStreamPub";

// One call of a recorded callback: the callback's tag, the stream it was called for, and one value
// per item in the order given.
struct Batch
{
    std::string tag;
    std::string stream;
    std::vector<std::string> values;
};

// Records every call of the callbacks it makes, from the reader thread.
class Recorder
{
public:
    RedisStreamPub::Callback Make(const std::string& tag)
    {
        return [this, tag](const std::string& stream, const RedisStreamPub::ItemStream& items) {
            Batch batch{tag, stream, {}};
            for (const auto& item : items)
            {
                // Each item's value is the value of its first field; an item with no fields shows
                // as "?", so a malformed item fails the value comparisons instead of crashing the
                // recorder.
                batch.values.push_back(item.second && !item.second->empty() ? item.second->front().second : "?");
            }
            // Callbacks run on the reader thread while the test thread reads through Batches and
            // NonEmptyOrder, so every access to m_Batches holds m_Mutex.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Batches.push_back(std::move(batch));
        };
    }

    // Returns a copy made under the lock, so the caller can inspect it while the reader keeps
    // appending.
    std::vector<Batch> Batches(const std::string& tag)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<Batch> result;
        for (const auto& batch : m_Batches)
        {
            if (batch.tag == tag)
            {
                result.push_back(batch);
            }
        }
        return result;
    }

    // Every value the callback has seen, in the order seen.
    std::vector<std::string> Values(const std::string& tag)
    {
        // Batches takes the lock, so this needs none of its own; empty batches add no values.
        std::vector<std::string> values;
        for (const auto& batch : Batches(tag))
        {
            values.insert(values.end(), batch.values.begin(), batch.values.end());
        }
        return values;
    }

    // Tags of the calls that carried at least one value, in call order; this shows which callback
    // was handed the history first.
    std::vector<std::string> NonEmptyOrder()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> tags;
        for (const auto& batch : m_Batches)
        {
            if (!batch.values.empty())
            {
                tags.push_back(batch.tag);
            }
        }
        return tags;
    }

    // Polls every 20 ms until the callback has been called at least once, even with an empty
    // batch; false if that has not happened within `seconds`.
    bool WaitForBatch(const std::string& tag, int seconds = 60)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (Batches(tag).empty() && std::chrono::steady_clock::now() < end)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return !Batches(tag).empty();
    }

    // Counts values, not calls, so it also works when the entries arrive split over several
    // batches; the deadline gets one last check.
    bool WaitForValues(const std::string& tag, size_t count, int seconds = 60)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end)
        {
            if (Values(tag).size() >= count)
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Values(tag).size() >= count;
    }

private:
    std::mutex m_Mutex;
    std::vector<Batch> m_Batches;
};

// Half-open range as strings: Numbers(0, 3) is {"0", "1", "2"}.
std::vector<std::string> Numbers(int from, int to)
{
    std::vector<std::string> values;
    for (int i = from; i < to; ++i)
    {
        values.push_back(std::to_string(i));
    }
    return values;
}

// Appends values from..to-1 to a stream in one atomic step.
void AppendAtOnce(const std::string& stream, int from, int to)
{
    // A Lua script runs in the server as one step, so the reader can never see part of the range;
    // the batch sizes asserted below depend on this. Each entry has one field with an empty name
    // whose value is the number.
    RedisCli({"EVAL",
              "for i=tonumber(ARGV[1]),tonumber(ARGV[2])-1 do redis.call('XADD', KEYS[1], '*', '', tostring(i)) end",
              "1", stream, std::to_string(from), std::to_string(to)});
}

// Each search restarts one character after the previous match, so overlapping matches are counted
// too.
int Count(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++count;
    }
    return count;
}

class StreamPubTest : public ::testing::Test
{
protected:
    // Each test starts with no login (the thinning tests set one), a server on the local host, and
    // an empty database.
    void SetUp() override
    {
        unsetenv("REDIS_USER");
        unsetenv("REDIS_PASSWORD");
        setenv("REDIS_HOST", "127.0.0.1", 1);
        ASSERT_TRUE(SupportTest::EnsureRedis());
        RedisCli({"FLUSHALL"});
    }
};
} // namespace

TEST_F(StreamPubTest, HistoryThenLiveEntriesInOrderToEarlyAndLateSubscribersAlike)
{
    // 2500 entries already exist before the reader starts, so they reach the callbacks as history.
    AppendAtOnce("Config", 0, 2500);
    RedisAccess redis("pub-test");
    Recorder recorder;
    {
        RedisStreamPub pub(redis, SENTINEL);
        pub.RegisterSubscriberCallback("Config", recorder.Make("first"));
        pub.RegisterSubscriberCallback("Config", recorder.Make("second"));
        pub.Start();

        // The whole history in one batch, to both, the first registered first.
        ASSERT_TRUE(recorder.WaitForValues("second", 2500));
        // The 2500 history entries come as one batch, although live entries come at most 1000 to a
        // batch, as the split of 1500 below shows.
        ASSERT_EQ(recorder.Batches("first").size(), 1u);
        EXPECT_EQ(recorder.Batches("first")[0].values, Numbers(0, 2500));
        EXPECT_EQ(recorder.Batches("second")[0].values, Numbers(0, 2500));
        EXPECT_EQ(recorder.NonEmptyOrder(), (std::vector<std::string>{"first", "second"}));

        // A new entry comes as a batch of one; 1500 at once as 1000 and 500.
        RedisCli({"XADD", "Config", "*", "", "2500"});
        ASSERT_TRUE(recorder.WaitForValues("first", 2501));
        EXPECT_EQ(recorder.Batches("first").back().values, Numbers(2500, 2501));
        AppendAtOnce("Config", 2501, 4001);
        ASSERT_TRUE(recorder.WaitForValues("second", 4001));
        auto batches = recorder.Batches("first");
        // Batches so far: the history, the single entry, then 1500 entries as 1000 and 500.
        ASSERT_EQ(batches.size(), 4u);
        EXPECT_EQ(batches[2].values.size(), 1000u);
        EXPECT_EQ(batches[3].values.size(), 500u);

        // A callback added now, from another thread, still gets the history first, then what
        // follows; the others get no history again.
        pub.RegisterSubscriberCallback("Config", recorder.Make("late"));
        // The late callback is registered from the test thread while the reader runs, and it must
        // still see all 4001 entries from the start.
        ASSERT_TRUE(recorder.WaitForValues("late", 4001));
        EXPECT_EQ(recorder.Values("late"), Numbers(0, 4001));
        RedisCli({"XADD", "Config", "*", "", "4001"});
        ASSERT_TRUE(recorder.WaitForValues("late", 4002));
        ASSERT_TRUE(recorder.WaitForValues("first", 4002));
        ASSERT_TRUE(recorder.WaitForValues("second", 4002));
        EXPECT_EQ(recorder.Values("first"), Numbers(0, 4002));
        EXPECT_EQ(recorder.Values("second"), Numbers(0, 4002));
        EXPECT_EQ(recorder.Values("late"), Numbers(0, 4002));

        // The sentinel stream does not grow: each wake-up entry is deleted once read.
        EXPECT_LE(redis.GetConnection()->XLen(SENTINEL), 1);
    }
}

TEST_F(StreamPubTest, ACallbackRegisteredFromACallbackGetsTheHistoryOfItsStream)
{
    AppendAtOnce("Devices", 0, 3);
    AppendAtOnce("Routes", 0, 5);
    RedisAccess redis("pub-test");
    Recorder recorder;
    // Set before Start, because the callback below registers new callbacks through it from the
    // reader thread.
    RedisStreamPub* self = nullptr;
    bool added = false;
    auto routes = recorder.Make("routes");
    {
        RedisStreamPub pub(redis, SENTINEL);
        self = &pub;
        // Like a manager that subscribes to a second stream once its first has been read.
        pub.RegisterSubscriberCallback("Devices", [&](const std::string& stream, const RedisStreamPub::ItemStream& items) {
            recorder.Make("devices")(stream, items);
            // The new callbacks are registered only on the first call, so each is added once.
            if (!added)
            {
                added = true;
                self->RegisterSubscriberCallback("Routes", routes);
                self->RegisterSubscriberCallback("Devices", recorder.Make("devices2"));
            }
        });
        pub.Start();
        // Both callbacks registered from inside a callback get the full history: all 5 Routes
        // entries and the 3 Devices entries.
        ASSERT_TRUE(recorder.WaitForValues("routes", 5));
        ASSERT_TRUE(recorder.WaitForValues("devices2", 3));
        RedisCli({"XADD", "Devices", "*", "", "3"});
        ASSERT_TRUE(recorder.WaitForValues("devices2", 4));
        ASSERT_TRUE(recorder.WaitForValues("devices", 4));
    }
    // These are checked after the destructor has stopped the reader; "devices" holding exactly
    // 0..3 shows that registering "devices2" did not send Devices' history to it a second time.
    EXPECT_EQ(recorder.Values("routes"), Numbers(0, 5));
    EXPECT_EQ(recorder.Values("devices"), Numbers(0, 4));
    EXPECT_EQ(recorder.Values("devices2"), Numbers(0, 4));
}

TEST_F(StreamPubTest, AStreamThatDoesNotExistYetGivesEmptyBatchesThenItsFirstEntry)
{
    RedisAccess redis("pub-test");
    Recorder recorder;
    RedisStreamPub pub(redis, SENTINEL);
    pub.RegisterSubscriberCallback("Missing", recorder.Make("missing"));
    pub.Start();
    // The first call comes while the stream does not exist yet, and it carries no values.
    ASSERT_TRUE(recorder.WaitForBatch("missing"));
    EXPECT_TRUE(recorder.Batches("missing")[0].values.empty());
    RedisCli({"XADD", "Missing", "*", "", "first"});
    ASSERT_TRUE(recorder.WaitForValues("missing", 1));
    EXPECT_EQ(recorder.Values("missing"), std::vector<std::string>{"first"});
    RedisCli({"XADD", "Missing", "*", "", "second"});
    ASSERT_TRUE(recorder.WaitForValues("missing", 2));
    EXPECT_EQ(recorder.Values("missing"), (std::vector<std::string>{"first", "second"}));
}

TEST_F(StreamPubTest, ARedisRestartMidWaitIsReportedOnceAndReadingResumes)
{
    // The server is restarted through SupportTest before the reader connects; OwnRedis() below
    // then kills that server mid-wait.
    TestSupport::ShutdownRedis();
    ASSERT_TRUE(SupportTest::RestartRedis());
    RedisAccess redis("pub-test");
    Recorder recorder;
    AppendAtOnce("Live", 0, 10);
    RedisStreamPub pub(redis, SENTINEL);
    pub.RegisterSubscriberCallback("Live", recorder.Make("live"));
    pub.Start();
    ASSERT_TRUE(recorder.WaitForValues("live", 10));

    // Capturing starts before the kill, so the error and reconnect messages of the outage are all
    // counted.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SupportTest::OwnRedis()->Kill();
    // Let the reader fail and retry a few times.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(SupportTest::RestartRedis());
    // The new server is empty; its ids are newer than the last one delivered.
    for (int i = 10; i < 13; ++i)
    {
        RedisCli({"XADD", "Live", "*", "", std::to_string(i)});
    }
    // The captures are read before any assertion, because an ASSERT returns early and would leave
    // stdout and stderr captured.
    const bool delivered = recorder.WaitForValues("live", 13);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(recorder.Values("live"), Numbers(0, 13));
    // The reader retries several times during the 1.5 s outage, yet it reports the error once and
    // the reconnection once.
    EXPECT_EQ(Count(err, "A Redis connection has an error: "), 1) << err;
    EXPECT_EQ(Count(out, "Connected to Redis.\n"), 1) << out;
}

TEST_F(StreamPubTest, TheDestructorReturnsPromptlyWithRedisUpOrDown)
{
    RedisAccess redis("pub-test");
    Recorder recorder;
    {
        // Up: blocked in its wait; no error is reported on the way out.
        auto pub = std::make_unique<RedisStreamPub>(redis, SENTINEL);
        pub->RegisterSubscriberCallback("Quiet", recorder.Make("quiet"));
        pub->Start();
        // After the first batch the reader is blocked in its wait, which is the state the
        // destructor must end.
        ASSERT_TRUE(recorder.WaitForBatch("quiet"));
        testing::internal::CaptureStderr();
        // The reset runs on another thread, so a hanging destructor fails after 30 s instead of
        // blocking the test run.
        auto done = std::async(std::launch::async, [&] { pub.reset(); });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        done.get();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    {
        // Down: the reader is retrying; destruction writes nothing to Redis and returns.
        auto pub = std::make_unique<RedisStreamPub>(redis, SENTINEL);
        pub->RegisterSubscriberCallback("Quiet", recorder.Make("quiet2"));
        pub->Start();
        ASSERT_TRUE(recorder.WaitForBatch("quiet2"));
        testing::internal::CaptureStderr();
        TestSupport::ShutdownRedis();
        // This gives the reader time to notice the outage and start retrying before destruction.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto done = std::async(std::launch::async, [&] { pub.reset(); });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        done.get();
        // The output is discarded, but it must still be read to end the capture.
        testing::internal::GetCapturedStderr();
    }
    // Later tests expect a running server.
    ASSERT_TRUE(SupportTest::RestartRedis());
}
