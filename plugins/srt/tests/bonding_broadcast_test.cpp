// A broadcast group over two paths loses nothing at the receiver when one path is cut, and
// its status shows both links.

#include "BondingTestSupport.h"

using namespace SrtTest;

namespace
{
TEST_F(SrtBonding, BroadcastGroupLosesNothingWhenAPathIsCut)
{
    Configure(BondedCaller(Qor::SRT_BONDING_MODE_BROADCAST, m_Port));
    ASSERT_TRUE(WaitFor([&] { return m_Output->GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED; }))
        << Describe();
    Qor::SrtOutputStatus_t status;
    ASSERT_TRUE(WaitFor([&] { return BothLinksConnected(status); })) << Describe();
    const size_t messages = m_Source.size() / 1316;
    Stream([&](size_t message) {
        if (message == messages / 3)
        {
            m_Output->GetStatus(status);
            EXPECT_TRUE(m_Paths.Cut(1));
        }
    });
    // Both links carried the stream until the cut.
    EXPECT_GT(status.links[1].sentPackets, 0);
    EXPECT_GT(status.links[2].sentPackets, 0);
    EXPECT_EQ(Zu::CIpAddress("10.77.61.2"), status.links[1].remoteIp);
    EXPECT_EQ(Zu::CIpAddress("10.77.62.2"), status.links[2].remoteIp);
    ASSERT_TRUE(WaitFor([&] { return m_Sink->Size() >= m_Source.size(); })) << Describe();
    const Bytes got = m_Sink->GetBytes();
    EXPECT_EQ(m_Source, Bytes(got.begin(), got.begin() + static_cast<long>(m_Source.size())));
}

} // namespace
