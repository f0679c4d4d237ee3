#ifndef TR_CORE_H
#define TR_CORE_H

#include "TrConfig.h"
#include "TrDemuxAnalyzer.h"
#include "TrErrors.h"
#include "TrHelpers.h"

#include "QorPcr.h"
#include "QorStc.h"
#include "QorTsPacket.h"
#include "ZuMutex.h"
#include "ZuSlice.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

namespace Tr
{
// Analyses one transport stream against the priority-1 and priority-2 checks of TR 101 290.
// The owner subscribes for the error set, configures the switches and hands over every packet;
// all analysis runs synchronously on the thread that calls AddPacket.
//
// Configure and Reset may be called from another thread while packets flow: they only store
// the new switches and raise a request that the packet thread takes up at its next packet.
// Subscribing and unsubscribing must not overlap packet processing.
class TrCore
{
public:
    static const uint64_t TS_PACKET_LENGTH = 188;
    static const uint8_t TS_SYNC_BYTE = 0x47;
    static const uint16_t MAX_PID = 8191;

    // Packets in a row starting with the sync byte that establish sync.
    static const size_t SYNC_ACQUIRE_COUNT = 5;
    // A pause longer than this (0.1 ms units) between two packets restarts the analysis.
    static const uint64_t RESTART_GAP_10K = 20000;

    TrCore();
    ~TrCore();

    TrCore(const TrCore&) = delete;
    TrCore& operator=(const TrCore&) = delete;

    void Configure(const Tr290Config_t& config);
    void Reset();

    // Analyses every whole 188-byte packet of the slice, in order; a shorter tail is ignored.
    void AddPacket(const Zu::CSlice<unsigned char>& data);

    void SubscribeErrors(Zu::CFunctor<void(const TrErrors::Errors_t&)> subscriber);
    void UnsubscribeErrors(Zu::CFunctor<void(const TrErrors::Errors_t&)> subscriber);

    void AddTsPacket(const Zu::CSlice<unsigned char>& packet);
    void ProcessTsPacket(const Zu::CSlice<unsigned char>& packet);
    bool CheckTsPacket(const Qor::TsPacket& packet);
    void ResetAll();

    // The clock that time-stamps packets: the local real-time clock unless replaced (a replay
    // of a recorded stream supplies its own). The clock must outlive the analyser's use of it;
    // set it before the first packet.
    void SetClock(const Qor::Stc* clock);

private:
    // What the continuity check remembers of the latest packet of one PID.
    struct CcState_t
    {
        uint8_t cc = 0;
        // The latest packet carried a payload, so a packet with the same counter may be its
        // one permitted duplicate.
        bool hadPayload = false;
        // Copies of the same packet seen so far after the first.
        uint8_t repeats = 0;
        // Header and payload fingerprint of the latest packet; the adaptation field is left
        // out because a duplicate may carry a fresh PCR.
        uint64_t fingerprint = 0;
    };

    static uint64_t Fingerprint(const Qor::TsPacket& packet);

    std::vector<Zu::CSlice<unsigned char>> m_SyncBuffer;
    uint8_t m_BadSyncCount;
    bool m_Synced;
    Tr290Config_t m_PendingConfig;
    Tr290Config_t m_ActiveConfig;
    // Published with release order after the pending switches are stored, read with acquire
    // order before they are copied.
    std::atomic<bool> m_ResetRequested;
    Zu::CMutex m_ConfigMutex;
    std::map<uint16_t, CcState_t> m_LastCc;
    Qor::TsRealTimeStc m_Stc;
    const Qor::Stc* m_pClock;
    Qor::Pcr m_LastTime;
    TrErrors m_Errors;
    DemuxAnalyzer m_DemuxAnalyzer;
};
} // namespace Tr

#endif
