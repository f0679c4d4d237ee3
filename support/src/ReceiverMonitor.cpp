#include "ReceiverMonitor.h"

#include "QorArp.h"

#include <memory>
#include <utility>

namespace
{
// Holds a Zu::CMutex for a scope.
class Lock
{
public:
    explicit Lock(Zu::CMutex& mutex)
        : m_Mutex(mutex)
    {
        m_Mutex.Lock();
    }
    ~Lock() { m_Mutex.Unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Zu::CMutex& m_Mutex;
};
} // namespace

ReceiverMonitor::MonitorScheduler& ReceiverMonitor::MonitorScheduler::Instance()
{
    static MonitorScheduler scheduler;
    return scheduler;
}

ReceiverMonitor::MonitorScheduler::MonitorScheduler()
    : m_Schedule()
    , m_Thread(m_Schedule, "MonitorScheduler")
{
    m_Thread.Ensure();
}

ReceiverMonitor::MonitorScheduler::~MonitorScheduler()
{
    m_Thread.Cancel();
}

Zu::CSchedule::CEvent ReceiverMonitor::MonitorScheduler::AddEvent(const Zu::CFunctor<void()>& functor,
                                                                  unsigned int period)
{
    m_Thread.Ensure();
    return m_Schedule.AddEvent(functor, period, true);
}

// Everything a look-up touches. The monitor holds it, and so does every event scheduled for it
// (its functor keeps a holder), so a look-up that is still running when its monitor is stopped
// and destroyed finishes on a live object and finds it stopped.
class ReceiverMonitor::Core
{
public:
    explicit Core(LookUp_t lookUp)
        : m_LookUp(std::move(lookUp))
        , m_KnownInterval(0)
        , m_SearchInterval(0)
        , m_Running(false)
        , m_Generation(0)
        , m_Mutex("MonitorScheduler")
        , m_MissCount(0)
        , m_Interval(0)
        , m_pSelf(nullptr)
    {
    }

    // The holder block that owns this object, for the functors of its events.
    void SetSelf(Zu::CPtrRef* self)
    {
        m_pSelf = self;
    }

    void Subscribe(const Zu::CFunctor<void(const Zu::CMacAddress&)>& functor)
    {
        m_Subscribers.Subscribe(functor);
    }

    void Unsubscribe(const Zu::CFunctor<void(const Zu::CMacAddress&)>& functor)
    {
        m_Subscribers.Unsubscribe(functor);
    }

    void Configure(const ReceiverMonitorConfig_t& config)
    {
        bool wasRunning;
        {
            Lock lock(m_Mutex);
            wasRunning = m_Running;
        }
        if (wasRunning)
        {
            Stop();
        }
        Zu::CMacAddress unknown;
        {
            Lock lock(m_Mutex);
            m_IpAddress = config.ipAddress;
            m_InterfaceName = config.interfaceName;
            m_KnownInterval = config.knownInterval;
            m_SearchInterval = config.searchInterval;
            m_CurrentMac = Zu::CMacAddress(std::string("000000000000"));
            // A fresh search: misses counted against the old settings must not carry over, or
            // the first unanswered search would switch to the known interval.
            m_MissCount = 0;
            unknown = m_CurrentMac;
        }
        m_Subscribers(unknown);
        if (wasRunning)
        {
            Start();
        }
    }

    void Start()
    {
        Lock lock(m_Mutex);
        if (m_Running)
        {
            return;
        }
        m_Running = true;
        Reschedule(m_SearchInterval);
    }

    void Stop()
    {
        Lock lock(m_Mutex);
        if (!m_Running)
        {
            return;
        }
        m_Event.Cancel();
        // The event holds this object (its functor): the object must not hold the event too, or
        // neither would ever go.
        m_Event = Zu::CSchedule::CEvent();
        m_Running = false;
        // A look-up in progress belongs to the run that ends here: it gives up, and what it
        // brings back is dropped (the generation moved on).
        ++m_Generation;
        if (m_pLookUpStop)
        {
            m_pLookUpStop->store(true);
        }
    }

    void SendReceiverDiscovery()
    {
        Zu::CIpAddress address;
        std::string interfaceName;
        uint64_t generation = 0;
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
        {
            Lock lock(m_Mutex);
            if (!m_Running || m_Event.IsCancelled())
            {
                return;
            }
            address = m_IpAddress;
            interfaceName = m_InterfaceName;
            generation = m_Generation;
            m_pLookUpStop = stop;
        }
        // Without the lock: Stop, on the configuration path, never waits for a look-up (ARP
        // towards a silent receiver, and the socket's opening and closing).
        const Zu::CMacAddress found = m_LookUp(address, interfaceName, *stop);
        Lock lock(m_Mutex);
        if (m_pLookUpStop == stop)
        {
            m_pLookUpStop.reset();
        }
        if (!m_Running || generation != m_Generation || stop->load())
        {
            // Stopped (or restarted) meanwhile: not an answer for the run now in force.
            return;
        }
        Apply(found);
    }

    uint64_t GetMissCount() const
    {
        Lock lock(m_Mutex);
        return m_MissCount;
    }

    uint64_t GetInterval() const
    {
        Lock lock(m_Mutex);
        return m_Interval;
    }

private:
    // Under the lock: what one look-up found.
    void Apply(const Zu::CMacAddress& found)
    {
        if (!m_CurrentMac.IsValid())
        {
            if (found.IsValid())
            {
                m_MissCount = 0;
                m_Subscribers(found);
                m_CurrentMac = found;
                Reschedule(m_KnownInterval);
            }
            else if (m_MissCount != 0)
            {
                m_MissCount = 0;
                Reschedule(m_KnownInterval);
            }
            return;
        }
        if (found.IsValid())
        {
            if (m_MissCount != 0)
            {
                // Answered again after misses: back to the known pace, nothing to tell.
                m_MissCount = 0;
                Reschedule(m_KnownInterval);
            }
            return;
        }
        ++m_MissCount;
        if (m_MissCount == 1)
        {
            Reschedule(m_SearchInterval);
        }
        if (m_MissCount >= MAX_MISSES)
        {
            m_Subscribers(found);
            m_CurrentMac = found;
            m_MissCount = 0;
        }
    }

    // Under the lock.
    void Reschedule(uint64_t interval)
    {
        m_Event.Cancel();
        m_Interval = interval;
        typedef Zu::INTERNAL::CMemberFunctorFactory0<Core, void> Factory_t;
        // The event holds this object for as long as it may run.
        const Zu::CFunctor<void()> lookUp(this, &Factory_t::Wrapper<&Core::SendReceiverDiscovery>, m_pSelf);
        m_Event = MonitorScheduler::Instance().AddEvent(lookUp, static_cast<unsigned int>(interval));
    }

    LookUp_t m_LookUp;
    Zu::CDelegate<void(const Zu::CMacAddress&)> m_Subscribers;
    Zu::CIpAddress m_IpAddress;
    std::string m_InterfaceName;
    uint64_t m_KnownInterval;
    uint64_t m_SearchInterval;
    bool m_Running;
    // Moves on at every Stop: a look-up of an earlier run reports nothing.
    uint64_t m_Generation;
    // The stop of the look-up in progress, if any.
    std::shared_ptr<std::atomic<bool>> m_pLookUpStop;
    Zu::CSchedule::CEvent m_Event;
    Zu::CMacAddress m_CurrentMac;
    mutable Zu::CMutex m_Mutex;
    uint64_t m_MissCount;
    uint64_t m_Interval;
    Zu::CPtrRef* m_pSelf;
};

ReceiverMonitor::ReceiverMonitor(LookUp_t lookUp)
    : m_pCore(new Core(lookUp ? std::move(lookUp)
                              : LookUp_t([](const Zu::CIpAddress& address, const std::string& interfaceName,
                                            const std::atomic<bool>& stop) {
                                    return Qor::ArpMacAddressFromIpAddress(address, interfaceName, Qor::ARP_WAIT_MS,
                                                                           &stop);
                                })))
{
    m_pCore->SetSelf(m_pCore.GetRef());
}

ReceiverMonitor::~ReceiverMonitor()
{
    Stop();
}

void ReceiverMonitor::Subscribe(const Zu::CFunctor<void(const Zu::CMacAddress&)>& functor)
{
    m_pCore->Subscribe(functor);
}

void ReceiverMonitor::Unsubscribe(const Zu::CFunctor<void(const Zu::CMacAddress&)>& functor)
{
    m_pCore->Unsubscribe(functor);
}

void ReceiverMonitor::Configure(const ReceiverMonitorConfig_t& config)
{
    m_pCore->Configure(config);
}

void ReceiverMonitor::Start()
{
    m_pCore->Start();
}

void ReceiverMonitor::Stop()
{
    m_pCore->Stop();
}

void ReceiverMonitor::SendReceiverDiscovery()
{
    m_pCore->SendReceiverDiscovery();
}

uint64_t ReceiverMonitor::GetMissCount() const
{
    return m_pCore->GetMissCount();
}

uint64_t ReceiverMonitor::GetInterval() const
{
    return m_pCore->GetInterval();
}
