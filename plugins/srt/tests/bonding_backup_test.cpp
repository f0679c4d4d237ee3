// A backup group moves the stream to the standby path when the active one is cut.

#include "BondingTestSupport.h"

using namespace SrtTest;

namespace
{
TEST_F(SrtBonding, BackupGroupMovesToTheOtherPath)
{
    Configure(BondedCaller(Qor::SRT_BONDING_MODE_BACKUP, m_Port));
    ASSERT_TRUE(WaitFor([&] { return m_Output->GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED; }));
    Qor::SrtOutputStatus_t before;
    ASSERT_TRUE(WaitFor([&] {
        m_Output->GetStatus(before);
        return before.links.size() == 2 && before.links[1].connectionState == Qor::SRT_CONNECTION_STATE_CONNECTED &&
               before.links[2].connectionState == Qor::SRT_CONNECTION_STATE_CONNECTED;
    }));
    const size_t messages = m_Source.size() / 1316;
    unsigned long active = 0;
    Stream([&](size_t message) {
        if (message == messages / 3)
        {
            // One link carries the stream, the other stands by: cut the one carrying it.
            m_Output->GetStatus(before);
            active = before.links[1].sentPackets >= before.links[2].sentPackets ? 1 : 2;
            EXPECT_TRUE(m_Paths.Cut(static_cast<int>(active)));
        }
    });
    ASSERT_NE(0u, active);
    const unsigned long standbyLink = active == 1 ? 2 : 1;
    const int64_t standby = before.links[standbyLink].sentPackets;
    EXPECT_LT(standby, before.links[active].sentPackets / 2);
    Qor::SrtOutputStatus_t after;
    ASSERT_TRUE(WaitFor([&] {
        m_Output->GetStatus(after);
        return after.links[standbyLink].sentPackets > standby + static_cast<int64_t>(messages / 3);
    })) << after.links[standbyLink].sentPackets;
    // The end of the stream came through the second path.
    const Bytes tail(m_Source.end() - 1316 * 5, m_Source.end() - 1316 * 2);
    EXPECT_TRUE(WaitFor([&] {
        const Bytes got = m_Sink->GetBytes();
        return std::search(got.begin(), got.end(), tail.begin(), tail.end()) != got.end();
    })) << Describe();
}
} // namespace
