// Interface and CPU tuning driven through a stand-in ethtool (support/tests/ethtool), set as
// the program the runners start for "ethtool", that records its argument lists and answers
// with outputs of the Debian ethtool.
#include "Network.h"

#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
typedef std::vector<std::string> Args;

std::string SourceDir()
{
    const char* dir = getenv("QOR_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

std::string Fixture(const std::string& name)
{
    return SourceDir() + "/support/tests/ethtool-output/" + name;
}

class TuningTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp needs the trailing XXXXXX and writes the folder's real name over them in this
        // array, which is why it is a writable char array rather than a literal.
        char dir[] = "/tmp/qor-ethtool-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_Dir = dir;
        // Children get no environment of ours, so the stand-in learns its folder from a
        // wrapper of its own.
        const std::string wrapper = m_Dir + "/ethtool";
        std::ofstream(wrapper) << "#!/bin/bash\nETHTOOL_STANDIN_DIR='" << m_Dir << "' exec '" << SourceDir()
                               << "/support/tests/ethtool' \"$@\"\n";
        chmod(wrapper.c_str(), 0755);
        // From here on, each ethtool run by Network goes through the wrapper, and so records into
        // and answers from m_Dir.
        Network::SetProgramPath("ethtool", wrapper);
    }

    void TearDown() override
    {
        // The path is reset before the folder is removed, so nothing after this test can start a
        // wrapper that no longer exists.
        Network::SetProgramPath("ethtool", "/nonexistent/ethtool");
        TestSupport::Run({"rm", "-rf", m_Dir});
    }

    // What ethtool answers for "<option> <interface>": standard output from a fixture, and
    // optionally standard error and an exit status.
    void Answer(const std::string& interface, const std::string& option, const std::string& fixture,
                int status = 0, const std::string& errorFixture = "")
    {
        // Interface and option are joined with no separator: "enp3s0f0" and "-g" give files
        // enp3s0f0-g.out, enp3s0f0-g.err and enp3s0f0-g.rc.
        const std::string base = m_Dir + "/" + interface + option;
        if (!fixture.empty())
        {
            std::ifstream in(Fixture(fixture));
            // A failed ASSERT here returns only from Answer; the test itself goes on running.
            ASSERT_TRUE(in.good()) << fixture;
            std::ofstream(base + ".out") << in.rdbuf();
        }
        if (!errorFixture.empty())
        {
            std::ifstream in(Fixture(errorFixture));
            std::ofstream(base + ".err") << in.rdbuf();
        }
        // A zero status writes no .rc file. Answer only ever adds files, so a status or error
        // written for one case stays for later ones unless removed.
        if (status != 0)
        {
            std::ofstream(base + ".rc") << status << "\n";
        }
    }

    // The argument lists ethtool was called with, oldest first; the record is then cleared.
    std::vector<Args> Calls()
    {
        std::vector<Args> calls;
        std::ifstream in(m_Dir + "/calls");
        std::string line;
        while (std::getline(in, line))
        {
            Args args;
            std::istringstream fields(line);
            std::string arg;
            // Fields are split on the 0x1f separator. A line without one becomes a one-field list,
            // and a trailing separator adds no empty field.
            while (std::getline(fields, arg, '\x1f'))
            {
                args.push_back(arg);
            }
            calls.push_back(args);
        }
        // Removing the record makes each Calls see only the calls made since the previous Calls.
        unlink((m_Dir + "/calls").c_str());
        return calls;
    }

    std::string m_Dir;
};
} // namespace

TEST_F(TuningTest, RingSizesAreSetWhereTheyDiffer)
{
    struct Case
    {
        std::string fixture;
        int status;
        std::vector<Args> expected;
    };
    // Each case answers the "-g" query with one fixture. The expected list holds the query, then
    // one "-G" per side (rx, tx) whose size differs from 1024.
    const std::vector<Case> cases = {
        {"nic-g.out", 0, {{"-g", "enp3s0f0"}, {"-G", "enp3s0f0", "rx", "1024"}, {"-G", "enp3s0f0", "tx", "1024"}}},
        {"nic-g-at-1024.out", 0, {{"-g", "enp3s0f0"}}},
        // No transmit number: the receive side's value stands in.
        {"nic-g-tx-na.out", 0, {{"-g", "enp3s0f0"}}},
        {"debian-virtio-g.out", 0, {{"-g", "enp3s0f0"}, {"-G", "enp3s0f0", "rx", "1024"}, {"-G", "enp3s0f0", "tx", "1024"}}},
        // The driver has no ring settings: nothing is set.
        {"debian-veth-g.out", 1, {{"-g", "enp3s0f0"}}},
    };
    // The failing veth case comes last. Its .rc and .err files are never removed, so any case
    // placed after it would also see status 1.
    for (const auto& c : cases)
    {
        Answer("enp3s0f0", "-g", c.fixture, c.status, c.status != 0 ? "debian-veth-g.err" : "");
        testing::internal::CaptureStdout();
        Network::SetRingBuffer("enp3s0f0", 1024);
        // The setter's printed output is captured only to keep it out of the test log; it is not
        // checked.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Calls(), c.expected) << c.fixture;
    }
}

TEST_F(TuningTest, ReceiveRingCountFromEitherQuery)
{
    struct Case
    {
        std::string nFixture;
        int nStatus;
        std::string xFixture;
        int expected;
        std::string message;
        std::vector<Args> calls;
    };
    const Args n = {"-n", "enp3s0f0"};
    const Args x = {"-x", "enp3s0f0"};
    // bad-n makes stoi throw invalid_argument, so "-x" is asked and gives 8. big-n makes stoi
    // throw out_of_range; "-x" is still run, but its answer was removed, so the count falls back
    // to 1.
    const std::vector<Case> cases = {
        {"nic-n.out", 0, "", 64, "", {n}},
        // The Debian ethtool prints the count and still exits with 1 on this driver.
        {"debian-virtio-n.out", 1, "", 1, "", {n}},
        // Fallback: the count after "with", not a digit of the interface name.
        {"debian-veth-n.out", 1, "nic-x.out", 8, "", {n, x}},
        {"debian-veth-n.out", 1, "debian-virtio-x.out", 1, "", {n, x}},
        {"bad-n.out", 0, "nic-x.out", 8, "invalid input: stoi\n", {n, x}},
        {"big-n.out", 0, "", 1, "out of range: stoi\n", {n, x}},
        {"debian-veth-n.out", 1, "debian-veth-x.out", 1, "", {n, x}},
    };
    for (const auto& c : cases)
    {
        // Clears the previous case's answers, since Answer never deletes. Without this a "-n"
        // status 1, or an old "-x" answer, would carry into the next case.
        for (const char* suffix : {"-n.out", "-n.rc", "-x.out"})
        {
            unlink((m_Dir + "/enp3s0f0" + suffix).c_str());
        }
        Answer("enp3s0f0", "-n", c.nFixture, c.nStatus);
        if (!c.xFixture.empty())
        {
            Answer("enp3s0f0", "-x", c.xFixture);
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(Network::GetRxRingCount("enp3s0f0"), c.expected) << c.nFixture << " " << c.xFixture;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(Calls(), c.calls) << c.nFixture;
    }
}

TEST_F(TuningTest, FlowHashingAndReceiveQueues)
{
    testing::internal::CaptureStdout();
    // Enabling asks for hashing on "sdfn" and disabling on "sd". Each call issues one command for
    // udp4, then one for udp6.
    Network::EnableUdpFlowHashOnPorts("eth1", true);
    Network::EnableUdpFlowHashOnPorts("eth1", false);
    EXPECT_EQ(Calls(), (std::vector<Args>{{"-N", "eth1", "rx-flow-hash", "udp4", "sdfn"},
                                          {"-N", "eth1", "rx-flow-hash", "udp6", "sdfn"},
                                          {"-N", "eth1", "rx-flow-hash", "udp4", "sd"},
                                          {"-N", "eth1", "rx-flow-hash", "udp6", "sd"}}));
    // A failing first command does not stop the second; each failure is reported.
    Answer("eth1", "-N", "", 1);
    // With "-N" answering status 1, both commands still run: two calls are recorded, not one.
    Network::EnableUdpFlowHashOnPorts("eth1", true);
    EXPECT_EQ(Calls().size(), 2u);

    // Rings 4, interleaved, step 2 gives a weight list "1 0" repeated 4 times, so 8 weights. Step
    // 1 gives "equal", even for an interleaved layout. One ring or zero rings issue no command.
    Network::ConfigureRxQueues("eth1", 4, "interleaved", 2);
    Network::ConfigureRxQueues("eth1", 4, "sequential", 1);
    Network::ConfigureRxQueues("eth1", 3, "interleaved", 1);
    Network::ConfigureRxQueues("eth1", 1, "sequential", 1);
    Network::ConfigureRxQueues("eth1", 0, "interleaved", 2);
    // The captured output spans every call since the capture began, so it includes the failure
    // lines from the "-N" commands.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Calls(), (std::vector<Args>{{"-X", "eth1", "weight", "1", "0", "1", "0", "1", "0", "1", "0"},
                                          {"-X", "eth1", "equal", "4"},
                                          {"-X", "eth1", "equal", "3"}}));
    EXPECT_NE(out.find("Failed to execute system cmd (ethtool -N eth1 rx-flow-hash udp4 sdfn), errno("),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Failed to execute system cmd (ethtool -N eth1 rx-flow-hash udp6 sdfn), errno("),
              std::string::npos)
        << out;
}

TEST_F(TuningTest, NamesThatAreNotPlainInterfaceNamesAreRefused)
{
    // The refused names cover these shapes: option-like names, a space, a path, an embedded
    // newline, the empty name and a 16-character name.
    for (const std::string name : {"-i", "--show-ring", "a b", "../x", "eth0\nx", "", "sixteen-chars-xx"})
    {
        testing::internal::CaptureStdout();
        Network::SetRingBuffer(name, 1024);
        Network::EnableUdpFlowHashOnPorts(name, true);
        Network::ConfigureRxQueues(name, 4, "sequential", 1);
        // A refused name gets no query at all, and the ring count falls back to 1.
        EXPECT_EQ(Network::GetRxRingCount(name), 1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(Calls().empty()) << name;
        EXPECT_NE(out.find("Refused interface name ("), std::string::npos) << out;
        // Exactly four lines are printed: one refusal per call, and nothing else from any of them.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
    }
}

TEST(CoreConfig, LayoutFromTheCpuAndTheInterfaces)
{
    struct Case
    {
        int physical;
        int step;
        std::vector<int> desired;
        Network::CoreConfig_t expected;
    };
    // Builds an expected CoreConfig_t from its arguments, taken in the order of the assignments
    // below.
    auto config = [](int threads, int start, int step, int rx, int tx, std::vector<int> counts, int min, int max,
                     int maxStep) {
        Network::CoreConfig_t c;
        c.threadCount = threads;
        c.coreStart = start;
        c.coreStep = step;
        c.rxCores = rx;
        c.txCores = tx;
        c.threadCounts = counts;
        c.coreStartMin = min;
        c.coreStartMax = max;
        c.maxCoreStep = maxStep;
        return c;
    };
    // threadCount is the largest power of two not above txCores, as the output checked later says:
    // 3 tx cores give 2 threads, 4 give 4. Even with zero physical cores there is one thread, and
    // coreStartMax drops to -1.
    const std::vector<Case> cases = {
        {8, 2, {}, config(2, 3, 2, 3, 2, {1, 2}, 3, 6, 2)},
        {16, 1, {}, config(2, 6, 1, 6, 3, {1, 2}, 6, 13, 1)},
        {2, 1, {}, config(1, 1, 1, 1, 1, {1}, 1, 1, 1)},
        {1, 1, {}, config(1, 0, 1, 1, 1, {1}, 0, 0, 1)},
        {0, 1, {}, config(1, 0, 1, 1, 1, {1}, 0, -1, 1)},
        {24, 1, {}, config(4, 8, 1, 8, 4, {1, 2, 4}, 8, 20, 1)},
        {48, 2, {}, config(8, 16, 2, 16, 8, {1, 2, 4, 8}, 16, 40, 2)},
        // Interfaces that want more receive queues than the share of cores.
        {12, 1, {2, 6}, config(2, 6, 1, 6, 2, {1, 2}, 6, 10, 1)},
        {4, 1, {4}, config(1, 0, 1, 4, 1, {1}, 0, 3, 1)},
    };
    for (const auto& c : cases)
    {
        Network::CpuInfo_t info;
        info.physicalCores = c.physical;
        // A step of 2 is modelled as a hyper-threaded machine with twice the logical cores and
        // interleaved siblings. A step of 1 means one logical core per physical core.
        info.totalCores = c.step == 2 ? 2 * c.physical : c.physical;
        info.hyperThreading = c.step == 2;
        info.siblingLayout = c.step == 2 ? "interleaved" : "sequential";
        info.coreStep = c.step;
        std::vector<Network::NicInfo_t> nics;
        for (int desired : c.desired)
        {
            // Each interface offers 64 rings and asks for `desired` of them; the name is not used
            // by these cases.
            nics.push_back(Network::NicInfo_t{"eth", 64, desired});
        }
        const Network::CoreConfig_t got = Network::CalculateCoreConfig(info, nics);
        const Network::CoreConfig_t& want = c.expected;
        SCOPED_TRACE("physical cores " + std::to_string(c.physical));
        EXPECT_EQ(got.threadCount, want.threadCount);
        EXPECT_EQ(got.coreStart, want.coreStart);
        EXPECT_EQ(got.coreStep, want.coreStep);
        EXPECT_EQ(got.rxCores, want.rxCores);
        EXPECT_EQ(got.txCores, want.txCores);
        EXPECT_EQ(got.threadCounts, want.threadCounts);
        EXPECT_EQ(got.coreStartMin, want.coreStartMin);
        EXPECT_EQ(got.coreStartMax, want.coreStartMax);
        EXPECT_EQ(got.maxCoreStep, want.maxCoreStep);
    }
}

namespace
{
// A copy of the cpu topology tree: cpu<i> with the given package and core ids.
std::string CpuTree(const std::vector<std::pair<int, int>>& cpus, const std::string& siblings)
{
    char dir[] = "/tmp/qor-cpu-XXXXXX";
    // An empty root tells the caller the folder could not be made; the test asserts on that.
    if (mkdtemp(dir) == nullptr)
    {
        return "";
    }
    const std::string root = dir;
    // cpufreq and cpuidle put entries beginning with "cpu" into the tree that are not cpu<n>
    // folders, as in the real tree.
    mkdir((root + "/cpufreq").c_str(), 0755);
    mkdir((root + "/cpuidle").c_str(), 0755);
    for (size_t i = 0; i < cpus.size(); ++i)
    {
        const std::string cpu = root + "/cpu" + std::to_string(i);
        mkdir(cpu.c_str(), 0755);
        mkdir((cpu + "/topology").c_str(), 0755);
        std::ofstream(cpu + "/topology/physical_package_id") << cpus[i].first << "\n";
        std::ofstream(cpu + "/topology/core_id") << cpus[i].second << "\n";
    }
    // Only cpu0 gets a sibling list, so the layout can be judged from cpu0's siblings alone.
    std::ofstream(root + "/cpu0/topology/thread_siblings_list") << siblings << "\n";
    return root;
}
} // namespace

TEST(CpuInfo, TopologyAndSiblingLayout)
{
    std::vector<std::pair<int, int>> interleaved;  // 8 cores, siblings numbered side by side
    std::vector<std::pair<int, int>> split;        // 8 cores, siblings 8 apart
    std::vector<std::pair<int, int>> single;       // 8 cores, no hyper-threading
    for (int i = 0; i < 16; ++i)
    {
        interleaved.push_back({0, i / 2});
        split.push_back({0, i % 8});
    }
    for (int i = 0; i < 8; ++i)
    {
        // Two packages of four cores reuse core ids 0 to 3. The expected 8 physical cores
        // therefore count distinct (package, core) pairs; core ids alone would give 4.
        single.push_back({i / 4, i % 4});
    }
    struct Case
    {
        std::vector<std::pair<int, int>> cpus;
        std::string siblings;
        int physical;
        int total;
        bool hyperThreading;
        std::string layout;
        int step;
        std::string message;
    };
    // "0,1" names adjacent siblings, giving interleaved with step 2. "0,8" gives sequential. The
    // range form "0-1" and the unparsable "x,1" both end in sequential with step 1 while still
    // reporting hyper-threading; the unparsable one also prints the failed text.
    const std::vector<Case> cases = {
        {interleaved, "0,1", 8, 16, true, "interleaved", 2, ""},
        {split, "0,8", 8, 16, true, "sequential", 1, ""},
        {interleaved, "0-1", 8, 16, true, "sequential", 1, ""},
        {interleaved, "x,1", 8, 16, true, "sequential", 1, "Failed to convert string to int: x,1\n"},
        {single, "0", 8, 8, false, "sequential", 1, ""},
    };
    for (const auto& c : cases)
    {
        const std::string root = CpuTree(c.cpus, c.siblings);
        ASSERT_FALSE(root.empty());
        testing::internal::CaptureStdout();
        const Network::CpuInfo_t info = Network::GetCpuInfo(root);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        SCOPED_TRACE(c.siblings);
        EXPECT_EQ(info.physicalCores, c.physical);
        EXPECT_EQ(info.totalCores, c.total);
        EXPECT_EQ(info.hyperThreading, c.hyperThreading);
        EXPECT_EQ(info.siblingLayout, c.layout);
        EXPECT_EQ(info.coreStep, c.step);
        TestSupport::Run({"rm", "-rf", root});
    }
    // A tree that does not exist gives zero cores and no hyper-threading, rather than an error.
    const Network::CpuInfo_t none = Network::GetCpuInfo("/nonexistent/cpu");
    EXPECT_EQ(none.physicalCores, 0);
    EXPECT_EQ(none.totalCores, 0);
    EXPECT_FALSE(none.hyperThreading);

    const Network::CpuInfo_t here = Network::GetCpuInfo();
    EXPECT_GE(here.totalCores, here.physicalCores);
    EXPECT_GE(here.physicalCores, 1);
}

TEST_F(TuningTest, TheWholeTuningOfThisMachine)
{
    testing::internal::CaptureStdout();
    // Listing the interfaces prints output, which is discarded.
    const std::vector<std::string> interfaces = Network::GetNetworkInterfaces();
    testing::internal::GetCapturedStdout();
    const Network::CpuInfo_t info = Network::GetCpuInfo();
    // Every interface offers 64 rings.
    for (const auto& name : interfaces)
    {
        // Every interface reports 64 rings, so its desired count depends only on the core count.
        Answer(name, "-n", "nic-n.out");
    }
    testing::internal::CaptureStdout();
    const Network::CoreConfig_t config = Network::ConfigureSystemForOptimalPerformance();
    const std::string out = testing::internal::GetCapturedStdout();

    // A third of the physical cores, kept between 1 and 64: 8 cores give 2, and 2 cores give 1.
    const int desired = std::max(1, std::min(64, info.physicalCores / 3));
    std::vector<Args> expected;
    std::vector<Network::NicInfo_t> nics;
    for (const auto& name : interfaces)
    {
        expected.push_back({"-n", name});
        nics.push_back({name, 64, desired});
    }
    for (const auto& name : interfaces)
    {
        // A desired count of 1 leads to no "-X" command, matching the ConfigureRxQueues cases
        // above.
        if (desired > 1)
        {
            // Only an interleaved layout with step 2 uses weights, one "1 0" pair per ring. Every
            // other layout spreads the rings with "equal".
            if (info.siblingLayout == "interleaved" && info.coreStep == 2)
            {
                Args weights = {"-X", name, "weight"};
                for (int i = 0; i < desired; ++i)
                {
                    weights.push_back("1");
                    weights.push_back("0");
                }
                expected.push_back(weights);
            }
            else
            {
                expected.push_back({"-X", name, "equal", std::to_string(desired)});
            }
        }
        EXPECT_NE(out.find("  " + name + ": Max RX rings=64, Desired=" + std::to_string(desired) + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Configured RX queues for " + name + " (rings=" + std::to_string(desired) + ")\n"),
                  std::string::npos)
            << out;
    }
    EXPECT_EQ(Calls(), expected);

    // The same inputs recomputed directly; the tuning run must have reached the same layout.
    const Network::CoreConfig_t want = Network::CalculateCoreConfig(info, nics);
    EXPECT_EQ(config.threadCount, want.threadCount);
    EXPECT_EQ(config.coreStart, want.coreStart);
    EXPECT_EQ(config.rxCores, want.rxCores);
    EXPECT_EQ(config.txCores, want.txCores);
    EXPECT_EQ(config.threadCounts, want.threadCounts);
    // rfind with position 0 checks that the output begins with the system summary, not merely that
    // it contains it.
    EXPECT_EQ(out.rfind("System Information:\n  Physical Cores: " + std::to_string(info.physicalCores) + "\n", 0),
              0u)
        << out;
    EXPECT_NE(out.find("Core Configuration:\n  ThreadCount: " + std::to_string(config.threadCount) +
                       " (power of 2 <= " + std::to_string(config.txCores) + ")\n  CoreStart: " +
                       std::to_string(config.coreStart) + " (after RX cores)\n"),
              std::string::npos)
        << out;
}
