// The test harness itself: the private Redis answers, a veth pair carries traffic, and the
// switchable name server says nothing until switched, then answers as a name server does (dig,
// an independent resolver, reads its replies).
#include "TestSupport/SilentNameServer.h"
#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"
#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

TEST(TestSupport, PrivateRedisAnswers) { EXPECT_TRUE(TestSupport::RedisAnswers()); }

TEST(TestSupport, SwitchableNameServerIsSilentThenAnswers)
{
    TestSupport::SwitchableNameServer server("127.0.0.53");
    ASSERT_TRUE(server.Ok());
    const auto dig = [](const std::vector<std::string>& question, std::string* out) {
        std::vector<std::string> args = {"dig", "+time=1", "+tries=1", "@127.0.0.53"};
        args.insert(args.end(), question.begin(), question.end());
        out->clear();
        return TestSupport::Run(args, out);
    };
    std::string out;
    EXPECT_NE(0, dig({"+short", "peer.gw.test", "A"}, &out)) << out;
    EXPECT_GE(server.Queries(), 1u);
    EXPECT_EQ(0u, server.Answers());
    EXPECT_NE(std::chrono::steady_clock::time_point(), server.FirstQuery());

    server.StartAnswering({{"peer.gw.test", "10.1.2.3"}});
    ASSERT_EQ(0, dig({"+short", "peer.gw.test", "A"}, &out)) << out;
    EXPECT_EQ("10.1.2.3\n", out);
    ASSERT_EQ(0, dig({"+short", "PEER.gw.Test", "A"}, &out)) << out;
    EXPECT_EQ("10.1.2.3\n", out);
    ASSERT_EQ(0, dig({"peer.gw.test", "AAAA"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("status: NOERROR")) << out;
    EXPECT_NE(std::string::npos, out.find("ANSWER: 0")) << out;
    ASSERT_EQ(0, dig({"other.gw.test", "A"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("status: NXDOMAIN")) << out;
    EXPECT_EQ(4u, server.Answers());
}

TEST(TestSupport, VethPairPings)
{
    TestSupport::VethPair pair("10.77.9");
    ASSERT_TRUE(pair.Ok());
    EXPECT_EQ(0, TestSupport::VethPair::ExecIn(pair.NsA(), {"ping", "-c", "1", "-W", "2", pair.AddrB()}));
}

// Ports handed out are bindable, never repeat (a test takes several before it binds any), leave
// the ports a peer derives from one (RTCP on the next, FEC two and four above) to it, and are
// never given by the kernel to a socket bound to port 0, as libraries and peers bind theirs.
TEST(TestSupport, FreePortsAreDistinctApartAndOutsideTheEphemeralRange)
{
    unsigned low = 0;
    unsigned high = 0;
    FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    ASSERT_NE(nullptr, range);
    ASSERT_EQ(2, fscanf(range, "%u %u", &low, &high));
    fclose(range);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        std::vector<unsigned short> ports;
        for (int i = 0; i < 500; ++i) {
            const unsigned short port = TestSupport::FreePort(type);
            ASSERT_NE(0, port);
            ports.push_back(port);
        }
        std::sort(ports.begin(), ports.end());
        size_t crowded = 0;
        size_t odd = 0;
        for (size_t i = 0; i < ports.size(); ++i) {
            odd += ports[i] % 2;
            crowded += i > 0 && ports[i] - ports[i - 1] < 8 ? 1 : 0;
        }
        EXPECT_EQ(0u, crowded) << "ports handed out again, or within seven of another";
        EXPECT_EQ(0u, odd) << "odd ports";
        EXPECT_LT(ports.back(), low);
    }
    // A port in use is not handed out: hold the ports the next calls could give.
    std::vector<int> held;
    const unsigned short first = TestSupport::FreePort(SOCK_DGRAM);
    for (unsigned short port = static_cast<unsigned short>(first + 8); port < first + 80; port += 8) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            held.push_back(fd);
    }
    const unsigned short next = TestSupport::FreePort(SOCK_DGRAM);
    EXPECT_TRUE(next < first || next >= first + 80) << first << " then " << next;
    for (int fd : held)
        close(fd);
}

// scripts/at-clock.sh, which sets the test command's stage clocks, started from namespaces whose
// clocks are shifted already (a restored container, a runner that shifts clocks): the kernel
// counts a new namespace's offsets from the machine's clocks, so the caller's own must be added.
// The command's clocks are read as it starts: a few seconds late on a loaded machine at most,
// where a lost offset costs the whole shift (1,000 s and more). A clock the kernel will not set
// is reported with the kernel's reason, and the command still runs.
TEST(TestSupport, AtClockStartsTheCommandAtTheClockAskedForFromAnyNamespace)
{
    const char* source = std::getenv("QOR_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    const std::string script = std::string(source) + "/scripts/at-clock.sh";
    const std::string probe = "import time; print('clocks', int(time.clock_gettime(time.CLOCK_MONOTONIC)), "
                              "int(time.clock_gettime(time.CLOCK_BOOTTIME)))";
    struct Case_t
    {
        long long callerShift; // of the namespace the script is started in
        long long target;
        bool shifted; // whether the kernel can set the target
    };
    const Case_t cases[] = {
        {0, 60, true},
        {1000, 4294907, true},          // the ASan stage's clock from a namespace 1,000 s ahead
        {100000, 60, true},             // the TSan stage's: the host's offset alone is out of range
        {0, 9000000000LL, false},       // beyond what the kernel's clocks may read
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE("caller shifted by " + std::to_string(c.callerShift) + " s, asked for " + std::to_string(c.target));
        const std::string shift = std::to_string(c.callerShift);
        std::string out;
        ASSERT_EQ(0, TestSupport::Run({"unshare", "--time", "--monotonic", shift, "--boottime", shift, "--fork", "bash",
                                       script, std::to_string(c.target), "python3", "-c", probe},
                                      &out))
            << out;
        long long monotonic = -1, boottime = -1;
        const size_t at = out.find("clocks ");
        ASSERT_NE(std::string::npos, at) << out;
        ASSERT_EQ(2, std::sscanf(out.c_str() + at, "clocks %lld %lld", &monotonic, &boottime)) << out;
        if (c.shifted)
        {
            EXPECT_NE(std::string::npos, out.find("starts at " + std::to_string(c.target) + " s")) << out;
            for (const long long clock : {monotonic, boottime})
            {
                EXPECT_GE(clock, c.target) << out;
                EXPECT_LT(clock, c.target + 120) << out;
            }
        }
        else
        {
            EXPECT_NE(std::string::npos, out.find("Numerical result out of range")) << out;
            EXPECT_LT(monotonic, c.target) << out;
        }
    }
}
