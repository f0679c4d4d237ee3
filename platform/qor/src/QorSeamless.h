#ifndef QOR_SEAMLESS_H
#define QOR_SEAMLESS_H

#include "QorInput.h"
#include "QorRtpCorrector.h"
#include "QorTsInputIp.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <cstdint>
#include <mutex>

namespace Qor
{
class RtpSeamlessSwitcher
{
public:
    // The merge buffer: how many RTP packets of the two paths are held to line them up.
    struct SeamlessRtpConfig_t
    {
        uint16_t m_MergeBuffer = 100;
    };
};

// Two-path seamless RTP input: the same RTP stream received on two paths, merged by sequence
// number into one transport stream (a packet missing on one path is taken from the other).
// Path 1 is active while it delivers; the status names the path the last packet came from.
// Settings reach a running input through Stop and Start.
//
// The merging receiver is not built yet: configuration, settings and subscriptions are kept,
// Start and Stop only change the state, and no packet, status or counter is produced.
class TsInputSeamlessRtp : public TsInput
{
public:
    struct SeamlessRtpConfig_t
    {
        IpPayloadReceive::IpConfig_t m_Path1;
        IpPayloadReceive::IpConfig_t m_Path2;
    };

    struct SeamlessRtpCounters_t
    {
        RtpCorrector::RtpCounters_t m_Path1;
        RtpCorrector::RtpCounters_t m_Path2;
    };

    struct SeamlessRtpStatus_t
    {
        uint64_t m_TsPacketsPerRtpPacket = 0;
        TsInputIp::Encapsulation_e m_Encapsulation = TsInputIp::ENCAPSULATION_RTP;
        uint32_t m_ActivePath = 1;

        bool operator==(const SeamlessRtpStatus_t& other) const
        {
            return m_TsPacketsPerRtpPacket == other.m_TsPacketsPerRtpPacket &&
                   m_Encapsulation == other.m_Encapsulation && m_ActivePath == other.m_ActivePath;
        }
        bool operator!=(const SeamlessRtpStatus_t& other) const
        {
            return !(*this == other);
        }
    };

    typedef Zu::CFunctor<void(const SeamlessRtpStatus_t&)> StatusFunctor_t;

    TsInputSeamlessRtp();
    ~TsInputSeamlessRtp() override;

    bool ConfigureIp(const SeamlessRtpConfig_t& config);
    void Start() override;
    void Stop() override;
    bool IsStarted() const;

    void SendIgmpJoin();
    void SendIgmpLeave();

    // The counters of both paths; reset clears them after reading.
    SeamlessRtpCounters_t GetRtpCounters(bool reset);

    void SetRtpSeamlessConfig(const RtpSeamlessSwitcher::SeamlessRtpConfig_t& config);
    void SetSocketBufferSize(int size);

    void SubscribeSeamlessRtpStatus(const StatusFunctor_t& functor);
    void UnsubscribeSeamlessRtpStatus(const StatusFunctor_t& functor);

private:
    mutable std::mutex m_Mutex;
    SeamlessRtpConfig_t m_Config;
    RtpSeamlessSwitcher::SeamlessRtpConfig_t m_SeamlessConfig;
    int m_SocketBufferSize;
    bool m_Started;
    SeamlessRtpCounters_t m_Counters;
    Zu::CDelegate<void(const SeamlessRtpStatus_t&)> m_StatusDelegate;
};
} // namespace Qor

#endif
