/*
 * Keeps four SRT RTP inputs, one slot per IPMX stream, and fills them from the connection thread's
 * Pass. For each slot, Pass reuses the input already there or makes and configures a new one with
 * that slot's stream id. It then reads the input's status until it connects, the giveUpMs deadline
 * passes, or a pause is asked for. The stream id the peer reports decides the slot a connected
 * input lands in, and binding subscribes the matching packet functor and starts the input. Inputs
 * that are dropped go to m_Work. Two schedule timers report the video status with the four-stream
 * aggregate state and the summed bitrate.
 */
#include "SrtIpmxReceive.h"

#include "SrtStatusRecords.h"

using SrtIpmx::STREAM_IDS;
using SrtIpmx::Stream_e;

SrtIpmxReceive::SrtIpmxReceive(Zu::CSchedule& schedule, std::shared_ptr<Qor::SrtModule> module,
                               const SrtIpmx::Timing_t& timing)
    : Connector("SrtIpmxReceive", timing)
    , m_Module(std::move(module))
    , m_Bound{}
    , m_BitrateTimer(schedule)
    , m_StatusTimer(schedule)
{
    // The timers start in the constructor, so reports flow before any Start and while the thread
    // is paused.
    m_BitrateTimer.Start(Zu::MakeFunctor<&SrtIpmxReceive::UpdateBitrateStatus>(this), POLL_PERIOD_MS);
    m_StatusTimer.Start(Zu::MakeFunctor<&SrtIpmxReceive::UpdateSrtStatus>(this), POLL_PERIOD_MS);
}

SrtIpmxReceive::~SrtIpmxReceive()
{
    // The polls stop first so that none runs while the worker is torn down. EndThread then stops
    // the thread, which calls Pass and ReleaseAll on this object.
    m_StatusTimer.Stop();
    m_BitrateTimer.Stop();
    SetReceiveState(Common::ENABLE_DISABLED);
    EndThread();
}

void SrtIpmxReceive::SetLinkStatus(Common::LinkStatus_e status, unsigned long id)
{
    // The map keeps the last status reported for each id, and the overall link is up if any link
    // is up. For example, link 1 down and link 2 up gives up.
    m_LinkStatusMap[id] = status;
    bool up = false;
    for (const auto& entry : m_LinkStatusMap)
    {
        up = up || entry.second == Common::LINK_STATUS_UP;
    }
    ReceiveWorker::SetLinkStatus(up ? Common::LINK_STATUS_UP : Common::LINK_STATUS_DOWN);
}

void SrtIpmxReceive::ApplyInput()
{
    // Stop first, so the thread has released its connections before m_RunConfig changes under it.
    Stop();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_RunConfig = m_Config;
        // The payload size is forced to PAYLOAD_SIZE whatever the record configured.
        m_RunConfig.maxPayloadSize = SrtIpmx::PAYLOAD_SIZE;
    }
    if (GetReceiveState() == Common::ENABLE_ENABLED && m_Module)
    {
        Start();
    }
}

void SrtIpmxReceive::Start()
{
    // A refused configuration leaves the thread paused and only posts the notice.
    const std::string refusal = SrtIpmx::Refusal(m_Config);
    if (!refusal.empty())
    {
        m_NoticeDelegate("SRT IPMX receive" + refusal);
        return;
    }
    StartThread();
}

void SrtIpmxReceive::Stop()
{
    StopThread();
}

bool SrtIpmxReceive::Pass(std::unique_lock<std::mutex>& lock)
{
    for (size_t i = 0; i < SrtIpmx::STREAM_COUNT; ++i)
    {
        const Stream_e stream = static_cast<Stream_e>(i);
        // A local copy, so the input can be disposed of or moved into another slot without
        // touching m_Inputs[i] first.
        std::shared_ptr<Qor::SrtRtpInput> input = m_Inputs[i];
        const bool existing = input != nullptr;
        if (!existing)
        {
            input.reset(m_Module->CreateSrtRtpInput());
            if (!input)
            {
                // A failed creation skips this slot for this pass; it is tried again on the next
                // one.
                continue;
            }
            Qor::SrtInputConfig_t config = m_RunConfig;
            config.streamId = STREAM_IDS[i];
            // m_Mutex is dropped while Configure runs, so the packet path and the polls are not
            // held up.
            lock.unlock();
            input->Configure(config);
            lock.lock();
        }
        // Checked until it connects, up to giveUpMs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RunTiming().giveUpMs);
        Qor::SrtInputStatus_t status;
        bool connected = false;
        while (KeepGoing())
        {
            lock.unlock();
            status = Qor::SrtInputStatus_t();
            input->GetStatus(status);
            lock.lock();
            connected = status.connectionState == Qor::SRT_CONNECTION_STATE_CONNECTED;
            // Wait returns false both on a pause and when MayRun turns false. In the second case
            // KeepGoing is still true, so the input is treated as not connected.
            if (connected || std::chrono::steady_clock::now() >= deadline || !Wait(lock, RunTiming().pollMs))
            {
                break;
            }
        }
        // On a pause an existing input stays in its slot for ReleaseAll in Pause; only this local
        // reference is handed to m_Work.
        if (!KeepGoing())
        {
            m_Work.Dispose(std::move(input));
            return false;
        }
        if (!connected)
        {
            // An existing input that is not connected loses its slot; a new one is simply dropped.
            if (existing)
            {
                Release(stream);
            }
            m_Work.Dispose(std::move(input));
            continue;
        }
        const Stream_e peer = SrtIpmx::StreamOf(status.streamId);
        const std::string line = StreamIdSeen(stream, status.streamId);
        if (!line.empty())
        {
            m_NoticeDelegate(line);
        }
        // A peer naming none of the four frees the slot of an existing input, and a new input is
        // not kept.
        if (peer == SrtIpmx::STREAM_COUNT)
        {
            if (existing)
            {
                Release(stream);
            }
        }
        else if (existing)
        {
            // An existing input whose peer now reports another stream is released, and the slot
            // gets a fresh input on the next pass.
            if (peer != stream)
            {
                Release(stream);
            }
            else
            {
                // Bind returns early when the slot is already bound, so later passes over a
                // connected input change nothing.
                Bind(stream, input);
            }
        }
        else
        {
            // A new input goes to the slot its peer named, not to slot i. For example, an input
            // made for "video" whose peer reports "audio" replaces whatever was in slot 2.
            Release(peer);
            m_Inputs[peer] = input;
            Bind(peer, input);
        }
        // An input no slot took ends off this lock, which the packet path and the polls take.
        m_Work.Dispose(std::move(input));
    }
    return true;
}

void SrtIpmxReceive::Bind(Stream_e stream, const std::shared_ptr<Qor::SrtRtpInput>& input)
{
    // A null input or an already bound slot is left alone, which keeps each slot at one
    // subscription.
    if (!input || m_Bound[stream])
    {
        return;
    }
    m_Bound[stream] = true;
    switch (stream)
    {
    // The RTP streams use Subscribe and the RTCP ones use SubscribeRtcp. The default case is
    // audio-rtcp.
    case SrtIpmx::STREAM_VIDEO:
        input->Subscribe(Zu::MakeFunctor<&SrtIpmxReceive::PutVideoRtp>(this));
        break;
    case SrtIpmx::STREAM_VIDEO_RTCP:
        input->SubscribeRtcp(Zu::MakeFunctor<&SrtIpmxReceive::PutVideoRtcp>(this));
        break;
    case SrtIpmx::STREAM_AUDIO:
        input->Subscribe(Zu::MakeFunctor<&SrtIpmxReceive::PutAudioRtp>(this));
        break;
    default:
        input->SubscribeRtcp(Zu::MakeFunctor<&SrtIpmxReceive::PutAudioRtcp>(this));
        break;
    }
    // The input is started only after the functor is subscribed.
    input->Start();
}

void SrtIpmxReceive::Unbind(Stream_e stream)
{
    const std::shared_ptr<Qor::SrtRtpInput>& input = m_Inputs[stream];
    if (!input)
    {
        return;
    }
    // Stop waits for a delivery in progress: no packet reaches the functor after it leaves.
    input->Stop();
    // An unbound input is still stopped above, but it has no functor to remove.
    if (!m_Bound[stream])
    {
        return;
    }
    switch (stream)
    {
    case SrtIpmx::STREAM_VIDEO:
        input->Unsubscribe(Zu::MakeFunctor<&SrtIpmxReceive::PutVideoRtp>(this));
        break;
    case SrtIpmx::STREAM_VIDEO_RTCP:
        input->UnsubscribeRtcp(Zu::MakeFunctor<&SrtIpmxReceive::PutVideoRtcp>(this));
        break;
    case SrtIpmx::STREAM_AUDIO:
        input->Unsubscribe(Zu::MakeFunctor<&SrtIpmxReceive::PutAudioRtp>(this));
        break;
    default:
        input->UnsubscribeRtcp(Zu::MakeFunctor<&SrtIpmxReceive::PutAudioRtcp>(this));
        break;
    }
    m_Bound[stream] = false;
}

void SrtIpmxReceive::Release(Stream_e stream)
{
    // Release accepts a Stream_e that may be STREAM_COUNT and ignores it.
    if (stream >= SrtIpmx::STREAM_COUNT)
    {
        return;
    }
    Unbind(stream);
    // Moving the pointer out leaves the slot null, which is what AggregateLocked reads as not
    // present.
    m_Work.Dispose(std::move(m_Inputs[stream]));
}

void SrtIpmxReceive::ReleaseAll()
{
    for (size_t i = 0; i < SrtIpmx::STREAM_COUNT; ++i)
    {
        Release(static_cast<Stream_e>(i));
    }
}

bool SrtIpmxReceive::IsBound(Stream_e stream) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return stream < SrtIpmx::STREAM_COUNT && m_Bound[stream];
}

Qor::SrtInputStatus_t SrtIpmxReceive::GetStatus()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Without a video input the caller gets a default-constructed status and m_SrtStatus is left
    // untouched.
    if (!m_Inputs[SrtIpmx::STREAM_VIDEO])
    {
        return Qor::SrtInputStatus_t();
    }
    m_Inputs[SrtIpmx::STREAM_VIDEO]->GetStatus(m_SrtStatus);
    AggregateLocked();
    return m_SrtStatus;
}

// The video state comes from m_SrtStatus, just filled by the caller, and the other three inputs
// are read fresh. An empty slot counts as not present, which makes the aggregate INVALID.
void SrtIpmxReceive::AggregateLocked()
{
    std::array<SrtIpmx::StreamState_t, SrtIpmx::STREAM_COUNT> states;
    for (size_t i = 0; i < SrtIpmx::STREAM_COUNT; ++i)
    {
        states[i].present = m_Inputs[i] != nullptr;
        if (i == SrtIpmx::STREAM_VIDEO)
        {
            states[i].state = m_SrtStatus.connectionState;
        }
        else if (states[i].present)
        {
            Qor::SrtInputStatus_t other;
            m_Inputs[i]->GetStatus(other);
            states[i].state = other.connectionState;
        }
    }
    m_SrtStatus.connectionState = SrtIpmx::AggregateState(states);
}

void SrtIpmxReceive::UpdateSrtStatus()
{
    bool video;
    Qor::SrtInputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        video = m_Inputs[SrtIpmx::STREAM_VIDEO] != nullptr;
        // The lock is dropped before calling GetStatus, which takes the non-recursive m_Mutex
        // itself. If the video input goes in between, GetStatus returns a default status.
        if (!video)
        {
            status = Srt::DefaultStatus<Qor::SrtInputStatus_t>(m_RunConfig);
        }
    }
    if (video)
    {
        status = GetStatus();
    }
    m_SrtStatusDelegate(status);
}

void SrtIpmxReceive::UpdateBitrateStatus()
{
    uint64_t bitrate = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The sum covers whichever slots hold an input; empty slots add nothing.
        for (const auto& input : m_Inputs)
        {
            if (input)
            {
                bitrate += input->GetCalculatedBitrate(true);
            }
        }
    }
    m_InputStatusDelegate(static_cast<unsigned long>(bitrate));
}

void SrtIpmxReceive::ResetStatistics()
{
    Qor::SrtInputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto& video = m_Inputs[SrtIpmx::STREAM_VIDEO];
        if (!video)
        {
            return;
        }
        // The reset request travels in the status passed to the video input's GetStatus, then is
        // cleared so that later reads do not carry it.
        m_SrtStatus.resetStatistics = true;
        video->GetStatus(m_SrtStatus);
        m_SrtStatus.resetStatistics = false;
        AggregateLocked();
        status = m_SrtStatus;
    }
    m_SrtStatusDelegate(status);
}

void SrtIpmxReceive::ResetLinkStatistics(unsigned long id)
{
    Qor::SrtInputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto& video = m_Inputs[SrtIpmx::STREAM_VIDEO];
        auto link = m_SrtStatus.links.find(id);
        // A link id unknown to the last status is ignored.
        if (!video || link == m_SrtStatus.links.end())
        {
            return;
        }
        link->second.resetStatistics = true;
        video->GetStatus(m_SrtStatus);
        // GetStatus may rewrite the links map, so the first iterator is not reused to clear the
        // flag.
        auto again = m_SrtStatus.links.find(id);
        if (again != m_SrtStatus.links.end())
        {
            again->second.resetStatistics = false;
        }
        AggregateLocked();
        status = m_SrtStatus;
    }
    m_SrtStatusDelegate(status);
}
