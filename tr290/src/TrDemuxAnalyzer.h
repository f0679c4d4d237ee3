#ifndef TR_DEMUX_ANALYZER_H
#define TR_DEMUX_ANALYZER_H

#include "TrConfig.h"
#include "TrErrors.h"
#include "TrPcrCal.h"
#include "TrSectionFactory.h"
#include "TrTableFactory.h"

#include "QorPcr.h"
#include "QorSection.h"
#include "QorTsPacket.h"
#include "ZuSharedPtr.h"

#include <cstdint>
#include <map>
#include <string>

namespace Tr
{
// The checks that need the stream's tables: PAT and PMT repetition, scrambling and table id,
// CAT scrambling and table id, the CRC of the PSI/SI sections, and for every program the PCR,
// PTS and elementary-stream presence checks. It learns the programs from the PAT and each
// program's PCR PID and streams from its PMT.
//
// Runs on the packet thread of the analyser only; no lock.
class DemuxAnalyzer
{
public:
    struct EsInfo_t
    {
        // Arrival time of the latest packet of the stream that carried a PTS.
        Qor::Pcr lastPtsTime;
        // For a stream that a later PMT version added: when it was announced, so that its
        // absence is measured from then rather than from the PAT.
        Qor::Pcr announceTime;
    };

    struct PmtInfo_t
    {
        uint16_t pmtPid = 0;
        uint16_t pcrPid = 0;
        Qor::Pcr lastPcr;
        Zu::CSharedPtr<PcrCal> pcrCal;
        std::map<uint16_t, EsInfo_t> esPids;
        // A PMT of the program has been taken since the PAT.
        bool pmtSeen = false;
    };

    // Thresholds in 0.1 ms units.
    static const uint64_t PSI_INTERVAL_10K = 5000;  // 500 ms
    static const uint64_t PCR_INTERVAL_10K = 1000;  // 100 ms
    static const uint64_t PTS_INTERVAL_10K = 7000;  // 700 ms
    static const uint64_t PID_ABSENCE_10K = 50000;  // 5 s
    static const uint64_t PCR_ACCURACY_NS = 500;

    explicit DemuxAnalyzer(TrErrors& errors);
    ~DemuxAnalyzer();

    DemuxAnalyzer(const DemuxAnalyzer&) = delete;
    DemuxAnalyzer& operator=(const DemuxAnalyzer&) = delete;

    void Configure(const Tr290Config_t& config);
    void Init();
    void Reset();
    void ResetPmt();

    void AddTsPacket(const Qor::TsPacket& packet, const Qor::Pcr& time);
    void IncreaseTsPacket();
    // Packets were lost or added on the way (continuity or sync lost): the packet counts
    // behind the PCR estimates no longer match the stream, so every estimator starts over.
    void RestartPcrEstimates();

    void CheckPsiSi(const Qor::TsPacket& packet);
    void HandlePatTsPacket(const Qor::TsPacket& packet);
    void HandlePmtTsPacket(const Qor::TsPacket& packet);
    void HandleCatTsPacket(const Qor::TsPacket& packet);
    void HandleNitTsPacket(const Qor::TsPacket& packet);
    void HandleSdtBatTsPacket(const Qor::TsPacket& packet);
    void HandleEitTsPacket(const Qor::TsPacket& packet);
    void HandleTotTsPacket(const Qor::TsPacket& packet);
    void HandlePatTable(const Qor::SectionList& list);
    void HandlePmtTable(const Qor::SectionList& list);
    bool IsPmtPid(uint16_t pid) const;
    static bool SectionLengthIsValid(const Qor::Section& section);
    static bool GetTableId(const Qor::TsPacket& packet, uint8_t& tableId);

    void CheckEsPid(const Qor::TsPacket& packet);
    void CheckPcr(const Qor::TsPacket& packet);
    static bool GetPts(const Qor::TsPacket& packet, Qor::Pcr& pts);
    static bool PesLengthIsValid(const Qor::TsPacket& packet);

    // Reports a PAT, or the PMT of a known program, that has not been seen for longer than its
    // interval, once per gap; the late packet itself then adds no second report.
    void CheckPsiTimeouts();

private:
    struct PsiKind_t;

    // Interval, scrambling and table-id checks and table assembly shared by PAT and PMT.
    void HandlePsiTsPacket(const Qor::TsPacket& packet, const PsiKind_t& kind);
    // CRC check of one SI section kind; `checkWithoutSyntax` for the TOT.
    void CheckSiCrc(const Qor::Section& section,
                    uint16_t pid,
                    TrErrors::ErrorType_e kind,
                    const char* name,
                    bool checkWithoutSyntax);
    // The section the PID's assembler completed with this packet, if any.
    bool TakeSection(std::map<uint16_t, Zu::CSharedPtr<SectionFactory>>& factories,
                     const Qor::TsPacket& packet,
                     Qor::Section& section);
    std::string CrcMessage(const char* name, uint16_t pid, const Qor::Section& section) const;

    TrErrors& m_Errors;
    Qor::Pcr m_CurrentTime;
    Qor::Pcr m_PatTime;
    Tr290Config_t m_Config;
    std::map<uint16_t, Zu::CSharedPtr<SectionFactory>> m_SectionFactories;
    std::map<uint16_t, Zu::CSharedPtr<TableFactory>> m_TableFactories;
    std::map<uint16_t, Zu::CSharedPtr<SectionFactory>> m_PmtSectionFactories;
    std::map<uint16_t, Zu::CSharedPtr<TableFactory>> m_PmtTableFactories;
    std::map<uint16_t, PmtInfo_t> m_PmtInfo;
    std::map<uint16_t, Qor::Pcr> m_ArrivalTimes;
    // Time of the first packet analysed since the latest reset: a PAT is due from then on.
    Qor::Pcr m_StartTime;
    // PIDs whose current gap has already been reported as overdue.
    std::map<uint16_t, bool> m_OverduePids;
};
} // namespace Tr

#endif
