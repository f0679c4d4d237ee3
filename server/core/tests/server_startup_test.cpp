// QorServer built in the test process against a real Redis: the interface list it derives from
// the records, the outputs it opens, and its teardown while the stream reader still delivers.

#include "HlsPushBuffer.h"
#include "QorServer.h"
#include "RedisClient.h"

#include "ServerTestSupport.h"

#include "TestSupport/StdoutCapture.h"
#include "TestSupport/TestProcess.h"
#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include "network-interface-status-event.pb.h"
#include "route-event.pb.h"
#include "ts-analyzer-event.pb.h"

#include <atomic>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

using ServerTest::XAdd;

namespace
{
const char* const STATUS_FILE = "network-interface-status-event.proto";
const char* const CONFIG_FILE = "network-interface-event.proto";

void AddStatus(const std::string& id, const std::string& name)
{
    XAdd("NetworkInterfaceStatusStream", "QorProto.NetworkInterfaceStatusEvent", STATUS_FILE,
         "id: \"" + id + "\" payload { name: \"" + name + "\" }");
}

void AddDevice(const std::string& id)
{
    XAdd("DeviceNetworkInterfaceStream", "QorProto.DeviceNetworkInterfaceEvent", STATUS_FILE,
         "id: \"" + id + "\" payload { gateway: \"10.0.0.1\" }");
}

// Writes records in this process (text format to bytes, then XADD), for a writer that must keep
// up with the server: two programs per record would make the test as slow as the machine is busy.
class InProcessWriter
{
public:
    InProcessWriter()
        : m_Client(Options())
    {
    }

    template<class Event>
    void Add(const std::string& stream, const std::string& text)
    {
        Event event;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &event)) << text;
        m_Client.XAdd(stream, {{"", event.SerializeAsString()}});
    }

private:
    static RedisOptions Options()
    {
        RedisOptions options;
        options.host = "127.0.0.1";
        options.poolSize = 1;
        return options;
    }
    RedisClient m_Client;
};

void AddVlan(const std::string& id, const std::string& parent, unsigned int tag)
{
    XAdd("NetworkInterfaceStream", "SystemProto.NetworkInterfaceEvent", CONFIG_FILE,
         "id: \"" + id + "\" payload { vlan { tagId: " + std::to_string(tag) + " parentInterfaceId: \"" + parent +
             "\" } }");
}
} // namespace

TEST(ServerStartup, InterfacesFromRecordsAndTeardownUnderLoad)
{
    TestSupport::RedisCli({"FLUSHALL"});
    TestSupport::Run({"ip", "link", "add", "sta", "type", "veth", "peer", "name", "stb"});
    TestSupport::Run({"ip", "link", "set", "sta", "up"});

    AddStatus("eth-1", "sta");
    AddDevice("eth-1");
    // A second device interface with the same operating-system name: one output only.
    AddStatus("eth-2", "sta");
    AddDevice("eth-2");
    // A VLAN of eth-1, named after its parent and tag.
    AddVlan("vl-100", "eth-1", 100);
    AddDevice("vl-100");
    // A VLAN whose parent has no status record, and a device interface with no other record.
    AddVlan("vl-x", "missing", 7);
    AddDevice("vl-x");
    AddDevice("lonely");

    std::unique_ptr<QorServer> server;
    {
        TestSupport::StdoutCapture out;
        server.reset(new QorServer());
        ASSERT_TRUE(server->IsStarted());

        // Start-up goes on once the records name one interface; the outputs follow the rest of
        // the records as the reader delivers them.
        const std::map<std::string, std::string> expected = {
            {"eth-1", "sta"}, {"eth-2", "sta"}, {"vl-100", "sta.100"}};
        EXPECT_TRUE(ServerTest::WaitFor([&] { return server->GetAdapters() == expected; }, 60000));
        // The VLAN interface does not exist on the machine (yet): no output, said once, tried
        // again at every interface check.
        EXPECT_TRUE(ServerTest::WaitFor(
            [&] {
                return out.Count("The network interface sta.100 of the record ID(vl-100) gets no output: "
                                 "no interface of that name exists.") == 1;
            },
            60000));
        EXPECT_TRUE(ServerTest::WaitFor([&] { return out.Count("Unable to create network output sta") == 1; }, 60000));
        std::vector<std::string> names;
        for (const auto& output : server->GetOutputs().GetSnapshot())
        {
            names.push_back(output.first);
        }
        EXPECT_EQ((std::vector<std::string>{"sta"}), names);
        EXPECT_EQ(1u, out.Count("The number of available network interfaces is "));
    }

    // Records keep arriving while the server goes: the reader stops before what it calls. Routes
    // come and go with analysers on their endpoints, so the analysers are attached, moved and
    // detached on the reader's thread while the schedule publishes their status.
    std::atomic<bool> stop(false);
    std::thread writer([&] {
        InProcessWriter records;
        for (int i = 0; !stop.load() && i < 400; ++i)
        {
            records.Add<QorProto::NetworkInterfaceStatusEvent>(
                "NetworkInterfaceStatusStream",
                "id: \"churn-" + std::to_string(i % 5) + "\" payload { name: \"name-" + std::to_string(i) + "\" }");
            const std::string route = "route-" + std::to_string(i % 3);
            if (i % 4 == 3)
            {
                records.Add<QorProto::RouteEvent>("RouteStream", "id: \"" + route + "\"");
            }
            else
            {
                records.Add<QorProto::RouteEvent>(
                    "RouteStream", "id: \"" + route + "\" payload { label: \"r\" active: true" +
                                       " sourceIds { type: \"ZixiSource\" id: \"in-" + std::to_string(i % 2) + "\" }" +
                                       " destinationIds { type: \"ZixiDestination\" id: \"out-" +
                                       std::to_string(i % 3) + "\" } }");
            }
            records.Add<QorProto::TsAnalyzerEvent>(
                "TsAnalyzerStream", "id: \"ana-" + std::to_string(i % 4) + "\" payload { active: true analyzedId { type: \"" +
                                        (i % 2 == 0 ? "ZixiSource\" id: \"in-" : "ZixiDestination\" id: \"out-") +
                                        std::to_string(i % 3) + "\" } }");
        }
    });
    ASSERT_TRUE(ServerTest::WaitFor(
        [] { return std::atoi(TestSupport::RedisCli({"XLEN", "NetworkInterfaceStatusStream"}).c_str()) > 20; }));
    ASSERT_TRUE(ServerTest::WaitFor(
        [] { return std::atoi(TestSupport::RedisCli({"XLEN", "TsAnalyzerStatusStream"}).c_str()) > 0; }));
    testing::internal::CaptureStdout();
    server.reset();
    testing::internal::GetCapturedStdout();
    stop = true;
    writer.join();
    TestSupport::Run({"ip", "link", "del", "sta"});
}

// Start-up waits for an interface with a pause far longer than the test's patience: the server
// can only be up in time when the interface records end the wait, whether they were written
// before start-up (the reader delivers them after the first look) or while it waits.
TEST(ServerStartup, InterfaceRecordsEndTheWaitForAnInterface)
{
    const unsigned int NEVER_MS = 600000;
    const std::string WAITING = "No available network interface found. The number of attempts is ";
    struct Case_t
    {
        const char* name;
        bool recordsFirst;
    };
    for (const Case_t& c : {Case_t{"records before start-up", true}, Case_t{"records while it waits", false}})
    {
        SCOPED_TRACE(c.name);
        TestSupport::RedisCli({"FLUSHALL"});
        TestSupport::Run({"ip", "link", "add", "wia", "type", "veth", "peer", "name", "wib"});
        TestSupport::Run({"ip", "link", "set", "wia", "up"});
        if (c.recordsFirst)
        {
            AddStatus("eth-w", "wia");
            AddDevice("eth-w");
        }
        std::atomic<bool> quit(false);
        std::atomic<bool> built(false);
        std::unique_ptr<QorServer> server;
        {
            TestSupport::StdoutCapture out;
            std::thread starter([&] {
                server.reset(new QorServer([&quit] { return quit.load(); }, NEVER_MS));
                built = true;
            });
            if (!c.recordsFirst)
            {
                EXPECT_TRUE(ServerTest::WaitFor([&] { return out.Count(WAITING + "1 ") == 1; }, 60000));
                AddStatus("eth-w", "wia");
                AddDevice("eth-w");
            }
            const bool inTime = ServerTest::WaitFor([&] { return built.load(); }, 60000);
            EXPECT_TRUE(inTime);
            if (!inTime)
            {
                // The quit, and the runtime's wake-up signal that ends the start-up's waits.
                quit = true;
                while (!built.load())
                {
                    pthread_kill(starter.native_handle(), SIGUSR1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            starter.join();
            EXPECT_TRUE(server->IsStarted());
            EXPECT_EQ(1u, out.Count("The number of available network interfaces is 1"));
            // Said at the first look only, not again at the record that ended a wait.
            EXPECT_GE(1u, out.Count(WAITING));
            EXPECT_TRUE(server->GetOutputs().Find("wia") != nullptr);
            server.reset();
        }
        TestSupport::Run({"ip", "link", "del", "wia"});
    }
}

TEST(ServerCpuConfig, RecordsMustFitThePublishedRanges)
{
    Network::CoreConfig_t layout;
    layout.threadCount = 4;
    layout.threadCounts = {1, 2, 4};
    layout.coreStart = 2;
    layout.coreStartMin = 2;
    layout.coreStartMax = 6;
    layout.coreStep = 2;
    layout.maxCoreStep = 2;
    struct Case_t
    {
        unsigned int threadCount, coreStart, coreStep;
        bool fits;
    };
    const std::vector<Case_t> cases = {
        {1, 2, 1, true},  {4, 6, 2, true},  {2, 4, 2, true},  {0, 2, 1, false}, {3, 2, 1, false},
        {8, 2, 1, false}, {1, 1, 1, false}, {1, 7, 1, false}, {1, 2, 0, false}, {1, 2, 3, false},
    };
    for (const Case_t& c : cases)
    {
        QorProto::CpuConfig config;
        config.set_threadcount(c.threadCount);
        config.set_corestart(c.coreStart);
        config.set_corestep(c.coreStep);
        std::string reason;
        EXPECT_EQ(c.fits, QorServer::CpuConfigFits(layout, config, reason))
            << c.threadCount << "/" << c.coreStart << "/" << c.coreStep << ": " << reason;
        EXPECT_EQ(c.fits, reason.empty());
    }
}

TEST(ServerDirectories, ThePushBufferIsMadeForTheWebServersGroupAndEmptiedOfAnEarlierRun)
{
    char pattern[] = "/tmp/qor-server-dir-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string base = pattern;
    const struct group* web = getgrnam("www-data");
    ASSERT_NE(nullptr, web) << "Debian's web server user's group";
    const gid_t webGroup = web->gr_gid;

    // Modes are set, not left to the umask.
    const mode_t umaskBefore = umask(077);
    unsetenv(HlsPushBuffer::GROUP_VARIABLE);
    EXPECT_TRUE(QorServer::PrepareHlsPushBuffer(base + "/.hls"));
    umask(umaskBefore);
    struct stat info;
    ASSERT_EQ(0, stat((base + "/.hls").c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(02750u, info.st_mode & 07777u);
    EXPECT_EQ(webGroup, info.st_gid);
    EXPECT_EQ(0u, info.st_uid);

    // What an earlier run left goes; the directory and its settings stay.
    ASSERT_EQ(0, mkdir((base + "/.hls/old").c_str(), 0777));
    ASSERT_EQ(0, mkdir((base + "/.hls/old/live").c_str(), 0777));
    {
        std::ofstream out(base + "/.hls/old/live/seg1.ts");
        out << "left";
    }
    ASSERT_EQ(0, chmod((base + "/.hls").c_str(), 0777));
    setenv(HlsPushBuffer::GROUP_VARIABLE, "root", 1);
    EXPECT_TRUE(QorServer::PrepareHlsPushBuffer(base + "/.hls"));
    unsetenv(HlsPushBuffer::GROUP_VARIABLE);
    ASSERT_EQ(0, stat((base + "/.hls").c_str(), &info));
    EXPECT_EQ(02750u, info.st_mode & 07777u);
    EXPECT_EQ(0u, info.st_gid) << "QOR_HLS_PUSH_GROUP names the web server's group";
    EXPECT_NE(0, access((base + "/.hls/old").c_str(), F_OK));

    // No parents are made.
    EXPECT_FALSE(QorServer::PrepareHlsPushBuffer(base + "/missing/.hls"));
    EXPECT_NE(0, stat((base + "/missing").c_str(), &info));

    // Something else already there stays as it is.
    const std::string file = base + "/file";
    {
        std::ofstream out(file);
        out << "kept";
    }
    EXPECT_FALSE(QorServer::PrepareHlsPushBuffer(file));
    EXPECT_EQ("kept", ServerTest::ReadFile(file));

    EXPECT_EQ("/mnt/media", QorServer::MEDIA_FILE_PATH);
    EXPECT_EQ("/mnt/media/.hls", QorServer::HLS_PUSH_BUFFER_PATH);
    // The push buffer the server makes and hands its HLS sources: below QOR_MEDIA_PATH when set.
    unsetenv(QorServer::MEDIA_PATH_VARIABLE);
    EXPECT_EQ("/mnt/media/.hls", QorServer::HlsPushBufferPath());
    setenv(QorServer::MEDIA_PATH_VARIABLE, base.c_str(), 1);
    EXPECT_EQ(base + "/.hls", QorServer::HlsPushBufferPath());
    unsetenv(QorServer::MEDIA_PATH_VARIABLE);
    unlink(file.c_str());
    rmdir((base + "/.hls").c_str());
    rmdir(base.c_str());
}
