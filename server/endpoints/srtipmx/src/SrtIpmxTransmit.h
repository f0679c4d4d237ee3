#ifndef SRT_IPMX_TRANSMIT_H
#define SRT_IPMX_TRANSMIT_H

// The worker of an SRT-IPMX destination: four SRT RTP outputs of the plug-in, one per IPMX
// stream, made one after another by the connection thread (SrtIpmx::Connector). The thread
// waits for each output to connect, without limit, before it makes the next; an output is used
// for packets only once connected, and one that has lost its connection while the thread waits
// for another is released and made anew on the next pass. Every second the worker reports the
// status (that of the video connection, with the state of all four, SrtIpmx::AggregateState),
// in every state.
//
// Rendezvous cannot tell four connections on one port apart: that call mode makes no output and
// says so on the notice list.
//
// Threads: setters, SetTransmitState and ResetOutput on the configuration path; the connection
// thread; the status poll on the schedule's thread; packets on the route's producing thread,
// which sends under m_Mutex (so an output is never used while it is released).

#include "ConcurrentDelegate.h"
#include "EndpointWorker.h"
#include "SrtIpmxConnector.h"
#include "SrtSettings.h"
#include "TransportWork.h"

#include "QorRtcp.h"
#include "QorRtp.h"
#include "QorSrt.h"

#include "ZuSchedule.h"

#include <array>
#include <memory>
#include <string>

class SrtIpmxTransmit : public SrtOutputSettings<SrtIpmxTransmit>, public SrtIpmx::Connector
{
    friend class SrtSettings<Qor::SrtOutputConfig_t, SrtIpmxTransmit>;

public:
    static constexpr unsigned int POLL_PERIOD_MS = 1000;

    SrtIpmxTransmit(Zu::CSchedule& schedule, std::shared_ptr<Qor::SrtModule> module,
                    const SrtIpmx::Timing_t& timing = SrtIpmx::Timing_t{200, 0, 2000});
    ~SrtIpmxTransmit() override;

    // Stores the state; ResetOutput acts on it.
    void SetTransmitState(Common::Enable_e state);
    Common::Enable_e GetTransmitState() const
    {
        return m_TransmitState;
    }
    // When the settings or the state changed (or forced): every output released, and made anew
    // with the new settings when enabled.
    void ResetOutput(bool force);
    bool IsOutputDirty() const
    {
        return m_ConfigDirty;
    }

    void ResetStatistics();
    void ResetLinkStatistics(unsigned long id);
    Qor::SrtOutputStatus_t GetStatus();
    void UpdateSrtStatus();

    // The route's packets; dropped while their stream has no connected output. True when sent.
    bool SendVideoRtpPacket(const Qor::RtpPacket& packet);
    bool SendAudioRtpPacket(const Qor::RtpPacket& packet);
    bool SendVideoRtcpPacket(const Qor::RtcpPacket& packet);
    bool SendAudioRtcpPacket(const Qor::RtcpPacket& packet);

    // Which streams have a connected output in use.
    bool HasOutput(SrtIpmx::Stream_e stream) const;

    SRT_WORKER_LIST(SrtStatus, void(const Qor::SrtOutputStatus_t&), m_SrtStatusDelegate)
    SRT_WORKER_LIST(Notice, void(const std::string&), m_NoticeDelegate)

private:
    void MarkConfigDirty()
    {
        m_ConfigDirty = true;
    }
    void Start();
    bool Pass(std::unique_lock<std::mutex>& lock) override;
    void ReleaseAll() override;
    bool Send(SrtIpmx::Stream_e stream, const Qor::RtpPacket& packet);
    bool SendRtcp(SrtIpmx::Stream_e stream, const Qor::RtcpPacket& packet);
    // The state of all four into m_OutputStatus, which holds the video output's status.
    void AggregateLocked();

    std::shared_ptr<Qor::SrtModule> m_Module;
    Common::Enable_e m_TransmitState;
    bool m_ConfigDirty;

    // Under m_Mutex: the settings the thread and the status poll use (a copy taken by
    // ResetOutput), the outputs in use, and the video output's last status.
    Qor::SrtOutputConfig_t m_RunConfig;
    std::array<std::shared_ptr<Qor::SrtRtpOutput>, SrtIpmx::STREAM_COUNT> m_Outputs;
    Qor::SrtOutputStatus_t m_OutputStatus;

    ConcurrentDelegate<void(const Qor::SrtOutputStatus_t&)> m_SrtStatusDelegate;
    ConcurrentDelegate<void(const std::string&)> m_NoticeDelegate;
    RepeatingTimer m_StatusTimer;
    // Where a connection that goes is deleted: off the connection thread's lock, which the
    // media path and the polls take, and off the configuration path that waits for the
    // connection thread to let its connections go.
    TransportWork m_Work;
};

#endif
