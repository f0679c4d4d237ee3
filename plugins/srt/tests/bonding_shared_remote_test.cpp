// A bonded caller whose two links lead to one remote address over two paths (one receiver
// reached over two uplinks): when one path is cut, only that link is connected again. Before,
// the broken member's remote address made both links look broken, the working link got a
// second member, and once the group had more members than links libsrt handed back no member
// data at all, which read as every link lost: every link was connected again each time, without
// end.

#include "BondingTestSupport.h"

using namespace SrtTest;

namespace
{
TEST_F(SrtBonding, LinksToOneRemoteKeepOneMemberEachWhenAPathIsCut)
{
    ASSERT_TRUE(m_Paths.ShareRemote());
    // A receiver with one address: it answers both paths from it.
    StartPeer("10.77.61.2");
    Qor::SrtOutputConfig_t config = BondedCaller(Qor::SRT_BONDING_MODE_BROADCAST, m_Port);
    config.links[2].remoteIp = Zu::CIpAddress("10.77.61.2");
    Configure(config);
    Qor::SrtOutputStatus_t status;
    ASSERT_TRUE(WaitFor([&] { return BothLinksConnected(status); })) << Describe();
    EXPECT_EQ(Zu::CIpAddress("10.77.61.2"), status.links[1].remoteIp);
    EXPECT_EQ(Zu::CIpAddress("10.77.61.2"), status.links[2].remoteIp);

    // A thin stream keeps the group writing: each write looks at its members.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (uint32_t i = 0; !stop; ++i)
        {
            m_Output->SendPacket(Qor::TsPacket(MakeTsPacket(0x100, static_cast<uint8_t>(i), i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    size_t most = 0;
    size_t mostOnLink2 = 0;
    const auto watch = [&] {
        const auto members = m_Output->Members();
        most = std::max(most, members.size());
        mostOnLink2 = std::max<size_t>(mostOnLink2, std::count_if(members.begin(), members.end(), [](const auto& m) {
                                           return m.second == 2 && m.first.memberstate != SRT_GST_BROKEN;
                                       }));
    };
    EXPECT_TRUE(m_Paths.Cut(1));
    // libsrt gives up on the silent member after its peer idle time (5 s); then link 1 is tried
    // again every 300 ms (each attempt failing after the discovery timeout) while link 2 carries.
    const bool broke = WaitFor([&] {
        watch();
        m_Output->GetStatus(status);
        return status.links[1].connectionState != Qor::SRT_CONNECTION_STATE_CONNECTED;
    }, 12000);
    WaitFor([&] {
        watch();
        return false;
    }, 3000);
    stop = true;
    feeder.join();
    EXPECT_TRUE(broke) << Describe();
    EXPECT_LE(most, 2u) << Describe();
    EXPECT_EQ(1u, mostOnLink2) << Describe();
    m_Output->GetStatus(status);
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTED, status.links[2].connectionState) << Describe();
    EXPECT_EQ(Qor::SRT_CONNECTION_STATE_CONNECTED, m_Output->GetConnectionState());
}
} // namespace
