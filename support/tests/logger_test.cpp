// Logger lines compared with their expected text, and alarm records read back from Redis.
#include "Logger.h"
#include "RedisAccess.h"

#include "SupportRedis.h"
#include "TestSupport/TestRedis.h"

#include "log-event.pb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

using TestSupport::RedisCli;

namespace
{
class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unsetenv("REDIS_USER");
        unsetenv("REDIS_PASSWORD");
        setenv("REDIS_HOST", "127.0.0.1", 1);
        ASSERT_TRUE(SupportTest::EnsureRedis());
        RedisCli({"FLUSHALL"});
        m_Redis = std::make_unique<RedisAccess>("logger-test");
    }

    // Reads the whole log stream back in stream order. Each entry must hold exactly one field with
    // an empty name, whose value parses as a LogEvent.
    std::vector<LogProto::LogEvent> Records()
    {
        std::vector<LogProto::LogEvent> records;
        for (const auto& item : m_Redis->GetConnection()->XRange("QorServerLogStream"))
        {
            EXPECT_TRUE(item.second && item.second->size() == 1);
            EXPECT_EQ(item.second->front().first, "");
            LogProto::LogEvent event;
            EXPECT_TRUE(event.ParseFromString(item.second->front().second));
            records.push_back(event);
        }
        return records;
    }

    std::unique_ptr<RedisAccess> m_Redis;
};

const std::string CONTEXT_TAIL = "}}\n";
} // namespace

// Debug prints one line, the message plus a JSON context, and returns the number of bytes printed;
// it publishes nothing, so the stream stays empty.
TEST_F(LoggerTest, DebugLinesCarryTheirContext)
{
    Logger logger("tsgateway.manager", *m_Redis);
    struct Case
    {
        std::function<int()> call;
        std::string expected;
    };
    // The expected lines show how the logger maps its input: an empty location type prints the
    // logger's name, an empty location id is left out, and an integer id becomes a string. INFO,
    // DEBUG and ERROR print as severity 4, 5 and 2, with logType 2 and transition 3.
    const std::vector<Case> cases = {
        {[&] { return logger.Debug(std::string("Route added."), "", "", Logger::SEVERITY_INFO, ""); },
         "info: Route added. {\"context\":{\"logType\":2,\"locationType\":\"tsgateway.manager\",\"locationLabel\":\"\","
         "\"deviceLabel\":\"\",\"severity\":4,\"transition\":3}}\n"},
        {[&] { return logger.Debug(std::string("Set."), "Route", "r-1", Logger::SEVERITY_DEBUG, "Main feed"); },
         "info: Set. {\"context\":{\"logType\":2,\"locationType\":\"Route\",\"locationId\":\"r-1\","
         "\"locationLabel\":\"Main feed\",\"deviceLabel\":\"\",\"severity\":5,\"transition\":3}}\n"},
        {[&] { return logger.Debug("Failed.", "", "", Logger::SEVERITY_ERROR, ""); },
         "info: Failed. {\"context\":{\"logType\":2,\"locationType\":\"tsgateway.manager\",\"locationLabel\":\"\","
         "\"deviceLabel\":\"\",\"severity\":2,\"transition\":3}}\n"},
        {[&] { return logger.Debug(std::string("Numbered."), "Port", 42, Logger::SEVERITY_INFO, ""); },
         "info: Numbered. {\"context\":{\"logType\":2,\"locationType\":\"Port\",\"locationId\":\"42\","
         "\"locationLabel\":\"\",\"deviceLabel\":\"\",\"severity\":4,\"transition\":3}}\n"},
        // Labels from outside cannot end the line or add members: they stay JSON strings.
        {[&] {
             return logger.Debug(std::string("Odd."), "Src\"x", "a\\b", Logger::SEVERITY_INFO,
                                 "l1\n{\"context\":{}}\r\t\x01");
         },
         "info: Odd. {\"context\":{\"logType\":2,\"locationType\":\"Src\\\"x\",\"locationId\":\"a\\\\b\","
         "\"locationLabel\":\"l1\\n{\\\"context\\\":{}}\\r\\t\\u0001\",\"deviceLabel\":\"\",\"severity\":4,"
         "\"transition\":3}}\n"},
        // A record id in the message cannot forge a line of its own nor steer the terminal.
        {[&] {
             // The newline in both the message and the location id must print as a backslash and
             // n, and the escape byte in the message must print as the text \x1b.
             return logger.Debug(std::string("Route added: r1\ninfo: FORGED\x1b[2J"), "Route", "r1\ninfo: FORGED",
                                 Logger::SEVERITY_INFO, "");
         },
         "info: Route added: r1\\ninfo: FORGED\\x1b[2J {\"context\":{\"logType\":2,\"locationType\":\"Route\","
         "\"locationId\":\"r1\\ninfo: FORGED\",\"locationLabel\":\"\",\"deviceLabel\":\"\",\"severity\":4,"
         "\"transition\":3}}\n"},
    };
    // Standard output is captured for each case on its own, so every printed line is compared both
    // with its expected text and with the returned length.
    for (const auto& c : cases)
    {
        testing::internal::CaptureStdout();
        const int result = c.call();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(result, static_cast<int>(c.expected.size()));
    }
    EXPECT_TRUE(Records().empty());
}

TEST_F(LoggerTest, ALongContextIsCutButStillEndsItsLine)
{
    Logger logger("srt.rxdb", *m_Redis);
    testing::internal::CaptureStdout();
    // The 300-byte label makes the context too long; the check below requires everything after the
    // message, from the space to the newline, to be exactly MAX_CONTEXT_LENGTH bytes.
    logger.Debug(std::string("Long."), "", "", Logger::SEVERITY_INFO, std::string(300, 'L'));
    logger.Debug(std::string("Next."), "", "", Logger::SEVERITY_INFO, "");
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t first = out.find('\n');
    ASSERT_NE(first, std::string::npos);
    const std::string line = out.substr(0, first + 1);
    ASSERT_EQ(line.rfind("info: Long.", 0), 0u);
    EXPECT_EQ(line.size() - std::string("info: Long.").size(), Logger::MAX_CONTEXT_LENGTH);
    // The next call must start on a new line, which shows that the cut context still ended with
    // its newline.
    EXPECT_EQ(out.substr(first + 1).rfind("info: Next. {", 0), 0u) << out;
}

TEST_F(LoggerTest, AlarmsArePrintedAndPublished)
{
    Logger logger("mpegip.rxdb", *m_Redis);
    struct timespec before;
    // The wall-clock time taken before logging is the lower bound for every record's createdAt
    // seconds.
    clock_gettime(CLOCK_REALTIME, &before);

    testing::internal::CaptureStdout();
    logger.Alarm("TS Sync Loss", Logger::TRANSITION_WENT_BAD, "MpegIpSource", "src-1", "Route A", "Camera 1", "7");
    logger.Alarm("TS Sync Loss", Logger::TRANSITION_WENT_GOOD, "MpegIpSource", "src-1", "Route A", "Camera 1", "");
    logger.Alarm("Packets Dropped.", Logger::TRANSITION_WENT_BAD, "", "", "NetworkInterface", "eth\"0", "");
    logger.Event("Something.", "Route", "r", "L", "D", Logger::SEVERITY_WARN, "{\"n\":1}");
    const std::string out = testing::internal::GetCapturedStdout();
    // Records reach Redis through the asynchronous status writer, so the test waits up to 10
    // seconds for it before reading the stream.
    ASSERT_TRUE(m_Redis->WaitForStatusWrites(10000));

    // Alarm lines have logType 1 and severity 1; WENT_BAD prints transition 2 and WENT_GOOD prints
    // 1. The parameter "7" prints as the number 7 and an empty one is left out. The Event's JSON
    // parameter is embedded as an object, with logType 3 and WARN as severity 3.
    EXPECT_EQ(out,
              "info: TS Sync Loss {\"context\":{\"logType\":1,\"locationType\":\"MpegIpSource\",\"locationId\":\"src-1\","
              "\"locationLabel\":\"Route A\",\"deviceLabel\":\"Camera 1\",\"severity\":1,\"transition\":2,"
              "\"parameter\":7}}\n"
              "info: TS Sync Loss {\"context\":{\"logType\":1,\"locationType\":\"MpegIpSource\",\"locationId\":\"src-1\","
              "\"locationLabel\":\"Route A\",\"deviceLabel\":\"Camera 1\",\"severity\":1,\"transition\":1}}\n"
              "info: Packets Dropped. {\"context\":{\"logType\":1,\"locationType\":\"mpegip.rxdb\","
              "\"locationLabel\":\"NetworkInterface\",\"deviceLabel\":\"eth\\\"0\",\"severity\":1,\"transition\":2}}\n"
              "info: Something. {\"context\":{\"logType\":3,\"locationType\":\"Route\",\"locationId\":\"r\","
              "\"locationLabel\":\"L\",\"deviceLabel\":\"D\",\"severity\":3,\"transition\":3,\"parameter\":{\"n\":1}}}\n");

    const std::vector<LogProto::LogEvent> records = Records();
    ASSERT_EQ(records.size(), 4u);
    // The pattern requires a version 4 UUID: the 13th hex digit is 4, and the 17th is one of 8, 9,
    // a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const auto& record : records)
    {
        EXPECT_TRUE(std::regex_match(record.id(), uuid)) << record.id();
        ASSERT_TRUE(record.has_payload());
        EXPECT_TRUE(record.payload().has_createdat());
        EXPECT_GE(record.payload().createdat().seconds(), before.tv_sec);
    }
    // Raising and clearing the same alarm produce separate records, each with its own id.
    EXPECT_NE(records[0].id(), records[1].id());

    const LogProto::Log& raised = records[0].payload();
    EXPECT_EQ(raised.type(), LogProto::Log_Type_TYPE_ALARM);
    EXPECT_EQ(raised.severity(), LogProto::Log_Severity_SEVERITY_CRITICAL);
    EXPECT_EQ(raised.transition(), LogProto::Log_Transition_TRANSITION_WENT_BAD);
    EXPECT_EQ(raised.message(), "TS Sync Loss");
    EXPECT_EQ(raised.locationtype(), "MpegIpSource");
    EXPECT_EQ(raised.locationid(), "src-1");
    EXPECT_EQ(raised.locationlabel(), "Route A");
    EXPECT_EQ(raised.devicelabel(), "Camera 1");
    EXPECT_EQ(raised.parameter(), "7");

    const LogProto::Log& cleared = records[1].payload();
    EXPECT_EQ(cleared.transition(), LogProto::Log_Transition_TRANSITION_WENT_GOOD);
    EXPECT_EQ(cleared.message(), raised.message());
    EXPECT_EQ(cleared.locationid(), raised.locationid());
    EXPECT_EQ(cleared.parameter(), "");

    // The record keeps the location type as given; only the line puts the logger's name in.
    EXPECT_EQ(records[2].payload().locationtype(), "");
    EXPECT_EQ(records[2].payload().devicelabel(), "eth\"0");

    // The Event call maps to TYPE_EVENT, SEVERITY_WARN and a momentary transition in the record.
    const LogProto::Log& event = records[3].payload();
    EXPECT_EQ(event.type(), LogProto::Log_Type_TYPE_EVENT);
    EXPECT_EQ(event.severity(), LogProto::Log_Severity_SEVERITY_WARN);
    EXPECT_EQ(event.transition(), LogProto::Log_Transition_TRANSITION_MOMENTARY);
}

TEST_F(LoggerTest, UuidsAreVersionFourAndDifferent)
{
    // Each of the 1000 ids must be 36 characters long, with '4' at index 14 and one of 8, 9, a or
    // b at index 19; a set of exactly 1000 entries shows there are no repeats.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i)
    {
        const std::string id = Logger::GenerateUUID();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}
