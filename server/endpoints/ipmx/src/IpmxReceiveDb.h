#ifndef IPMX_RECEIVE_DB_H
#define IPMX_RECEIVE_DB_H

// The endpoint record of one IPMX source ("IpmxSource"): it keeps the applied
// QorProto::IpmxSource, hands changed fields to its worker IpmxReceive, follows the interfaces
// its legs name, passes the worker's access units and codec information to routes (AuReceive)
// while enabled, and publishes "IpmxSourceStatusStream" and "IpmxSourceStreamStatusStream".
//
// `selectedIpmxSource` names the one sender heard (its address); empty hears any sender. A value
// that is not an IPv4 address is refused with a log line and the source stays stopped until a
// record gives a usable one: hearing every host instead would let any sender on the group in.
//
// A leg whose interface records are missing is left out (the other leg runs alone) and taken up
// as soon as the records arrive, without a record change.
//
// Status: the status event is written at creation and whenever the worker's connection state
// changes, always with its payload. The stream status carries the input's bitrate every
// 1000 ms while the input exists, 0 when it goes, and 0 when a record leaves the source
// disabled.
//
// Threads: Set and the binding's interface changes on the stream reader's thread under the configuration lock; the
// worker's reports on "Scheduler" (and at teardown on the configuration path) under the status
// lock; units and codec information on the input's receive thread, without a lock.

#include "EndpointManager.h"
#include "IpmxRecordBase.h"
#include "IpmxReceive.h"
#include "MediaRecords.h"
#include "NetworkBinding.h"

#include "ipmx-source-event.pb.h"
#include "ipmx-source-status-event.pb.h"

#include <string>

class IpmxReceiveDb : public IpmxRecordBase<QorProto::IpmxSource, AuSourceBase>
{
public:
    static constexpr const char* KIND = "IpmxSource";
    static constexpr const char* STREAM = "IpmxSourceStream";
    static constexpr const char* MANAGER_LOGGER = "ipmxreceive.manager";
    static constexpr const char* STATUS_STREAM = "IpmxSourceStatusStream";
    static constexpr const char* STREAM_STATUS_STREAM = "IpmxSourceStreamStatusStream";

    IpmxReceiveDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~IpmxReceiveDb() override;

    // The field diff; true when something needs the worker's UpdateInput.
    bool SetIpmxSourceVar(const QorProto::IpmxSource& record);
    // NetworkManager's change callback.

    // Worker callbacks.
    void SendVideoAu(const Qor::AccessUnit& unit);
    void SendVideoInfo(const Qor::VideoCodecInfo_t& info);
    void SendAudioAu(const Qor::AccessUnit& unit);
    void SendAudioInfo(const Qor::AudioCodecInfo_t& info);
    void UpdateIpmxStreamStatus(unsigned long bitrate);
    void UpdateIpmxInputStatus(int state);

    QorProto::IpmxConnectionState GetConnectionState();
    IpmxReceive& GetWorker()
    {
        return m_Worker;
    }

private:
    bool ApplyRecord(const QorProto::IpmxSource& record) override
    {
        return SetIpmxSourceVar(record);
    }
    void ApplyWorker() override
    {
        m_Worker.UpdateInput(false);
    }
    void StopWorker() override;
    void PublishDisabled() override;
    void Delete();

    static const std::string& LegInterfaceId(const QorProto::IpmxSource& record, IpmxReceive::Leg_e leg);
    // The legs' interfaces (name, address, link) as the binding has them; a leg whose records
    // are missing is left without an interface. True when a leg changed.
    bool ApplyLinks() override;
    // Under the status lock.
    void PublishStateLocked(QorProto::IpmxConnectionState state);
    void PublishStreamStatusLocked(uint64_t bitrate);

    IpmxReceive m_Worker;
    // The legs' interfaces (video, audio), and what each leg got last.
    NetworkBinding m_Binding;
    NetworkBinding::View_t m_AppliedViews[2];
    bool m_LegSet[2] = {false, false};
    // Whether the worker was last told to receive (enabled, and the named sender usable).
    bool m_WorkerRunning;
    bool m_SenderUsable;
    // Under the status lock.
    QorProto::IpmxConnectionState m_State;
};

// The manager of the IPMX sources: reads "IpmxSourceStream" and hands these records to routes.
typedef KindManager<IpmxReceiveDb, QorProto::IpmxSourceEvent> IpmxReceiveManager;

#endif
