#ifndef SRT_IPMX_CONNECTOR_H
#define SRT_IPMX_CONNECTOR_H

// What both SRT-IPMX workers share: the four streams an IPMX sender has ("video", "video-rtcp",
// "audio", "audio-rtcp"), each carried by an SRT connection of its own that is told apart by its
// stream id; the state the four connections add up to; and the connection thread that makes
// the connections one after another, in that order, and replaces those that fail.
//
// The thread works from a copy of the settings taken when it starts (the configuration path
// changes the worker's own record meanwhile, never the copy). Every wait of the thread (between
// two status reads, between two passes) ends at once when a pause is asked for, so Stop returns
// after at most one Configure or one status read in progress, never after a whole wait; the
// destructor stops the thread this way and then ends it.
//
// Threads: Start, Stop and the settings on the configuration path; the connection thread; the
// derived worker's packet and status paths, which take m_Mutex.

#include "QorSrt.h"

#include "ZuThread.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace SrtIpmx
{
enum Stream_e
{
    STREAM_VIDEO = 0,
    STREAM_VIDEO_RTCP = 1,
    STREAM_AUDIO = 2,
    STREAM_AUDIO_RTCP = 3,
    STREAM_COUNT = 4,
};

// The stream ids in the order the connections are made.
extern const std::array<std::string, STREAM_COUNT> STREAM_IDS;
// The payload of every SRT message of these connections: one RTP packet, whole.
static constexpr uint32_t PAYLOAD_SIZE = 1412;

// The stream of a stream id; STREAM_COUNT for none of the four.
Stream_e StreamOf(const std::string& streamId);

// What one stream's connection looks like to the aggregate: whether it has one, and its state.
struct StreamState_t
{
    bool present = false;
    Qor::SrtConnectionState_e state = Qor::SRT_CONNECTION_STATE_INVALID;
};

// Connected only while all four are present and connected; otherwise the state of the first
// stream, in connection order, that has no connection (invalid) or is not connected.
Qor::SrtConnectionState_e AggregateState(const std::array<StreamState_t, STREAM_COUNT>& streams);

// Why settings cannot carry the four streams, as the rest of a line that starts "SRT IPMX
// receive" or "SRT IPMX transmit"; empty when they can. Rendezvous makes one connection a port.
// A bonded listener keeps its port listening for its group's later members (a link that comes
// back), so the next stream's listener cannot listen there: its first group alone would connect
// and the other three would fail for ever.
std::string Refusal(const Qor::SrtCommonConfig_t& config);

// The waits of the connection thread. A stream's connection is checked every pollMs; a source
// gives a connection up when it is not connected giveUpMs after it was made (a destination
// waits for it without limit); passPauseMs separates two passes over the four streams.
struct Timing_t
{
    unsigned int pollMs = 200;
    unsigned int giveUpMs = 8000;
    unsigned int passPauseMs = 2000;
};

class Connector
{
public:
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Takes effect at the next Start.
    void SetTiming(const Timing_t& timing);
    bool IsRunning() const;

protected:
    Connector(const std::string& threadName, const Timing_t& timing);
    // The derived destructor calls EndThread first: the thread calls into it.
    virtual ~Connector();

    // Runs the thread (the derived worker has stored the copy of its settings).
    void StartThread();
    // Asks for a pause and waits until the thread has released every connection.
    void StopThread();
    // StopThread, then the thread ends.
    void EndThread();

    // For the thread's pass, with m_Mutex held through lock: true while no pause is asked for.
    bool KeepGoing() const
    {
        return m_State == STATE_RUNNING;
    }
    // Waits up to milliseconds, m_Mutex released meanwhile; false when a pause is asked for.
    bool Wait(std::unique_lock<std::mutex>& lock, unsigned int milliseconds);
    // The thread's timing, fixed while it runs.
    const Timing_t& RunTiming() const
    {
        return m_RunTiming;
    }

    // One pass over the four streams, m_Mutex held through lock (a pass may release it while
    // it configures or reads a connection); false when it stopped for a pause.
    virtual bool Pass(std::unique_lock<std::mutex>& lock) = 0;
    // Releases every connection; m_Mutex held.
    virtual void ReleaseAll() = 0;
    // Whether the pass may run at all (a source stops by itself once disabled); m_Mutex held.
    virtual bool MayRun() const
    {
        return true;
    }
    // The stream id a connection made for `stream` reported (m_Mutex held). A peer naming none
    // of the four is said once when it starts to ("SrtConnection Invalid stream id <id>."), not
    // at every pass that meets it again (every 2-3 s while an endpoint waits); the end is said
    // once every stream that met one has connected with a valid id. The line to say, or none.
    std::string StreamIdSeen(Stream_e stream, const std::string& streamId);

    // Guards the connections, the thread state and the derived worker's status record.
    mutable std::mutex m_Mutex;

private:
    enum State_e
    {
        STATE_RUNNING = 0,
        STATE_PAUSE_REQUESTED = 1,
        STATE_PAUSED = 2,
    };

    bool Body();
    // m_Mutex held: releases everything, marks the thread paused, tells the waiting Stop.
    void Pause();

    State_e m_State;
    std::array<bool, STREAM_COUNT> m_MetInvalid{}; // met an invalid id, no valid one since
    std::vector<std::string> m_InvalidSaid;         // the invalid ids said since it began
    std::condition_variable m_Condition;
    Timing_t m_Timing;
    Timing_t m_RunTiming;
    Zu::CThread m_Thread;
};
} // namespace SrtIpmx

#endif
