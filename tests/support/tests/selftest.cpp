// The test harness itself: the private Redis answers, and a veth pair carries traffic.
#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"
#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

TEST(TestSupport, PrivateRedisAnswers) { EXPECT_TRUE(TestSupport::RedisAnswers()); }

TEST(TestSupport, VethPairPings)
{
    TestSupport::VethPair pair("10.77.9");
    ASSERT_TRUE(pair.Ok());
    EXPECT_EQ(0, TestSupport::VethPair::ExecIn(pair.NsA(), {"ping", "-c", "1", "-W", "2", pair.AddrB()}));
}

TEST(TestSupport, FreePortIsBindable) { EXPECT_NE(0, TestSupport::FreePort(SOCK_DGRAM)); }
