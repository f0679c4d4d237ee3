/*
 * Sends a route's audio and video as NDI through one sender that only a dedicated thread touches.
 * The Put calls retime each unit on the output timeline under m_ConvertMutex and feed the
 * converters. The converters' frames arrive in ReceiveNdiFrame, which queues them only while
 * m_Sending is set and frees them otherwise. The setters only edit m_Config; ResetOutput copies it
 * with the wanted state into m_Plan, closes and empties the queue, and wakes the thread. Each
 * OutputProcess pass either rebuilds the sender from the plan or sends one queued frame, and a
 * pending restart is taken before any queued frame.
 */
#include "NdiTransmit.h"

#include "ZuFunctor.h"

#include <chrono>

NdiTransmit::NdiTransmit(std::shared_ptr<Qor::NdiModule> module, unsigned int restartPauseMs)
    : m_pModule(std::move(module))
    , m_RestartPauseMs(restartPauseMs)
    , m_WantedState(Common::ENABLE_DISABLED)
    , m_AppliedState(Common::ENABLE_DISABLED)
    , m_Dirty(false)
    , m_OutputTime("NDI destination")
    , m_Clock(&Qor::SystemMediaClock::Instance())
    , m_Queue(QUEUE_BOUND, OVERFLOW_LINE)
    , m_RestartPending(false)
    , m_Sending(false)
    , m_Quit(false)
    , m_RestartsDone(0)
    , m_SentFrames(0)
    , m_Thread(Zu::MakeFunctor<&NdiTransmit::OutputProcess>(this), "NdiOutputProcess", Zu::CThread::GetPriority())
{
    // These defaults are what the first ResetOutput hands over when no setter has been called.
    m_Config.name = DEFAULT_NAME;
    m_Config.groups = DEFAULT_GROUPS;
    m_Config.videoEnabled = true;
    m_Config.audioEnabled = true;
    m_Config.metadataEnabled = true;
    // Always subscribed: a frame made while nothing is sent is dropped here rather than left to
    // a subscription that would change while the route converts.
    m_VideoConverter.Subscribe(Zu::MakeFunctor<&NdiTransmit::ReceiveNdiFrame>(this));
    m_AudioConverter.Subscribe(Zu::MakeFunctor<&NdiTransmit::ReceiveNdiFrame>(this));
    // The thread is started last, once the defaults and the subscriptions are in place.
    m_Thread.Run();
}

NdiTransmit::~NdiTransmit()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // m_Sending is cleared together with m_Quit, so no converter frame is queued once the
        // thread is told to end.
        m_Quit = true;
        m_Sending = false;
    }
    m_Wake.notify_all();
    m_Thread.Cancel();
    // The thread has ended: the sender is this thread's now. Its destruction stops the SDK
    // sender.
    if (m_pOutput)
    {
        m_pOutput->Stop();
        m_pOutput.reset();
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Queue.Clear();
}

void NdiTransmit::SetName(const std::string& name)
{
    m_Config.name = name;
    // Not locked, because only the configuration path touches m_Config until ResetOutput copies it
    // under m_Mutex.
    m_Dirty = true;
}

void NdiTransmit::SetGroup(const std::string& group)
{
    m_Config.groups = group;
    m_Dirty = true;
}

void NdiTransmit::SetEnableVideo(bool enable)
{
    m_Config.videoEnabled = enable;
    m_Dirty = true;
}

void NdiTransmit::SetEnableAudio(bool enable)
{
    m_Config.audioEnabled = enable;
    m_Dirty = true;
}

void NdiTransmit::SetEnableMetadata(bool enable)
{
    m_Config.metadataEnabled = enable;
    m_Dirty = true;
}

void NdiTransmit::ResetOutput(bool force)
{
    // For example, with enabled wanted, enabled applied, no setter called and force false, nothing
    // is handed over and the running sender keeps its queue.
    if (m_AppliedState != m_WantedState || m_Dirty || force)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // The plan is a copy, so the setters can keep editing m_Config while the thread reads
            // m_Plan.
            m_Plan.enabled = m_WantedState == Common::ENABLE_ENABLED;
            m_Plan.config = m_Config;
            m_RestartPending = true;
            // Nothing more is queued for the sender that goes.
            m_Sending = false;
            m_Queue.Clear();
        }
        m_Wake.notify_all();
    }
    // Updated even when nothing was handed over, so the next call compares against the current
    // state.
    m_Dirty = false;
    m_AppliedState = m_WantedState;
}

void NdiTransmit::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    std::lock_guard<std::mutex> lock(m_ConvertMutex);
    Qor::OutputTimeline::Times_t times;
    // A unit without a valid PTS bypasses the timeline and goes to the converter without retimed
    // PTS and DTS.
    if (!unit.GetPts().IsValid())
    {
        m_VideoConverter.ReceiveAccessUnit(unit);
    }
    else if (m_OutputTime.Place(Qor::OutputTimeline::VIDEO, unit.GetPts(), unit.GetDts(), m_Clock.load()->Now(), times))
    {
        // When Place returns false, the unit is dropped before conversion.
        m_VideoConverter.ReceiveAccessUnit(unit, times.m_Pts, times.m_Dts);
    }
}

void NdiTransmit::PutVideoInfo(const Qor::VideoCodecInfo_t& info)
{
    std::lock_guard<std::mutex> lock(m_ConvertMutex);
    m_VideoConverter.ReceiveCodecInfo(info);
}

void NdiTransmit::PutAudioAccessUnit(const Qor::AccessUnit& unit)
{
    std::lock_guard<std::mutex> lock(m_ConvertMutex);
    Qor::OutputTimeline::Times_t times;
    if (!unit.GetPts().IsValid())
    {
        m_AudioConverter.ReceiveAccessUnit(unit);
    }
    else if (m_OutputTime.Place(Qor::OutputTimeline::AUDIO, unit.GetPts(), unit.GetDts(), m_Clock.load()->Now(), times))
    {
        m_AudioConverter.ReceiveAccessUnit(unit, times.m_Pts, times.m_Dts);
    }
}

void NdiTransmit::PutAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    std::lock_guard<std::mutex> lock(m_ConvertMutex);
    m_AudioConverter.ReceiveCodecInfo(info);
}

void NdiTransmit::ReceiveNdiFrame(const Qor::NdiFrame_t& frame)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The decision to queue is made under m_Mutex, so a frame cannot enter the queue after
        // ResetOutput has cleared it.
        if (m_Sending)
        {
            m_Queue.Push(frame);
            m_Wake.notify_one();
            return;
        }
    }
    // The frame belongs to this worker, so dropping it means destroying it here.
    Qor::DestroyNdiFrameRecord(frame);
}

bool NdiTransmit::OutputProcess()
{
    Qor::NdiFrame_t frame{Qor::NDI_FRAME_NONE, nullptr};
    Plan_t plan;
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // The thread sleeps until it has to end, has a plan to apply or has a frame to send.
        m_Wake.wait(lock, [this] { return m_Quit || m_RestartPending || !m_Queue.IsEmpty(); });
        if (m_Quit)
        {
            return false;
        }
        if (!m_RestartPending)
        {
            // One frame is taken per pass, so a restart handed over in the meantime is seen at the
            // next pass.
            m_Queue.Pop(frame);
        }
        else
        {
            m_RestartPending = false;
            plan = m_Plan;
        }
    }
    // A null frame means this pass took the plan instead of a frame.
    if (frame.frame != nullptr)
    {
        Send(frame);
        // A frame is destroyed after Send whether or not a sender exists.
        Qor::DestroyNdiFrameRecord(frame);
        return true;
    }
    Restart(plan);
    return true;
}

void NdiTransmit::Restart(const Plan_t& plan)
{
    if (m_pOutput)
    {
        m_pOutput->Stop();
        m_pOutput.reset();
        // The old sender is gone; its receivers notice before one of the same name returns.
        std::unique_lock<std::mutex> lock(m_Mutex);
        // wait_for returns true only when m_Quit has been set, so destruction during the pause
        // skips making a new sender.
        if (m_Wake.wait_for(lock, std::chrono::milliseconds(m_RestartPauseMs), [this] { return m_Quit; }))
        {
            return;
        }
    }
    bool started = false;
    // A disabled plan or a missing module leaves no sender, and started stays false.
    if (plan.enabled && m_pModule)
    {
        m_pOutput = m_pModule->CreateNdiOutput();
        if (m_pOutput)
        {
            m_pOutput->Configure(plan.config);
            // A failed Start keeps the output object but leaves m_Sending false, so no frame
            // reaches it.
            started = m_pOutput->Start();
        }
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_RestartsDone;
    // A newer plan waiting, or the end, keeps the queue closed.
    m_Sending = started && !m_RestartPending && !m_Quit;
}

void NdiTransmit::Send(const Qor::NdiFrame_t& frame)
{
    if (!m_pOutput)
    {
        return;
    }
    // A frame of an unknown type is not counted as sent.
    switch (frame.type)
    {
    case Qor::NDI_FRAME_VIDEO:
        m_pOutput->SetOutputVideo(*static_cast<Qor::VideoFrame_t*>(frame.frame));
        break;
    case Qor::NDI_FRAME_AUDIO:
        m_pOutput->SetOutputAudio(*static_cast<Qor::AudioFrame_t*>(frame.frame));
        break;
    case Qor::NDI_FRAME_METADATA:
        m_pOutput->SetOutputMetadata(*static_cast<Qor::MetadataFrame_t*>(frame.frame));
        break;
    default:
        return;
    }
    // Atomic because GetSentFrames reads the count from other threads.
    m_SentFrames.fetch_add(1);
}

bool NdiTransmit::IsSending() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Sending;
}

uint64_t NdiTransmit::GetRestartsDone() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_RestartsDone;
}

size_t NdiTransmit::GetQueuedFrames() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Queue.GetSize();
}

uint64_t NdiTransmit::GetQueueOverflows() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Queue.GetOverflows();
}
