// Host-name resolution against a real dnsmasq in a network namespace, checked against dig, and
// against a small hand-made DNS responder for answers dnsmasq would never give.

#include "HostResolver.h"

#include "ServerTestSupport.h"

#include "Logger.h"
#include "RedisAccess.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using TestSupport::VethPair;

namespace
{
// dnsmasq answers on the b side; look-ups run on the a side.
class DnsmasqFixture : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The pair's a side and b side each get a namespace; dnsmasq listens on AddrB in NsB and
        // every look-up runs from NsA, so all traffic crosses the veth link.
        s_pPair = new VethPair("10.77.5");
        ASSERT_TRUE(s_pPair->Ok());
        // The process id in the name keeps two test runs on one machine from sharing a hosts file.
        s_HostsFile = "/tmp/qor-server-dns-hosts-" + std::to_string(getpid());
        std::ofstream hosts(s_HostsFile);
        // multi.gw.test has two A records so the CNAME chain ends in two answers, and ns.gw.test
        // points at dnsmasq's own address so a name server given by name leads back to it.
        hosts << "10.9.8.7 host.gw.test\n"
                 "10.1.1.1 multi.gw.test\n"
                 "10.1.1.2 multi.gw.test\n"
              << s_pPair->AddrB() << " ns.gw.test\n";
        hosts.close();
        // With no resolv file and no system hosts file, dnsmasq answers only from this hosts file
        // and the flags given here, and --local keeps gw.test names from being forwarded anywhere.
        // The two CNAMEs form the chain alias2 → alias → multi, and txtonly.gw.test has a TXT
        // record but no A record.
        s_pDnsmasq = new TestSupport::Process(
            {"ip", "netns", "exec", s_pPair->NsB(), "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
             "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=" + s_pPair->AddrB(),
             "--user=root", "--group=root", "--pid-file=" + s_HostsFile + ".pid", "--addn-hosts=" + s_HostsFile,
             "--local=/gw.test/", "--cname=alias.gw.test,multi.gw.test", "--cname=alias2.gw.test,alias.gw.test",
             "--txt-record=txtonly.gw.test,hello"});
        // No test starts until dnsmasq actually answers, because Dig returns an empty list while
        // nothing replies.
        ASSERT_TRUE(ServerTest::WaitFor([] { return !Dig("host.gw.test").empty(); }));
    }

    static void TearDownTestSuite()
    {
        // dnsmasq is stopped before the namespace pair it listens in is deleted. Its pid file sits
        // next to the hosts file, so both are removed.
        delete s_pDnsmasq;
        delete s_pPair;
        unlink(s_HostsFile.c_str());
        unlink((s_HostsFile + ".pid").c_str());
    }

    // The A records dig finds, in its order (CNAME lines of +short left out).
    static std::vector<std::string> Dig(const std::string& name)
    {
        std::string output;
        // Each try waits two seconds at most, so a server that does not answer gives empty output
        // and therefore an empty list.
        VethPair::ExecIn(s_pPair->NsA(), {"dig", "+short", "+time=2", "+tries=1", "@" + s_pPair->AddrB(), name, "A"},
                         &output);
        std::vector<std::string> addresses;
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line))
        {
            in_addr parsed;
            // Only lines that parse as IPv4 literals are kept, which drops the CNAME targets
            // +short prints.
            if (inet_pton(AF_INET, line.c_str(), &parsed) == 1)
            {
                addresses.push_back(line);
            }
        }
        return addresses;
    }

    // Runs the look-up in the a namespace; what it printed is kept.
    static bool Resolve(const std::string& host, Zu::CIpAddress& address, const std::string& primary,
                        const std::string& secondary = "")
    {
        bool ok = false;
        // Both streams are captured, because success lines go to stdout and DnsError lines go to
        // stderr. s_Out and s_Err are overwritten by every call, so the tests read them right
        // after each Resolve.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        VethPair::RunIn(s_pPair->NsA(), [&] { ok = GetIpAddressByHost(host, address, primary, secondary); });
        s_Out = testing::internal::GetCapturedStdout();
        s_Err = testing::internal::GetCapturedStderr();
        return ok;
    }

    static VethPair* s_pPair;
    static TestSupport::Process* s_pDnsmasq;
    static std::string s_HostsFile;
    static std::string s_Out;
    static std::string s_Err;
};

VethPair* DnsmasqFixture::s_pPair = nullptr;
TestSupport::Process* DnsmasqFixture::s_pDnsmasq = nullptr;
std::string DnsmasqFixture::s_HostsFile;
std::string DnsmasqFixture::s_Out;
std::string DnsmasqFixture::s_Err;

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search moves on by one character, so overlapping matches count: CountOf("aaa", "aa") is
    // 2.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    {
        ++count;
    }
    return count;
}
} // namespace

TEST_F(DnsmasqFixture, NamesResolveAsDigFindsThem)
{
    Zu::CIpAddress address;
    ASSERT_TRUE(Resolve("host.gw.test", address, s_pPair->AddrB()));
    EXPECT_EQ(Dig("host.gw.test"), std::vector<std::string>{address.GetIp()});

    // A CNAME chain ending in two A records: one line per link, both records, the last one
    // printed is the result.
    ASSERT_TRUE(Resolve("alias2.gw.test", address, s_pPair->AddrB()));
    const std::vector<std::string> dig = Dig("alias2.gw.test");
    ASSERT_EQ(2u, dig.size());
    EXPECT_NE(std::string::npos, s_Out.find("alias2.gw.test. CNAME alias.gw.test.\n")) << s_Out;
    EXPECT_NE(std::string::npos, s_Out.find("alias.gw.test. CNAME multi.gw.test.\n")) << s_Out;
    EXPECT_EQ(2u, CountOf(s_Out, "multi.gw.test. A \n")) << s_Out;
    // Everything after the last "A \n" is the address printed for the final A record, and the
    // resolver's result must equal it.
    const std::string last = s_Out.substr(s_Out.rfind("A \n") + 3);
    EXPECT_EQ(address.GetIp() + "\n", last);
    EXPECT_NE(dig.end(), std::find(dig.begin(), dig.end(), address.GetIp()));

    // A name server given by name is found through the system's name servers first.
    ASSERT_EQ(0, setenv("NAMESERVERS", s_pPair->AddrB().c_str(), 1));
    ASSERT_TRUE(Resolve("host.gw.test", address, "ns.gw.test"));
    EXPECT_EQ("10.9.8.7", address.GetIp());
    // nons.gw.test is in no record, so the look-up fails before any query for host.gw.test is
    // made.
    EXPECT_FALSE(Resolve("host.gw.test", address, "nons.gw.test"));
    EXPECT_NE(std::string::npos, s_Out.find("unable to resolve nameserver nons.gw.test: ")) << s_Out;
    unsetenv("NAMESERVERS");
}

TEST_F(DnsmasqFixture, FailuresGiveNoAddress)
{
    Zu::CIpAddress address;
    EXPECT_FALSE(Resolve("nothing.gw.test", address, s_pPair->AddrB()));
    // Dig confirms that dnsmasq itself has no answer, so the failure is not the resolver's.
    EXPECT_TRUE(Dig("nothing.gw.test").empty());

    EXPECT_FALSE(Resolve("txtonly.gw.test", address, s_pPair->AddrB()));
    EXPECT_NE(std::string::npos, s_Err.find("DnsError: unable to lookup A record for txtonly.gw.test: ")) << s_Err;

    // Literals are the system resolver's business; no name server, no look-up.
    address = Zu::CIpAddress();
    EXPECT_FALSE(Resolve("10.1.2.3", address, s_pPair->AddrB()));
    EXPECT_EQ("10.1.2.3", address.GetIp());
    EXPECT_TRUE(s_Out.empty()) << s_Out;
    EXPECT_FALSE(Resolve("", address, s_pPair->AddrB()));
    // With neither a primary nor a secondary name server there is nothing to ask, and nothing is
    // printed.
    EXPECT_FALSE(Resolve("host.gw.test", address, "", ""));
    EXPECT_TRUE(s_Out.empty()) << s_Out;
}

// The remote-host sequence: name servers, then the system resolver, else "1.0.0.1".
TEST_F(DnsmasqFixture, RemoteHostSequence)
{
    RedisAccess redis("host-resolver-test");
    Logger log("test.resolver", redis);
    struct Case_t
    {
        std::string host, primary, secondary, expected, logged;
    };
    // The five cases are the primary alone, the secondary alone, a literal handed to the default
    // name server, and two failures. Both failures end in DEFAULT_ADDRESS, and an empty logged
    // text means the log is not checked.
    const std::vector<Case_t> cases = {
        {"host.gw.test", "10.77.5.2", "", "10.9.8.7", "from primary:10.77.5.2 secondary: success, got ip: 10.9.8.7."},
        {"host.gw.test", "", "10.77.5.2", "10.9.8.7", "from primary: secondary:10.77.5.2 success"},
        {"10.1.2.3", "10.77.5.2", "", "10.1.2.3", "from default name server success, got ip: 10.1.2.3."},
        {"nothing.gw.test", "10.77.5.2", "", "1.0.0.1", ""},
        {"", "10.77.5.2", "", "1.0.0.1", ""},
    };
    for (const Case_t& c : cases)
    {
        std::string result;
        testing::internal::CaptureStdout();
        VethPair::RunIn(s_pPair->NsA(),
                        [&] { result = GetRemoteHostIp(c.host, c.primary, c.secondary, log, "SrtSource", "s1"); });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.expected, result) << c.host;
        if (!c.logged.empty())
        {
            EXPECT_NE(std::string::npos, out.find(c.logged)) << out;
            // The location type and id passed to GetRemoteHostIp must appear in the logged record.
            EXPECT_NE(std::string::npos, out.find("\"locationType\":\"SrtSource\",\"locationId\":\"s1\"")) << out;
        }
    }
    EXPECT_EQ("1.0.0.1", DEFAULT_ADDRESS);
}

// The resolver waits on its socket with poll: descriptor numbers above 1024 work.
TEST_F(DnsmasqFixture, HighDescriptorNumbers)
{
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    const rlimit saved = limit;
    // Tests run as root, which may raise the hard limit too.
    limit.rlim_max = std::max<rlim_t>(limit.rlim_max, 1200);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit)) << "descriptor limit " << saved.rlim_max;
    std::vector<int> filler;
    const int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    filler.push_back(null);
    // dup returns the lowest free number, so once it gives 1100 or more every lower number is
    // taken. The resolver's socket then has to get a number above 1024.
    for (int fd = dup(null); fd >= 0 && fd < 1100; fd = dup(null))
    {
        filler.push_back(fd);
    }
    // If dup failed early, the filler never reached 1024 and the test would prove nothing.
    ASSERT_GE(filler.back(), 1024);
    Zu::CIpAddress address;
    const bool ok = Resolve("host.gw.test", address, s_pPair->AddrB());
    // The descriptors are closed and the limit restored before the assertions, so a failed look-up
    // still cleans up.
    for (int fd : filler)
    {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(ok);
    EXPECT_EQ("10.9.8.7", address.GetIp());
}

namespace
{
void PutName(std::string& packet, const std::string& name)
{
    // Each dot-separated label is written as its length byte followed by its text, and the name
    // ends with a zero byte. For example, "stray.gw.test" becomes 5 stray 2 gw 4 test 0.
    size_t start = 0;
    while (start < name.size())
    {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
        {
            dot = name.size();
        }
        packet += static_cast<char>(dot - start);
        packet += name.substr(start, dot - start);
        start = dot + 1;
    }
    packet += '\0';
}

void PutA(std::string& packet, const std::string& owner, const unsigned char (&address)[4])
{
    PutName(packet, owner);
    // The fixed fields DNS puts between an A record's owner name and its data come first, then the
    // four address bytes.
    packet += std::string("\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 10);
    packet.append(reinterpret_cast<const char*>(address), 4);
}
} // namespace

// An answer that also carries an A record of an unrelated name must not send the endpoint
// there: dnsmasq never answers so, hence a small responder on a real UDP socket.
TEST(HostResolverAnswer, UnrelatedRecordsDoNotDecide)
{
    VethPair pair("10.77.6");
    ASSERT_TRUE(pair.Ok());
    // ready is set only after bind succeeds, so the look-up never runs before port 53 is open.
    std::atomic<bool> ready(false);
    std::atomic<bool> stop(false);
    std::thread responder([&] {
        VethPair::RunIn(pair.NsB(), [&] {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(53);
            inet_pton(AF_INET, pair.AddrB().c_str(), &sin.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0)
            {
                close(fd);
                return;
            }
            ready = true;
            while (!stop.load())
            {
                pollfd p = {fd, POLLIN, 0};
                // The 100 ms poll timeout lets the loop see stop soon after the main thread sets
                // it.
                if (poll(&p, 1, 100) <= 0)
                {
                    continue;
                }
                char query[512];
                sockaddr_in peer = {};
                socklen_t peerLength = sizeof(peer);
                const ssize_t n =
                    recvfrom(fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
                // Anything shorter than the 12-byte header carries no query worth answering.
                if (n < 12)
                {
                    continue;
                }
                // Header: the query's id, a response with recursion, one question, two answers.
                std::string answer(query, 2);
                answer += std::string("\x81\x80\x00\x01\x00\x02\x00\x00\x00\x00", 10);
                // The question only: the query's additional section (EDNS) stays out.
                size_t end = 12;
                // The loop walks the question name label by label until its zero byte. Adding 5
                // covers that byte plus the question's type and class, and a question cut short by
                // the datagram's end is dropped.
                while (end < static_cast<size_t>(n) && query[end] != 0)
                {
                    end += 1 + static_cast<unsigned char>(query[end]);
                }
                end += 5;
                if (end > static_cast<size_t>(n))
                {
                    continue;
                }
                answer.append(query + 12, end - 12);
                const unsigned char good[4] = {10, 2, 2, 2};
                const unsigned char stray[4] = {6, 6, 6, 6};
                // The asked name's record comes first and the unrelated one last. In the CNAME
                // case the last A record printed is the result, so here the position alone would
                // pick 6.6.6.6.
                PutA(answer, "stray.gw.test", good);
                PutA(answer, "elsewhere.example", stray);
                sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
            }
            close(fd);
        });
    });
    ASSERT_TRUE(ServerTest::WaitFor([&] { return ready.load(); }, 10000));

    Zu::CIpAddress address;
    bool ok = false;
    testing::internal::CaptureStdout();
    VethPair::RunIn(pair.NsA(), [&] { ok = GetIpAddressByHost("stray.gw.test", address, pair.AddrB(), ""); });
    const std::string out = testing::internal::GetCapturedStdout();
    // The responder is stopped only after the look-up returns, so it answers every query the
    // resolver sends.
    stop = true;
    responder.join();

    ASSERT_TRUE(ok);
    // The result comes from the record owned by the asked name, even though the stray record is
    // printed after it.
    EXPECT_EQ("10.2.2.2", address.GetIp());
    // Both are shown, as dig would.
    EXPECT_NE(std::string::npos, out.find("elsewhere.example. A \n6.6.6.6\n")) << out;
}
