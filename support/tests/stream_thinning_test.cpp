// The age-based thinning of streams written with RedisAccess::AddEventToStream.
#include "RedisAccess.h"

#include "SupportRedis.h"
#include "TestSupport/TestRedis.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

using TestSupport::RedisCli;

namespace
{
// An event envelope whose id (field 1) is `id`, with an empty payload (field 2).
std::string Envelope(const std::string& id)
{
    // StringValue's single string field is field 1, which is where the envelope keeps its id.
    google::protobuf::StringValue value;
    value.set_value(id);
    return value.SerializeAsString() + std::string("\x12\x00", 2);
}

// Reads the call count from the line "cmdstat_<command>:calls=N,..." of INFO commandstats; stoll
// stops at the comma. A command not called since the last RESETSTAT has no line, so the result is
// 0.
long long CommandCalls(const std::string& command)
{
    std::istringstream in(RedisCli({"INFO", "commandstats"}));
    std::string line;
    const std::string prefix = "cmdstat_" + command + ":calls=";
    while (std::getline(in, line))
    {
        if (line.rfind(prefix, 0) == 0)
        {
            return std::stoll(line.substr(prefix.size()));
        }
    }
    return 0;
}

// The ids of all entries in the stream, taken from a full XRANGE.
std::set<std::string> Ids(RedisAccess& redis, const std::string& stream)
{
    std::set<std::string> ids;
    for (const auto& item : redis.GetConnection()->XRange(stream))
    {
        ids.insert(item.first);
    }
    return ids;
}

class StreamThinningTest : public ::testing::Test
{
protected:
    // Credentials are cleared because the last test sets a restricted login; RESETSTAT zeroes the
    // counters that CommandCalls reads.
    void SetUp() override
    {
        unsetenv("REDIS_USER");
        unsetenv("REDIS_PASSWORD");
        setenv("REDIS_HOST", "127.0.0.1", 1);
        ASSERT_TRUE(SupportTest::EnsureRedis());
        RedisCli({"FLUSHALL"});
        RedisCli({"CONFIG", "RESETSTAT"});
    }
};
} // namespace

TEST_F(StreamThinningTest, EachBucketKeepsItsNewestEntryOnly)
{
    RedisAccess redis("thin");
    struct Case
    {
        // Ages are passed newest first, so the first age that falls into a bucket is kept and any
        // later one in the same bucket is reported for deletion. For example 61, 90 and 119 s are
        // all in the 60–119 s bucket, so only 61 stays.
        std::vector<unsigned long> ages;  // seconds, newest first, one group
        std::vector<bool> deleted;
    };
    const unsigned long day = 86400;
    const std::vector<Case> cases = {
        {{61, 90, 119}, {false, true, true}},
        {{0, 10, 59, 59}, {false, false, false, false}},  // younger than a minute: all stay
        {{60, 119, 120}, {false, true, false}},          // 60 s is the first minute bucket
        {{3599, 3600, 7199, 7200}, {false, false, true, false}},  // 3600 s: the first hour bucket
        {{day, day + 3600, 2 * day}, {false, true, false}},
        {{30 * day, 59 * day, 60 * day}, {false, true, false}},
        {{360 * day, 719 * day, 720 * day}, {false, true, false}},
        {{3600 * day, 3600 * day, 5000 * day}, {false, false, false}},  // 3600 days and older: never
    };
    for (const auto& c : cases)
    {
        // The arrays are fresh for each case, all set to 1, so cases cannot affect each other; the
        // calls within one case share them.
        int minutes[59], hours[23], days[29], periods30[11], periods360[10];
        std::fill(std::begin(minutes), std::end(minutes), 1);
        std::fill(std::begin(hours), std::end(hours), 1);
        std::fill(std::begin(days), std::end(days), 1);
        std::fill(std::begin(periods30), std::end(periods30), 1);
        std::fill(std::begin(periods360), std::end(periods360), 1);
        for (size_t i = 0; i < c.ages.size(); ++i)
        {
            EXPECT_EQ(redis.CheckStreamEventForDelete(minutes, hours, days, periods30, periods360, c.ages[i]),
                      c.deleted[i])
                << "age " << c.ages[i] << " s at position " << i;
        }
    }
}

TEST_F(StreamThinningTest, GroupKeysAreTheEnvelopeIdAndTriggersShareTheEmptyOne)
{
    using Fields = RedisClient::Fields;
    // The group key is the id from field 1 of an envelope; a plain "Trigger", an empty value and
    // an entry with no fields all share the empty key.
    EXPECT_EQ(RedisAccess::EntryGroupKey({"1-0", Fields{{"", Envelope("route-7")}}}), "route-7");
    EXPECT_EQ(RedisAccess::EntryGroupKey({"1-0", Fields{{"", "Trigger"}}}), "");
    EXPECT_EQ(RedisAccess::EntryGroupKey({"1-0", Fields{{"", ""}}}), "");
    EXPECT_EQ(RedisAccess::EntryGroupKey({"1-0", std::nullopt}), "");
    // With two fields, the key comes from the last one.
    EXPECT_EQ(RedisAccess::EntryGroupKey({"1-0", Fields{{"", Envelope("a")}, {"", Envelope("b")}}}), "b");
    // Field 1 counts even when what follows it is not a valid encoding.
    EXPECT_EQ(RedisAccess::EntryGroupKey({"1-0", Fields{{"", Envelope("c") + "\xff\xff"}}}), "c");
}

TEST_F(StreamThinningTest, APassThinsEveryGroupOnItsOwn)
{
    RedisAccess redis("thin");
    // The ids are set explicitly, so every age below is exact relative to the newest entry a0 at
    // t.
    const unsigned long long t = 1700000000000ULL;
    auto add = [](unsigned long long ms, const std::string& value) {
        RedisCli({"XADD", "S", std::to_string(ms) + "-0", "", value});
        return std::to_string(ms) + "-0";
    };
    // Oldest first, as a stream grows.
    const std::string trig230 = add(t - 230000, "Trigger");
    // Trigger group: trig200 and trig230 are 200 and 230 s old, both in minute bucket 3, so only
    // the newer trig200 stays; trig1 is under a minute and stays.
    const std::string trig200 = add(t - 200000, "Trigger");
    const std::string a119 = add(t - 119000, Envelope("A"));
    const std::string a90 = add(t - 90000, Envelope("A"));
    // Group B: b65 and b70 are 65 and 70 s old from t, which is the stream's newest entry, not
    // B's, so both fall in bucket 1 and b70 goes.
    const std::string b70 = add(t - 70000, Envelope("B"));
    const std::string b65 = add(t - 65000, Envelope("B"));
    const std::string a61 = add(t - 61000, Envelope("A"));
    const std::string trig1 = add(t - 1000, "Trigger");
    const std::string a0 = add(t, Envelope("A"));

    // Group A: a61, a90 and a119 share bucket 1, so only a61 stays, and a0 stays as well.
    redis.CleanStreamEvent("S");
    EXPECT_EQ(Ids(redis, "S"), (std::set<std::string>{trig200, b65, a61, trig1, a0}));
    // A second pass finds nothing more to delete; a pass over a stream that does not exist must
    // simply return.
    redis.CleanStreamEvent("S");
    EXPECT_EQ(Ids(redis, "S").size(), 5u);
    redis.CleanStreamEvent("Empty");
}

TEST_F(StreamThinningTest, TheFirstAdditionAfterARestartThinsALongStreamThenEveryThousandth)
{
    RedisAccess redis("thin");
    // 1500 old entries, one a minute, written by an earlier run.
    const unsigned long long now = std::stoull(RedisCli({"TIME"}).substr(0, 10)) * 1000ULL;
    const unsigned long long first = now - 1500ULL * 60000ULL - 5000ULL;
    std::ostringstream script;
    script << "for i=0,1499 do redis.call('XADD', KEYS[1], tostring(" << first
           << " + i*60000) .. '-0', '', 'Trigger') end";
    RedisCli({"EVAL", script.str(), "1", "Sentinel"});
    ASSERT_EQ(redis.GetConnection()->XLen("Sentinel"), 1500);
    const std::set<std::string> before = Ids(redis, "Sentinel");

    RedisCli({"CONFIG", "RESETSTAT"});
    // Only the first addition after construction reads the length, and this long stream is thinned
    // right away with one XREVRANGE.
    redis.AddEventToStream("Sentinel", "Trigger", true);
    EXPECT_EQ(CommandCalls("xlen"), 1);
    EXPECT_EQ(CommandCalls("xrevrange"), 1);

    // What must remain: the newest entry of every minute, hour and day bucket, counted from
    // the entry just added.
    const RedisClient::Items after = redis.GetConnection()->XRange("Sentinel");
    const unsigned long long newest = RedisAccess::EntryIdTime(after.back().first);
    std::set<std::string> buckets;
    size_t expected = 0;
    for (const std::string& id : before)
    {
        // Ages reach about 1500 minutes, so there are at most 60 minute buckets, 23 hour buckets
        // and one day bucket (1500 / 1440 = 1). That makes at most 84 entries, plus the one just
        // added, which is below 100.
        const unsigned long long minutes = (newest - RedisAccess::EntryIdTime(id)) / 1000 / 60;
        std::string bucket = minutes < 60     ? "m" + std::to_string(minutes)
                             : minutes < 1440 ? "h" + std::to_string(minutes / 60)
                                              : "d" + std::to_string(minutes / 1440);
        expected += buckets.insert(bucket).second ? 1 : 0;
    }
    EXPECT_EQ(after.size(), expected + 1);
    EXPECT_LT(after.size(), 100u);

    // The count starts again at 0: 999 more additions do not thin, the 1000th does.
    for (int i = 0; i < 999; ++i)
    {
        redis.AddEventToStream("Sentinel", "Trigger", true);
    }
    // The 999 additions after the thinning issue no XREVRANGE; the 1000th does, and XLEN is still
    // called only that once.
    EXPECT_EQ(CommandCalls("xrevrange"), 1);
    redis.AddEventToStream("Sentinel", "Trigger", true);
    EXPECT_EQ(CommandCalls("xrevrange"), 2);
    EXPECT_EQ(CommandCalls("xlen"), 1);
}

TEST_F(StreamThinningTest, AFailedThinningDoesNotWriteTheEntryTwice)
{
    // A login that may add entries but not read a stream's length, so every thinning fails.
    RedisCli({"ACL", "SETUSER", "adder", "on", ">adder-pw", "~*", "&*", "+@all", "-xlen", "-xrevrange"});
    // RedisAccess reads these variables, so the connection logs in as "adder" and both XLEN and
    // XREVRANGE are refused.
    setenv("REDIS_USER", "adder", 1);
    setenv("REDIS_PASSWORD", "adder-pw", 1);
    {
        RedisAccess redis("thin");
        testing::internal::CaptureStderr();
        redis.AddEventToStream("Sentinel", "Trigger", true);
        redis.AddEventToStream("Sentinel", "Trigger", true);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("A Redis connection has an error: "), std::string::npos) << err;
    }
    // RedisCli connects as the default user. Exactly 2 entries show that each failed thinning left
    // its entry written once.
    EXPECT_EQ(RedisCli({"XLEN", "Sentinel"}), "2\n");
    unsetenv("REDIS_USER");
    unsetenv("REDIS_PASSWORD");
}
