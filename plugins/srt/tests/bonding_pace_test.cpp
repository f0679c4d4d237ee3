// A broadcast group keeps its pace across a pause of its input: every member is paced by its
// own measurement of the input rate, so each needs the floor the single socket has.

#include "BondingTestSupport.h"

using namespace SrtTest;

namespace
{
TEST_F(SrtBonding, BroadcastMembersKeepTheStreamRateAcrossAnInputPause)
{
    Configure(BondedCaller(Qor::SRT_BONDING_MODE_BROADCAST, m_Port));
    Qor::SrtOutputStatus_t status;
    ASSERT_TRUE(WaitFor([&] { return BothLinksConnected(status); }));
    // The source once at its own rate (more than a whole second), measured as it went.
    const auto start = std::chrono::steady_clock::now();
    Stream([](size_t) {});
    const uint64_t streamBits = m_Source.size() * 8 * 1000 / static_cast<uint64_t>(std::max(1L, ElapsedMs(start)));

    std::atomic<bool> watching{true};
    uint64_t lowest = UINT64_MAX;
    std::thread watcher([&] {
        while (watching.load())
        {
            Qor::SrtOutputStatus_t now;
            m_Output->GetStatus(now);
            for (const auto& link : now.links)
            {
                lowest = std::min<uint64_t>(lowest, link.second.maxBandwidth);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Stream([](size_t) {});
    watching.store(false);
    watcher.join();
    EXPECT_GE(lowest, streamBits) << "a member's ceiling fell under the stream's rate";
    ASSERT_TRUE(WaitFor([&] { return m_Sink->Size() >= 2 * m_Source.size(); }))
        << m_Sink->Size() << " of " << 2 * m_Source.size();
}
} // namespace
