// Interface queries against this test's own network namespace, the file parsers, and the
// program runners.
#include "Network.h"
#include "NetworkAdapters.h"

#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Only trailing newlines and spaces are removed; leading whitespace and trailing tabs stay, and an
// empty string comes back empty.
std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    {
        text.pop_back();
    }
    return text;
}

// sysfs lists the interfaces of the network namespace it was mounted in, and this test's
// namespace inherited the machine's mount: mount one of its own, in a mount namespace of the
// main thread (the one the tests run on), as "ip netns exec" does for a server.
bool MountOwnSysfs()
{
    // The steps run in order and stop at the first failure. The new mount namespace comes first.
    // Making "/" recursively private then keeps the sysfs mount out of the machine's mount
    // namespace. Only after both does mounting over /sys show this namespace's interfaces.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

// What ethtool says of the interface, for the lines the link queries stand for.
struct EthtoolView
{
    // A field stays empty when ethtool prints no line with its key, or when ethtool fails and
    // gives no output.
    std::string speed, duplex, link;
};

// Splits each output line at its first colon. Leading spaces and tabs come off the key, and the
// value starts two characters after the colon. For example, "\tSpeed: 10000Mb/s" gives key "Speed"
// and value "10000Mb/s".
EthtoolView Ethtool(const std::string& name)
{
    std::string out;
    TestSupport::Run({"ethtool", name}, &out);
    EthtoolView view;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
        {
            continue;
        }
        std::string key = line.substr(0, colon);
        // A key made only of blanks gives npos here, and erase(0, npos) then empties it, so it
        // matches nothing.
        key.erase(0, key.find_first_not_of(" \t"));
        // std::min keeps the start within the line, so a line that ends at its colon gives an
        // empty value instead of throwing out_of_range.
        const std::string value = Trim(line.substr(std::min(line.size(), colon + 2)));
        if (key == "Speed")
        {
            view.speed = value;
        }
        else if (key == "Duplex")
        {
            view.duplex = value;
        }
        else if (key == "Link detected")
        {
            view.link = value;
        }
    }
    return view;
}

// A veth pair in this test's namespace: t0 10.9.0.2/24 with a default route via 10.9.0.1.
class NetworkQueryTest : public ::testing::Test
{
protected:
    // This runs once for the suite, and a failed ASSERT here returns before any link is made. The
    // default route is added last because its gateway must lie in a subnet already on an up
    // device.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(MountOwnSysfs()) << "cannot mount a sysfs of this namespace";
        TestSupport::RunOrFail({"ip", "link", "add", "qt0", "type", "veth", "peer", "name", "qt1"});
        TestSupport::RunOrFail({"ip", "addr", "add", "10.9.0.2/24", "dev", "qt0"});
        TestSupport::RunOrFail({"ip", "link", "set", "qt0", "up"});
        TestSupport::RunOrFail({"ip", "link", "set", "qt1", "up"});
        TestSupport::RunOrFail({"ip", "route", "add", "default", "via", "10.9.0.1", "dev", "qt0"});
    }
    // Deleting one end of a veth pair also removes its peer and the routes through it. Run, not
    // RunOrFail, keeps a failed cleanup from failing the suite.
    static void TearDownTestSuite() { TestSupport::Run({"ip", "link", "del", "qt0"}); }
};
} // namespace

TEST_F(NetworkQueryTest, AddressesComeFromTheInterface)
{
    std::string link;
    // "-o" puts the whole record on one line, so the search for "link/ether " and the MAC that
    // follows it stay together.
    TestSupport::Run({"ip", "-o", "link", "show", "qt0"}, &link);
    const size_t at = link.find("link/ether ");
    ASSERT_NE(at, std::string::npos) << link;
    // 11 is the length of "link/ether " and 17 is the length of a colon-separated MAC such as
    // "aa:bb:cc:dd:ee:ff".
    const std::string mac = link.substr(at + 11, 17);
    EXPECT_EQ(Network::GetMacAddressFromOs("qt0"), Zu::CMacAddress(Trim(mac)));
    EXPECT_TRUE(Network::GetMacAddressFromOs("qt0").IsValid());
    EXPECT_EQ(Network::GetIpAddressFromOs("qt0").GetIp(), "10.9.0.2");
    EXPECT_EQ(Network::GetSubnetMaskFromOs("qt0").GetIp(), "255.255.255.0");
    EXPECT_EQ(Network::GetGatewayFromOs("qt0"), "10.9.0.1");
    EXPECT_EQ(Network::GetGatewayFromOs("lo"), "0.0.0.0");

    // Unknown, unconfigured and over-long names give the defaults.
    EXPECT_FALSE(Network::GetMacAddressFromOs("nosuch0").IsValid());
    // qt1 is up but was never given an address.
    EXPECT_EQ(Network::GetIpAddressFromOs("qt1").GetIp(), "0.0.0.0");
    EXPECT_EQ(Network::GetIpAddressFromOs("nosuch0").GetIp(), "0.0.0.0");
    EXPECT_EQ(Network::GetSubnetMaskFromOs("nosuch0").GetIp(), "0.0.0.0");
    // This name has 19 characters, more than an interface name can hold, so no interface can have
    // it.
    EXPECT_EQ(Network::GetIpAddressFromOs("qt0-but-much-longer").GetIp(), "0.0.0.0");
    EXPECT_EQ(Network::GetLinkStatusFromOs("nosuch0"), Network::LINK_STATUS_UNKNOWN);
    EXPECT_EQ(Network::GetLinkSpeedStatusFromOs("nosuch0"), 0u);
    EXPECT_EQ(Network::GetLinkDuplexFromOs("nosuch0"), 0u);
    EXPECT_EQ(Network::GetLinkStatusFromOs("lo"), Network::LINK_STATUS_UP);
}

// Speed, duplex and carrier of the veth as its ends go down, against what ethtool says of it.
TEST_F(NetworkQueryTest, LinkStateFollowsTheVethAndAgreesWithEthtool)
{
    // speed and duplex hold the codes the link parsers return: 5 stands for 10000 and 2 for full,
    // as LinkFileTables shows.
    struct Case
    {
        const char* what;
        const char* peer;  // state of qt1
        const char* own;   // state of qt0
        unsigned int speed;
        unsigned int duplex;
        Network::LinkStatus_e link;
        const char* ethtoolLink;
    };
    // Each case starts from the state the one before it left. "back up" checks that the carrier
    // returns after the peer went down, and the last case leaves qt0 down.
    const Case cases[] = {
        {"both ends up", "up", "up", 5, 2, Network::LINK_STATUS_UP, "yes"},
        {"peer down: no carrier", "down", "up", 5, 2, Network::LINK_STATUS_DOWN, "no"},
        {"back up", "up", "up", 5, 2, Network::LINK_STATUS_UP, "yes"},
        // An interface that is down has no link state to read.
        {"own end down", "up", "down", 0, 0, Network::LINK_STATUS_UNKNOWN, "no"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TestSupport::RunOrFail({"ip", "link", "set", "qt1", c.peer});
        // The peer is set before the own end, so qt0's carrier already matches qt1's state when it
        // is read.
        TestSupport::RunOrFail({"ip", "link", "set", "qt0", c.own});
        EXPECT_EQ(Network::GetLinkSpeedStatusFromOs("qt0"), c.speed);
        EXPECT_EQ(Network::GetLinkDuplexFromOs("qt0"), c.duplex);
        EXPECT_EQ(Network::GetLinkStatusFromOs("qt0"), c.link);
        const EthtoolView view = Ethtool("qt0");
        EXPECT_EQ(view.link, c.ethtoolLink);
        // With qt0 down, only ethtool's "Link detected" is compared, because the expected speed
        // and duplex are 0.
        if (c.speed != 0)
        {
            // Code 5 stands for 10000 Mb/s, so ethtool must agree.
            EXPECT_EQ(view.speed, "10000Mb/s");
            EXPECT_EQ(view.duplex, "Full");
        }
    }
    // Taking qt0 down drops the routes through it. "replace" adds the default route back whether
    // or not it survived, because the other tests share the suite's setup.
    TestSupport::RunOrFail({"ip", "link", "set", "qt0", "up"});
    TestSupport::RunOrFail({"ip", "route", "replace", "default", "via", "10.9.0.1", "dev", "qt0"});
}

// Only interfaces with a device behind them are adapters: the veth pair is not one, and this
// namespace has no other.
TEST_F(NetworkQueryTest, InterfaceListsOfTheNamespace)
{
    // GetNetworkInterfaces reports the names it skips on stdout, which is captured here to check
    // that lo was left out.
    testing::internal::CaptureStdout();
    std::vector<std::string> interfaces = Network::GetNetworkInterfaces();
    const std::string out = testing::internal::GetCapturedStdout();
    // The list is sorted before the comparison, so the test does not depend on the order in which
    // the interfaces are listed.
    std::sort(interfaces.begin(), interfaces.end());
    EXPECT_EQ(interfaces, (std::vector<std::string>{"qt0", "qt1"}));
    EXPECT_NE(out.find("Excluded  interface: lo\n"), std::string::npos) << out;

    NetworkAdapters adapters;
    EXPECT_TRUE(adapters.GetAvailableAdapters().empty());
}

TEST_F(NetworkQueryTest, IgmpVersionOfAJoinedInterface)
{
    // Joining a group on qt0 makes the kernel list qt0 in its IGMP table. With no older querier
    // heard, the kernel uses version 3.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct ip_mreqn request = {};
    inet_pton(AF_INET, "239.1.2.3", &request.imr_multiaddr);
    // ip_mreqn picks the interface by index rather than by local address.
    request.imr_ifindex = static_cast<int>(if_nametoindex("qt0"));
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)), 0);
    EXPECT_EQ(Network::GetIgmpVersionFromOs("qt0"), 3u);
    EXPECT_EQ(Network::GetIgmpVersionFromOs("nosuch0"), 0u);
    // The socket stays open until after the query, because closing it leaves the group.
    close(fd);
}

TEST(NetworkParse, RouteTableGivesTheGatewayOfTheInterface)
{
    // The table uses the /proc/net/route layout, with addresses in little-endian hex. A
    // destination of 00000000 marks a default route, so 0102A8C0 is read as bytes C0 A8 02 01,
    // giving 192.168.2.1. eth0's first row is not a default route and must be skipped.
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    EXPECT_EQ(Network::ParseGateway(table, "eth0"), "192.168.2.1");
    EXPECT_EQ(Network::ParseGateway(table, "eth1"), "192.168.1.1");
    EXPECT_EQ(Network::ParseGateway(table, "eth2"), "0.0.0.0");
    // "eth" is a prefix of eth0 and eth1 but must match neither, so names are compared whole.
    EXPECT_EQ(Network::ParseGateway(table, "eth"), "0.0.0.0");
}

TEST(NetworkParse, ModeAndIgmpTables)
{
    const std::string interfaces = "auto eth0\n"
                                   "iface eth0 inet dhcp\n"
                                   "iface eth1 inet static\n"
                                   "iface eth2 inet manual\n";
    // Mode codes as tested: 1 dhcp, 2 static, 3 manual.
    EXPECT_EQ(Network::ParseMode(interfaces, "eth0"), 1u);  // "auto eth0" names it without a mode
    EXPECT_EQ(Network::ParseMode(interfaces, "eth1"), 2u);
    EXPECT_EQ(Network::ParseMode(interfaces, "eth2"), 3u);
    // An interface that appears on no line gives 0.
    EXPECT_EQ(Network::ParseMode(interfaces, "eth9"), 0u);

    // The table uses the /proc/net/igmp layout. A device line starts with its index, and its name
    // is padded with spaces before the colon. Group lines start with tabs and carry no device. The
    // querier column, V2 or V3, gives the version.
    const std::string igmp = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
                             "1\tlo        :     1      V3\n"
                             "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
                             "4\teth0      :     2      V2\n"
                             "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
                             "12\tens12f1   :     1      V3\n";
    EXPECT_EQ(Network::ParseIgmpVersion(igmp, "lo"), 3u);
    EXPECT_EQ(Network::ParseIgmpVersion(igmp, "eth0"), 2u);
    EXPECT_EQ(Network::ParseIgmpVersion(igmp, "ens12f1"), 3u);
    EXPECT_EQ(Network::ParseIgmpVersion(igmp, "eth5"), 0u);
}

TEST(NetworkParse, LinkFileTables)
{
    // Speeds are matched exactly: only the listed values have codes, and -1 maps to 1. 2500,
    // 40000, 0, empty text and non-numbers all give 0.
    const std::pair<const char*, unsigned int> speeds[] = {
        {"-1\n", 1},   {"10\n", 2},   {"100\n", 3}, {"1000\n", 4},    {"10000\n", 5}, {"25000\n", 6},
        {"2500\n", 0}, {"40000\n", 0}, {"0\n", 0},   {"", 0},          {"fast\n", 0},
    };
    for (const auto& c : speeds)
    {
        EXPECT_EQ(Network::ParseLinkSpeedStatus(c.first), c.second) << c.first;
    }
    // The match is case-sensitive, so "Full" gives 0 while "full" gives 2.
    const std::pair<const char*, unsigned int> duplexes[] = {
        {"half\n", 1}, {"full\n", 2}, {"unknown\n", 0}, {"", 0}, {"Full\n", 0},
    };
    for (const auto& c : duplexes)
    {
        EXPECT_EQ(Network::ParseLinkDuplex(c.first), c.second) << c.first;
    }
    // Anything other than "1" or "0" reads as unknown.
    const std::pair<const char*, Network::LinkStatus_e> carriers[] = {
        {"1\n", Network::LINK_STATUS_UP}, {"0\n", Network::LINK_STATUS_DOWN}, {"", Network::LINK_STATUS_UNKNOWN},
        {"x\n", Network::LINK_STATUS_UNKNOWN},
    };
    for (const auto& c : carriers)
    {
        EXPECT_EQ(Network::ParseLinkStatus(c.first), c.second) << c.first;
    }
}

// The adapter choice on a made-up /sys/class/net: wired interfaces with a device, those the
// system numbers first, each group in the order given.
TEST(NetworkParse, AdapterChoiceByDevice)
{
    // mkdtemp rewrites the X's in place, so dir then names the directory it created.
    char dir[] = "/tmp/qor-classnet-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = dir;
    // eth0 and eno1 have device/index, eth1 has a device without an index, and wlan0 has a device
    // but is wireless. veth0 has no device and br0 is a bridge. lo and gone0 have no folder at
    // all.
    for (const char* path : {"eth1/device", "eth0/device/index", "eno1/device/index", "wlan0/device",
                             "wlan0/wireless", "veth0", "br0/bridge"})
    {
        TestSupport::RunOrFail({"mkdir", "-p", root + "/" + path});
    }
    const std::vector<std::string> names{"lo", "eth1", "eth0", "wlan0", "veth0", "eno1", "br0", "gone0"};
    // From the order lo, eth1, eth0, wlan0, veth0, eno1, br0, gone0, the indexed devices come
    // first in the order given (eth0, eno1), then eth1. All the others are dropped.
    EXPECT_EQ(NetworkAdapters::Select(names, root), (std::vector<std::string>{"eth0", "eno1", "eth1"}));
    EXPECT_TRUE(NetworkAdapters::Select({}, root).empty());
    TestSupport::Run({"rm", "-rf", root});
}

TEST(NetworkOs, BitrateOfACounterFile)
{
    char path[] = "/tmp/qor-counter-XXXXXX";
    // mkstemp only creates the file; it is closed because each ofstream below rewrites it whole.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unsigned long lastTime = 0;
    unsigned long lastCounter = 0;
    std::ofstream(path) << "500\n";
    // With no earlier sample, the call returns 0 and only records the time and the counter.
    EXPECT_EQ(Network::GetBitrateFromOs(lastTime, lastCounter, path), 0u);
    EXPECT_NE(lastTime, 0u);
    EXPECT_EQ(lastCounter, 500u);
    const unsigned long firstTime = lastTime;
    // The pause makes the second sample's time strictly later than the first, so the elapsed time
    // is never zero.
    usleep(20000);
    std::ofstream(path) << "625\n";
    const unsigned long rate = Network::GetBitrateFromOs(lastTime, lastCounter, path);
    ASSERT_GT(lastTime, firstTime);
    // The counter rose by 125, and the expected value is 125*8000 divided by the elapsed time.
    // With 20 elapsed, that is 1000000/20 = 50000.
    EXPECT_EQ(rate, 125UL * 8000UL / (lastTime - firstTime));
    EXPECT_EQ(lastCounter, 625u);
    unlink(path);
    // An unreadable file gives 0 and leaves the stored counter as it was.
    EXPECT_EQ(Network::GetBitrateFromOs(lastTime, lastCounter, path), 0u);
    EXPECT_EQ(lastCounter, 625u);
}

TEST(NetworkOs, HostName)
{
    // gethostname need not end a truncated name with a NUL, so the buffer holds one byte more than
    // the length passed.
    char name[257] = {0};
    gethostname(name, 256);
    EXPECT_EQ(Network::GetSystemHostname(), name);
}

TEST(NetworkRunners, ProgramsRunFromAnArgumentListWithoutAShell)
{
    // The runners report their failures on stdout, which is captured for the checks at the end.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Network::ExecuteSystemCmd({"true"}));
    EXPECT_FALSE(Network::ExecuteSystemCmd({"false"}));
    EXPECT_FALSE(Network::ExecuteSystemCmd({"/nonexistent/program", "a"}));
    std::string output;
    // Each argument reaches printf unchanged: "$(echo hi); ls" is not expanded and "a b" stays one
    // argument, which shows that no shell takes part.
    EXPECT_TRUE(Network::ExecuteReadCmd({"printf", "%s|%s", "$(echo hi); ls", "a b"}, output));
    EXPECT_EQ(output, "$(echo hi); ls|a b");
    // Only the first line comes back, cut to 31 characters, so 40 x's give 31. A shorter line
    // keeps its newline, as the next check shows.
    EXPECT_TRUE(Network::ExecutePopenCmd({"printf", "%s\\nsecond line\\n", std::string(40, 'x')}, output));
    EXPECT_EQ(output, std::string(31, 'x'));
    EXPECT_TRUE(Network::ExecutePopenCmd({"printf", "short\\nsecond\\n"}, output));
    EXPECT_EQ(output, "short\n");
    // A program that prints nothing counts as a failure.
    EXPECT_FALSE(Network::ExecutePopenCmd({"true"}, output));
    EXPECT_FALSE(Network::ExecutePopenCmd({"/nonexistent/program"}, output));
    const std::string out = testing::internal::GetCapturedStdout();
    // The log line shows the command as its arguments joined by spaces.
    EXPECT_NE(out.find("Failed to execute system cmd (false), errno("), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to execute system cmd (/nonexistent/program a), errno("), std::string::npos) << out;
    EXPECT_NE(out.find("Command(true) has no output, errno("), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to execute popen cmd (/nonexistent/program), errno("), std::string::npos) << out;
}

// The server runs as root: a program is never taken from PATH, and a child never sees the
// Redis password or any other secret of the server's environment.
TEST(NetworkRunners, ProgramsComeFromSystemFoldersAndChildrenGetNoSecrets)
{
    char dirTemplate[] = "/tmp/qor-runner-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    auto write = [](const std::string& path, const std::string& text, mode_t mode) {
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    };
    for (const char* sub : {"/a", "/b", "/c", "/decoy"})
    {
        mkdir((dir + sub).c_str(), 0755);
    }
    // Only the third folder holds an executable regular file, so a search must pass over the
    // unexecutable file and the directory. A name containing a slash, or an empty name, finds
    // nothing.
    write(dir + "/a/tool", "#!/bin/sh\n", 0644);        // not executable
    mkdir((dir + "/b/tool").c_str(), 0755);             // not a file
    write(dir + "/c/tool", "#!/bin/sh\n", 0755);
    const struct
    {
        std::string name;
        std::vector<std::string> dirs;
        std::string expected;
    } cases[] = {
        {"tool", {dir + "/a", dir + "/b", dir + "/c"}, dir + "/c/tool"},
        {"tool", {dir + "/a", dir + "/b"}, ""},
        {"c/tool", {dir}, ""},
        {"", {dir + "/c"}, ""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.expected, Network::FindProgram(c.name, c.dirs)) << c.name;
    }

    // A decoy first on PATH is never run; the real program answers, with a clean environment.
    const std::string marker = dir + "/decoy-ran";
    // The decoy is named env and put first on PATH. If it were ever run, it would leave the marker
    // file and print DECOY.
    write(dir + "/decoy/env", "#!/bin/sh\ntouch '" + marker + "'\necho DECOY\n", 0755);
    const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", (dir + "/decoy:" + path).c_str(), 1);
    // These values all contain "Secret", so a single search of the child's output shows whether
    // any of them leaked.
    setenv("REDIS_PASSWORD", "redis-Secret-1", 1);
    setenv("SRT_PASSPHRASE", "srt-Secret-2", 1);
    setenv("API_TOKEN", "token-Secret-3", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("TZ", "UTC", 1);
    EXPECT_EQ("/usr/bin/env", Network::ProgramPath("env"));
    std::string output;
    EXPECT_TRUE(Network::ExecuteReadCmd({"env"}, output));
    // The environment is restored right after the run, so later tests see the original PATH and
    // none of the planted values.
    setenv("PATH", path.c_str(), 1);
    unsetenv("REDIS_PASSWORD");
    unsetenv("SRT_PASSPHRASE");
    unsetenv("API_TOKEN");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(output.find("DECOY"), std::string::npos) << output;
    EXPECT_EQ(output.find("Secret"), std::string::npos) << output;
    // The child gets a fixed PATH, whatever the parent's PATH holds, while LANG and TZ pass
    // through.
    EXPECT_NE(output.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << output;
    EXPECT_NE(output.find("LANG=C.UTF-8\n"), std::string::npos) << output;
    EXPECT_NE(output.find("TZ=UTC\n"), std::string::npos) << output;

    // The list ends in nullptr, as environ does. Only LC_ALL and LANG pass, and they are matched
    // by whole name, so LANGX is dropped. HOME and the REDIS entries go too. PATH is replaced by
    // the fixed list and comes first, and the others keep their input order.
    const char* environment[] = {"REDIS_PASSWORD=x", "REDIS_HOST=h", "HOME=/root", "LC_ALL=C", "LANG=C",
                                 "PATH=/root/.cargo/bin:/usr/bin", "LANGX=1", nullptr};
    EXPECT_EQ((std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "LANG=C"}),
              Network::ChildEnvironment(environment));
    TestSupport::Run({"rm", "-rf", dir});
}

TEST(NetworkRunners, PlainInterfaceNames)
{
    // 15 characters is the longest accepted name; the 16-character one below is rejected.
    for (const char* name : {"eth0", "enp3s0f0", "ens1f0np0", "br-lan", "a.b", "x_1", "123456789012345"})
    {
        EXPECT_TRUE(Network::IsPlainInterfaceName(name)) << name;
    }
    // These are rejected: a leading '-' that could read as an option, "." and "..", slashes,
    // colons, whitespace, and the empty name.
    for (const char* name : {"", "-i", "--help", ".", "..", "a/b", "eth0:1", "a b", "a\tb", "a\nb",
                             "1234567890123456"})
    {
        EXPECT_FALSE(Network::IsPlainInterfaceName(name)) << name;
    }
}
