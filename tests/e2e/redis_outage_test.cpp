// The media plane does not wait for Redis: a route's primary source dies while redis-server is
// up, killed, or frozen (SIGSTOP: it still accepts connections but never answers), and the
// route fails over to its backup in the same time in all three cases, the time its own
// switchover setting and the source's report period give. What happened meanwhile reaches
// Redis once it is back: the route's newest status and the sync-loss alarm.

#include "E2eSupport.h"
#include "ServerTestSupport.h"

#include "MpegIpReceive.h"

#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace
{
using ServerTest::WaitFor;

const uint16_t PRIMARY_PID = 0x100;
const uint16_t BACKUP_PID = 0x200;
const unsigned int SWITCHOVER_MS = 1000;

enum RedisState_e
{
    REDIS_UP,
    REDIS_KILLED,
    REDIS_FROZEN,
};

class RedisOutageTest : public E2e::LinkedRouteTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        // A redis-server of our own on the same port, so that it can be killed and frozen.
        TestSupport::ShutdownRedis();
        m_pRedisServer.reset(new TestSupport::RedisServer());
        ASSERT_TRUE(m_pRedisServer->Start());
        SetUpLinks("10.83.1", "10.84.1");
        if (HasFatalFailure())
        {
            return;
        }

        m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.11.1.1", 5000, PRIMARY_PID));
        m_pBackup.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.11.1.2", 5000, BACKUP_PID));
        m_pReceiver.reset(new E2e::Receiver(m_pOut->Ns(), 6000, "239.21.1.1", m_pOut->RemoteAddress(), 1316, 0));
        m_pPrimary->Start();
        m_pBackup->Start();
        WriteMpegIpSource("prim", "if-in", "239.11.1.1", 5000);
        WriteMpegIpSource("back", "if-in", "239.11.1.2", 5000);
        WriteMpegIpDestination("dst", "if-out", "239.21.1.1", 6000);
        WriteFailoverRoute("r1", "prim", "back", "dst", SWITCHOVER_MS);
        ASSERT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-prim"; })) << m_Gateway.Out();
        ASSERT_TRUE(WaitFor([&] {
            return InSync("MpegIpSourceTsStatusStream", "prim") && InSync("MpegIpSourceTsStatusStream", "back");
        })) << m_Gateway.Out();
        ASSERT_TRUE(WaitFor([&] { return m_pReceiver->LastPid() == PRIMARY_PID; }));
    }

    void TearDown() override
    {
        if (m_pRedisServer)
        {
            m_pRedisServer->Signal(SIGCONT);
        }
        LinkedRouteTest::TearDown();
    }

    // Puts Redis in the state, stops the primary and returns the milliseconds until the
    // backup's packets reach the receiver (-1 when they never do).
    long FailoverWith(RedisState_e state)
    {
        if (state == REDIS_KILLED)
        {
            m_pRedisServer->Kill();
        }
        else if (state == REDIS_FROZEN)
        {
            EXPECT_TRUE(m_pRedisServer->Signal(SIGSTOP));
        }
        const auto stopped = std::chrono::steady_clock::now();
        m_pPrimary->Stop();
        const auto deadline = stopped + std::chrono::seconds(60);
        while (m_pReceiver->LastPid() != BACKUP_PID)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count());
    }

    void Check(RedisState_e state, const char* name)
    {
        const long failover = FailoverWith(state);
        std::cout << "Failover with Redis " << name << ": " << failover << " ms (switchover " << SWITCHOVER_MS
                  << " ms, source reports every " << MpegIpReceive::REPORT_PERIOD_MS << " ms)" << std::endl;
        // The loss is seen at the first or second report after the last packet; the switch
        // follows one switchover later. A thread of that path that waited on a frozen Redis
        // would wait a command timeout for each write of each report (both sources write
        // theirs), so it would take at least two command timeouts more: anything short of one
        // more is a busy machine's scheduling, and no bound tighter than that is needed to
        // tell the two apart.
        EXPECT_GE(failover, static_cast<long>(SWITCHOVER_MS)) << m_Gateway.Out();
        EXPECT_LT(failover, static_cast<long>(SWITCHOVER_MS + 2 * MpegIpReceive::REPORT_PERIOD_MS +
                                              RedisAccess::COMMAND_TIMEOUT_MS))
            << m_Gateway.Out();

        // The writer notices the outage, also when the server accepts connections but never
        // answers; then, back, what was queued meanwhile is written, the newest route status
        // among it.
        if (state != REDIS_UP)
        {
            EXPECT_TRUE(m_Gateway.WaitForErr("A Redis connection has an error: ")) << m_Gateway.Err();
        }
        if (state == REDIS_KILLED)
        {
            ASSERT_TRUE(m_pRedisServer->Start());
        }
        else if (state == REDIS_FROZEN)
        {
            ASSERT_TRUE(m_pRedisServer->Signal(SIGCONT));
        }
        m_pRedis.reset(new RedisAccess("e2e-test"));
        EXPECT_TRUE(WaitFor([&] { return ActiveSource("r1") == "MpegIpSource-back"; })) << m_Gateway.Out();
        EXPECT_TRUE(WaitFor([&] {
            const std::vector<int> transitions = Alarm("TS Sync Loss", "prim");
            return !transitions.empty() && transitions.back() == 2;
        })) << m_Gateway.Out();
        if (state != REDIS_UP)
        {
            EXPECT_TRUE(m_Gateway.WaitForOut("Connected to Redis.")) << m_Gateway.Out();
        }
        EXPECT_EQ(0, kill(m_Gateway.Pid(), 0));
    }

    std::unique_ptr<TestSupport::RedisServer> m_pRedisServer;
};

TEST_F(RedisOutageTest, FailoverWithRedisUp)
{
    Check(REDIS_UP, "up");
}

TEST_F(RedisOutageTest, FailoverWithRedisKilled)
{
    Check(REDIS_KILLED, "killed");
}

TEST_F(RedisOutageTest, FailoverWithRedisFrozen)
{
    Check(REDIS_FROZEN, "frozen");
}
} // namespace
