/*
 * Holds the table of the four stream ids, the lookup and state helpers built on it, and the
 * connection thread's state machine. StartThread copies the pending timing, clears the invalid-id
 * record and runs the thread. Body then takes m_Mutex, runs one derived Pass and waits
 * passPauseMs. A false result from any of these steps leads to Pause, which releases the
 * connections and marks the thread paused. StopThread turns RUNNING into PAUSE_REQUESTED, wakes
 * any Wait in progress so it returns early, and blocks until Body has paused.
 */
#include "SrtIpmxConnector.h"

#include <algorithm>

namespace SrtIpmx
{
const std::array<std::string, STREAM_COUNT> STREAM_IDS = {"video", "video-rtcp", "audio", "audio-rtcp"};

// Linear search of STREAM_IDS. For example, "audio" matches index 2 and gives STREAM_AUDIO, while
// an id outside the table falls through to STREAM_COUNT.
Stream_e StreamOf(const std::string& streamId)
{
    for (size_t i = 0; i < STREAM_IDS.size(); ++i)
    {
        if (STREAM_IDS[i] == streamId)
        {
            return static_cast<Stream_e>(i);
        }
    }
    return STREAM_COUNT;
}

// Scans in connection order and stops at the first stream that is not fully up. For example, video
// connected and video-rtcp absent gives INVALID even when both audio streams are connected.
Qor::SrtConnectionState_e AggregateState(const std::array<StreamState_t, STREAM_COUNT>& streams)
{
    for (const StreamState_t& stream : streams)
    {
        if (!stream.present)
        {
            return Qor::SRT_CONNECTION_STATE_INVALID;
        }
        if (stream.state != Qor::SRT_CONNECTION_STATE_CONNECTED)
        {
            return stream.state;
        }
    }
    return Qor::SRT_CONNECTION_STATE_CONNECTED;
}

// The text begins with a space or a colon so that the caller's "SRT IPMX receive" prefix reads as
// one sentence. An empty result means the settings are accepted.
std::string Refusal(const Qor::SrtCommonConfig_t& config)
{
    if (config.callMode == Qor::SRT_CALL_MODE_RENDEZVOUS)
    {
        return " invalid call mode: rendezvous cannot carry the four streams; no connection is made.";
    }
    if (config.callMode == Qor::SRT_CALL_MODE_LISTENER && config.bondingMode != Qor::SRT_BONDING_MODE_NONE)
    {
        return ": a bonded listener cannot take the four streams on one port (bond as the caller); no connection "
               "is made.";
    }
    return std::string();
}

// m_State starts PAUSED, so a StopThread before any StartThread finds nothing to ask for and
// returns at once.
Connector::Connector(const std::string& threadName, const Timing_t& timing)
    : m_State(STATE_PAUSED)
    , m_Timing(timing)
    , m_RunTiming(timing)
    , m_Thread(Zu::MakeFunctor<&Connector::Body>(this), threadName, Zu::CThread::GetPriority())
{
}

Connector::~Connector() = default;

void Connector::SetTiming(const Timing_t& timing)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Timing = timing;
}

bool Connector::IsRunning() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_State == STATE_RUNNING;
}

// Example: video meets "foo", so its mark is set, "foo" is stored and the line is returned. Video
// meets "foo" again and gets nothing. Later video gets a valid id, its mark clears, no other
// stream is marked, and the line "valid again (was foo)" is returned with the list emptied.
std::string Connector::StreamIdSeen(Stream_e stream, const std::string& streamId)
{
    if (StreamOf(streamId) == STREAM_COUNT)
    {
        m_MetInvalid[stream] = true;
        if (std::find(m_InvalidSaid.begin(), m_InvalidSaid.end(), streamId) != m_InvalidSaid.end())
        {
            return "";
        }
        m_InvalidSaid.push_back(streamId);
        return "SrtConnection Invalid stream id " + streamId + ".";
    }
    m_MetInvalid[stream] = false;
    // The recovery line is held back while any stream still carries an invalid mark, and it is
    // skipped when nothing was said.
    if (m_InvalidSaid.empty() || std::find(m_MetInvalid.begin(), m_MetInvalid.end(), true) != m_MetInvalid.end())
    {
        return "";
    }
    std::string ids;
    for (const std::string& id : m_InvalidSaid)
    {
        ids += (ids.empty() ? "" : ", ") + id;
    }
    m_InvalidSaid.clear();
    return "SrtConnection stream ids valid again (was " + ids + ").";
}

void Connector::StartThread()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_RunTiming = m_Timing;
        m_State = STATE_RUNNING;
        // A new configuration: what its connections meet is said afresh.
        m_MetInvalid.fill(false);
        m_InvalidSaid.clear();
    }
    m_Thread.Run();
}

void Connector::StopThread()
{
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // Only a running thread is asked to pause. An already requested or paused state goes
        // straight to the wait.
        if (m_State == STATE_RUNNING)
        {
            m_State = STATE_PAUSE_REQUESTED;
            m_Condition.notify_all();
        }
        // Returns once Body's Pause has set PAUSED, so the connections are released before the
        // thread itself is paused.
        m_Condition.wait(lock, [this] { return m_State == STATE_PAUSED; });
    }
    m_Thread.Pause();
}

void Connector::EndThread()
{
    StopThread();
    m_Thread.Cancel();
}

bool Connector::Wait(std::unique_lock<std::mutex>& lock, unsigned int milliseconds)
{
    // The predicate ends the wait early on a pause request or when MayRun turns false. The return
    // value then tells a timeout with work to go on from an early stop.
    m_Condition.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [this] { return m_State != STATE_RUNNING || !MayRun(); });
    return m_State == STATE_RUNNING && MayRun();
}

void Connector::Pause()
{
    // The connections are released before PAUSED is published, because StopThread treats PAUSED as
    // meaning they are already gone.
    ReleaseAll();
    m_State = STATE_PAUSED;
    m_Condition.notify_all();
}

bool Connector::Body()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // An already paused thread returns without calling Pause a second time.
    if (m_State == STATE_PAUSED)
    {
        return false;
    }
    // Short-circuit order: a Pass that stops for a pause skips the pass-to-pass wait, and any
    // false result falls through to Pause.
    if (m_State == STATE_RUNNING && MayRun() && Pass(lock) && Wait(lock, m_RunTiming.passPauseMs))
    {
        return true;
    }
    Pause();
    return false;
}
} // namespace SrtIpmx
