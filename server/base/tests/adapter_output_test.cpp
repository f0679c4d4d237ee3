// NetworkAdapterOutput with the real "pcap" plug-in on a veth pair, and its alarm on a real
// Redis.

#include "NetworkAdapterOutput.h"

#include "ServerTestSupport.h"

#include "RedisAccess.h"
#include "RedisClient.h"

#include "QorEthFrame.h"

#include "TestSupport/TestProcess.h"
#include "TestSupport/TestRedis.h"

#include "ZuSlice.h"
#include "ZuTime.h"

#include "log-event.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Each test starts on an empty Redis with a veth pair qsa/qsb up, so the pcap plug-in has real
// interfaces to open, and with a fresh RedisAccess for the adapters to write alarms through.
class AdapterOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Fails rather than skips when the plug-in is absent, so a missing build cannot pass
        // unnoticed.
        ASSERT_EQ(access((ServerTest::Env("QOR_PLUGIN_DIR") + "/libqor-pcap.so").c_str(), R_OK), 0)
            << "the pcap plug-in is a dependency of this test";
        // Emptied so that Alarms reads only this test's log entries.
        TestSupport::RedisCli({"FLUSHALL"});
        TestSupport::Run({"ip", "link", "add", "qsa", "type", "veth", "peer", "name", "qsb"});
        TestSupport::Run({"ip", "link", "set", "qsa", "up"});
        TestSupport::Run({"ip", "link", "set", "qsb", "up"});
        m_pRedis.reset(new RedisAccess("adapter-output-test"));
    }

    void TearDown() override
    {
        // Deleting one end of a veth pair removes its peer qsb too.
        TestSupport::Run({"ip", "link", "del", "qsa"});
    }

    // Alarms written so far: transition, message, location type, id, device label.
    std::vector<LogProto::Log> Alarms()
    {
        std::vector<LogProto::Log> alarms;
        EXPECT_TRUE(m_pRedis->WaitForStatusWrites(10000));  // alarms are written by a thread of their own
        // XRange returns the stream in entry order, so index 0 is the first alarm written; every
        // field is parsed as a LogEvent.
        for (const auto& item : m_pRedis->GetConnection()->XRange("QorServerLogStream"))
        {
            for (const auto& field : *item.second)
            {
                LogProto::LogEvent event;
                EXPECT_TRUE(event.ParseFromString(field.second));
                alarms.push_back(event.payload());
            }
        }
        return alarms;
    }

    // A frame a whole second late: the output drops it and tells its overflow subscribers.
    static void SendLateFrame(Qor::NetOutputIf& output)
    {
        Zu::CSlice<unsigned char> buffer(64);
        for (unsigned int i = 0; i < 64; ++i)
        {
            buffer.GetData()[i] = static_cast<unsigned char>(i);
        }
        Qor::EthFrame frame(buffer, 64);
        // Stamped one second (1000000 ticks) before now, so the output treats the frame as late.
        frame.SetTimestamp(Zu::Time::GetTicks1M() - 1000000);
        output.SendFrame(frame);
    }

    std::unique_ptr<RedisAccess> m_pRedis;
};
} // namespace

TEST_F(AdapterOutputTest, DropsRaiseOnceAndClearAfterAQuietCheck)
{
    // The adapter's id and interface name reappear in each alarm as its location id and device
    // label.
    auto adapter = std::make_unique<NetworkAdapterOutput>(*m_pRedis, "dev-1", "qsa");
    std::shared_ptr<Qor::NetOutputIf> output = adapter->GetOutput();
    ASSERT_TRUE(output);
    EXPECT_EQ(Qor::NetOutputIf::CONFIG_STATE_CONFIGURED, output->GetConfigState());

    // A drop followed by a check makes the alarm go bad; WaitFor lets the drop count catch up
    // before each check reads it.
    SendLateFrame(*output);
    ASSERT_TRUE(ServerTest::WaitFor([&] { return adapter->GetDropCount() == 1; }));
    adapter->CheckInterface();
    SendLateFrame(*output);
    ASSERT_TRUE(ServerTest::WaitFor([&] { return adapter->GetDropCount() == 2; }));
    adapter->CheckInterface(); // drops go on: no second raise
    adapter->CheckInterface(); // quiet: cleared
    adapter->CheckInterface(); // nothing more

    std::vector<LogProto::Log> alarms = Alarms();
    // Only two entries for the four checks: the raise and the clear.
    ASSERT_EQ(2u, alarms.size());
    EXPECT_EQ(LogProto::Log_Transition_TRANSITION_WENT_BAD, alarms[0].transition());
    EXPECT_EQ(LogProto::Log_Transition_TRANSITION_WENT_GOOD, alarms[1].transition());
    for (const LogProto::Log& alarm : alarms)
    {
        EXPECT_EQ(LogProto::Log_Type_TYPE_ALARM, alarm.type());
        EXPECT_EQ("Packets Dropped.", alarm.message());
        EXPECT_EQ("NetworkInterface", alarm.locationtype());
        EXPECT_EQ("dev-1", alarm.locationid());
        EXPECT_EQ("NetworkInterface", alarm.locationlabel());
        EXPECT_EQ("qsa", alarm.devicelabel());
    }

    // Raised when the adapter goes: its end clears the alarm.
    SendLateFrame(*output);
    ASSERT_TRUE(ServerTest::WaitFor([&] { return adapter->GetDropCount() == 3; }));
    adapter->CheckInterface();
    // Destroying the adapter while its alarm is raised writes the clear, which gives entries 3 and
    // 4.
    adapter.reset();
    alarms = Alarms();
    ASSERT_EQ(4u, alarms.size());
    EXPECT_EQ(LogProto::Log_Transition_TRANSITION_WENT_BAD, alarms[2].transition());
    EXPECT_EQ(LogProto::Log_Transition_TRANSITION_WENT_GOOD, alarms[3].transition());
    // The output outlives the adapter for whoever still holds it; it no longer reports to it.
    SendLateFrame(*output);
    output.reset();
}

TEST_F(AdapterOutputTest, ReconfigureKeepsTheName)
{
    NetworkAdapterOutput adapter(*m_pRedis, "dev-2", "qsa");
    // Moves the adapter from qsa to qsb; its output must still be configured on the new interface.
    adapter.ConfigureIf("qsb");
    EXPECT_EQ("qsb", adapter.GetInterfaceName());
    ASSERT_TRUE(adapter.GetOutput());
    EXPECT_EQ(Qor::NetOutputIf::CONFIG_STATE_CONFIGURED, adapter.GetOutput()->GetConfigState());
}

// The map is changed by one thread while others read it.
TEST_F(AdapterOutputTest, MapIsSharedBetweenThreads)
{
    NetworkAdapterOutputMap map;
    auto adapter = std::make_shared<NetworkAdapterOutput>(*m_pRedis, "dev-3", "qsa");
    std::atomic<bool> stop(false);
    std::thread writer([&] {
        // Each step inserts qsa.(i % 7) and erases qsa.((i + 3) % 7); e.g. i = 0 adds qsa.0 and
        // removes qsa.3, so entries keep appearing and vanishing while the reader loops.
        for (int i = 0; i < 2000; ++i)
        {
            const std::string name = "qsa." + std::to_string(i % 7);
            map.Insert(name, adapter);
            map.Erase("qsa." + std::to_string((i + 3) % 7));
        }
        stop = true;
    });
    size_t wrong = 0;
    while (!stop.load())
    {
        // GetSnapshot is walked entry by entry while the writer keeps changing the map; any entry
        // that does not hold dev-3 counts as wrong.
        for (const auto& entry : map.GetSnapshot())
        {
            wrong += entry.second->GetId() == "dev-3" ? 0 : 1;
        }
        const std::shared_ptr<NetworkAdapterOutput> found = map.Find("qsa.1");
        wrong += (found && found != adapter) ? 1 : 0;
    }
    writer.join();
    EXPECT_EQ(0u, wrong);
    // A repeated insert of one name must not succeed twice. The last step erased qsa.0 ((1999 + 3)
    // % 7 = 0), so the first insert may succeed and the second must then fail.
    EXPECT_FALSE(map.Insert("qsa.0", adapter) && map.Insert("qsa.0", adapter));
    map.Clear();
    EXPECT_EQ(0u, map.Size());
}

namespace
{
// One case: the variable's text and the limit that GetOutputTimeout must then return.
struct TimeoutSetting
{
    const char* value; // nullptr: not set
    unsigned long timeout;
};

// The lateness limit comes from the environment only when it is a number in range.
TEST(AdapterOutputTimeout, EnvironmentReplacesTheLimitOnlyWithANumberInRange)
{
    // Only 1 to 60000000 is accepted; empty, zero, negative, above range, a unit suffix and a
    // number too long for any integer all keep OUTPUT_TIMEOUT.
    const std::vector<TimeoutSetting> cases = {
        {nullptr, NetworkAdapterOutput::OUTPUT_TIMEOUT},
        {"", NetworkAdapterOutput::OUTPUT_TIMEOUT},
        {"5000000", 5000000},
        {"1", 1},
        {"60000000", 60000000},
        {"60000001", NetworkAdapterOutput::OUTPUT_TIMEOUT},
        {"0", NetworkAdapterOutput::OUTPUT_TIMEOUT},
        {"-5", NetworkAdapterOutput::OUTPUT_TIMEOUT},
        {"12ms", NetworkAdapterOutput::OUTPUT_TIMEOUT},
        {"99999999999999999999999", NetworkAdapterOutput::OUTPUT_TIMEOUT},
    };
    for (const TimeoutSetting& c : cases)
    {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(not set)");
        if (c.value != nullptr)
        {
            setenv(NetworkAdapterOutput::OUTPUT_TIMEOUT_VARIABLE, c.value, 1);
        }
        else
        {
            unsetenv(NetworkAdapterOutput::OUTPUT_TIMEOUT_VARIABLE);
        }
        EXPECT_EQ(c.timeout, NetworkAdapterOutput::GetOutputTimeout());
    }
    // Unset again so that later tests in the process see the default limit.
    unsetenv(NetworkAdapterOutput::OUTPUT_TIMEOUT_VARIABLE);
}
} // namespace
