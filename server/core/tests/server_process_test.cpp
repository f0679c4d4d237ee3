// The qor-server program as an operator runs it: a private Redis, interface records written
// with protoc and redis-cli, a veth pair for its packet output, and signals to stop it.

#include "ServerTestSupport.h"

#include "RedisClient.h"

#include "TestSupport/TestProcess.h"
#include "TestSupport/TestRedis.h"

#include "cpu-config-event.pb.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <net/if.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using ServerTest::LoggedProcess;
using ServerTest::XAdd;

namespace
{
const char* const STATUS_FILE = "network-interface-status-event.proto";
const char* const CPU_FILE = "cpu-config-event.proto";
const char* const STATUS_OF_ANALYSER = "ts-analyzer-status-event.proto";
// Appears in every text field of the records written below, and must never be printed.
const char* const MARKER = "Zq7-marker-secret";

// Start-up is over once every component is made and the timers run.
const char* const STARTED = "The server is started.";

std::string ServerPath()
{
    return ServerTest::Env("QOR_BINARY_DIR") + "/bin/qor-server";
}

std::string HostName()
{
    char name[256] = {};
    gethostname(name, sizeof(name) - 1);
    return name;
}

// Inodes of the packet sockets bound to the interface, in this namespace.
std::set<std::string> PacketSockets(const std::string& interfaceName)
{
    const std::string index = std::to_string(if_nametoindex(interfaceName.c_str()));
    std::set<std::string> inodes;
    std::istringstream table(ServerTest::ReadFile("/proc/net/packet"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string sk, refs, type, proto, iface, running, rmem, user, inode;
        fields >> sk >> refs >> type >> proto >> iface >> running >> rmem >> user >> inode;
        if (iface == index)
        {
            inodes.insert(inode);
        }
    }
    return inodes;
}

// True when the process holds one of the sockets.
bool HoldsSocket(pid_t pid, const std::set<std::string>& inodes)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr)
    {
        return false;
    }
    bool found = false;
    while (dirent* entry = readdir(fds))
    {
        char target[256] = {};
        const std::string path = dir + "/" + entry->d_name;
        if (readlink(path.c_str(), target, sizeof(target) - 1) > 0)
        {
            const std::string link(target);
            for (const std::string& inode : inodes)
            {
                found = found || link == "socket:[" + inode + "]";
            }
        }
    }
    closedir(fds);
    return found;
}

class ServerProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        TestSupport::Run({"ip", "link", "add", "srva", "type", "veth", "peer", "name", "srvb"});
        TestSupport::Run({"ip", "link", "set", "srva", "up"});
        TestSupport::Run({"ip", "link", "set", "srvb", "up"});
    }

    void TearDown() override
    {
        TestSupport::Run({"ip", "link", "del", "srva"});
    }

    // The records of one interface named "srva" in the operating system.
    static void AddInterfaceRecords()
    {
        const std::string m = MARKER;
        XAdd("NetworkInterfaceStream", "SystemProto.NetworkInterfaceEvent", "network-interface-event.proto",
             "id: \"eth-1\" user: \"" + m + "\" payload { label: \"" + m + "\" }");
        XAdd("NetworkInterfaceStatusStream", "QorProto.NetworkInterfaceStatusEvent", STATUS_FILE,
             "id: \"eth-1\" payload { name: \"srva\" deviceUuid: \"" + m + "\" macAddress: \"" + m + "\" }");
        XAdd("DeviceNetworkInterfaceStream", "QorProto.DeviceNetworkInterfaceEvent", STATUS_FILE,
             "id: \"eth-1\" payload { gateway: \"" + m + "\" }");
        XAdd("DeviceStatusStream", "QorProto.DeviceStatusEvent", "device-status-event.proto",
             "uuid: \"dev\" user: \"" + m + "\" payload { hostname: \"" + m + "\" serialNumber: \"" + m + "\" }");
    }

    static std::vector<std::string> StreamValues(const std::string& stream)
    {
        RedisOptions options;
        options.host = "127.0.0.1";
        RedisClient client(options);
        std::vector<std::string> values;
        for (const auto& item : client.XRange(stream))
        {
            for (const auto& field : *item.second)
            {
                values.push_back(field.second);
            }
        }
        return values;
    }

    static void ExpectNoMarker(const LoggedProcess& server)
    {
        EXPECT_EQ(std::string::npos, server.Out().find(MARKER));
        EXPECT_EQ(std::string::npos, server.Err().find(MARKER));
    }
};
} // namespace

TEST_F(ServerProcessTest, WaitsForAnInterfaceAndStopsOnSignal)
{
    for (int signal : {SIGTERM, SIGINT})
    {
        LoggedProcess server;
        ASSERT_TRUE(server.Start({ServerPath()}));
        ASSERT_TRUE(server.WaitForOut("No available network interface found. The number of attempts is 1"))
            << server.Out() << server.Err();
        ASSERT_TRUE(ServerTest::WaitFor([] {
            return TestSupport::RedisCli({"CLIENT", "LIST"}).find(" name=qor-server-" + HostName() + " ") !=
                   std::string::npos;
        })) << TestSupport::RedisCli({"CLIENT", "LIST"});
        long elapsed = 0;
        EXPECT_EQ(0, server.StopWith(signal, 20000, &elapsed)) << server.StopFailure() << server.Out() << server.Err();
        std::printf("stopped by signal %d while waiting in %ld ms\n", signal, elapsed);
    }
}

TEST_F(ServerProcessTest, OpensTheOutputOnceRecordsNameTheInterface)
{
    LoggedProcess server;
    ASSERT_TRUE(server.Start({ServerPath()}));
    ASSERT_TRUE(server.WaitForOut("The number of attempts is 1")) << server.Out() << server.Err();
    AddInterfaceRecords();

    ASSERT_TRUE(server.WaitForOut(STARTED)) << server.Out() << server.Err();
    const std::string out = server.Out();
    EXPECT_NE(std::string::npos, out.find("The number of available network interfaces is 1"));
    // Every transport plug-in of the build is found; only the one this build has none for is
    // reported missing.
    for (const char* key : {"haivision", "videolan", "pcap", "ndi"})
    {
        EXPECT_EQ(std::string::npos, out.find(std::string("No plugin found for ") + key + "\n")) << key;
    }
    EXPECT_NE(std::string::npos, out.find("The network interface corresponding to PCAP is srva"));
    EXPECT_EQ(std::string::npos, out.find("Failed to open port for transmitting"));
    EXPECT_TRUE(HoldsSocket(server.Pid(), PacketSockets("srva"))) << "no packet socket on srva";

    // The CPU layout, as a management program reads it: written by the status queue's own
    // thread, so it may reach Redis after the start is logged.
    ASSERT_TRUE(ServerTest::WaitFor([] { return !StreamValues("CpuConfigStatusStream").empty(); }));
    const std::vector<std::string> values = StreamValues("CpuConfigStatusStream");
    ASSERT_EQ(1u, values.size());
    const std::string text = ServerTest::Decode("QorProto.CpuConfigStatusEvent", CPU_FILE, values[0]);
    EXPECT_NE(std::string::npos, text.find("id: \"CPU_CONFIG_STATUS\"")) << text;
    EXPECT_NE(std::string::npos, text.find("threadCounts: 1")) << text;

    long elapsed = 0;
    EXPECT_EQ(0, server.StopWith(SIGTERM, 20000, &elapsed)) << server.StopFailure() << server.Out() << server.Err();
    std::printf("stopped by SIGTERM while running in %ld ms\n", elapsed);
    ExpectNoMarker(server);
}

// Routes and analysers as a management program drives them: an analyser waits for the route
// that names its endpoint, is attached when the route arrives and detached when it goes, and
// publishes its status all the while. The route's Zixi endpoints have no configuration record,
// so the analysed source never starts and delivers no packet.
TEST_F(ServerProcessTest, RoutesAndAnalysersRunInTheServer)
{
    AddInterfaceRecords();
    LoggedProcess server;
    ASSERT_TRUE(server.Start({ServerPath()}));
    ASSERT_TRUE(server.WaitForOut(STARTED)) << server.Out() << server.Err();

    XAdd("TsAnalyzerStream", "QorProto.TsAnalyzerEvent", "ts-analyzer-event.proto",
         "id: \"ana-1\" payload { label: \"out check\" active: true"
         " analyzedId { type: \"ZixiSource\" id: \"cam-1\" }"
         " priorityOne { syncByteErrorCheck: true patErrorCheck: true pmtErrorCheck: true } }");
    const std::string route = "id: \"route-1\" payload { label: \"studio\" active: true"
                              " switchOn: SWITCH_CONDITION_MANUAL_ONLY restoreOn: RESTORE_CONDITION_MANUAL_ONLY"
                              " sourceIds { type: \"ZixiSource\" id: \"cam-1\" }"
                              " primarySourceId { type: \"ZixiSource\" id: \"cam-1\" }"
                              " destinationIds { type: \"ZixiDestination\" id: \"out-1\" } }";
    XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto", route);

    ASSERT_TRUE(server.WaitForOut("The Zixi source is created successfully.")) << server.Out() << server.Err();
    ASSERT_TRUE(server.WaitForOut("The Zixi destination is created successfully.")) << server.Out();
    ASSERT_TRUE(server.WaitForOut("Subscribe ts packet(ZixiSource-cam-1) to the TS analyzer.")) << server.Out();

    // The first status, published as the analyser is created: nothing found yet.
    ASSERT_TRUE(ServerTest::WaitFor([] { return !StreamValues("TsAnalyzerStatusStream").empty(); }))
        << server.Out() << server.Err();
    const std::string first = ServerTest::Decode("QorProto.TsAnalyzerStatusEvent", STATUS_OF_ANALYSER,
                                                 StreamValues("TsAnalyzerStatusStream").front());
    EXPECT_NE(std::string::npos, first.find("id: \"ana-1\"")) << first;
    EXPECT_NE(std::string::npos, first.find("tsSyncLoss {")) << first;
    EXPECT_NE(std::string::npos, first.find("catError {")) << first;
    EXPECT_EQ(std::string::npos, first.find("status: true")) << first;
    EXPECT_EQ(std::string::npos, first.find("errorCount")) << first;
    // From the schedule on: the source sends no packet, so the analyser reports the loss.
    std::string later;
    ASSERT_TRUE(ServerTest::WaitFor([&] {
        const std::vector<std::string> values = StreamValues("TsAnalyzerStatusStream");
        later = values.size() > 1 ? ServerTest::Decode("QorProto.TsAnalyzerStatusEvent", STATUS_OF_ANALYSER,
                                                       values.back())
                                  : std::string();
        return !later.empty();
    })) << server.Out();
    const size_t syncLoss = later.find("tsSyncLoss {");
    ASSERT_NE(std::string::npos, syncLoss) << later;
    const std::string syncLossBlock = later.substr(syncLoss, later.find("lastTime", syncLoss) - syncLoss);
    EXPECT_NE(std::string::npos, syncLossBlock.find("status: true")) << later;
    EXPECT_NE(std::string::npos, syncLossBlock.find("errorCount: 1")) << later;

    // The route goes: the analyser lets go of it first, and keeps running.
    XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto", "id: \"route-1\"");
    ASSERT_TRUE(server.WaitForOut("Unsubscribe ts packet(ZixiSource-cam-1) to the TS analyzer.")) << server.Out();
    // And comes back: the analyser is attached again.
    XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto", route);
    ASSERT_TRUE(ServerTest::WaitFor([&] {
        const std::string out = server.Out();
        const std::string line = "Subscribe ts packet(ZixiSource-cam-1) to the TS analyzer.";
        return out.find(line) != out.rfind(line);
    })) << server.Out();

    long elapsed = 0;
    EXPECT_EQ(0, server.StopWith(SIGTERM, 20000, &elapsed)) << server.StopFailure() << server.Out() << server.Err();
    std::printf("stopped by SIGTERM with a route and an analyser in %ld ms\n", elapsed);
    EXPECT_EQ(std::string::npos, server.Err().find("Sanitizer")) << server.Err();
}

// Records are checked against the ranges the server publishes; one without payload returns to
// the published layout; the last choice takes effect again at the next start, once the outputs
// exist.
TEST_F(ServerProcessTest, CpuChoicesAreCheckedAndKeptAcrossARestart)
{
    // The plug-in is a dependency of this test: without it no output takes the settings.
    ASSERT_EQ(access((ServerTest::Env("QOR_PLUGIN_DIR") + "/libqor-pcap.so").c_str(), R_OK), 0);
    AddInterfaceRecords();
    QorProto::CpuConfigStatusEvent layout;
    {
        LoggedProcess server;
        ASSERT_TRUE(server.Start({ServerPath()}));
        ASSERT_TRUE(server.WaitForOut(STARTED)) << server.Out() << server.Err();
        ASSERT_TRUE(ServerTest::WaitFor([] { return !StreamValues("CpuConfigStatusStream").empty(); }));
        const std::vector<std::string> values = StreamValues("CpuConfigStatusStream");
        ASSERT_EQ(1u, values.size());
        ASSERT_TRUE(layout.ParseFromString(values[0]));
        const QorProto::CpuConfigStatus& range = layout.payload();
        // Without a record the outputs run the published layout.
        const std::string published = "Transmit threads set, threadcount: " + std::to_string(range.threadcount()) +
                                      ", corestart: " + std::to_string(range.corestart()) +
                                      ", corestep: " + std::to_string(range.corestep()) + ", outputs: 1";
        ASSERT_TRUE(server.WaitForOut(published)) << server.Out();

        XAdd("CpuConfigStream", "QorProto.CpuConfigEvent", CPU_FILE,
             "id: \"cpu\" payload { threadCount: 64 coreStart: " + std::to_string(range.corestartmin()) +
                 " coreStep: 1 }");
        ASSERT_TRUE(server.WaitForOut("CpuConfigEvent event: cpu rejected, threadcount 64")) << server.Out();
        XAdd("CpuConfigStream", "QorProto.CpuConfigEvent", CPU_FILE,
             "id: \"cpu\" payload { threadCount: 1 coreStart: " + std::to_string(range.corestartmax() + 1) +
                 " coreStep: 1 }");
        ASSERT_TRUE(server.WaitForOut("CpuConfigEvent event: cpu rejected, corestart")) << server.Out();
        XAdd("CpuConfigStream", "QorProto.CpuConfigEvent", CPU_FILE,
             "id: \"cpu\" payload { threadCount: 1 coreStart: " + std::to_string(range.corestartmin()) +
                 " coreStep: " + std::to_string(range.maxcorestep() + 1) + " }");
        ASSERT_TRUE(server.WaitForOut("CpuConfigEvent event: cpu rejected, corestep")) << server.Out();
        // Rejected records change nothing.
        EXPECT_EQ(server.Out().find("Transmit threads set"), server.Out().rfind("Transmit threads set")) << server.Out();

        const std::string chosen = "threadcount: 1, corestart: " + std::to_string(range.corestartmax()) +
                                   ", corestep: " + std::to_string(range.maxcorestep()) + ", outputs: 1";
        XAdd("CpuConfigStream", "QorProto.CpuConfigEvent", CPU_FILE,
             "id: \"cpu\" payload { threadCount: 1 coreStart: " + std::to_string(range.corestartmax()) +
                 " coreStep: " + std::to_string(range.maxcorestep()) + " }");
        ASSERT_TRUE(server.WaitForOut("Transmit threads set, " + chosen)) << server.Out();

        XAdd("CpuConfigStream", "QorProto.CpuConfigEvent", CPU_FILE, "id: \"cpu\"");
        ASSERT_TRUE(server.WaitForOut("CpuConfigEvent event: cpu removed, back to threadcount: " +
                                      std::to_string(range.threadcount())))
            << server.Out();
        EXPECT_EQ(std::string::npos, server.Out().find("threadcount: 0")) << server.Out();

        XAdd("CpuConfigStream", "QorProto.CpuConfigEvent", CPU_FILE,
             "id: \"cpu\" payload { threadCount: 1 coreStart: " + std::to_string(range.corestartmax()) +
                 " coreStep: " + std::to_string(range.maxcorestep()) + " }");
        ASSERT_TRUE(ServerTest::WaitFor([&] {
            const std::string out = server.Out();
            return out.find("Transmit threads set, " + chosen) != out.rfind("Transmit threads set, " + chosen);
        })) << server.Out();
        EXPECT_EQ(0, server.StopWith(SIGTERM, 20000)) << server.StopFailure() << server.Out() << server.Err();
    }
    {
        LoggedProcess server;
        ASSERT_TRUE(server.Start({ServerPath()}));
        ASSERT_TRUE(server.WaitForOut(STARTED)) << server.Out() << server.Err();
        // The choice comes with the stream's history on the reader's thread, which may deliver
        // it only after the start.
        const std::string applied = "Transmit threads set, threadcount: 1, corestart: " +
                                    std::to_string(layout.payload().corestartmax()) + ", corestep: " +
                                    std::to_string(layout.payload().maxcorestep()) + ", outputs: 1";
        ASSERT_TRUE(server.WaitForOut(applied)) << server.Out();
        const std::string out = server.Out();
        EXPECT_LT(out.find("The network interface corresponding to PCAP is srva"), out.find(applied));
        EXPECT_EQ(0, server.StopWith(SIGTERM, 20000)) << server.StopFailure() << server.Out() << server.Err();
    }
}

// Secrets stay out of the console: the Redis password, and every text of the records.
TEST_F(ServerProcessTest, SecretsAreNeverPrinted)
{
    AddInterfaceRecords();
    TestSupport::RedisCli({"CONFIG", "SET", "requirepass", MARKER});
    {
        LoggedProcess wrong;
        ASSERT_TRUE(wrong.Start({ServerPath()}, {"REDIS_PASSWORD=not-" + std::string(MARKER)}));
        ASSERT_TRUE(wrong.WaitForErr("A Redis connection has an error")) << wrong.Out() << wrong.Err();
        EXPECT_EQ(0, wrong.StopWith(SIGTERM, 20000)) << wrong.StopFailure() << wrong.Out() << wrong.Err();
        ExpectNoMarker(wrong);
    }
    {
        LoggedProcess right;
        ASSERT_TRUE(right.Start({ServerPath()}, {"REDIS_PASSWORD=" + std::string(MARKER)}));
        ASSERT_TRUE(right.WaitForOut(STARTED)) << right.Out() << right.Err();
        EXPECT_EQ(0, right.StopWith(SIGTERM, 20000)) << right.StopFailure() << right.Out() << right.Err();
        ExpectNoMarker(right);
    }
    TestSupport::Run({"redis-cli", "-h", "127.0.0.1", "-p", "6379", "--no-auth-warning", "-a", MARKER, "CONFIG", "SET",
                      "requirepass", ""});
}

// Last in this file: it takes Redis away.
TEST_F(ServerProcessTest, StopsWhileWaitingForRedis)
{
    TestSupport::ShutdownRedis();
    for (int signal : {SIGTERM, SIGINT})
    {
        LoggedProcess server;
        ASSERT_TRUE(server.Start({ServerPath()}));
        ASSERT_TRUE(server.WaitForErr("A Redis connection has an error")) << server.Out() << server.Err();
        long elapsed = 0;
        EXPECT_EQ(0, server.StopWith(signal, 20000, &elapsed)) << server.StopFailure() << server.Out() << server.Err();
        std::printf("stopped by signal %d while waiting for Redis in %ld ms\n", signal, elapsed);
    }
}
