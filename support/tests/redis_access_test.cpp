// RedisAccess against a real redis-server: the entry form, trimming, the retry across an outage
// with its two edge lines, and the connection settings taken from the environment.
#include "RedisAccess.h"

#include "SupportRedis.h"
#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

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

TEST_F(RedisAccessTest, StatusEntriesHaveOneEmptyNamedFieldAndKeepTheNewestThousand)
{
    RedisAccess redis("qor-server-test");
    const std::string payload("\x0a\x02id\x12\x00", 6);
    redis.AddStatusEventToStream("StatusStream", payload, true);
    redis.AddStatusEventToStream("StatusStream", "", true);
    RedisClient::Items items = redis.GetConnection()->XRange("StatusStream");
    ASSERT_EQ(items.size(), 2u);
    ASSERT_EQ(items[0].second->size(), 1u);
    EXPECT_EQ((*items[0].second)[0].first, "");
    EXPECT_EQ((*items[0].second)[0].second, payload);
    ASSERT_EQ(items[1].second->size(), 1u);
    EXPECT_EQ((*items[1].second)[0].first, "");
    EXPECT_EQ((*items[1].second)[0].second, "");

    for (int i = 0; i < 1500; ++i)
    {
        redis.AddStatusEventToStream("Many", std::to_string(i), true);
    }
    items = redis.GetConnection()->XRevRange("Many");
    ASSERT_GE(items.size(), 1000u);
    EXPECT_LT(items.size(), 1500u);
    for (int i = 0; i < 1000; ++i)
    {
        ASSERT_EQ((*items[i].second)[0].second, std::to_string(1499 - i));
    }
    EXPECT_NE(RedisCli({"CLIENT", "LIST"}).find("name=qor-server-test"), std::string::npos);
}

TEST_F(RedisAccessTest, AnOutagePrintsOneLineEachWayAndLosesNoWrite)
{
    // A server of our own, so that it can be killed the way a crash would end it.
    TestSupport::ShutdownRedis();
    ASSERT_TRUE(SupportTest::RestartRedis());
    RedisAccess redis("qor-server-test");
    redis.AddStatusEventToStream("Outage", "0", true);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SupportTest::OwnRedis()->Kill();
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 1; i <= 20; ++i)
        {
            redis.AddStatusEventToStream("Outage", std::to_string(i), true);
        }
    });
    // Let the first write fail a good number of times (50 + 100 + ... ms pauses).
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    ASSERT_TRUE(SupportTest::RestartRedis());
    writer.get();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(Count(err, "A Redis connection has an error: "), 1) << err;
    EXPECT_EQ(Count(out, "Connected to Redis.\n"), 1) << out;
    RedisClient::Items items = redis.GetConnection()->XRange("Outage");
    // The server restarted empty: the twenty writes of the outage are all there, in order.
    ASSERT_EQ(items.size(), 20u);
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_EQ((*items[i].second)[0].second, std::to_string(i + 1));
    }
}

TEST_F(RedisAccessTest, WithoutRetryAFailedWriteIsDroppedAfterOneAttempt)
{
    RedisAccess redis("qor-server-test");
    testing::internal::CaptureStderr();
    TestSupport::ShutdownRedis();
    redis.AddStatusEventToStream("Once", "lost", false);
    redis.AddStatusEventToStream("Once", "lost too", false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "A Redis connection has an error: "), 1) << err;
    ASSERT_TRUE(SupportTest::RestartRedis());
    testing::internal::CaptureStdout();
    redis.AddStatusEventToStream("Once", "kept", false);
    EXPECT_EQ(Count(testing::internal::GetCapturedStdout(), "Connected to Redis.\n"), 1);
    RedisClient::Items items = redis.GetConnection()->XRange("Once");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ((*items[0].second)[0].second, "kept");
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
    }

    // Unset host: the server on this machine.
    unsetenv("REDIS_HOST");
    {
        RedisAccess redis("local-name");
        redis.AddStatusEventToStream("Local", "x", true);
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
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Count(err, "A Redis connection has an error: "), 1) << err;
        EXPECT_EQ(err.find(secret), std::string::npos);
        EXPECT_EQ(out.find(secret), std::string::npos);
    }
    EXPECT_EQ(std::stoi(RedisCli({"XLEN", "Login"})), 1);
}
