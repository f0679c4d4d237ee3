#ifndef MPEG_IP_TRANSMIT_H
#define MPEG_IP_TRANSMIT_H

// The worker of one MPEG/IP destination: transport-stream packets to UDP or RTP datagrams of 1 to 7
// packets, in Ethernet frames for one interface's raw output.
//
// The chain: timestamp calculator -> encapsulator -> [frame dropper -> real-time scheduler ->
// time impairer] -> the interface's output. The bracketed stages carry frames only with
// restamping on; the destination record switches restamping off, so encapsulated frames go to the
// output directly and leave at the time they carry.
//
// The last stage is joined to the output only while all of these hold, so nothing is sent
// otherwise: the output reports itself configured (state 0); the destination is a multicast
// group (sent to 01:00:5E + the low 23 bits of the group) or a unicast receiver whose MAC
// address the receiver monitor has found (the receiver itself in the interface's subnet, else
// the gateway); and transmission is not paused. A destination change, or a lost receiver, takes
// the link down until the new MAC address is known; nothing is ever sent to
// 00:00:00:00:00:00.
//
// Until a setter says otherwise the worker sends from the interface's own addresses (source IP
// and MAC modes automatic) with the route's packet count, as a record that leaves those fields
// unset asks; datagrams never carry source port 0: without a source port they carry the
// destination port.
//
// Threads: setters, SetNic and ResetOutput come from the configuration path; SendPacketTs from
// the route's producer thread (no lock on that path but the framework stages' own);
// UpdateMacAddress from the receiver monitor's thread; the output's state from the thread that
// changes it. One recursive lock guards the settings, the encapsulation record and the links.
// The receiver monitor is stopped, configured and started only without that lock held, since
// stopping it waits for a look-up that may be calling UpdateMacAddress.

#include "EndpointInterfaces.h"

#include "CommonEnums.h"
#include "Impairment.h"
#include "LogLimiter.h"
#include "ReceiverMonitor.h"

#include "QorFrameDropper.h"
#include "QorNetOutput.h"
#include "QorNetRealTimeScheduler.h"
#include "QorNetTimeImpairer.h"
#include "QorTsNetEncapsulator.h"
#include "QorTsTimestampCalculator.h"

#include "ZuIpAddress.h"
#include "ZuMacAddress.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MpegIpTransmit
{
public:
    enum FecTransmission_e
    {
        FEC_TRANSMISSION_OFF = 1,
        FEC_TRANSMISSION_COLUMNS = 2,
        FEC_TRANSMISSION_ROWS_AND_COLUMNS = 3,
    };

    static constexpr uint64_t MONITOR_KNOWN_INTERVAL_MS = 180000;
    static constexpr uint64_t MONITOR_SEARCH_INTERVAL_MS = 3000;

    typedef Zu::CFunctor<void(uint32_t)> BitrateFunctor_t;
    typedef Zu::CFunctor<void(Common::IpStreamMode_e)> IpModeFunctor_t;
    typedef Zu::CFunctor<void(const Zu::CMacAddress&)> MacFunctor_t;

    MpegIpTransmit();
    ~MpegIpTransmit();

    MpegIpTransmit(const MpegIpTransmit&) = delete;
    MpegIpTransmit& operator=(const MpegIpTransmit&) = delete;

    // Setters: each stores its value and marks its part dirty for ResetOutput.
    void SetTsPacketsPerIpPacket(uint8_t count);
    void SetTsPacketsPerIpPacketAuto(bool automatic);
    // The count the route announces; applied at once in automatic mode.
    void SetTsPacketsPerIpPacketNow(uint64_t count);
    void SetSourceIpMode(Common::ModeAutoManual_e mode);
    void SetSourceIp(const Zu::CIpAddress& address);
    void SetSourcePort(uint16_t port);
    void SetDestinationPort(uint16_t port);
    void SetEncapsulationMode(Qor::IpEncapsulation_e encapsulation);
    void SetFecTransmissionMode(FecTransmission_e mode);
    void SetFecRows(uint8_t rows);
    void SetFecCols(uint8_t columns);
    void SetSsrc(uint32_t ssrc);
    void SetSourceMacMode(Common::ModeAutoManual_e mode);
    void SetSourceMac(const Zu::CMacAddress& mac);
    void SetUseLastTimestamp(bool use);
    void SetRestampTs(bool restamp);
    void SetJitterState(Common::Enable_e state);
    void SetJitterShape(JitterShape_e shape);
    void SetJitterPeriod(uint32_t period);
    void SetJitterAmplitude(uint32_t amplitude);
    void SetPacketDropState(Common::Enable_e state);
    void SetPacketDropCount(uint32_t count);
    void SetPacketDropPeriod(uint32_t period);
    void SetOutputBitrate(uint32_t bitrate);

    // Selects the interface and its output (kept alive by the worker while it uses it).
    void SetNic(const std::string& name, const std::shared_ptr<Qor::NetOutputIf>& output,
                const Zu::CMacAddress& mac, const Zu::CIpAddress& ip, const Zu::CIpAddress& netmask,
                const Zu::CIpAddress& gateway);
    // Only the output (empty: none, nothing is sent); the interface and its addresses stay.
    void SetOutput(const std::shared_ptr<Qor::NetOutputIf>& output);
    // New addresses of the interface in use.
    void UpdateSelectedNicSourceIp(const Zu::CIpAddress& ip, const Zu::CIpAddress& netmask,
                                   const Zu::CIpAddress& gateway);
    // A new MAC of the interface in use (the source MAC of frames in AUTO mode from the next
    // ResetOutput on).
    void UpdateSelectedNicMac(const Zu::CMacAddress& mac);
    void SetDestinationIpAddress(const Zu::CIpAddress& address);

    // The address whose MAC the receiver monitor learns for a destination.
    Zu::CIpAddress GetTransmitDstAddress(const Zu::CIpAddress& destination) const;
    void UpdateTransmitDstIpAddress();
    static Zu::CMacAddress GetMulticastMacAddress(const Zu::CIpAddress& address);

    // A packet with its send time (27 MHz ticks); the route's path.
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long time);
    void SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long time);
    // A packet without a time, paced at the output bitrate.
    void SendPacket(const Qor::TsPacket& packet);
    void DropIpPacketNow();

    // Applies the dirty parts (all of them with force).
    void ResetOutput(bool force);
    bool IsOutputDirty() const;
    uint32_t GetOutputBitrate() const;
    std::string GetNic() const;

    void SetPauseState(bool pause);
    void ScheduleFrames(bool enable);
    void StartReceiverMonitor();
    void StopReceiverMonitor();

    // The output's configuration state (the output in use).
    void UpdateConfigState(Qor::NetOutputIf::ConfigState_e state);
    // The receiver monitor's report.
    void UpdateMacAddress(const Zu::CMacAddress& mac);
    void UpdateIpMode();

    void SubscribeBitrateStatus(const BitrateFunctor_t& functor);
    void UnsubscribeBitrateStatus(const BitrateFunctor_t& functor);
    void SubscribeIpModeStatus(const IpModeFunctor_t& functor);
    void UnsubscribeIpModeStatus(const IpModeFunctor_t& functor);
    void SubscribeMacStatus(const MacFunctor_t& functor);
    void UnsubscribeMacStatus(const MacFunctor_t& functor);

    // For status and tests.
    Qor::EncapConfig_t GetEncapConfig() const;
    unsigned int GetTpPerPacket() const;
    // Whether encapsulated frames reach the output now.
    bool IsLinkedToOutput() const;
    // The same without the lock, for the packet path.
    bool IsSending() const
    {
        return m_Linked.load(std::memory_order_acquire);
    }
    bool IsTransmitOn() const;
    Zu::CIpAddress GetMonitoredAddress() const;
    Common::ModeAutoManual_e GetSourceIpMode() const;
    Common::ModeAutoManual_e GetSourceMacMode() const;
    bool IsTsPacketsAuto() const;
    bool IsRestamp() const;

private:
    enum Stage_e
    {
        STAGE_NONE = 0,
        STAGE_ENCAPSULATOR = 1,
        STAGE_IMPAIRER = 2,
    };

    // Hears one output's configuration state, so a late call of an output that is no longer in
    // use is told apart from the current one's.
    class OutputWatch
    {
    public:
        OutputWatch(MpegIpTransmit& worker, const Qor::NetOutputIf* output)
            : m_Worker(worker)
            , m_pOutput(output)
        {
        }
        void OnState(Qor::NetOutputIf::ConfigState_e state)
        {
            m_Worker.OnOutputState(m_pOutput, state);
        }
        Zu::CFunctor<void(Qor::NetOutputIf::ConfigState_e)> GetFunctor()
        {
            return Zu::MakeFunctor<&OutputWatch::OnState>(this);
        }

    private:
        MpegIpTransmit& m_Worker;
        const Qor::NetOutputIf* m_pOutput;
    };

    void OnOutputState(const Qor::NetOutputIf* output, Qor::NetOutputIf::ConfigState_e state);
    // Joins or parts the last stage and the output as the state asks. Under m_Mutex.
    void UpdateOutputLinkLocked();
    void UnlinkOutputLocked();
    bool IsDestinationUnicast() const;
    bool IsDestinationMulticast() const;
    // The source port the datagrams carry; under m_Mutex.
    uint16_t SourcePortInUse() const;

    mutable std::recursive_mutex m_Mutex;

    ConcurrentDelegate<void(uint32_t)> m_BitrateDelegate;
    ConcurrentDelegate<void(Common::IpStreamMode_e)> m_IpModeDelegate;
    ConcurrentDelegate<void(const Zu::CMacAddress&)> m_MacDelegate;

    Qor::EncapConfig_t m_EncapConfig;
    Qor::NetTimeImpairer::Config_t m_ImpairerConfig;
    Qor::FrameDropper::Config_t m_DropperConfig;
    ReceiverMonitor::ReceiverMonitorConfig_t m_MonitorConfig;

    Qor::TsTimestampCalculator m_Calculator;
    // Packets without a time refused at bitrate 0, possibly every packet: a few lines, then a count.
    LogLimiter m_ZeroBitrateLog;
    Qor::TsNetEncapsulator m_Encapsulator;
    Qor::FrameDropper m_Dropper;
    Qor::NetRealTimeScheduler m_Scheduler;
    Qor::NetTimeImpairer m_Impairer;

    std::shared_ptr<Qor::NetOutputIf> m_pOutput;
    std::unique_ptr<OutputWatch> m_pWatch;
    // Outputs and watches given up while their output was calling; released on the
    // configuration path.
    std::vector<std::shared_ptr<Qor::NetOutputIf>> m_RetiredOutputs;
    std::vector<std::unique_ptr<OutputWatch>> m_RetiredWatches;
    bool m_OutputConfigured;
    Stage_e m_LinkedStage;
    std::atomic<bool> m_Linked{false};
    std::shared_ptr<Qor::NetOutputIf> m_pLinkedOutput;

    bool m_EncapsulationDirty;
    bool m_DestinationDirty;
    bool m_OutputBitrateDirty;
    bool m_TsPacketsDirty;
    bool m_ImpairmentDirty;
    bool m_DropDirty;

    FecTransmission_e m_FecMode;
    uint8_t m_FecRows;
    uint8_t m_FecColumns;
    Common::ModeAutoManual_e m_SourceMacMode;
    Common::ModeAutoManual_e m_SourceIpMode;
    Zu::CMacAddress m_NicMac;
    Zu::CMacAddress m_ManualMac;
    Zu::CIpAddress m_NicIp;
    Zu::CIpAddress m_NicNetmask;
    Zu::CIpAddress m_NicGateway;
    Zu::CIpAddress m_ManualIp;
    // The source port asked for; 0 (none) sends from the destination port.
    uint16_t m_SourcePort;
    uint64_t m_TsPacketsManual;
    bool m_TsPacketsAuto;
    uint64_t m_TsPacketsFromRoute;
    uint32_t m_OutputBitrate;
    bool m_TransmitEnabled;
    bool m_Restamp;
    // The destination may be sent to: a multicast group once applied, a unicast receiver once
    // its MAC address is known.
    bool m_TransmitOn;
    // Whether receiver-monitor reports are taken (off while it is being stopped or reconfigured).
    bool m_MonitorActive;
    bool m_ReceiverKnown;

    ReceiverMonitor m_Monitor;
};

#endif
