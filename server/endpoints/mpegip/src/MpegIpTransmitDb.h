#ifndef MPEG_IP_TRANSMIT_DB_H
#define MPEG_IP_TRANSMIT_DB_H

// The endpoint record of one MPEG/IP destination ("MpegIpDestination"): it keeps the applied
// QorProto::MpegIpDestination, hands changed fields to its worker MpegIpTransmit, finds the
// record's interface (addresses in NetworkManager, raw output in the server's map of outputs),
// counts what it sends, publishes "MpegIpDestinationStatusStream" and
// "MpegIpDestinationTsStatusStream" and raises "TS Sync Loss". Routes reach it through
// TsTransmit.
//
// `tsPackets` outside 1 to 7 is refused with a log line (0 would stop the output, 8 would not
// fit a 1500-byte MTU); an interface address with a prefix length above 32 is refused. An
// interface whose raw output does not exist yet is retried by the status timer until the
// output appears, without waiting for a record change; an output that leaves the server's map
// is let go at the next tick. The bitrate counts only what reaches an output: without one the
// status says bitrate 0, no sync, and raises "TS Sync Loss".
//
// Threads: Set and the binding's interface changes on the stream reader's thread, the status
// timer (and the interface retry) on "Scheduler": the configuration lock serialises them.
// SendPacketTs runs on the route's producer thread and takes no lock. The worker's IP-mode and
// MAC reports come on the configuration path and on the receiver monitor's thread.

#include "EndpointWorker.h"
#include "MpegIpTransmit.h"
#include "NetworkAdapterOutput.h"
#include "EndpointManager.h"
#include "NetworkBinding.h"
#include "TsDestinationRecord.h"

#include "QorCalculators.h"

#include "mpegip-destination-event.pb.h"
#include "mpegip-destination-status-event.pb.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class MpegIpTransmitDb : public TsDestinationRecord<QorProto::MpegIpDestination>
{
public:
    static constexpr const char* KIND = "MpegIpDestination";
    static constexpr const char* STREAM = "MpegIpDestinationStream";
    static constexpr const char* MANAGER_LOGGER = "mpegiptransmit.manager";
    static constexpr const char* STATUS_STREAM = "MpegIpDestinationStatusStream";
    static constexpr const char* TS_STATUS_STREAM = "MpegIpDestinationTsStatusStream";
    static constexpr unsigned int STATUS_PERIOD_MS = 1000;
    static constexpr uint32_t MAX_TS_PACKETS = 7;

    enum Alarm_e
    {
        ALARM_TS_SYNC_LOSS = 0,
    };

    MpegIpTransmitDb(const std::string& id, ServerContext& context, const std::string& locationLabel);
    ~MpegIpTransmitDb() override;

    bool SetMpegIpVar(const QorProto::MpegIpDestination& record);


    // TsTransmit.
    void SetPacketsPerFrame(unsigned long packetsPerFrame) override;
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long time) override;
    void SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time) override;

    // Status.
    void UpdateMpegIpStatusStream();
    void UpdateIpModeStatus(Common::IpStreamMode_e mode);
    void UpdateReceiverMacStatus(const Zu::CMacAddress& mac);
    // The 1000 ms timer.
    void UpdateMpegIpStatus();

    bool IsInterfacePending() const;
    // The worker, made now when the record has had none yet.
    MpegIpTransmit& GetWorker();
    // Whether the worker exists: a destination that never had a record has none.
    bool HasWorker() const;

private:
    bool ApplyRecord(const QorProto::MpegIpDestination& record) override
    {
        return SetMpegIpVar(record);
    }
    void ApplyWorker() override
    {
        Worker().ResetOutput(false);
    }
    void StopWorker() override
    {
        if (m_pWorker)
        {
            m_pWorker->ResetOutput(false);
        }
    }
    void ResetMeasurement() override
    {
        m_BitrateCalculator.Reset();
    }
    void Delete();
    static NetworkBinding::Options_t BindingOptions();
    // The binding's view to the worker: the interface with its output when it is new (or came
    // late), its addresses and MAC in place when it stays; true when a setting changed.
    bool ApplyLinks() override;
    // Takes the interface and its output; false (nothing handed to the worker) when either is
    // missing.
    bool SelectInterface(const std::string& interfaceId);
    // The worker, made at the first record (under the configuration lock): until then nothing
    // reaches it, since a destination without a record is not enabled and sends nothing.
    MpegIpTransmit& Worker();

    NetworkAdapterOutputMap& m_Outputs;
    // m_TsPacketsPerFrame is the count in use (packets are sent only while it is not 0): the
    // manual count in manual mode, else the last count the route announced.
    std::atomic<uint64_t> m_RoutePacketsPerFrame;
    RepeatingTimer m_StatusTimer;
    Qor::BitrateCalculator m_BitrateCalculator;
    // Packets sent, and what the status timer saw of it: the calculator measures by the packets'
    // own times, so it cannot see a stream that stopped; the timer can.
    std::atomic<uint64_t> m_PacketsSent;
    uint64_t m_LastPacketsSent;
    unsigned int m_IdleTicks;
    // Written once, under the configuration lock and the packets lock, before the record can be
    // enabled: the packet path reads it only after seeing the record enabled.
    std::unique_ptr<MpegIpTransmit> m_pWorker;

    // Status values, under the status lock.
    Common::IpStreamMode_e m_IpMode;
    Zu::CMacAddress m_ReceiverMac;

    // The manual count of TS packets per datagram accepted last (0: none yet).
    uint32_t m_ManualTsPackets;
    // An interface whose output did not exist yet when the record named it.
    std::string m_PendingInterfaceId;
    // Whether the missing output of the pending interface was said.
    bool m_OutputMissingSaid = false;
    // The server's output of the interface in use, while it has one: when the map no longer
    // holds it (its interface went), the worker lets its output go.
    std::shared_ptr<NetworkAdapterOutput> m_pAdapter;

    // What the worker has of the interface (the view when it was last taken), and the binding.
    NetworkBinding::View_t m_AppliedView;
    NetworkBinding m_Binding;

    // Orders the route's announcements against the record's mode changes.
    std::mutex m_PacketsMutex;
    bool m_ManualMode = false;
};

// The manager of the MPEG/IP destinations: reads "MpegIpDestinationStream" and hands these
// records to routes.
typedef KindManager<MpegIpTransmitDb, QorProto::MpegIpDestinationEvent> MpegIpTransmitManager;

#endif
