#ifndef IPMX_TRANSMIT_DB_H
#define IPMX_TRANSMIT_DB_H

// The endpoint record of one IPMX destination ("IpmxDestination"): it keeps the applied
// QorProto::IpmxDestination, hands changed fields to its worker IpmxTransmit, finds each leg's
// interface (addresses in NetworkManager, raw output in the server's map of outputs), passes the
// route's access units on while enabled, and publishes "IpmxDestinationStatusStream" and
// "IpmxDestinationStreamStatusStream". Routes reach it through AuTransmit.
//
// Status: the status event is written at creation and whenever its connection state changes,
// always with its payload: invalid without an output (disabled, or the plug-in missing) or with
// no leg that names an interface, address and port; connected when every such leg is ready
// (network output configured, and for unicast the receiver's MAC address known); connecting
// otherwise. The stream status carries, every 1000 ms while enabled, the bitrate of the RTP and
// RTCP bytes the output sent, and 0 once when the destination is disabled.
//
// A leg whose interface records or raw output did not exist yet when the record named them is
// taken up as soon as they do: the records' change notifications retry it, and the status timer
// follows the map of outputs (an output that appears, is replaced or goes away), all without a
// record change.
//
// Threads: Set and the binding's interface changes on the stream reader's thread, the status timer on "Scheduler":
// the configuration lock serialises them (the timer skips a tick rather than wait). The AuTransmit
// entries run on the route's threads and read only the enabled flag.

#include "EndpointManager.h"
#include "IpmxRecordBase.h"
#include "EndpointWorker.h"
#include "IpmxTransmit.h"
#include "MediaRecords.h"
#include "NetworkBinding.h"
#include "NetworkAdapterOutput.h"

#include "ipmx-destination-event.pb.h"
#include "ipmx-destination-status-event.pb.h"

#include <cstdint>
#include <functional>
#include <string>

class IpmxTransmitDb : public IpmxRecordBase<QorProto::IpmxDestination, DestinationBase<AuTransmit>>
{
public:
    static constexpr const char* KIND = "IpmxDestination";
    static constexpr const char* STREAM = "IpmxDestinationStream";
    static constexpr const char* MANAGER_LOGGER = "ipmxtransmit.manager";
    static constexpr const char* STATUS_STREAM = "IpmxDestinationStatusStream";
    static constexpr const char* STREAM_STATUS_STREAM = "IpmxDestinationStreamStatusStream";
    static constexpr unsigned int STATUS_PERIOD_MS = 1000;

    // Microseconds of a monotonic clock; the bitrate is measured on it.
    typedef std::function<uint64_t()> Clock_f;

    IpmxTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~IpmxTransmitDb() override;

    // AuTransmit: passed to the worker while enabled.
    void PutVideoAccessUnit(const Qor::AccessUnit& unit) override;
    void PutVideoInfo(const Qor::VideoCodecInfo_t& info) override;
    void PutAudioAccessUnit(const Qor::AccessUnit& unit) override;
    void PutAudioInfo(const Qor::AudioCodecInfo_t& info) override;

    // The field diff; true when something needs the worker's ResetOutput.
    bool SetIpmxDestinationVar(const QorProto::IpmxDestination& record);
    // NetworkManager's change callback.
    // The status timer's body (public for tests that drive it).
    void UpdateIpmxStatus();

    QorProto::IpmxConnectionState GetConnectionState();
    // The leg waits for its interface's records or raw output.
    bool IsLegPending(IpmxTransmit::Leg_e leg) const;
    IpmxTransmit& GetWorker()
    {
        return m_Worker;
    }
    // Replaces the bitrate clock (tests); before the status timer's first tick.
    void SetClock(const Clock_f& clock)
    {
        m_Clock = clock;
    }

private:
    bool ApplyRecord(const QorProto::IpmxDestination& record) override
    {
        return SetIpmxDestinationVar(record);
    }
    void ApplyWorker() override
    {
        m_Worker.ResetOutput(false);
    }
    void StopWorker() override;
    void PublishDisabled() override;
    void Delete();

    static const std::string& LegInterfaceId(const QorProto::IpmxDestination& record, IpmxTransmit::Leg_e leg);
    static NetworkBinding::Options_t BindingOptions();
    // The legs' interfaces as the binding has them: a leg that came late or moved is selected
    // with its output, one that stays gets its new addresses. True when a leg changed.
    bool ApplyLinks() override;
    // Takes the interface and its raw output for the leg; false (the leg left as it was and
    // marked pending) when either is missing.
    bool SelectLeg(IpmxTransmit::Leg_e leg, const std::string& interfaceId);
    // Pending legs whose output may exist now, and outputs that appeared, changed or went.
    bool FollowOutputs();
    QorProto::IpmxConnectionState ComputeState() const;
    // Under the status lock.
    void PublishStateLocked(QorProto::IpmxConnectionState state);
    void PublishStreamStatusLocked(uint64_t bitrate);

    NetworkAdapterOutputMap& m_Outputs;
    IpmxTransmit m_Worker;
    RepeatingTimer m_StatusTimer;
    Clock_f m_Clock;

    // Under the configuration lock: per leg, the interface id that still misses its records or
    // its raw output, and whether only the raw output is missing.
    std::string m_PendingInterface[IpmxTransmit::LEG_COUNT];
    bool m_AwaitingOutput[IpmxTransmit::LEG_COUNT];

    // Under the status lock.
    QorProto::IpmxConnectionState m_State;
    bool m_HaveLastBytes;
    uint64_t m_LastBytes;
    uint64_t m_LastTime;

    // The legs' interfaces (video, audio), and the view each leg was selected with.
    NetworkBinding m_Binding;
    NetworkBinding::View_t m_AppliedViews[2];
};

// The manager of the IPMX destinations: reads "IpmxDestinationStream" and hands these records to
// routes.
typedef KindManager<IpmxTransmitDb, QorProto::IpmxDestinationEvent> IpmxTransmitManager;

#endif
