#ifndef ZIXI_RECEIVE_H
#define ZIXI_RECEIVE_H

// The worker of one Zixi source: collects the source's settings into the input configuration of
// the "zixi-in" plug-in, and while the source is enabled and its interface's link is up holds
// one Zixi input made through the plug-in registry, configured and started. It passes on the
// input's packets and TS packets per Zixi packet (on the input's thread), and from two timers
// (every 1000 ms unless told otherwise) the input's status and bitrate.
//
// Settings mark the configuration dirty; UpdateInput applies what changed in one step: a change
// of receive state or link (or force) builds a new input or takes the input down, a change of the
// configuration alone stops the running input, configures it anew and starts it again. Taking the
// input down hands every status subscriber an all-zero status and every bitrate subscriber 0, so
// a route learns at once that the source lost its stream.
//
// The remote list grows to the remote number a setter names (new remotes get an empty host and
// port 2077) and shrinks only through SetRemoteCount.
//
// Threads: setters, UpdateInput, ResetStatistics and Stop on the configuration path (one thread
// at a time); the input's Configure with the Start after it, and its deletion, on the worker's
// transport work, in order; the timer bodies on the schedule's thread; PutTsPackets and UpdateTpPerZixiStatus on
// the input's thread. The input is created before its timers start and deleted only after both
// have stopped and no run of them is in progress. Subscribers are added before the first input
// exists and removed after the last is gone.

#include "CommonEnums.h"
#include "EndpointWorker.h"
#include "TransportWork.h"

#include "QorZixi.h"

#include "ZuDelegate.h"
#include "ZuFunctor.h"
#include "ZuIpAddress.h"
#include "ZuSchedule.h"

#include <cstdint>
#include <memory>
#include <string>

class ZixiReceive : public ReceiveWorker
{
public:
    static constexpr const char* PLUGIN_KEY = "zixi-in";
    static constexpr uint16_t DEFAULT_REMOTE_PORT = 2077;
    static constexpr unsigned int STATUS_PERIOD_MS = 1000;

    // The packets of each received frame, in one call.
    typedef Zu::CFunctor<void(const Qor::TsPacketSpan&)> PacketFunctor_t;
    typedef Zu::CFunctor<void(unsigned long)> CountFunctor_t;
    typedef Zu::CFunctor<void(const Qor::ZixiInputStatus_t&)> StatusFunctor_t;

    explicit ZixiReceive(Zu::CSchedule& schedule, unsigned int periodMs = STATUS_PERIOD_MS);
    // Takes a running input down.
    ~ZixiReceive() override;

    ZixiReceive(const ZixiReceive&) = delete;
    ZixiReceive& operator=(const ZixiReceive&) = delete;

    // Stops the input's delivery, when there is an input.
    void Stop();

    void Subscribe(const PacketFunctor_t& functor);
    void Unsubscribe(const PacketFunctor_t& functor);
    // The input's bitrate, bits per second.
    void SubscribeInputStatus(const CountFunctor_t& functor);
    void UnsubscribeInputStatus(const CountFunctor_t& functor);
    void SubscribeZixiStatus(const StatusFunctor_t& functor);
    void UnsubscribeZixiStatus(const StatusFunctor_t& functor);
    // TS packets per received Zixi packet.
    void SubscribeTpPerZixi(const CountFunctor_t& functor);
    void UnsubscribeTpPerZixi(const CountFunctor_t& functor);

    void SetStreamId(const std::string& streamId);
    void SetRemoteId(const std::string& remoteId);
    void SetPassword(const std::string& password);
    void SetIgnoreTlsCertError(bool ignore);
    void SetMaxLatency(unsigned long latency);
    void SetDecryptionMode(Qor::ZixiCryptoMode_e mode);
    void SetDecryptionKey(const std::string& key);
    void SetFecOverhead(unsigned long overhead);
    // Dirty only when the address differs from the stored one.
    void SetLocalIpAddress(const Zu::CIpAddress& address);
    // Remote n counts from 1.
    void SetRemoteHost(const std::string& host, unsigned long n);
    void SetRemotePort(uint16_t port, unsigned long n);
    void InsertDefaultRemotes(unsigned long count);
    // Leaves the first `count` remotes; nothing when there are no more.
    void SetRemoteCount(unsigned long count);
    void SetNic(const std::string& name);
    std::string GetNic() const
    {
        return m_Nic;
    }

    // The input's status since the previous reset, to the status subscribers; nothing without an
    // input.
    void ResetStatistics();

    // Bound to the input.
    void PutTsPackets(const Qor::TsPacketSpan& packets);
    void UpdateTpPerZixiStatus(unsigned long count);
    // Timer bodies.
    void UpdateZixiStatus();
    void UpdateBitrateStatus();

    const Qor::ZixiInputConfig_t& GetConfig() const
    {
        return m_Config;
    }
    // Until the configurations and deletions handed over so far have run (tests).
    void WaitForTransport()
    {
        m_Work.Wait();
    }
    // The input, null when there is none (configuration path).
    Qor::ZixiTsInput* GetInput() const
    {
        return m_Input.get();
    }

private:
    // The apply step: a new input when it is to be made anew, else the running one reconfigured.
    void ApplyInput() override;
    void CreateInput();
    void TakeInputDown();
    Qor::ZixiInputRemote_t& Remote(unsigned long n);

    Zu::CDelegate<void(const Qor::TsPacketSpan&)> m_PacketDelegate;
    Zu::CDelegate<void(unsigned long)> m_BitrateDelegate;
    Zu::CDelegate<void(const Qor::ZixiInputStatus_t&)> m_StatusDelegate;
    Zu::CDelegate<void(unsigned long)> m_TpPerZixiDelegate;
    std::string m_Nic;
    const unsigned int m_PeriodMs;
    RepeatingTimer m_StatusTimer;
    RepeatingTimer m_BitrateTimer;
    Qor::ZixiInputConfig_t m_Config;
    std::shared_ptr<Qor::ZixiTsInput> m_Input;
    // The input's Configure and deletion wait for a connect in progress: off the configuration
    // path, in order.
    TransportWork m_Work;
};

#endif
