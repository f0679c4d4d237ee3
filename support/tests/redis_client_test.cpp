// The pooled Redis client against a real redis-server on 127.0.0.1:6379.
#include "RedisClient.h"

#include "TestSupport/TestProcess.h"
#include "SupportRedis.h"
#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

using TestSupport::RedisCli;

namespace
{
// Options for the local test server with only the host and a client name set; everything else
// keeps the RedisOptions defaults. The name lets each test pick its own connections out of CLIENT
// LIST.
RedisOptions LocalOptions(const std::string& name = "support-test")
{
    RedisOptions options;
    options.host = "127.0.0.1";
    options.clientName = name;
    return options;
}

// Lines of CLIENT LIST that belong to connections named `name`.
std::vector<std::string> ClientsNamed(const std::string& name)
{
    std::vector<std::string> lines;
    std::istringstream in(RedisCli({"CLIENT", "LIST"}));
    std::string line;
    while (std::getline(in, line))
    {
        // The spaces on both sides keep a field that merely ends in "name=", or a longer name that
        // begins with this one, from matching. For example, "keep-test" does not match "
        // name=keep-test2 ".
        if (line.find(" name=" + name + " ") != std::string::npos)
        {
            lines.push_back(line);
        }
    }
    return lines;
}

// Polls every 20 ms until the predicate holds or `seconds` pass. The last call after the deadline
// still catches a condition that became true during the final sleep.
template<typename Predicate>
bool WaitFor(Predicate predicate, int seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end)
    {
        if (predicate())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

// SetUp stops the test through ASSERT when no server can be had, and FLUSHALL gives each test an
// empty database, so stream lengths and ids start fresh.
class RedisClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SupportTest::EnsureRedis());
        RedisCli({"FLUSHALL"});
    }
};
} // namespace

TEST_F(RedisClientTest, EntriesAreBinarySafeAndComeBackInBothOrders)
{
    RedisClient client(LocalOptions());
    // The length is given because the literal holds NUL bytes; without it the string would end
    // after "a".
    const std::string payload("a\0b\0\0c\xff", 7);
    const std::string id1 = client.XAdd("bin", {{"", payload}});
    const std::string id2 = client.XAdd("bin", {{"", ""}});
    const std::string id3 = client.XAdd("bin", {{"x y", "second"}, {"", std::string(1, '\0')}});
    EXPECT_EQ(client.XLen("bin"), 3);
    EXPECT_EQ(client.XLen("no-such-stream"), 0);

    RedisClient::Items items = client.XRange("bin");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].first, id1);
    ASSERT_TRUE(items[0].second.has_value());
    ASSERT_EQ(items[0].second->size(), 1u);
    EXPECT_EQ((*items[0].second)[0].first, "");
    EXPECT_EQ((*items[0].second)[0].second, payload);
    EXPECT_EQ((*items[1].second)[0].second, "");
    ASSERT_EQ(items[2].second->size(), 2u);
    EXPECT_EQ((*items[2].second)[0].first, "x y");
    EXPECT_EQ((*items[2].second)[1].second, std::string(1, '\0'));

    RedisClient::Items reversed = client.XRevRange("bin");
    ASSERT_EQ(reversed.size(), 3u);
    EXPECT_EQ(reversed[0].first, id3);
    EXPECT_EQ(reversed[2].first, id1);
    EXPECT_TRUE(client.XRange("no-such-stream").empty());

    // "1-1" is an id the stream never had. The call does not fail on it, and of the three entries
    // only id2 is left.
    client.XDelPipelined("bin", {id1, id3, "1-1"});
    items = client.XRange("bin");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, id2);
}

TEST_F(RedisClientTest, TrimmedAddsKeepAboutTheNewestThousand)
{
    RedisClient client(LocalOptions());
    std::string last;
    for (int i = 0; i < 1500; ++i)
    {
        last = client.XAddTrimmed("trimmed", {{"", std::to_string(i)}}, 1000);
    }
    // Trimming to 1000 lets the stream run somewhat longer, so only a range is checked, not an
    // exact length.
    long long length = client.XLen("trimmed");
    EXPECT_GE(length, 1000);
    EXPECT_LT(length, 1500);
    RedisClient::Items items = client.XRevRange("trimmed");
    EXPECT_EQ(items.front().first, last);
    // The newest 1000 are all there.
    ASSERT_GE(items.size(), 1000u);
    // Newest first, index 999 is the thousandth newest of the values 0..1499, that is 1499 - 999 =
    // 500.
    EXPECT_EQ((*items[999].second)[0].second, "500");
}

TEST_F(RedisClientTest, BlockingReadWaitsForNewEntriesAndHonoursCount)
{
    RedisClient client(LocalOptions());
    for (int i = 0; i < 5; ++i)
    {
        client.XAdd("a", {{"", std::to_string(i)}});
    }
    // From the start: at most COUNT entries per stream.
    RedisClient::StreamsReply reply = client.XRead({{"a", "0"}, {"b", "0"}}, 3);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].first, "a");
    ASSERT_EQ(reply[0].second.size(), 3u);
    EXPECT_EQ((*reply[0].second[2].second)[0].second, "2");

    const std::string lastA = client.XRevRange("a").front().first;
    // Both starting points lie past every entry, so the read blocks on a pool connection until
    // something is added.
    auto pending = std::async(std::launch::async, [&] { return client.XRead({{"a", lastA}, {"b", "0"}}, 1000); });
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The entry is added through redis-cli, not through the client, so the pending read is woken
    // by the server itself.
    RedisCli({"XADD", "b", "*", "", "new"});
    reply = pending.get();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].first, "b");
    ASSERT_EQ(reply[0].second.size(), 1u);
    EXPECT_EQ((*reply[0].second[0].second)[0].second, "new");
}

TEST_F(RedisClientTest, PoolHoldsFiveNamedKeptAliveConnectionsAndACheckoutWaitsForOne)
{
    RedisClient client(LocalOptions("pool-test"));
    client.XAdd("s", {{"", "x"}});
    const std::string last = client.XRange("s").back().first;

    std::vector<std::future<RedisClient::StreamsReply>> readers;
    for (int i = 0; i < 5; ++i)
    {
        // Five blocked readers occupy all five pool connections; each one waits for an entry newer
        // than `last`.
        readers.push_back(std::async(std::launch::async, [&] { return client.XRead({{"s", last}}, 1000); }));
    }
    // CLIENT LIST shows each connection's current command, so five "cmd=xread" lines mean all five
    // reads are blocked on the server at the same time.
    ASSERT_TRUE(WaitFor([] {
        auto clients = ClientsNamed("pool-test");
        int blocked = 0;
        for (const auto& line : clients)
        {
            blocked += line.find("cmd=xread") != std::string::npos ? 1 : 0;
        }
        return blocked == 5;
    }));
    EXPECT_EQ(ClientsNamed("pool-test").size(), 5u);

    // Every connection has TCP keep-alive on: once the commands are acknowledged, the kernel
    // shows the keep-alive timer of each.
    std::string sockets;
    EXPECT_TRUE(WaitFor([&] {
        sockets.clear();
        // ss lists established TCP connections to the server with numeric addresses (-n), their
        // timers (-o) and no header line (-H). A "keepalive" timer appears only on sockets with
        // keep-alive on.
        TestSupport::Run({"ss", "-tnoH", "state", "established", "dst", "127.0.0.1:6379"}, &sockets);
        std::istringstream lines(sockets);
        std::string line;
        int keptAlive = 0;
        while (std::getline(lines, line))
        {
            keptAlive += line.find("timer:(keepalive") != std::string::npos ? 1 : 0;
        }
        return keptAlive == 5;
    })) << sockets;

    // A sixth command waits until one of the five is free again.
    auto sixth = std::async(std::launch::async, [&] { return client.XLen("s"); });
    // No connection is free, so XLEN cannot even be sent and stays pending.
    EXPECT_EQ(sixth.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // This entry is newer than `last` for all five readers, so every one of them returns and frees
    // its connection. The sixth command then counts 2 entries.
    RedisCli({"XADD", "s", "*", "", "wake"});
    EXPECT_EQ(sixth.get(), 2);
    for (auto& reader : readers)
    {
        EXPECT_EQ(reader.get().size(), 1u);
    }
    // Still five: the waiting command reused a freed connection instead of opening a sixth.
    EXPECT_EQ(ClientsNamed("pool-test").size(), 5u);
}

TEST_F(RedisClientTest, AReplyErrorKeepsTheConnectionAndAFailureReplacesIt)
{
    RedisClient client(LocalOptions("keep-test"));
    RedisCli({"SET", "plain", "value"});
    try
    {
        client.XLen("plain");
        FAIL() << "XLEN of a string must fail";
    }
    catch (const RedisError& error)
    {
        EXPECT_NE(std::string(error.what()).find("WRONGTYPE"), std::string::npos) << error.what();
    }
    auto before = ClientsNamed("keep-test");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(client.XLen("s"), 0);
    auto after = ClientsNamed("keep-test");
    ASSERT_EQ(after.size(), 1u);
    // The first field of a CLIENT LIST line is the connection id, so equal prefixes show that the
    // WRONGTYPE reply left the same connection in use.
    EXPECT_EQ(before[0].substr(0, before[0].find(' ')), after[0].substr(0, after[0].find(' ')));

    // The server goes away: the command fails with the error text, and once the server is back
    // the next command gets a fresh connection.
    TestSupport::ShutdownRedis();
    try
    {
        client.XLen("s");
        FAIL() << "a command without a server must fail";
    }
    catch (const RedisError& error)
    {
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    // A second failure while the server is down shows that failing commands keep failing rather
    // than hanging.
    EXPECT_THROW(client.XLen("s"), RedisError);
    ASSERT_TRUE(SupportTest::RestartRedis());
    EXPECT_EQ(client.XLen("s"), 0);
    // One connection again after the restart: the failed one was not left open beside the new one.
    EXPECT_EQ(ClientsNamed("keep-test").size(), 1u);
}

TEST_F(RedisClientTest, ALargeWriteToAResetConnectionFailsWithoutKillingTheProcess)
{
    RedisClient client(LocalOptions("pipe-test"));
    EXPECT_EQ(client.XLen("s"), 0);
    TestSupport::ShutdownRedis();
    // A command larger than the biggest send buffer the kernel grants needs several writes; the
    // peer's reset arrives in between. Only just larger: every copy of a payload of many
    // megabytes costs seconds of page faults under the sanitizers.
    size_t largestSendBuffer = 4 * 1024 * 1024;
    {
        // tcp_wmem holds three sizes: minimum, default and maximum send buffer. The maximum is
        // used, with 4 MiB if the file cannot be read.
        std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
        size_t least = 0;
        size_t initial = 0;
        size_t largest = 0;
        if (limits >> least >> initial >> largest)
        {
            largestSendBuffer = largest;
        }
    }
    // One MiB more than the largest buffer, so the command cannot go out in a single write.
    const std::string big(largestSendBuffer + 1024 * 1024, 'x');
    for (int i = 0; i < 3; ++i)
    {
        // Each of the three attempts must throw. A write to a reset TCP connection raises SIGPIPE,
        // whose default action ends the process.
        EXPECT_THROW(client.XAdd("s", {{"", big}}), RedisError);
    }
    ASSERT_TRUE(SupportTest::RestartRedis());
    // After the restart the client writes again, so the broken connection did not stay in the
    // pool.
    EXPECT_FALSE(client.XAdd("s", {{"", "after"}}).empty());
}

TEST_F(RedisClientTest, InterruptEndsABlockingReadAtOnceAndLaterOnesUntilReset)
{
    RedisClient client(LocalOptions("interrupt-test"));
    RedisInterrupt interrupt;
    // "$" asks only for entries added after the call, and nothing is added to "never", so this
    // read would block until interrupted.
    auto reader = std::async(std::launch::async, [&] { return client.XRead({{"never", "$"}}, 1000, &interrupt); });
    ASSERT_TRUE(WaitFor([] {
        auto clients = ClientsNamed("interrupt-test");
        return clients.size() == 1 && clients[0].find("cmd=xread") != std::string::npos;
    }));
    interrupt.Interrupt();
    EXPECT_THROW(reader.get(), RedisError);
    // The interrupt is still set, so a new read fails at once instead of blocking on the
    // still-missing stream.
    EXPECT_THROW(client.XRead({{"never", "0"}}, 1000, &interrupt), RedisError);
    interrupt.Reset();
    client.XAdd("never", {{"", "x"}});
    // After Reset, reading from "0" finds the one entry just added and returns that stream.
    EXPECT_EQ(client.XRead({{"never", "0"}}, 1000, &interrupt).size(), 1u);
}

TEST_F(RedisClientTest, LogsInWithUserAndPasswordAndNeverShowsThePassword)
{
    const std::string secret = "s3cret-Pa55";
    // The ACL rule enables the user ("on"), adds the password (">"), and grants all keys ("~*"),
    // all channels ("&*") and all commands ("+@all").
    ASSERT_NE(RedisCli({"ACL", "SETUSER", "gateway", "on", ">" + secret, "~*", "&*", "+@all"}).find("OK"),
              std::string::npos);
    {
        RedisOptions options = LocalOptions("auth-test");
        options.user = "gateway";
        options.password = secret;
        RedisClient client(options);
        EXPECT_EQ(client.XLen("s"), 0);
        auto clients = ClientsNamed("auth-test");
        ASSERT_EQ(clients.size(), 1u);
        EXPECT_NE(clients[0].find(" user=gateway "), std::string::npos) << clients[0];
    }
    {
        RedisOptions options = LocalOptions("auth-bad");
        options.user = "gateway";
        options.password = "wrong-" + secret;
        RedisClient client(options);
        try
        {
            client.XLen("s");
            FAIL() << "a wrong password must fail";
        }
        catch (const RedisError& error)
        {
            // The wrong password is "wrong-" followed by the secret, so a message that echoed it
            // would contain the secret too.
            EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos) << error.what();
        }
    }
    // A password for the default user.
    RedisCli({"CONFIG", "SET", "requirepass", secret});
    {
        RedisClient anonymous(LocalOptions("auth-none"));
        EXPECT_THROW(anonymous.XLen("s"), RedisError);
        RedisOptions options = LocalOptions("auth-default");
        options.password = secret;
        RedisClient client(options);
        EXPECT_EQ(client.XLen("s"), 0);
    }
    // Once requirepass is set, redis-cli must authenticate with -a to clear it again;
    // --no-auth-warning silences its notice about passwords on the command line.
    RedisCli({"-a", secret, "--no-auth-warning", "CONFIG", "SET", "requirepass", ""});
}

// A server (broken, or not a Redis server at all) whose reply announces an array far larger than
// any reply this client asks for: the exchange fails at once, instead of the client allocating a
// table for every announced element and then waiting for elements that never come.
TEST(RedisClientReplyBound, AnOversizedArrayHeaderFailsAtOnce)
{
    // A plain TCP listener on loopback. The zeroed address asks for port 0, so the kernel picks a
    // free port, which getsockname then reads back.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // Every request gets the same header, and the connection then stays open and silent.
    std::atomic<bool> done{false};
    // The 50 ms poll lets the thread notice `done`. Connections stay open until the end, so the
    // client never sees end of file that would end its wait another way.
    std::thread server([&] {
        std::vector<int> connections;
        while (!done)
        {
            pollfd ready{listener, POLLIN, 0};
            if (poll(&ready, 1, 50) == 1)
            {
                int connection = accept(listener, nullptr, nullptr);
                if (connection >= 0)
                {
                    char request[512];
                    if (recv(connection, request, sizeof(request), 0) > 0)
                    {
                        // One element more than the bound allows, sent without any elements after
                        // it.
                        const std::string header = "*" + std::to_string(RedisClient::kMaxReplyElements + 1) + "\r\n";
                        (void)send(connection, header.data(), header.size(), MSG_NOSIGNAL);
                    }
                    connections.push_back(connection);
                }
            }
        }
        for (int connection : connections)
        {
            close(connection);
        }
    });

    RedisOptions options;
    options.host = "127.0.0.1";
    options.port = ntohs(address.sin_port);
    // A command timeout of 120 s lies far beyond the 20 s wait below, so only the bound on replies
    // can end the call in time.
    options.commandTimeoutMs = 120000;
    auto call = std::async(std::launch::async, [&] {
        RedisClient client(options);
        try
        {
            client.XLen("s");
            return std::string("no error");
        }
        catch (const RedisError& error)
        {
            return std::string(error.what());
        }
    });
    const bool finished = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // `done` is set whether or not the call finished, so the server thread always leaves its loop
    // and can be joined.
    done = true;
    server.join();
    close(listener);
    ASSERT_TRUE(finished) << "the client waited for the announced elements";
    EXPECT_NE(call.get(), "no error");
}

// The same bound on a bare reader, at its edge: the largest allowed header waits for its
// elements, one more is refused, and ordinary replies are read as before.
TEST(RedisClientReplyBound, ReaderRefusesOnlyHeadersBeyondTheBound)
{
    struct Case
    {
        std::string bytes;
        // `error` means GetReply returns REDIS_ERR; `complete` means it hands back a reply object.
        bool error;
        bool complete;
    };
    const std::string limit = std::to_string(RedisClient::kMaxReplyElements);
    const std::string beyond = std::to_string(RedisClient::kMaxReplyElements + 1);
    // The cases are a whole array of a bulk string and an integer, a null array, a header exactly
    // at the bound (no error but incomplete), one beyond it, and one beyond it nested inside an
    // outer array, which shows the bound holds at every level.
    const std::vector<Case> cases = {
        {"*2\r\n$1\r\na\r\n:7\r\n", false, true},
        {"*-1\r\n", false, true},
        {"*" + limit + "\r\n", false, false},
        {"*" + beyond + "\r\n", true, false},
        {"*1\r\n*" + beyond + "\r\n", true, false},
    };
    for (const auto& c : cases)
    {
        redisReader* reader = redisReaderCreate();
        ASSERT_NE(reader, nullptr);
        // The bound is set before any bytes are fed, so it governs the very first header the
        // reader parses.
        RedisClient::BoundReplies(reader);
        ASSERT_EQ(redisReaderFeed(reader, c.bytes.data(), c.bytes.size()), REDIS_OK);
        void* reply = nullptr;
        const int result = redisReaderGetReply(reader, &reply);
        EXPECT_EQ(result == REDIS_ERR, c.error) << c.bytes;
        EXPECT_EQ(reply != nullptr, c.complete) << c.bytes;
        if (reply != nullptr)
        {
            // Only complete replies are allocated for the caller, so only those are freed here;
            // the reader frees its partial state itself.
            freeReplyObject(reply);
        }
        redisReaderFree(reader);
    }
}
