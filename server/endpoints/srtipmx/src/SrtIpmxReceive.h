#ifndef SRT_IPMX_RECEIVE_H
#define SRT_IPMX_RECEIVE_H

// The worker of an SRT-IPMX source: four SRT RTP inputs of the plug-in, one per IPMX stream,
// made one after another by the connection thread (SrtIpmx::Connector), each checked until it
// connects (given up giveUpMs after it was made, then made anew on the next pass) and bound to
// the list of its stream once connected. Every second it reports the status (that of the video
// connection, with the state of all four, SrtIpmx::AggregateState) and the sum of the four
// inputs' bitrates, in every state.
//
// Rendezvous cannot tell four connections on one port apart: that call mode makes no input and
// says so on the notice list.
//
// Threads: setters and UpdateInput on the configuration path; the connection thread; the polls
// on the schedule's thread; packets on each input's receive thread, without a lock. An input is
// stopped (its delivery in progress waited for) before the worker's functor leaves it.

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
#include <map>
#include <memory>
#include <string>

class SrtIpmxReceive : public ReceiveWorker,
                       public SrtSettings<Qor::SrtInputConfig_t, SrtIpmxReceive>,
                       public SrtIpmx::Connector
{
    friend class SrtSettings<Qor::SrtInputConfig_t, SrtIpmxReceive>;

public:
    static constexpr unsigned int POLL_PERIOD_MS = 1000;

    SrtIpmxReceive(Zu::CSchedule& schedule, std::shared_ptr<Qor::SrtModule> module,
                   const SrtIpmx::Timing_t& timing = SrtIpmx::Timing_t{200, 8000, 3000});
    ~SrtIpmxReceive() override;

    // The interface link state of one link; it takes part in the apply step's change test only.
    using ReceiveWorker::SetLinkStatus;
    void SetLinkStatus(Common::LinkStatus_e status, unsigned long id);

    void Start();
    void Stop();
    void ResetStatistics();
    void ResetLinkStatistics(unsigned long id);
    Qor::SrtInputStatus_t GetStatus();
    void UpdateSrtStatus();
    void UpdateBitrateStatus();

    // Which streams have a bound input.
    bool IsBound(SrtIpmx::Stream_e stream) const;

    SRT_WORKER_LIST(VideoRtpPacket, void(const Qor::RtpPacket&), m_VideoRtp)
    SRT_WORKER_LIST(VideoRtcpPacket, void(const Qor::RtcpPacket&), m_VideoRtcp)
    SRT_WORKER_LIST(AudioRtpPacket, void(const Qor::RtpPacket&), m_AudioRtp)
    SRT_WORKER_LIST(AudioRtcpPacket, void(const Qor::RtcpPacket&), m_AudioRtcp)
    SRT_WORKER_LIST(SrtStatus, void(const Qor::SrtInputStatus_t&), m_SrtStatusDelegate)
    SRT_WORKER_LIST(InputStatus, void(unsigned long), m_InputStatusDelegate)
    SRT_WORKER_LIST(Notice, void(const std::string&), m_NoticeDelegate)

private:
    void ApplyInput() override;
    void MarkConfigDirty()
    {
        MarkDirty();
    }
    bool Pass(std::unique_lock<std::mutex>& lock) override;
    void ReleaseAll() override;
    // m_Mutex held.
    void Bind(SrtIpmx::Stream_e stream, const std::shared_ptr<Qor::SrtRtpInput>& input);
    void Unbind(SrtIpmx::Stream_e stream);
    void Release(SrtIpmx::Stream_e stream);
    // The state of all four into m_SrtStatus, which holds the video input's status.
    void AggregateLocked();

    void PutVideoRtp(const Qor::RtpPacket& packet)
    {
        m_VideoRtp(packet);
    }
    void PutVideoRtcp(const Qor::RtcpPacket& packet)
    {
        m_VideoRtcp(packet);
    }
    void PutAudioRtp(const Qor::RtpPacket& packet)
    {
        m_AudioRtp(packet);
    }
    void PutAudioRtcp(const Qor::RtcpPacket& packet)
    {
        m_AudioRtcp(packet);
    }

    std::shared_ptr<Qor::SrtModule> m_Module;
    std::map<unsigned long, Common::LinkStatus_e> m_LinkStatusMap;

    // Under m_Mutex: the settings the thread and the status poll use (a copy taken by the apply
    // step), the inputs, which are bound, and the video input's last status.
    Qor::SrtInputConfig_t m_RunConfig;
    std::array<std::shared_ptr<Qor::SrtRtpInput>, SrtIpmx::STREAM_COUNT> m_Inputs;
    std::array<bool, SrtIpmx::STREAM_COUNT> m_Bound;
    Qor::SrtInputStatus_t m_SrtStatus;

    ConcurrentDelegate<void(const Qor::RtpPacket&)> m_VideoRtp;
    ConcurrentDelegate<void(const Qor::RtcpPacket&)> m_VideoRtcp;
    ConcurrentDelegate<void(const Qor::RtpPacket&)> m_AudioRtp;
    ConcurrentDelegate<void(const Qor::RtcpPacket&)> m_AudioRtcp;
    ConcurrentDelegate<void(const Qor::SrtInputStatus_t&)> m_SrtStatusDelegate;
    ConcurrentDelegate<void(unsigned long)> m_InputStatusDelegate;
    ConcurrentDelegate<void(const std::string&)> m_NoticeDelegate;

    RepeatingTimer m_BitrateTimer;
    RepeatingTimer m_StatusTimer;
    // Where a connection that goes is deleted: off the connection thread's lock, which the
    // media path and the polls take, and off the configuration path that waits for the
    // connection thread to let its connections go.
    TransportWork m_Work;
};

#endif
