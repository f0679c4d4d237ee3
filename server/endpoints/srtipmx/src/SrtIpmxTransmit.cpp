/*
 * Runs the four SRT RTP outputs of one SRT-IPMX destination. ResetOutput stops the connection
 * thread, copies the settings into m_RunConfig, and starts the thread again when enabled. Pass
 * runs on that thread and fills m_Outputs one stream at a time, waiting for each output to
 * connect. Sends, status reads and statistics resets all take m_Mutex and read m_Outputs. Outputs
 * leave through m_Work, and a schedule timer calls UpdateSrtStatus every POLL_PERIOD_MS.
 */
#include "SrtIpmxTransmit.h"

#include "SrtStatusRecords.h"

using SrtIpmx::STREAM_IDS;
using SrtIpmx::Stream_e;

SrtIpmxTransmit::SrtIpmxTransmit(Zu::CSchedule& schedule, std::shared_ptr<Qor::SrtModule> module,
                                 const SrtIpmx::Timing_t& timing)
    : Connector("SrtIpmxTransmit-SrtConnection", timing)
    , m_Module(std::move(module))
    , m_TransmitState(Common::ENABLE_DISABLED)
    , m_ConfigDirty(false)
    , m_StatusTimer(schedule)
{
    m_StatusTimer.Start(Zu::MakeFunctor<&SrtIpmxTransmit::UpdateSrtStatus>(this), POLL_PERIOD_MS);
}

SrtIpmxTransmit::~SrtIpmxTransmit()
{
    m_StatusTimer.Stop();
    m_TransmitState = Common::ENABLE_DISABLED;
    EndThread();
}

void SrtIpmxTransmit::SetTransmitState(Common::Enable_e state)
{
    // Only a real change marks the settings dirty, so setting the same state twice leaves a later
    // ResetOutput(false) doing nothing.
    if (state != m_TransmitState)
    {
        m_TransmitState = state;
        m_ConfigDirty = true;
    }
}

void SrtIpmxTransmit::ResetOutput(bool force)
{
    if (m_ConfigDirty || force)
    {
        // The thread is stopped before the settings are swapped and is started again below only
        // when enabled with a module. Forced with the state already disabled, the call just stops
        // it.
        StopThread();
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_RunConfig = m_Config;
            m_RunConfig.maxPayloadSize = SrtIpmx::PAYLOAD_SIZE;
        }
        if (m_TransmitState == Common::ENABLE_ENABLED && m_Module)
        {
            Start();
        }
    }
    // Cleared on every call, forced or not, so a later unforced call does nothing until a setter
    // or SetTransmitState marks it again.
    m_ConfigDirty = false;
}

void SrtIpmxTransmit::Start()
{
    // Settings that SrtIpmx::Refusal rejects return a non-empty text. They start no thread and
    // make no output, and the text goes to the notice list after the direction prefix.
    const std::string refusal = SrtIpmx::Refusal(m_Config);
    if (!refusal.empty())
    {
        m_NoticeDelegate("SRT IPMX transmit" + refusal);
        return;
    }
    StartThread();
}

// Walks the streams in index order. A filled slot is only checked; an empty one gets a new output
// with m_RunConfig and its stream id. Returns false once KeepGoing fails or Wait returns false,
// after handing the output in hand to m_Work.
bool SrtIpmxTransmit::Pass(std::unique_lock<std::mutex>& lock)
{
    for (size_t i = 0; i < SrtIpmx::STREAM_COUNT; ++i)
    {
        const Stream_e stream = static_cast<Stream_e>(i);
        std::shared_ptr<Qor::SrtRtpOutput> output = m_Outputs[i];
        const bool existing = output != nullptr;
        if (!existing)
        {
            output.reset(m_Module->CreateSrtRtpOutput());
            if (!output)
            {
                continue;
            }
            Qor::SrtOutputConfig_t config = m_RunConfig;
            config.streamId = STREAM_IDS[i];
            // Configure runs off the lock so senders and polls are not held up. The new output is
            // in no slot yet, so nothing else can reach it.
            lock.unlock();
            output->Configure(config);
            lock.lock();
        }
        // Waited for without limit; meanwhile the others in use that lost their connection go.
        Qor::SrtOutputStatus_t status;
        for (;;)
        {
            if (!KeepGoing())
            {
                m_Work.Dispose(std::move(output));
                return false;
            }
            status = Qor::SrtOutputStatus_t();
            output->GetStatus(status);
            if (status.connectionState == Qor::SRT_CONNECTION_STATE_CONNECTED)
            {
                break;
            }
            for (size_t j = 0; j < SrtIpmx::STREAM_COUNT; ++j)
            {
                if (j != i && m_Outputs[j])
                {
                    Qor::SrtOutputStatus_t other;
                    m_Outputs[j]->GetStatus(other);
                    if (other.connectionState != Qor::SRT_CONNECTION_STATE_CONNECTED)
                    {
                        m_Work.Dispose(std::move(m_Outputs[j]));
                    }
                }
            }
            if (!Wait(lock, RunTiming().pollMs))
            {
                m_Work.Dispose(std::move(output));
                return false;
            }
        }
        // StreamOf gives the slot the peer's stream id names, or STREAM_COUNT for none of the
        // four. An empty line from StreamIdSeen sends no notice.
        const Stream_e peer = SrtIpmx::StreamOf(status.streamId);
        const std::string line = StreamIdSeen(stream, status.streamId);
        if (!line.empty())
        {
            m_NoticeDelegate(line);
        }
        // An unknown id leaves the slot empty, so the stream is made again on a later pass. An
        // existing output whose peer now names another stream leaves its slot. A new output goes
        // to the slot its peer names: with i=0 and a peer naming audio, it replaces STREAM_AUDIO
        // and slot 0 stays empty for the next pass.
        if (peer == SrtIpmx::STREAM_COUNT)
        {
            if (existing)
            {
                m_Work.Dispose(std::move(m_Outputs[stream]));
            }
        }
        else if (existing)
        {
            if (peer != stream)
            {
                m_Work.Dispose(std::move(m_Outputs[stream]));
            }
        }
        else
        {
            m_Work.Dispose(std::move(m_Outputs[peer]));
            m_Outputs[peer] = output;
        }
        // An output no slot took ends off this lock, which the send path and the polls take.
        m_Work.Dispose(std::move(output));
    }
    return true;
}

void SrtIpmxTransmit::ReleaseAll()
{
    for (auto& output : m_Outputs)
    {
        m_Work.Dispose(std::move(output));
    }
}

bool SrtIpmxTransmit::HasOutput(Stream_e stream) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return stream < SrtIpmx::STREAM_COUNT && m_Outputs[stream] != nullptr;
}

bool SrtIpmxTransmit::Send(Stream_e stream, const Qor::RtpPacket& packet)
{
    // Held while SendPacket runs, so Pass and ReleaseAll, which take the same mutex, cannot empty
    // the slot mid-send.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Outputs[stream])
    {
        return false;
    }
    m_Outputs[stream]->SendPacket(packet);
    return true;
}

bool SrtIpmxTransmit::SendRtcp(Stream_e stream, const Qor::RtcpPacket& packet)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Outputs[stream])
    {
        return false;
    }
    // The RTCP bytes go out as one message; the slice shares them, nothing is copied.
    Qor::RtpPacket message;
    message.SetData(packet.GetData());
    m_Outputs[stream]->SendPacket(message);
    return true;
}

bool SrtIpmxTransmit::SendVideoRtpPacket(const Qor::RtpPacket& packet)
{
    return Send(SrtIpmx::STREAM_VIDEO, packet);
}

bool SrtIpmxTransmit::SendAudioRtpPacket(const Qor::RtpPacket& packet)
{
    return Send(SrtIpmx::STREAM_AUDIO, packet);
}

bool SrtIpmxTransmit::SendVideoRtcpPacket(const Qor::RtcpPacket& packet)
{
    return SendRtcp(SrtIpmx::STREAM_VIDEO_RTCP, packet);
}

bool SrtIpmxTransmit::SendAudioRtcpPacket(const Qor::RtcpPacket& packet)
{
    return SendRtcp(SrtIpmx::STREAM_AUDIO_RTCP, packet);
}

void SrtIpmxTransmit::AggregateLocked()
{
    // The caller holds m_Mutex and has just filled m_OutputStatus from the video output, so
    // video's state comes from there. The other three are read now, and an absent one's state is
    // not read.
    std::array<SrtIpmx::StreamState_t, SrtIpmx::STREAM_COUNT> states;
    for (size_t i = 0; i < SrtIpmx::STREAM_COUNT; ++i)
    {
        states[i].present = m_Outputs[i] != nullptr;
        if (i == SrtIpmx::STREAM_VIDEO)
        {
            states[i].state = m_OutputStatus.connectionState;
        }
        else if (states[i].present)
        {
            Qor::SrtOutputStatus_t other;
            m_Outputs[i]->GetStatus(other);
            states[i].state = other.connectionState;
        }
    }
    m_OutputStatus.connectionState = SrtIpmx::AggregateState(states);
}

Qor::SrtOutputStatus_t SrtIpmxTransmit::GetStatus()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Without a video output this returns a default-constructed status, not the per-link
    // DefaultStatus that UpdateSrtStatus builds from m_RunConfig.
    if (!m_Outputs[SrtIpmx::STREAM_VIDEO])
    {
        return Qor::SrtOutputStatus_t();
    }
    m_Outputs[SrtIpmx::STREAM_VIDEO]->GetStatus(m_OutputStatus);
    AggregateLocked();
    return m_OutputStatus;
}

void SrtIpmxTransmit::UpdateSrtStatus()
{
    // Checked under the lock, but GetStatus is called after release because it locks m_Mutex
    // itself, and one thread cannot lock a std::mutex twice.
    bool video;
    Qor::SrtOutputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        video = m_Outputs[SrtIpmx::STREAM_VIDEO] != nullptr;
        if (!video)
        {
            status = Srt::DefaultStatus<Qor::SrtOutputStatus_t>(m_RunConfig);
        }
    }
    if (video)
    {
        status = GetStatus();
    }
    m_SrtStatusDelegate(status);
}

void SrtIpmxTransmit::ResetStatistics()
{
    Qor::SrtOutputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto& video = m_Outputs[SrtIpmx::STREAM_VIDEO];
        if (!video)
        {
            return;
        }
        // The request travels in the struct handed to GetStatus and is cleared right after, so the
        // next poll does not ask again.
        m_OutputStatus.resetStatistics = true;
        video->GetStatus(m_OutputStatus);
        m_OutputStatus.resetStatistics = false;
        AggregateLocked();
        status = m_OutputStatus;
    }
    m_SrtStatusDelegate(status);
}

void SrtIpmxTransmit::ResetLinkStatistics(unsigned long id)
{
    Qor::SrtOutputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto& video = m_Outputs[SrtIpmx::STREAM_VIDEO];
        auto link = m_OutputStatus.links.find(id);
        if (!video || link == m_OutputStatus.links.end())
        {
            return;
        }
        link->second.resetStatistics = true;
        video->GetStatus(m_OutputStatus);
        // GetStatus rewrites m_OutputStatus, so the link is found again instead of through the
        // earlier iterator.
        auto again = m_OutputStatus.links.find(id);
        if (again != m_OutputStatus.links.end())
        {
            again->second.resetStatistics = false;
        }
        AggregateLocked();
        status = m_OutputStatus;
    }
    m_SrtStatusDelegate(status);
}
