// Names held behind a silent name server are tried again and again, and each of their system
// look-ups outlives its caller by the system resolver's own time-outs (minutes here): however
// many there are, a name the system knows at once is resolved at its first try. A process of its
// own: the look-ups left behind run until it ends.

#include "AsyncResolver.h"
#include "HostResolver.h"

#include "TestSupport/SilentNameServer.h"
#include "TestSupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace
{
TEST(HeldNames, RetriesNeverTakeTheFirstLookUpOfAnotherName)
{
    TestSupport::SilentNameServer system("127.0.0.54");
    ASSERT_TRUE(system.Ok());
    ASSERT_TRUE(TestSupport::UsePrivateResolvConf(system.Address()));
    ASSERT_TRUE(TestSupport::UsePrivateHosts({{"known.gw.test", "10.77.0.1"}}));
    SetResolveTimeoutMs(200);
    AsyncResolver resolver;
    std::mutex mutex;
    std::vector<RemoteHostResult_t> held;
    for (int k = 0; k < 20; ++k)
    {
        // As a binding asks again for a host whose look-up failed.
        AsyncResolver::Request_t request{"held" + std::to_string(k) + ".gw.test", "", ""};
        request.retry = true;
        resolver.Submit(
            request,
            [&](const RemoteHostResult_t& result) {
                std::lock_guard<std::mutex> lock(mutex);
                held.push_back(result);
            },
            std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(TestSupport::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return held.size() == 20;
    }, 15000));
    for (const RemoteHostResult_t& result : held)
    {
        EXPECT_EQ(RemoteHostResult_t::SOURCE_NONE, result.source);
    }
    // Each system look-up of a held name asked the silent server once, and is still waiting for
    // its answer: no more of them than retries may hold.
    EXPECT_GT(system.Queries(), 0u);
    EXPECT_LE(system.Queries(), 4u);

    bool answered = false;
    RemoteHostResult_t known;
    resolver.Submit({"known.gw.test", "", ""}, [&](const RemoteHostResult_t& result) {
        std::lock_guard<std::mutex> lock(mutex);
        known = result;
        answered = true;
    });
    ASSERT_TRUE(TestSupport::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answered;
    }, 10000));
    EXPECT_EQ(RemoteHostResult_t::SOURCE_SYSTEM, known.source);
    EXPECT_EQ("10.77.0.1", known.address);
    SetResolveTimeoutMs(DEFAULT_RESOLVE_TIMEOUT_MS);
}
} // namespace
