// The seamless worker's own rules: the merge buffer for the stream's bitrate and packing, the
// run rule over the two paths' links, and the per-path settings.

#include "SeamlessRtpReceive.h"

#include <gtest/gtest.h>

namespace
{
class SeamlessWorkerTest : public ::testing::Test
{
protected:
    // No scheduler thread: the timers never fire and the test drives their bodies.
    Zu::CSchedule m_Schedule;
    SeamlessRtpReceive m_Worker{m_Schedule};

    void Packing(uint64_t tsPerRtp)
    {
        SeamlessRtpReceive::SeamlessRtpStatus_t status;
        status.m_TsPacketsPerRtpPacket = tsPerRtp;
        m_Worker.UpdateSeamlessRtpStatus(status);
    }
};

TEST_F(SeamlessWorkerTest, MergeBufferFollowsHalfASecondAtEveryBitrate)
{
    EXPECT_EQ(SeamlessRtpReceive::DEFAULT_BUFFER, m_Worker.GetMergeBufferPackets());
    Packing(7);
    // Bitrate steps in order, each with the buffer it gives (7 TS packets per RTP packet:
    // 10624 bits a packet, half a second of the stream rounded up).
    struct Step_t
    {
        uint64_t bitrate;
        uint16_t packets;
    };
    const Step_t steps[] = {
        {12000000, 565},     // the common case
        {2000000, 95},       // a slow stream is followed too (not left at the default 100)
        {2100000, 95},       // within a tenth: no churn
        {3000000, 142},
        {20000000, 942},
        {21500000, 942},     // within a tenth: unchanged
        {200000000, 9413},
        {209999999, 9413},   // exactly 9999999 more: unchanged
        {210000000, 9884},
        {2000000000, 65535}, // clamped, not wrapped to a small buffer
    };
    for (const Step_t& step : steps)
    {
        m_Worker.ApplyBitrate(step.bitrate);
        EXPECT_EQ(step.packets, m_Worker.GetMergeBufferPackets()) << "at " << step.bitrate << " bit/s";
    }
    // A stream that stops keeps the last buffer; a new packing recomputes it at once.
    m_Worker.ApplyBitrate(0);
    EXPECT_EQ(65535, m_Worker.GetMergeBufferPackets());
    m_Worker.ApplyBitrate(12000000);
    Packing(1);
    EXPECT_EQ(3750, m_Worker.GetMergeBufferPackets());
}

TEST_F(SeamlessWorkerTest, RunsWhileEnabledAndEitherLinkIsUp)
{
    m_Worker.SetNic(1, "lo");
    m_Worker.SetDestinationIp(1, Zu::CIpAddress("127.0.0.1"));
    m_Worker.SetDestinationPort(1, 0);
    m_Worker.SetReceiveState(Common::ENABLE_ENABLED);
    m_Worker.SetLinkStatus(1, Common::LINK_STATUS_DOWN);
    m_Worker.SetLinkStatus(2, Common::LINK_STATUS_DOWN);
    m_Worker.UpdateInput(false);
    EXPECT_FALSE(m_Worker.IsRunning());

    m_Worker.SetLinkStatus(2, Common::LINK_STATUS_UP);
    m_Worker.UpdateInput(false);
    EXPECT_TRUE(m_Worker.IsRunning());
    m_Worker.SetLinkStatus(1, Common::LINK_STATUS_UP);
    m_Worker.SetLinkStatus(2, Common::LINK_STATUS_DOWN);
    m_Worker.UpdateInput(false);
    EXPECT_TRUE(m_Worker.IsRunning());

    m_Worker.SetReceiveState(Common::ENABLE_DISABLED);
    m_Worker.UpdateInput(false);
    EXPECT_FALSE(m_Worker.IsRunning());
    EXPECT_FALSE(m_Worker.GetInput().IsStarted());
}

TEST_F(SeamlessWorkerTest, PerPathSettings)
{
    const Zu::CIpAddress a("10.1.1.1");
    m_Worker.AddIgmpFilterIp(2, a);
    m_Worker.AddIgmpFilterIp(2, a);
    EXPECT_EQ(2u, m_Worker.GetConfig().m_Path2.m_IgmpFilterList.size());
    m_Worker.RemoveIgmpFilterIp(2, a);
    EXPECT_TRUE(m_Worker.GetConfig().m_Path2.m_IgmpFilterList.empty());
    m_Worker.UpdateInput(false);
    EXPECT_FALSE(m_Worker.IsDirty());

    // Another path number changes nothing but marks the settings dirty.
    const Qor::TsInputSeamlessRtp::SeamlessRtpConfig_t before = m_Worker.GetConfig();
    m_Worker.SetNic(3, "eth9");
    m_Worker.SetDestinationPort(3, 99);
    EXPECT_TRUE(m_Worker.IsDirty());
    EXPECT_TRUE(before.m_Path1 == m_Worker.GetConfig().m_Path1);
    EXPECT_TRUE(before.m_Path2 == m_Worker.GetConfig().m_Path2);
    EXPECT_EQ("", m_Worker.GetNic(3));
}
} // namespace
