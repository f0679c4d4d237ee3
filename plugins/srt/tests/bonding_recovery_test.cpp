// A member link of a bonded caller that broke is connected again once its path works, while the
// group goes on carrying the stream over the other link.

#include "BondingTestSupport.h"

using namespace SrtTest;

namespace
{
TEST_F(SrtBonding, BrokenLinkIsConnectedAgain)
{
    Configure(BondedCaller(Qor::SRT_BONDING_MODE_BROADCAST, m_Port));
    Qor::SrtOutputStatus_t status;
    ASSERT_TRUE(WaitFor([&] { return BothLinksConnected(status); }));
    // A thin stream keeps the group writing: each write looks at its members.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (uint32_t i = 0; !stop; ++i)
        {
            m_Output->SendPacket(Qor::TsPacket(MakeTsPacket(0x100, static_cast<uint8_t>(i), i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_TRUE(m_Paths.Cut(1));
    // libsrt gives up on the silent member after its peer idle time (5 s).
    const bool broke = WaitFor([&] {
        m_Output->GetStatus(status);
        return status.links[1].connectionState != Qor::SRT_CONNECTION_STATE_CONNECTED;
    }, 12000);
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTED, status.links[2].connectionState);
    m_Paths.Mend();
    const bool back = WaitFor([&] {
        m_Output->GetStatus(status);
        return status.links[1].connectionState == Qor::SRT_CONNECTION_STATE_CONNECTED;
    }, 8000);
    stop = true;
    feeder.join();
    EXPECT_TRUE(broke);
    EXPECT_TRUE(back);
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTED, m_Output->GetConnectionState());
}
} // namespace
