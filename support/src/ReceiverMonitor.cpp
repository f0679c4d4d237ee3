#include "ReceiverMonitor.h"

#include "QorArp.h"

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

void ReceiverMonitor::MonitorScheduler::CancelAndWait(const Zu::CSchedule::CEvent& event)
{
    m_Schedule.CancelAndWait(event);
}

ReceiverMonitor::ReceiverMonitor(LookUp_t lookUp)
    : m_LookUp(lookUp ? std::move(lookUp)
                      : LookUp_t([](const Zu::CIpAddress& address, const std::string& interfaceName,
                                    const std::atomic<bool>& stop) {
                            return Qor::ArpMacAddressFromIpAddress(address, interfaceName, Qor::ARP_WAIT_MS, &stop);
                        }))
    , m_KnownInterval(0)
    , m_SearchInterval(0)
    , m_Running(false)
    , m_Stopping(false)
    , m_Mutex("MonitorScheduler")
    , m_MissCount(0)
    , m_Interval(0)
{
}

ReceiverMonitor::~ReceiverMonitor()
{
    Stop();
}

void ReceiverMonitor::Subscribe(const Zu::CFunctor<void(const Zu::CMacAddress&)>& functor)
{
    m_Subscribers.Subscribe(functor);
}

void ReceiverMonitor::Unsubscribe(const Zu::CFunctor<void(const Zu::CMacAddress&)>& functor)
{
    m_Subscribers.Unsubscribe(functor);
}

void ReceiverMonitor::Configure(const ReceiverMonitorConfig_t& config)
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
        // A fresh search: misses counted against the old settings must not carry over, or the
        // first unanswered search would switch to the known interval.
        m_MissCount = 0;
        unknown = m_CurrentMac;
    }
    m_Subscribers(unknown);
    if (wasRunning)
    {
        Start();
    }
}

void ReceiverMonitor::Start()
{
    Lock lock(m_Mutex);
    if (m_Running)
    {
        return;
    }
    m_Running = true;
    m_Stopping = false;
    Reschedule(m_SearchInterval);
}

void ReceiverMonitor::Stop()
{
    Zu::CSchedule::CEvent event;
    // A look-up in progress holds the lock: it gives up first, so neither the lock nor the wait
    // below lasts a look-up towards a receiver that does not answer (a second each, and the
    // stream reader stops monitors one endpoint after another).
    m_Stopping = true;
    {
        Lock lock(m_Mutex);
        if (!m_Running)
        {
            return;
        }
        m_Event.Cancel();
        m_Running = false;
        event = m_Event;
    }
    // A look-up already handed to the scheduler thread may still be about to take the lock;
    // wait for it, so the owner may destroy the monitor once Stop has returned.
    MonitorScheduler::Instance().CancelAndWait(event);
}

void ReceiverMonitor::Reschedule(uint64_t interval)
{
    m_Event.Cancel();
    m_Interval = interval;
    m_Event = MonitorScheduler::Instance().AddEvent(Zu::MakeFunctor<&ReceiverMonitor::SendReceiverDiscovery>(this),
                                                    static_cast<unsigned int>(interval));
}

void ReceiverMonitor::SendReceiverDiscovery()
{
    Lock lock(m_Mutex);
    if (!m_Running || m_Event.IsCancelled())
    {
        return;
    }
    const Zu::CMacAddress found = m_LookUp(m_IpAddress, m_InterfaceName, m_Stopping);
    if (m_Stopping)
    {
        // Given up for a Stop waiting on the lock: not an answer.
        return;
    }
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

uint64_t ReceiverMonitor::GetMissCount() const
{
    Lock lock(m_Mutex);
    return m_MissCount;
}

uint64_t ReceiverMonitor::GetInterval() const
{
    Lock lock(m_Mutex);
    return m_Interval;
}
