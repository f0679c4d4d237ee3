#ifndef SEAMLESS_RTP_RECEIVE_H
#define SEAMLESS_RTP_RECEIVE_H

// The worker of one seamless RTP source: one transport stream received as RTP over two network
// paths at once, merged by the framework's seamless input (Qor::TsInputSeamlessRtp, owned here).
// It keeps the per-path settings (interface, destination address and port, IGMP source filter)
// and the per-path link state, runs the input while it is wanted and at least one path's link
// is up, sizes the merge buffer to half a second of the stream, and reports merged packets,
// bitrate (every 2000 ms), seamless status and the RTP counters of both paths (every 1000 ms
// while the input runs, and once when it stops).
//
// Paths are numbered 1 and 2; a per-path setter given another number changes nothing but still
// marks the settings dirty.
//
// Threads: setters and UpdateInput belong to the configuration path. The timers run on
// "Scheduler"; packets and seamless status come on the input's receive thread. The merge-buffer
// size is computed from both (bitrate and packing) under a lock of its own; counter reads and
// resets are serialised so that a reset is never followed by a report read before it.

#include "EndpointInterfaces.h"
#include "EndpointWorker.h"

#include "QorRtpCorrector.h"
#include "QorSeamless.h"
#include "QorTsInputIp.h"

#include "ZuIpAddress.h"
#include "ZuSchedule.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class SeamlessRtpReceive
{
public:
    static constexpr uint16_t DEFAULT_BUFFER = 100;
    static constexpr uint16_t BUFFER_DELAY_TIME_MS = 500;
    static constexpr uint32_t TS_PACKET_BITS = 1504;
    static constexpr uint32_t RTP_HEADER_BITS = 96;
    static constexpr int SOCKET_BUFFER_SIZE = 6291456;
    static constexpr unsigned int BITRATE_PERIOD_MS = 2000;
    static constexpr unsigned int COUNTERS_PERIOD_MS = 1000;
    // A measured bitrate moves the merge buffer when it differs from the one last used by more
    // than this, or by more than a tenth of it (so slow streams are followed too).
    static constexpr uint64_t BITRATE_CHANGE = 9999999;

    typedef Qor::TsInputSeamlessRtp::SeamlessRtpStatus_t SeamlessRtpStatus_t;
    typedef Qor::TsInputSeamlessRtp::SeamlessRtpCounters_t SeamlessRtpCounters_t;
    // The merged packets of the datagrams released together, in one call.
    typedef Zu::CFunctor<void(const Qor::TsPacketSpan&)> PacketFunctor_t;
    typedef Zu::CFunctor<void(unsigned long)> BitrateFunctor_t;
    typedef Zu::CFunctor<void(const SeamlessRtpStatus_t&)> StatusFunctor_t;
    typedef Zu::CFunctor<void(const SeamlessRtpCounters_t&)> CountersFunctor_t;

    explicit SeamlessRtpReceive(Zu::CSchedule& schedule);
    ~SeamlessRtpReceive();

    SeamlessRtpReceive(const SeamlessRtpReceive&) = delete;
    SeamlessRtpReceive& operator=(const SeamlessRtpReceive&) = delete;

    // Per-path settings; each marks the settings dirty.
    void SetNic(uint32_t path, const std::string& name);
    std::string GetNic(uint32_t path) const;
    void SetDestinationIp(uint32_t path, const Zu::CIpAddress& address);
    void SetDestinationPort(uint32_t path, uint16_t port);
    void SetIgmpFilterMode(uint32_t path, Qor::IpPayloadReceive::IgmpFilterMode_e mode);
    // An address given twice makes two entries; removing drops every equal entry.
    void AddIgmpFilterIp(uint32_t path, const Zu::CIpAddress& address);
    void RemoveIgmpFilterIp(uint32_t path, const Zu::CIpAddress& address);

    // Not dirty: UpdateInput compares them itself. The overall link is up when either path's is.
    void SetLinkStatus(uint32_t path, Common::LinkStatus_e status);
    Common::LinkStatus_e GetLinkStatus(uint32_t path) const;
    Common::LinkStatus_e GetOverallLinkStatus() const
    {
        return m_LinkStatus;
    }
    void SetReceiveState(Common::Enable_e state)
    {
        m_ReceiveState = state;
    }

    // Brings the input to the wanted state; new settings reach a running input by a restart.
    void UpdateInput(bool force);
    bool IsRunning() const
    {
        return m_AppliedReceiveState == Common::ENABLE_ENABLED && m_AppliedLinkStatus == Common::LINK_STATUS_UP;
    }
    bool IsDirty() const
    {
        return m_Dirty;
    }
    const Qor::TsInputSeamlessRtp::SeamlessRtpConfig_t& GetConfig() const
    {
        return m_Config;
    }

    void SendIgmpJoin();
    // Restarts the framework's counters. `afterReset` runs with counter reports held off, so
    // the caller can take zero as its new reference before any later report arrives.
    void ResetRtpCounters(const std::function<void()>& afterReset = std::function<void()>());
    // Reads the counters and reports them (the counter timer's body).
    void GetRtpStatus();

    // The bitrate timer's body, and its rule for a given bitrate (for tests).
    void UpdateBitrateStatus();
    void ApplyBitrate(uint64_t bitrate);
    // The framework's seamless status callback.
    void UpdateSeamlessRtpStatus(const SeamlessRtpStatus_t& status);
    // The merge buffer last handed to the framework, in RTP packets.
    uint16_t GetMergeBufferPackets() const;

    Qor::TsInputSeamlessRtp& GetInput()
    {
        return m_Input;
    }

    void Subscribe(const PacketFunctor_t& functor);
    void Unsubscribe(const PacketFunctor_t& functor);
    void SubscribeStatus(const BitrateFunctor_t& functor);
    void UnsubscribeStatus(const BitrateFunctor_t& functor);
    void SubscribeSeamlessRtpStatus(const StatusFunctor_t& functor);
    void UnsubscribeSeamlessRtpStatus(const StatusFunctor_t& functor);
    void SubscribeSeamlessRtpCountersStatus(const CountersFunctor_t& functor);
    void UnsubscribeSeamlessRtpCountersStatus(const CountersFunctor_t& functor);

private:
    Qor::IpPayloadReceive::IpConfig_t* PathConfig(uint32_t path);
    const Qor::IpPayloadReceive::IpConfig_t* PathConfig(uint32_t path) const;
    // Hands the framework the buffer for the current bitrate and packing, when both are known.
    void HandleSeamlessBufferSizeLocked();
    void Start();
    void Stop();
    void PutTsPackets(const Qor::TsPacketSpan& packets);

    // First member: built before and destroyed after everything that uses it.
    Qor::TsInputSeamlessRtp m_Input;

    ConcurrentDelegate<void(const Qor::TsPacketSpan&)> m_PacketDelegate;
    ConcurrentDelegate<void(unsigned long)> m_BitrateDelegate;
    ConcurrentDelegate<void(const SeamlessRtpStatus_t&)> m_StatusDelegate;
    ConcurrentDelegate<void(const SeamlessRtpCounters_t&)> m_CountersDelegate;

    Qor::TsInputSeamlessRtp::SeamlessRtpConfig_t m_Config;
    bool m_Dirty;
    Common::Enable_e m_ReceiveState;
    Common::Enable_e m_AppliedReceiveState;
    std::map<uint32_t, Common::LinkStatus_e> m_PathLinks;
    Common::LinkStatus_e m_LinkStatus;
    Common::LinkStatus_e m_AppliedLinkStatus;

    mutable std::mutex m_BufferMutex;
    uint64_t m_BufferBitrate;
    uint64_t m_TsPacketsPerRtpPacket;
    uint16_t m_MergeBuffer;

    std::mutex m_CountersMutex;

    RepeatingTimer m_BitrateTimer;
    RepeatingTimer m_CountersTimer;
};

#endif
