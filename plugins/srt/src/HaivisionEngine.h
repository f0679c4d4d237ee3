#ifndef HAIVISION_ENGINE_H
#define HAIVISION_ENGINE_H

// The worker-thread protocol shared by the SRT receive and send engines.
//
// One worker thread per engine makes and keeps the connection: it connects the socket, and
// re-creates the socket after every failure (pausing after a disconnection, a rejection or any
// other error). The server's threads configure, poll and delete the engine; everything they
// share with the worker is guarded by one mutex and signalled through one condition variable,
// notified whenever an operation that changed something leaves.
//
// The socket is held by shared pointer: the worker keeps its own reference while it connects
// or reads with the mutex released, so a socket replaced or closed meanwhile stays a valid
// object until the worker is done with it; the worker then finds it is no longer current (or
// closed) and drops what it got from it.
//
// Connection state: 0 invalid (no usable socket), 1 connecting, 2 connected; kept for the
// engine and for every configured link. Thread state: 0 running, 1 pause requested, 2 paused,
// 3 sleep requested, 4 asleep (3 and 4: the send engine while Configure replaces its socket).

#include "HaivisionLog.h"
#include "HaivisionSrtSocket.h"
#include "HaivisionTimings.h"

#include "QorScopeExit.h"
#include "QorSrt.h"

#include "ZuPrintf.h"
#include "ZuThread.h"
#include "ZuUncopyable.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

template<typename Socket, typename Config, typename Status>
class HaivisionEngine : private Zu::CUncopyable
{
public:
    enum ThreadState_e
    {
        THREAD_RUNNING = 0,
        THREAD_PAUSE_REQUESTED = 1,
        THREAD_PAUSED = 2,
        THREAD_SLEEP_REQUESTED = 3,
        THREAD_ASLEEP = 4,
    };

    explicit HaivisionEngine(const char* threadName)
        : m_ConnectionState(Qor::SRT_CONNECTION_STATE_INVALID)
        , m_ConnectionError(Qor::SRT_CONNECTION_ERROR_NONE)
        , m_Reconnections(0)
        , m_ThreadState(THREAD_RUNNING)
        , m_Closing(false)
        , m_DelayForConfig(false)
        , m_Configuring(false)
        , m_Log(std::make_shared<HaivisionLog>())
        , m_Thread(Zu::MakeFunctor<&HaivisionEngine::CheckThreadState>(this), threadName, Zu::CThread::GetPriority())
    {
    }

    virtual ~HaivisionEngine() = default;

    void SetTimings(const HaivisionTimings_t& timings)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Timings = timings;
    }

    Qor::SrtConnectionState_e GetConnectionState()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_ConnectionState;
    }

    // The engine's part of the status query: connected, the socket fills the record; otherwise
    // the record is replaced by one that lists every configured link with its state and error.
    bool GetStatus(Status& status)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (status.resetStatistics)
        {
            m_Reconnections = 0;
            m_ConnectionError = Qor::SRT_CONNECTION_ERROR_NONE;
            for (auto& entry : m_LinkConnectionError)
            {
                entry.second = Qor::SRT_CONNECTION_ERROR_NONE;
            }
        }
        if (m_ConnectionState == Qor::SRT_CONNECTION_STATE_CONNECTED && m_Socket)
        {
            // Links of an earlier configuration are no links of this connection.
            for (auto it = status.links.begin(); it != status.links.end();)
            {
                it = m_Config.links.count(it->first) == 0 ? status.links.erase(it) : std::next(it);
            }
            m_Socket->GetStats(status);
            m_Socket->GetStatus(status);
        }
        else
        {
            status = Status();
            for (const auto& link : m_Config.links)
            {
                status.links[link.first];
            }
            for (const auto& entry : m_LinkConnectionState)
            {
                status.links[entry.first].connectionState = entry.second;
            }
            for (const auto& entry : m_LinkConnectionError)
            {
                status.links[entry.first].connectionError = entry.second;
            }
            FillUnconnectedStatus(status);
        }
        status.connectionState = m_ConnectionState;
        status.reconnections = m_Reconnections;
        status.connectionError = m_ConnectionError;
        return true;
    }

protected:
    // Derived classes: a connected pass of the worker (with the lock held), and hooks for the
    // socket's life.
    virtual void CheckConnected(std::unique_lock<std::mutex>& lock) = 0;
    virtual void OnSocketCreated(Socket&) {}
    virtual void OnSocketDropped(Socket&) {}
    virtual void OnConnected() {}
    virtual void FillUnconnectedStatus(Status&) {}
    // A change other than of the links that needs the long pause.
    virtual bool OtherChangeNeedsPause(const Config&) const
    {
        return false;
    }

    void StartThread()
    {
        m_Thread.Run();
    }

    void NotifyAll()
    {
        m_Condition.notify_all();
    }

    Qor::ScopeExit NotifyOnExit()
    {
        return Qor::ScopeExit(Zu::MakeFunctor<&HaivisionEngine::NotifyAll>(this));
    }

    void SetLinkStates(Qor::SrtConnectionState_e state)
    {
        for (const auto& link : m_Config.links)
        {
            m_LinkConnectionState[link.first] = state;
        }
    }

    void SetLinkErrors(Qor::SrtConnectionError_e error)
    {
        for (const auto& link : m_Config.links)
        {
            m_LinkConnectionError[link.first] = error;
        }
    }

    // The worker's pauses (after a failed attempt, while parked, during a reconfiguration):
    // up to ms with the lock released, ended at once by whatever the worker must answer: a
    // close (a stop or a new configuration), a socket made or dropped, or a new thread state.
    // A stop of an engine whose listener can never listen (its port taken) thus returns at
    // once rather than after the rest of the retry pause.
    void PauseUnlocked(std::unique_lock<std::mutex>& lock, unsigned int ms)
    {
        const bool closing = m_Closing;
        const int threadState = m_ThreadState;
        const std::shared_ptr<Socket> socket = m_Socket;
        m_Condition.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return m_Closing != closing || m_ThreadState != threadState || m_Socket != socket;
        });
    }

    bool CheckThreadState()
    {
        const Qor::ScopeExit notify = NotifyOnExit();
        std::unique_lock<std::mutex> lock(m_Mutex);
        switch (m_ThreadState)
        {
        case THREAD_PAUSE_REQUESTED:
        case THREAD_PAUSED:
            m_ThreadState = THREAD_PAUSED;
            return false;
        case THREAD_SLEEP_REQUESTED:
            m_ThreadState = THREAD_ASLEEP;
            return true;
        case THREAD_ASLEEP:
            PauseUnlocked(lock, m_Timings.sleepNap);
            return true;
        default:
            CheckClosing(lock);
            return true;
        }
    }

    void CheckClosing(std::unique_lock<std::mutex>& lock)
    {
        if (!m_Closing)
        {
            CheckConnectionState(lock);
            return;
        }
        if (m_Socket)
        {
            DestroySocket();
            return;
        }
        if (m_DelayForConfig)
        {
            PauseUnlocked(lock, m_Timings.retryPause);
            return;
        }
        // Nothing left to destroy: wait for the configuring caller to go on.
        m_Condition.wait(lock);
    }

    void CheckConnectionState(std::unique_lock<std::mutex>& lock)
    {
        switch (m_ConnectionState)
        {
        case Qor::SRT_CONNECTION_STATE_INVALID:
            m_Condition.wait(lock);
            break;
        case Qor::SRT_CONNECTION_STATE_CONNECTING:
            Connect(lock);
            break;
        default:
            CheckConnected(lock);
            break;
        }
    }

    // True when the worker's socket is still the engine's and not closed.
    bool IsCurrent(const std::shared_ptr<Socket>& socket) const
    {
        return socket && socket == m_Socket && !m_Closing;
    }

    void Connect(std::unique_lock<std::mutex>& lock)
    {
        const std::shared_ptr<Socket> socket = m_Socket;
        if (!socket)
        {
            return;
        }
        lock.unlock();
        socket->Connect();
        lock.lock();
        // Replaced or closed meanwhile (a new configuration, the end): not a failed attempt.
        if (!IsCurrent(socket))
        {
            return;
        }
        const int state = socket->GetSocketState();
        if (state == 2)
        {
            m_ConnectionState = Qor::SRT_CONNECTION_STATE_CONNECTED;
            m_ConnectionError = Qor::SRT_CONNECTION_ERROR_NONE;
            m_Log->Reset();
            OnConnected();
            return;
        }
        if (state == 1)
        {
            m_ConnectionError = Qor::SRT_CONNECTION_ERROR_REJECTED;
        }
        else
        {
            m_ConnectionError = socket->GetLastConnectionError();
        }
        SetLinkErrors(m_ConnectionError);
        RecreateSocket();
        if (m_ConnectionError == Qor::SRT_CONNECTION_ERROR_DISCONNECTED ||
            m_ConnectionError == Qor::SRT_CONNECTION_ERROR_REJECTED || m_ConnectionError == Qor::SRT_CONNECTION_ERROR_OTHER)
        {
            PauseUnlocked(lock, m_Timings.retryPause);
        }
    }

    std::shared_ptr<Socket> MakeSocket(const Config& config)
    {
        std::shared_ptr<Socket> socket = std::make_shared<Socket>(config, m_Log);
        socket->SetReestablishInterval(m_Timings.reestablishInterval);
        return socket;
    }

    void DropSocket()
    {
        if (m_Socket)
        {
            OnSocketDropped(*m_Socket);
            m_Socket.reset();
        }
    }

    // Worker, under the lock.
    void RecreateSocket()
    {
        if (m_Configuring)
        {
            Zu::MyPrintf("%s(): Do not need recreate socket during the configuration.", "RecreateSocket");
            return;
        }
        DropSocket();
        m_Socket = MakeSocket(m_Config);
        OnSocketCreated(*m_Socket);
        m_ConnectionState = Qor::SRT_CONNECTION_STATE_CONNECTING;
        SetLinkStates(Qor::SRT_CONNECTION_STATE_CONNECTING);
        ++m_Reconnections;
        if (m_ConnectionError == Qor::SRT_CONNECTION_ERROR_DISCOVERY_TIMEOUT && m_Config.discoveryTimeout == 0)
        {
            // A timeout under an unlimited setting is no error.
            --m_Reconnections;
            m_ConnectionError = Qor::SRT_CONNECTION_ERROR_NONE;
            SetLinkErrors(Qor::SRT_CONNECTION_ERROR_NONE);
        }
    }

    // Under the lock.
    void DestroySocket()
    {
        m_ConnectionState = Qor::SRT_CONNECTION_STATE_INVALID;
        SetLinkStates(Qor::SRT_CONNECTION_STATE_INVALID);
        DropSocket();
        m_Reconnections = 0;
    }

    // Caller's thread. A configuration whose socket cannot be made (a refused option, a
    // failed bind, rendezvous with bonding) leaves the engine idle with the previous
    // configuration and the error "other": nothing connects until the next Configure.
    void CreateSocket(const Config& config)
    {
        const Qor::ScopeExit notify = NotifyOnExit();
        std::lock_guard<std::mutex> lock(m_Mutex);
        DropSocket();
        m_Log->Reset();
        std::shared_ptr<Socket> socket = MakeSocket(config);
        if (!socket->IsMade())
        {
            m_ConnectionState = Qor::SRT_CONNECTION_STATE_INVALID;
            SetLinkStates(Qor::SRT_CONNECTION_STATE_INVALID);
            m_ConnectionError = Qor::SRT_CONNECTION_ERROR_OTHER;
            SetLinkErrors(Qor::SRT_CONNECTION_ERROR_OTHER);
            return;
        }
        m_Config = config;
        m_EverConfigured = true;
        // Only the links of this configuration are reported from now on.
        m_LinkConnectionState.clear();
        m_LinkConnectionError.clear();
        m_Socket = socket;
        OnSocketCreated(*m_Socket);
        m_ConnectionState = Qor::SRT_CONNECTION_STATE_CONNECTING;
        m_ConnectionError = Qor::SRT_CONNECTION_ERROR_NONE;
        SetLinkStates(Qor::SRT_CONNECTION_STATE_CONNECTING);
        SetLinkErrors(Qor::SRT_CONNECTION_ERROR_NONE);
    }

    // Caller's thread: closing makes a blocked connect, accept or read return; the worker then
    // destroys the socket.
    void CloseSocket()
    {
        const Qor::ScopeExit notify = NotifyOnExit();
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Socket)
        {
            return;
        }
        m_Closing = true;
        OnSocketDropped(*m_Socket);
        m_Socket->Close();
    }

    void DelayForConfigChanging(const Config& config)
    {
        bool changed;
        unsigned int longPause;
        unsigned int shortPause;
        std::function<void(unsigned int)> takePause;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // A first configuration has no earlier connection for the far end to see go.
            changed = false;
            if (m_EverConfigured)
            {
                changed = OtherChangeNeedsPause(config) || config.links.size() != m_Config.links.size();
                for (auto a = config.links.begin(), b = m_Config.links.cbegin();
                     !changed && a != config.links.end(); ++a, ++b)
                {
                    changed = a->first != b->first || !(a->second.localIp == b->second.localIp) ||
                              !(a->second.localIpV6 == b->second.localIpV6);
                }
            }
            longPause = m_Timings.reconfigurePause;
            shortPause = m_Timings.bondedCallerPause;
            takePause = m_Timings.takePause;
        }
        const auto pause = [&takePause](unsigned int milliseconds) {
            if (takePause)
            {
                takePause(milliseconds);
            }
            else
            {
                Zu::CThread::Sleep(milliseconds);
            }
        };
        if (changed)
        {
            m_DelayForConfig = true;
            pause(longPause);
            m_DelayForConfig = false;
        }
        else if (config.bondingMode != Qor::SRT_BONDING_MODE_NONE && config.callMode == Qor::SRT_CALL_MODE_CALLER)
        {
            pause(shortPause);
        }
    }

    void WaitForConnectionInvalid()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Condition.wait(lock, [this] { return m_ConnectionState == Qor::SRT_CONNECTION_STATE_INVALID && !m_Socket; });
        m_Closing = false;
    }

    void SetThreadState(ThreadState_e state)
    {
        const Qor::ScopeExit notify = NotifyOnExit();
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ThreadState = state;
    }

    void WaitForThreadState(ThreadState_e state)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Condition.wait(lock, [this, state] { return m_ThreadState == state; });
    }

    // The end of the worker. The worker calls virtual operations, so the most-derived class
    // must end it first thing in its destructor, before any base destructor changes the
    // object's type under it; later calls do nothing.
    void StopThread()
    {
        if (m_Stopped)
        {
            return;
        }
        m_Stopped = true;
        CloseSocket();
        WaitForConnectionInvalid();
        SetThreadState(THREAD_PAUSE_REQUESTED);
        WaitForThreadState(THREAD_PAUSED);
        m_Thread.Cancel();
    }

    std::shared_ptr<Socket> m_Socket;
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    Qor::SrtConnectionState_e m_ConnectionState;
    std::map<unsigned long, Qor::SrtConnectionState_e> m_LinkConnectionState;
    Qor::SrtConnectionError_e m_ConnectionError;
    std::map<unsigned long, Qor::SrtConnectionError_e> m_LinkConnectionError;
    Config m_Config;
    // A configuration has been applied (a socket made) at least once.
    bool m_EverConfigured = false;
    uint64_t m_Reconnections;
    int m_ThreadState;
    bool m_Closing;
    std::atomic<bool> m_DelayForConfig;
    std::atomic<bool> m_Configuring;
    HaivisionTimings_t m_Timings;
    bool m_Stopped = false; // the worker has ended (owner's thread only)
    std::shared_ptr<HaivisionLog> m_Log;
    Zu::CThread m_Thread;
};

#endif
