// RedisAccess against a real redis-server: the entry form, trimming, the queued writes across
// an outage or a frozen server with their two edge lines, and the connection settings taken
// from the environment.
#include "RedisAccess.h"

#include "SupportRedis.h"
#include "TestSupport/TestRedis.h"
#include "TestSupport/ThreadStarter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

using TestSupport::RedisCli;

namespace
{
int Count(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++count;
    }
    return count;
}

class RedisAccessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unsetenv("REDIS_USER");
        unsetenv("REDIS_PASSWORD");
        setenv("REDIS_HOST", "127.0.0.1", 1);
        ASSERT_TRUE(SupportTest::EnsureRedis());
        RedisCli({"FLUSHALL"});
    }
    void TearDown() override
    {
        unsetenv("REDIS_HOST");
        unsetenv("REDIS_USER");
        unsetenv("REDIS_PASSWORD");
    }
};
} // namespace

// A status event of record `id`: field 1 (the id) and a value in field 2.
std::string Status(const std::string& id, const std::string& value)
{
    return std::string(1, '\x0a') + static_cast<char>(id.size()) + id + '\x12' + static_cast<char>(value.size()) +
           value;
}

std::vector<std::string> Values(RedisAccess& redis, const std::string& stream)
{
    std::vector<std::string> values;
    for (const auto& item : redis.GetConnection()->XRange(stream))
    {
        EXPECT_TRUE(item.second && item.second->size() == 1 && item.second->front().first.empty());
        values.push_back(item.second ? item.second->front().second : std::string());
    }
    return values;
}

TEST_F(RedisAccessTest, StatusEntriesHaveOneEmptyNamedFieldAndKeepTheNewestThousand)
{
    RedisAccess redis("qor-server-test");
    const std::string payload("\x0a\x02id\x12\x00", 6);
    redis.AddStatusEventToStream("StatusStream", payload, true);
    redis.AddStatusEventToStream("OtherStream", "", true);
    ASSERT_TRUE(redis.WaitForStatusWrites(10000));
    EXPECT_EQ((std::vector<std::string>{payload}), Values(redis, "StatusStream"));
    EXPECT_EQ((std::vector<std::string>{""}), Values(redis, "OtherStream"));

    for (int i = 0; i < 1500; ++i)
    {
        redis.AddStatusEventToStream("Many", Status("r" + std::to_string(i), "v"), true);
    }
    ASSERT_TRUE(redis.WaitForStatusWrites(10000));
    RedisClient::Items items = redis.GetConnection()->XRevRange("Many");
    ASSERT_GE(items.size(), 1000u);
    EXPECT_LT(items.size(), 1500u);
    for (int i = 0; i < 1000; ++i)
    {
        ASSERT_EQ((*items[i].second)[0].second, Status("r" + std::to_string(1499 - i), "v"));
    }
    EXPECT_NE(RedisCli({"CLIENT", "LIST"}).find("name=qor-server-test"), std::string::npos);
}

// Without the writer thread (none could be made) entries wait in the queue, and each later entry
// tries again: once the thread is made, all of them are written.
TEST_F(RedisAccessTest, EntriesWaitForTheWriterThreadAndEachEntryTriesAgain)
{
    TestSupport::ThreadStarter starter;
    starter.Refuse(true);
    RedisAccess redis("qor-server-test");
    redis.AddStatusEventToStream("Waiting", Status("r1", "1"), true);
    redis.AddAlarmEventToStream("WaitingAlarms", "a1");
    EXPECT_EQ(3, starter.Tries());
    EXPECT_FALSE(redis.WaitForStatusWrites(0));
    starter.Refuse(false);
    redis.AddStatusEventToStream("Waiting", Status("r2", "2"), true);
    ASSERT_TRUE(redis.WaitForStatusWrites(10000));
    EXPECT_EQ((std::vector<std::string>{Status("r1", "1"), Status("r2", "2")}), Values(redis, "Waiting"));
    EXPECT_EQ((std::vector<std::string>{"a1"}), Values(redis, "WaitingAlarms"));
    redis.AddStatusEventToStream("Waiting", Status("r3", "3"), true);
    EXPECT_EQ(4, starter.Tries()) << "a writer that is there was made again";
}

// Writers never wait for Redis, whether it is gone or frozen. While it is away the newest
// status of each record is kept and every alarm edge; each way of the outage prints one line.
TEST_F(RedisAccessTest, AnOutageOrAFrozenServerKeepsTheNewestStatusAndEveryAlarm)
{
    for (const bool frozen : {false, true})
    {
        SCOPED_TRACE(frozen ? "frozen" : "killed");
        // A server of our own, so that it can be killed the way a crash would end it.
        TestSupport::ShutdownRedis();
        ASSERT_TRUE(SupportTest::RestartRedis());
        RedisAccess redis("qor-server-test");
        redis.AddStatusEventToStream("Outage", Status("r1", "0"), true);
        ASSERT_TRUE(redis.WaitForStatusWrites(10000));

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        if (frozen)
        {
            ASSERT_TRUE(SupportTest::OwnRedis()->Signal(SIGSTOP));
        }
        else
        {
            SupportTest::OwnRedis()->Kill();
        }
        auto writer = std::async(std::launch::async, [&] {
            for (int i = 1; i <= 20; ++i)
            {
                redis.AddStatusEventToStream("Outage", Status("r" + std::to_string(i % 3), std::to_string(i)), true);
                if (i % 5 == 0)
                {
                    redis.AddAlarmEventToStream("Log", Status("alarm", std::to_string(i)));
                }
            }
        });
        // No write waits: all twenty are queued while Redis cannot take any.
        ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(redis.WaitForStatusWrites(0));
        // The writer finds out, also when the server accepts connections but never answers.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!redis.IsInError() && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(redis.IsInError());
        if (frozen)
        {
            ASSERT_TRUE(SupportTest::OwnRedis()->Signal(SIGCONT));
        }
        else
        {
            ASSERT_TRUE(SupportTest::RestartRedis());
        }
        ASSERT_TRUE(redis.WaitForStatusWrites(20000));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(Count(err, "A Redis connection has an error: "), 1) << err;
        if (frozen)
        {
            EXPECT_EQ(Count(err, "A Redis connection has an error: Redis did not answer in time\n"), 1) << err;
        }
        EXPECT_EQ(Count(out, "Connected to Redis.\n"), 1) << out;
        // Each record's newest is its last entry. Killed, the server restarted empty and holds
        // exactly those; frozen, it also has the first entry, and a write that timed out may
        // have been carried out when the server woke, before the newer ones.
        const std::vector<std::string> statuses = Values(redis, "Outage");
        std::map<char, std::string> last;
        for (const auto& status : statuses)
        {
            last[status[3]] = status;
        }
        EXPECT_EQ((std::map<char, std::string>{{'0', Status("r0", "18")}, {'1', Status("r1", "19")},
                                               {'2', Status("r2", "20")}}),
                  last);
        if (!frozen)
        {
            EXPECT_EQ(3u, statuses.size());
        }
        std::vector<std::string> alarms;
        for (const auto& alarm : Values(redis, "Log"))
        {
            if (std::find(alarms.begin(), alarms.end(), alarm) == alarms.end())
            {
                alarms.push_back(alarm);
            }
        }
        EXPECT_EQ((std::vector<std::string>{Status("alarm", "5"), Status("alarm", "10"), Status("alarm", "15"),
                                            Status("alarm", "20")}),
                  alarms);
        EXPECT_EQ(0u, redis.GetStatusQueue().TotalDropped().statuses + redis.GetStatusQueue().TotalDropped().alarms);
    }
}

TEST_F(RedisAccessTest, WithoutRetryAFailedWriteIsDroppedAfterOneAttempt)
{
    RedisAccess redis("qor-server-test");
    testing::internal::CaptureStderr();
    TestSupport::ShutdownRedis();
    redis.AddStatusEventToStream("Once", Status("a", "lost"), false);
    redis.AddStatusEventToStream("Once", Status("b", "lost too"), false);
    ASSERT_TRUE(redis.WaitForStatusWrites(10000));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "A Redis connection has an error: "), 1) << err;
    ASSERT_TRUE(SupportTest::RestartRedis());
    testing::internal::CaptureStdout();
    redis.AddStatusEventToStream("Once", Status("a", "kept"), false);
    ASSERT_TRUE(redis.WaitForStatusWrites(10000));
    EXPECT_EQ(Count(testing::internal::GetCapturedStdout(), "Connected to Redis.\n"), 1);
    EXPECT_EQ((std::vector<std::string>{Status("a", "kept")}), Values(redis, "Once"));
}

TEST_F(RedisAccessTest, TheServerAndTheLoginComeFromTheEnvironment)
{
    struct Case
    {
        const char* host;  // nullptr: not set
        std::string expected;
    };
    for (const Case& c : {Case{nullptr, "localhost"}, Case{"10.1.2.3", "10.1.2.3"},
                          Case{"redis.example:7000", "redis.example:7000"}, Case{"", ""}})
    {
        if (c.host != nullptr)
        {
            setenv("REDIS_HOST", c.host, 1);
        }
        else
        {
            unsetenv("REDIS_HOST");
        }
        RedisAccess redis("name");
        EXPECT_EQ(redis.GetConnection()->Options().host, c.expected);
        EXPECT_EQ(redis.GetConnection()->Options().port, 6379);
        EXPECT_EQ(redis.GetConnection()->Options().user, "default");
        EXPECT_EQ(redis.GetConnection()->Options().password, "");
        EXPECT_EQ(redis.GetConnection()->Options().poolSize, 5u);
        EXPECT_EQ(redis.GetConnection()->Options().connectTimeoutMs, RedisAccess::CONNECT_TIMEOUT_MS);
        EXPECT_EQ(redis.GetConnection()->Options().commandTimeoutMs, RedisAccess::COMMAND_TIMEOUT_MS);
    }

    // Unset host: the server on this machine.
    unsetenv("REDIS_HOST");
    {
        RedisAccess redis("local-name");
        redis.AddStatusEventToStream("Local", "x", true);
        ASSERT_TRUE(redis.WaitForStatusWrites(10000));
        EXPECT_EQ(redis.GetConnection()->XLen("Local"), 1);
    }

    // A user with a password; a wrong password is reported without showing it.
    const std::string secret = "env-Secret-42";
    RedisCli({"ACL", "SETUSER", "gw", "on", ">" + secret, "~*", "&*", "+@all"});
    setenv("REDIS_HOST", "127.0.0.1", 1);
    setenv("REDIS_USER", "gw", 1);
    setenv("REDIS_PASSWORD", secret.c_str(), 1);
    {
        RedisAccess redis("login-name");
        redis.AddStatusEventToStream("Login", "x", true);
        ASSERT_TRUE(redis.WaitForStatusWrites(10000));
        const std::string clients = RedisCli({"CLIENT", "LIST"});
        const size_t named = clients.find(" name=login-name ");
        ASSERT_NE(named, std::string::npos) << clients;
        const std::string line = clients.substr(named, clients.find('\n', named) - named);
        EXPECT_NE(line.find(" user=gw "), std::string::npos) << line;
    }
    setenv("REDIS_PASSWORD", ("not-" + secret).c_str(), 1);
    {
        RedisAccess redis("bad-login");
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        redis.AddStatusEventToStream("Login", "y", false);
        ASSERT_TRUE(redis.WaitForStatusWrites(10000));
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Count(err, "A Redis connection has an error: "), 1) << err;
        EXPECT_EQ(err.find(secret), std::string::npos);
        EXPECT_EQ(out.find(secret), std::string::npos);
    }
    EXPECT_EQ(std::stoi(RedisCli({"XLEN", "Login"})), 1);
}

// The record a status belongs to is its event's id, field 1, read without the protobuf parser.
TEST(RedisAccessRecordKey, IsFieldOneOfTheEvent)
{
    const struct
    {
        const char* name;
        std::string payload;
        std::string key;
    } cases[] = {
        {"id and payload", Status("cam-1", "x"), "cam-1"},
        {"no fields", "", ""},
        {"id after other fields", std::string("\x08\x96\x01\x11", 4) + std::string(8, '\0') + "\x0a\x02id", "id"},
        {"the last id counts", "\x0a\x01" "a\x0a\x01" "b", "b"},
        {"not valid UTF-8, kept as bytes", "\x0a\x02\xff\xfe", "\xff\xfe"},
        {"what was read before a cut field", "\x0a\x01" "a\x12\x09" "short", "a"},
        {"field 1 as a number is no id", "\x08\x05", ""},
        {"a broken tag", "\x0a\x01" "a\xff", "a"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.key, RedisAccess::RecordKey(c.payload)) << c.name;
    }
}
