#ifndef RECEIVER_MONITOR_H
#define RECEIVER_MONITOR_H

// Watches the MAC address of one unicast receiver by ARP. While searching it looks the receiver
// up every search interval; once found it tells its subscribers the address and checks it every
// known interval; a missed check switches back to the search interval, and after 30 missed
// look-ups in a row the subscribers are told the address is lost (an invalid address).
//
// All monitors of the process run their look-ups one after another on one thread,
// "MonitorScheduler". Subscribers are called on that thread, under the monitor's lock (which is
// recursive, so they may call Start or Stop), and on the caller's thread from Configure. The
// look-up itself runs without the lock.

#include "ZuDelegate.h"
#include "ZuFunctor.h"
#include "ZuIpAddress.h"
#include "ZuMacAddress.h"
#include "ZuMutex.h"
#include "ZuSchedule.h"
#include "ZuSharedPtr.h"
#include "ZuThread.h"
#include "ZuThreadStart.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class ReceiverMonitor
{
public:
    // A receiver is lost after this many missed look-ups in a row.
    static constexpr uint64_t MAX_MISSES = 30;

    struct ReceiverMonitorConfig_t
    {
        Zu::CIpAddress ipAddress;
        std::string interfaceName;
        uint64_t knownInterval = 0;   // ms between look-ups while the address is known
        uint64_t searchInterval = 0;  // ms between look-ups while searching
    };

    // The one thread and schedule that run the look-ups of every monitor.
    class MonitorScheduler
    {
    public:
        static MonitorScheduler& Instance();
        ~MonitorScheduler();
        MonitorScheduler(const MonitorScheduler&) = delete;
        MonitorScheduler& operator=(const MonitorScheduler&) = delete;

        Zu::CSchedule::CEvent AddEvent(const Zu::CFunctor<void()>& functor, unsigned int period);

    private:
        MonitorScheduler();
        Zu::CSchedule m_Schedule;
        // Made again at the next event when it could not be made before: every monitor of the
        // process would otherwise look nothing up for good.
        Zu::CScheduleThread m_Thread;
    };

    // How one look-up asks for the receiver's address; it may block the monitors' thread, but
    // should give up soon once `stop` is true, so that the thread goes on to the other monitors.
    // It runs without the monitor's lock, on state it shares: Stop never waits for it, and it
    // may end after its monitor is gone (what it captures must outlive it). The default asks by
    // ARP (Qor::ArpMacAddressFromIpAddress, up to a second towards a silent receiver; opening and
    // closing its packet socket waits for the kernel's RCU grace periods, tens of milliseconds
    // on a busy machine).
    typedef std::function<Zu::CMacAddress(const Zu::CIpAddress&, const std::string&, const std::atomic<bool>& stop)>
        LookUp_t;

    explicit ReceiverMonitor(LookUp_t lookUp = LookUp_t());
    // Stops the monitor first when it still runs.
    ~ReceiverMonitor();
    ReceiverMonitor(const ReceiverMonitor&) = delete;
    ReceiverMonitor& operator=(const ReceiverMonitor&) = delete;

    // Only while no look-up or configuration can report (before Start, after Stop).
    void Subscribe(const Zu::CFunctor<void(const Zu::CMacAddress&)>& functor);
    void Unsubscribe(const Zu::CFunctor<void(const Zu::CMacAddress&)>& functor);

    // Takes the settings and starts over from searching, with the subscribers told the address
    // is unknown (00:00:00:00:00:00); a running monitor is restarted.
    void Configure(const ReceiverMonitorConfig_t& config);
    void Start();
    // When it returns, no look-up of this monitor reports anything until the next Start: one in
    // progress is told to give up and what it finds is dropped. It does not wait for that
    // look-up (it is called on the configuration path, one endpoint after another), only for a
    // report being made.
    void Stop();
    // One look-up, as the schedule runs it (tests call it directly).
    void SendReceiverDiscovery();

    // Missed look-ups in a row while the address is known (for status and tests).
    uint64_t GetMissCount() const;
    // The period of the scheduled look-up: the known or the search interval (for tests).
    uint64_t GetInterval() const;

private:
    // The monitor's state, shared with the look-ups scheduled for it.
    class Core;
    Zu::CSharedPtr<Core> m_pCore;
};

#endif
