/*
 * Checks what TR 101 290 asks of the tables and streams in packets that passed TrCore's checks;
 * times are in 0.1 ms units and come from TrCore. Sections of the fixed PSI/SI PIDs and of each
 * PMT PID are assembled by one SectionFactory per PID and checked for scrambling, table id and
 * CRC. Complete PAT and PMT tables from the TableFactories rebuild the program map: a new PAT
 * replaces every PMT assembler and program, and a PMT fills in its program's PCR PID and
 * elementary streams. Each packet then drives the stream-absence, PTS and PCR checks and the
 * timeouts of overdue tables. In m_ArrivalTimes an invalid time marks a stream that was reported
 * absent and has not come back.
 */
#include "TrDemuxAnalyzer.h"

#include "TrHelpers.h"

#include "QorPesPacket.h"
#include "QorPsi.h"
#include "ZuPrintf.h"

#include <climits>
#include <string>

namespace Tr
{
const uint64_t DemuxAnalyzer::PSI_INTERVAL_10K;
const uint64_t DemuxAnalyzer::PCR_INTERVAL_10K;
const uint64_t DemuxAnalyzer::PTS_INTERVAL_10K;
const uint64_t DemuxAnalyzer::PID_ABSENCE_10K;
const uint64_t DemuxAnalyzer::PCR_ACCURACY_NS;

namespace
{
const uint16_t PAT_PID = 0x0000;
const uint16_t CAT_PID = 0x0001;
const uint16_t NIT_PID = 0x0010;
const uint16_t SDT_BAT_PID = 0x0011;
const uint16_t EIT_PID = 0x0012;
const uint16_t TOT_PID = 0x0014;

const uint8_t CAT_TABLE_ID = 0x01;

// Formats an interval held in 0.1 ms units for the millisecond messages; the value is narrowed to
// unsigned int first.
std::string Milliseconds(uint64_t interval10K)
{
    return ConvertNumberToDecimalString(static_cast<unsigned int>(interval10K), 10);
}
} // namespace

// What tells the PAT and PMT checks apart.
struct DemuxAnalyzer::PsiKind_t
{
    const char* name;
    uint8_t tableId;
    // The switch that enables this table's checks, read as m_Config.*check.
    bool Tr290Config_t::*check;
    TrErrors::ErrorType_e intervalError;
    TrErrors::ErrorType_e scramblingError;
    TrErrors::ErrorType_e tableIdError;
    TrErrors::ErrorType_e crcError;
    // The assembler maps of this table kind, reached through this->*sections and this->*tables.
    std::map<uint16_t, Zu::CSharedPtr<SectionFactory>> DemuxAnalyzer::*sections;
    std::map<uint16_t, Zu::CSharedPtr<TableFactory>> DemuxAnalyzer::*tables;
    // Called with each complete table.
    void (DemuxAnalyzer::*handler)(const Qor::SectionList&);
};

// The error set is held by reference and must outlive the analyser.
DemuxAnalyzer::DemuxAnalyzer(TrErrors& errors)
    : m_Errors(errors)
    , m_CurrentTime()
    , m_PatTime()
    , m_Config()
    , m_SectionFactories()
    , m_TableFactories()
    , m_PmtSectionFactories()
    , m_PmtTableFactories()
    , m_PmtInfo()
    , m_ArrivalTimes()
    , m_StartTime()
    , m_OverduePids()
{
    Init();
}

DemuxAnalyzer::~DemuxAnalyzer() = default;

void DemuxAnalyzer::Configure(const Tr290Config_t& config)
{
    // TrCore calls this on the packet thread after each reset.
    m_Config = config;
}

void DemuxAnalyzer::Init()
{
    // Section assemblers exist for all six fixed PIDs, but a table assembler only for the PAT; the
    // SI tables are checked section by section only.
    for (uint16_t pid : {PAT_PID, CAT_PID, NIT_PID, SDT_BAT_PID, EIT_PID, TOT_PID})
    {
        m_SectionFactories[pid] = Zu::CSharedPtr<SectionFactory>(new SectionFactory());
    }
    m_TableFactories[PAT_PID] = Zu::CSharedPtr<TableFactory>(new TableFactory());
}

void DemuxAnalyzer::Reset()
{
    // ResetPmt runs first, so m_PatTime takes the time of the last packet before the reset; the
    // start time becomes invalid and is set by the next packet.
    ResetPmt();
    m_SectionFactories.clear();
    m_TableFactories.clear();
    m_StartTime = Qor::Pcr();
    Init();
}

void DemuxAnalyzer::ResetPmt()
{
    // The absence clocks of PMTs and streams restart at the current time.
    m_PatTime = m_CurrentTime;
    m_PmtInfo.clear();
    // The PAT's own arrival is dropped too; AddTsPacket records it again after CheckPsiSi, so a
    // new PAT does not lose its arrival time.
    m_ArrivalTimes.clear();
    m_PmtSectionFactories.clear();
    m_PmtTableFactories.clear();
    m_OverduePids.clear();
}

void DemuxAnalyzer::AddTsPacket(const Qor::TsPacket& packet, const Qor::Pcr& time)
{
    m_CurrentTime = time;
    if (!m_StartTime.IsValid())
    {
        m_StartTime = time;
    }
    // The checks run before this packet's arrival is recorded, so they compare with the previous
    // packet of the PID; CheckPsiTimeouts runs after, so the PID of this packet is never reported
    // overdue.
    CheckPsiSi(packet);
    CheckEsPid(packet);
    CheckPcr(packet);
    m_ArrivalTimes[packet.GetPid()] = m_CurrentTime;
    CheckPsiTimeouts();
}

void DemuxAnalyzer::IncreaseTsPacket()
{
    for (auto& program : m_PmtInfo)
    {
        // A rejected packet never carries a usable PCR, so each program's estimator counts it as
        // it does every other non-PCR packet in CheckPcr.
        program.second.pcrCal->AddPayloadPacket();
    }
}

void DemuxAnalyzer::RestartPcrEstimates()
{
    for (auto& program : m_PmtInfo)
    {
        // TrCore calls this on sync loss and on continuity errors.
        program.second.pcrCal = Zu::CSharedPtr<PcrCal>(new PcrCal());
    }
}

void DemuxAnalyzer::CheckPsiSi(const Qor::TsPacket& packet)
{
    const uint16_t pid = packet.GetPid();
    switch (pid)
    {
    case PAT_PID:
        HandlePatTsPacket(packet);
        break;
    case CAT_PID:
        HandleCatTsPacket(packet);
        break;
    case NIT_PID:
        HandleNitTsPacket(packet);
        break;
    case SDT_BAT_PID:
        HandleSdtBatTsPacket(packet);
        break;
    case EIT_PID:
        HandleEitTsPacket(packet);
        break;
    case TOT_PID:
        HandleTotTsPacket(packet);
        break;
    default:
        break;
    }
    // PMT PIDs are tested after the switch, so a PMT on one of the fixed PIDs goes through both
    // handlers.
    if (IsPmtPid(pid))
    {
        HandlePmtTsPacket(packet);
    }
}

void DemuxAnalyzer::HandlePatTsPacket(const Qor::TsPacket& packet)
{
    // The descriptor is built once, on the first call.
    static const PsiKind_t PAT = {"PAT",
                                  Qor::Pat::TABLE_ID,
                                  &Tr290Config_t::patErrorCheck,
                                  TrErrors::PAT_INTERVAL_ERROR,
                                  TrErrors::PAT_SCRAMBLING_ERROR,
                                  TrErrors::PAT_TABLE_ID_ERROR,
                                  TrErrors::PAT_CRC_ERROR,
                                  &DemuxAnalyzer::m_SectionFactories,
                                  &DemuxAnalyzer::m_TableFactories,
                                  &DemuxAnalyzer::HandlePatTable};
    HandlePsiTsPacket(packet, PAT);
}

void DemuxAnalyzer::HandlePmtTsPacket(const Qor::TsPacket& packet)
{
    static const PsiKind_t PMT = {"PMT",
                                  Qor::Pmt::TABLE_ID,
                                  &Tr290Config_t::pmtErrorCheck,
                                  TrErrors::PMT_INTERVAL_ERROR,
                                  TrErrors::PMT_SCRAMBLING_ERROR,
                                  TrErrors::PMT_TABLE_ID_ERROR,
                                  TrErrors::PMT_CRC_ERROR,
                                  &DemuxAnalyzer::m_PmtSectionFactories,
                                  &DemuxAnalyzer::m_PmtTableFactories,
                                  &DemuxAnalyzer::HandlePmtTable};
    HandlePsiTsPacket(packet, PMT);
}

void DemuxAnalyzer::HandlePsiTsPacket(const Qor::TsPacket& packet, const PsiKind_t& kind)
{
    const uint16_t pid = packet.GetPid();
    const bool check = m_Config.*kind.check;
    const std::string name = kind.name;

    if (check)
    {
        auto arrival = m_ArrivalTimes.find(pid);
        if (arrival != m_ArrivalTimes.end())
        {
            // The limit is 5000 units, 500 ms; an arrival after 800 ms gives 8000 and is an error.
            const uint64_t interval = CheckOccTime10K(arrival->second, m_CurrentTime);
            if (interval <= PSI_INTERVAL_10K)
            {
                m_Errors.UpdateErrorStatus(kind.intervalError, false);
            }
            else if (m_OverduePids.find(pid) == m_OverduePids.end())
            {
                m_Errors.GenerateError(kind.intervalError,
                                       pid,
                                       name + " spacing(" + Milliseconds(interval) + "ms) exceeds 500ms on PID " +
                                           std::to_string(pid));
            }
            // else: this gap was reported while it was running.
        }
        // Erasing the mark lets the next gap of this PID be reported.
        m_OverduePids.erase(pid);

        const uint8_t scrambling = packet.GetTransportScramblingControl();
        if (scrambling != 0)
        {
            m_Errors.GenerateError(kind.scramblingError,
                                   pid,
                                   name + " scrambling control(" + std::to_string(scrambling) + ") is not 0 on PID " +
                                       std::to_string(pid));
            // A scrambled section cannot be read, so the packet is not assembled; with the check
            // off it is assembled regardless.
            return;
        }
        m_Errors.UpdateErrorStatus(kind.scramblingError, false);
    }
    else
    {
        m_OverduePids.erase(pid);
    }

    Qor::Section section;
    if (!TakeSection(this->*kind.sections, packet, section))
    {
        return;
    }

    if (check)
    {
        if (section.GetTableId() != kind.tableId)
        {
            m_Errors.GenerateError(kind.tableIdError,
                                   pid,
                                   name + " table id(" + ConvertNumberToHexString(section.GetTableId()) + ") is not " +
                                       ConvertNumberToHexString(kind.tableId) + " on PID " + std::to_string(pid));
            // A section with the wrong table id never reaches the table assembler.
            return;
        }
        m_Errors.UpdateErrorStatus(kind.tableIdError, false);
    }

    if (!SectionLengthIsValid(section))
    {
        return;
    }

    if (section.GetSectionSyntaxIndicator())
    {
        if (section.CalculateCrc() != section.GetCrc())
        {
            if (m_Config.crcErrorCheck)
            {
                m_Errors.GenerateError(kind.crcError, pid, CrcMessage(kind.name, pid, section));
            }
            // A section with a bad CRC is dropped even while CRC checks are off.
            return;
        }
        if (m_Config.crcErrorCheck)
        {
            m_Errors.UpdateErrorStatus(kind.crcError, false);
        }
    }

    std::map<uint16_t, Zu::CSharedPtr<TableFactory>>& tables = this->*kind.tables;
    auto found = tables.find(pid);
    if (found == tables.end())
    {
        return;
    }
    // Held here: a new PAT replaces the PMT assemblers while this one is still in use.
    Zu::CSharedPtr<TableFactory> table = found->second;
    table->HandleSection(section);
    if (table->GetValid())
    {
        Qor::SectionList list;
        table->GetTable(list);
        // Clearing the valid flag makes sure the same table is handled only once.
        table->SetValid(false);
        (this->*kind.handler)(list);
    }
}

void DemuxAnalyzer::HandleCatTsPacket(const Qor::TsPacket& packet)
{
    // Unlike the PAT and PMT, the CAT has no interval check.
    const uint16_t pid = packet.GetPid();
    if (m_Config.catErrorCheck)
    {
        const uint8_t scrambling = packet.GetTransportScramblingControl();
        if (scrambling != 0)
        {
            m_Errors.GenerateError(TrErrors::CAT_SCRAMBLING_ERROR,
                                   pid,
                                   "CAT scrambling control(" + std::to_string(scrambling) + ") is not 0 on PID " +
                                       std::to_string(pid));
            return;
        }
        m_Errors.UpdateErrorStatus(TrErrors::CAT_SCRAMBLING_ERROR, false);
    }

    Qor::Section section;
    if (!TakeSection(m_SectionFactories, packet, section))
    {
        return;
    }

    if (m_Config.catErrorCheck)
    {
        if (section.GetTableId() != CAT_TABLE_ID)
        {
            m_Errors.GenerateError(TrErrors::CAT_TABLE_ID_ERROR,
                                   pid,
                                   "CAT table id(" + ConvertNumberToHexString(section.GetTableId()) +
                                       ") is not 0x01 on PID " + std::to_string(pid));
            return;
        }
        m_Errors.UpdateErrorStatus(TrErrors::CAT_TABLE_ID_ERROR, false);
    }

    // Short sections and sections without the syntax indicator are not checked for a CRC.
    if (!SectionLengthIsValid(section) || !section.GetSectionSyntaxIndicator())
    {
        return;
    }
    CheckSiCrc(section, pid, TrErrors::CAT_CRC_ERROR, "CAT", false);
}

void DemuxAnalyzer::HandleNitTsPacket(const Qor::TsPacket& packet)
{
    Qor::Section section;
    if (!TakeSection(m_SectionFactories, packet, section))
    {
        return;
    }
    const uint8_t tableId = section.GetTableId();
    // Only the NIT of the actual network (0x40) and of other networks (0x41) are checked.
    if (tableId == 0x40 || tableId == 0x41)
    {
        CheckSiCrc(section, packet.GetPid(), TrErrors::NIT_CRC_ERROR, "NIT", false);
    }
}

void DemuxAnalyzer::HandleSdtBatTsPacket(const Qor::TsPacket& packet)
{
    Qor::Section section;
    if (!TakeSection(m_SectionFactories, packet, section))
    {
        return;
    }
    const uint8_t tableId = section.GetTableId();
    // 0x42 and 0x46 are the SDT of the actual and of other streams, 0x4A the BAT; sections with
    // any other table id are ignored.
    if (tableId == 0x42 || tableId == 0x46)
    {
        CheckSiCrc(section, packet.GetPid(), TrErrors::SDT_CRC_ERROR, "SDT", false);
    }
    else if (tableId == 0x4A)
    {
        CheckSiCrc(section, packet.GetPid(), TrErrors::BAT_CRC_ERROR, "BAT", false);
    }
}

void DemuxAnalyzer::HandleEitTsPacket(const Qor::TsPacket& packet)
{
    Qor::Section section;
    if (!TakeSection(m_SectionFactories, packet, section))
    {
        return;
    }
    const uint8_t tableId = section.GetTableId();
    // Only the present/following EIT of the actual and of other streams are checked; schedule
    // sections are ignored.
    if (tableId == 0x4E || tableId == 0x4F)
    {
        CheckSiCrc(section, packet.GetPid(), TrErrors::EIT_CRC_ERROR, "EIT", false);
    }
}

void DemuxAnalyzer::HandleTotTsPacket(const Qor::TsPacket& packet)
{
    Qor::Section section;
    if (!TakeSection(m_SectionFactories, packet, section))
    {
        return;
    }
    if (section.GetTableId() == 0x73)
    {
        // The TOT has no syntax indicator but still ends with a CRC_32.
        CheckSiCrc(section, packet.GetPid(), TrErrors::TOT_CRC_ERROR, "TOT", true);
    }
}

void DemuxAnalyzer::CheckSiCrc(const Qor::Section& section,
                               uint16_t pid,
                               TrErrors::ErrorType_e kind,
                               const char* name,
                               bool checkWithoutSyntax)
{
    // With CRC checks off nothing is reported or cleared.
    if (!m_Config.crcErrorCheck || !SectionLengthIsValid(section))
    {
        return;
    }
    // Only the TOT passes checkWithoutSyntax as true.
    if (!section.GetSectionSyntaxIndicator() && !checkWithoutSyntax)
    {
        return;
    }
    if (section.CalculateCrc() != section.GetCrc())
    {
        m_Errors.GenerateError(kind, pid, CrcMessage(name, pid, section));
    }
    else
    {
        m_Errors.UpdateErrorStatus(kind, false);
    }
}

std::string DemuxAnalyzer::CrcMessage(const char* name, uint16_t pid, const Qor::Section& section) const
{
    // Expected is the CRC computed over the section, found is the one it carries.
    return std::string(name) + " crc error on PID " + std::to_string(pid) +
           "(expected: " + ConvertNumberToHexString(section.CalculateCrc()) +
           ", found: " + ConvertNumberToHexString(section.GetCrc()) + ")";
}

bool DemuxAnalyzer::TakeSection(std::map<uint16_t, Zu::CSharedPtr<SectionFactory>>& factories,
                                const Qor::TsPacket& packet,
                                Qor::Section& section)
{
    // PIDs without an assembler yield no section.
    auto found = factories.find(packet.GetPid());
    if (found == factories.end())
    {
        return false;
    }
    SectionFactory& factory = *found->second;
    factory.SetPacket(packet);
    if (!factory.GetValid())
    {
        return false;
    }
    // Hands over the section completed by this packet and clears the flag so that it is taken
    // once.
    factory.GetSection(section);
    factory.SetValid(false);
    return true;
}

void DemuxAnalyzer::HandlePatTable(const Qor::SectionList& list)
{
    const Qor::Pat pat(list);
    if (!pat.GetValid())
    {
        // An invalid PAT leaves the current programs as they are.
        return;
    }
    Zu::MyPrintf("There is a new PAT table.");
    // A valid PAT drops every PMT assembler, program and arrival time before rebuilding them from
    // its entries.
    ResetPmt();
    for (uint32_t i = 0; i < pat.GetProgramCount(); ++i)
    {
        const uint16_t pmtPid = pat.GetPidFromIndex(i);
        // Entries whose PID is 0 get no program.
        if (pmtPid == 0)
        {
            continue;
        }
        PmtInfo_t info;
        info.pmtPid = pmtPid;
        // The PCR PID stays 0 until the program's PMT arrives.
        info.pcrPid = 0;
        info.pcrCal = Zu::CSharedPtr<PcrCal>(new PcrCal());
        // Programs are keyed by program number; a repeated number keeps the last entry.
        m_PmtInfo[pat.GetProgramNumberFromIndex(i)] = info;
        m_PmtSectionFactories[pmtPid] = Zu::CSharedPtr<SectionFactory>(new SectionFactory());
        m_PmtTableFactories[pmtPid] = Zu::CSharedPtr<TableFactory>(new TableFactory());
    }
    m_PatTime = m_CurrentTime;
}

void DemuxAnalyzer::HandlePmtTable(const Qor::SectionList& list)
{
    const Qor::Pmt pmt(list);
    if (!pmt.GetValid())
    {
        return;
    }
    Zu::MyPrintf("There is a new PMT table.");
    auto found = m_PmtInfo.find(pmt.GetProgramNumber());
    if (found == m_PmtInfo.end())
    {
        // A PMT for a program the PAT does not list is ignored.
        return;
    }
    PmtInfo_t& info = found->second;
    info.pcrPid = pmt.GetPcrPid();

    std::map<uint16_t, EsInfo_t> streams;
    for (uint32_t i = 0; i < pmt.GetStreamCount(); ++i)
    {
        const uint16_t pid = pmt.GetStreamPid(i);
        if (pid == 0)
        {
            continue;
        }
        EsInfo_t es;
        auto previous = info.esPids.find(pid);
        // A stream kept from the previous PMT keeps its announce time; a stream added by a later
        // PMT is timed from now; the streams of the first PMT have no announce time and are timed
        // from the PAT. Only the announce time is carried over, so PTS timing starts afresh with
        // each PMT.
        if (previous != info.esPids.end())
        {
            es.announceTime = previous->second.announceTime;
        }
        else if (info.pmtSeen)
        {
            es.announceTime = m_CurrentTime;
        }
        streams[pid] = es;
    }
    // A stream that left the program is no longer expected: forget that it was missing.
    for (const auto& old : info.esPids)
    {
        if (streams.find(old.first) == streams.end())
        {
            auto arrival = m_ArrivalTimes.find(old.first);
            // Only the absence markers are erased, so that PID_ERROR can clear; real arrival times
            // stay.
            if (arrival != m_ArrivalTimes.end() && !arrival->second.IsValid())
            {
                m_ArrivalTimes.erase(arrival);
            }
        }
    }
    info.esPids.swap(streams);
    info.pmtSeen = true;
}

bool DemuxAnalyzer::IsPmtPid(uint16_t pid) const
{
    // Every PMT PID of the programs has its assemblers, and only those PIDs have them.
    return m_PmtSectionFactories.find(pid) != m_PmtSectionFactories.end();
}

bool DemuxAnalyzer::SectionLengthIsValid(const Qor::Section& section)
{
    // A section with the syntax indicator needs a length above 8, at least the nine bytes of fixed
    // header and CRC_32 that follow the length field.
    return !section.GetSectionSyntaxIndicator() || section.GetSectionLength() > 8;
}

bool DemuxAnalyzer::GetTableId(const Qor::TsPacket& packet, uint8_t& tableId)
{
    const uint32_t size = packet.GetPayloadSize();
    if (size == 0)
    {
        return false;
    }
    const unsigned char* payload = packet.GetPayloadBytes();
    // The first payload byte is the pointer field: a pointer of 3 puts the table id at payload[4],
    // and an index past the payload gives false.
    const uint32_t index = (payload[0] + 1u) & 0xFF;
    if (index >= size)
    {
        return false;
    }
    tableId = payload[index];
    return true;
}

void DemuxAnalyzer::CheckEsPid(const Qor::TsPacket& packet)
{
    const uint16_t pid = packet.GetPid();
    bool missing = false;
    bool reported = false;
    // Every stream of every program is inspected on each packet, not only the stream of this PID.
    for (auto& program : m_PmtInfo)
    {
        for (auto& stream : program.second.esPids)
        {
            const uint16_t es = stream.first;
            EsInfo_t& info = stream.second;

            auto arrival = m_ArrivalTimes.find(es);
            // An invalid time here is the absence marker set below.
            if (arrival != m_ArrivalTimes.end() && !arrival->second.IsValid())
            {
                // Reported absent and not seen since: the error stands until it comes back.
                if (es != pid)
                {
                    missing = true;
                }
            }
            else
            {
                // Absence is timed from the stream's last arrival, else from the PMT that
                // announced it, else from the last PAT.
                Qor::Pcr last = m_PatTime;
                if (arrival != m_ArrivalTimes.end())
                {
                    last = arrival->second;
                }
                else if (info.announceTime.IsValid())
                {
                    last = info.announceTime;
                }
                // PID_ABSENCE_10K is read as 5 s in the message, 50000 units.
                if (last.IsValid() && CheckOccTime10K(last, m_CurrentTime) > PID_ABSENCE_10K)
                {
                    m_Errors.GenerateError(TrErrors::PID_ERROR,
                                           es,
                                           "PID " + std::to_string(es) + " was not detected for more than 5s");
                    reported = true;
                    // Only a stream other than the current packet's is marked absent; the current
                    // one has just arrived, and AddTsPacket records its time.
                    if (es != pid)
                    {
                        m_ArrivalTimes[es] = Qor::Pcr();
                        missing = true;
                    }
                }
            }

            Qor::Pcr pts;
            // Spacing is measured between the arrival times of PES starts that carry a PTS, not
            // between the PTS values; the first such start is only remembered.
            if (es == pid && m_Config.ptsErrorCheck && GetPts(packet, pts))
            {
                if (info.lastPtsTime.IsValid())
                {
                    const uint64_t interval = CheckOccTime10K(info.lastPtsTime, m_CurrentTime);
                    if (interval <= PTS_INTERVAL_10K)
                    {
                        m_Errors.UpdateErrorStatus(TrErrors::PTS_ERROR, false);
                    }
                    else
                    {
                        m_Errors.GenerateError(TrErrors::PTS_ERROR,
                                               pid,
                                               "PTS spacing(" + Milliseconds(interval) + "ms) exceeds 700ms on PID " +
                                                   std::to_string(es));
                    }
                }
                info.lastPtsTime = m_CurrentTime;
            }
        }
    }
    // PID_ERROR clears only when no stream is absent and none was reported on this packet.
    if (!missing && !reported)
    {
        m_Errors.UpdateErrorStatus(TrErrors::PID_ERROR, false);
    }
}

void DemuxAnalyzer::CheckPcr(const Qor::TsPacket& packet)
{
    // With all three PCR checks off, not even the estimators are fed.
    if (!m_Config.pcrRepetitionErrorCheck && !m_Config.pcrDiscontinuityErrorCheck && !m_Config.pcrAccuracyErrorCheck)
    {
        return;
    }
    const uint16_t pid = packet.GetPid();
    const bool hasPcr = packet.GetPcrFlag();
    const bool indicator = packet.GetDiscontinuityIndicator();
    Qor::Pcr pcr;
    if (hasPcr)
    {
        pcr = Qor::Pcr(packet.GetPcrBase(), packet.GetPcrExtension());
    }

    if (hasPcr)
    {
        for (auto& program : m_PmtInfo)
        {
            PmtInfo_t& info = program.second;
            // Only the first program, in program-number order, whose PCR PID matches is judged and
            // has its last PCR updated.
            if (info.pcrPid != pid)
            {
                continue;
            }
            if (info.lastPcr.IsValid())
            {
                if (Qor::Pcr::SignedDiff(info.lastPcr, pcr) < 0)
                {
                    // The time base went backwards; legal only where the multiplexer flags it.
                    if (m_Config.pcrDiscontinuityErrorCheck && !indicator)
                    {
                        m_Errors.GenerateError(TrErrors::PCR_DISCONTINUITY_ERROR,
                                               pid,
                                               "PCR discontinuity(-" + Milliseconds(CheckOccTime10K(pcr, info.lastPcr)) +
                                                   "ms) goes backwards without specific indication on PID " +
                                                   std::to_string(pid));
                    }
                }
                else
                {
                    // PCR_INTERVAL_10K is 100 ms, 1000 units; within it both errors are cleared
                    // whatever the switches say.
                    const uint64_t interval = CheckOccTime10K(info.lastPcr, pcr);
                    if (interval <= PCR_INTERVAL_10K)
                    {
                        m_Errors.UpdateErrorStatus(TrErrors::PCR_REPETITION_ERROR, false);
                        m_Errors.UpdateErrorStatus(TrErrors::PCR_DISCONTINUITY_ERROR, false);
                    }
                    else
                    {
                        if (m_Config.pcrRepetitionErrorCheck)
                        {
                            m_Errors.GenerateError(TrErrors::PCR_REPETITION_ERROR,
                                                   pid,
                                                   "PCR interval(" + Milliseconds(interval) +
                                                       "ms) exceeds 100ms on PID " + std::to_string(pid));
                        }
                        if (m_Config.pcrDiscontinuityErrorCheck && !indicator)
                        {
                            m_Errors.GenerateError(TrErrors::PCR_DISCONTINUITY_ERROR,
                                                   pid,
                                                   "PCR discontinuity(" + Milliseconds(interval) +
                                                       "ms) exceeds 100ms without specific indication on PID " +
                                                       std::to_string(pid));
                        }
                    }
                }
            }
            // The last PCR is updated on every path, so each interval is measured from the PCR
            // just before it.
            info.lastPcr = pcr;
            break;
        }
    }

    for (auto& program : m_PmtInfo)
    {
        PmtInfo_t& info = program.second;
        if (!hasPcr || info.pcrPid != pid)
        {
            // Every packet that does not carry this program's PCR counts as payload for its
            // estimator.
            info.pcrCal->AddPayloadPacket();
            continue;
        }
        const Qor::Pcr& last = info.pcrCal->GetLastPcr();
        if (indicator || (last.IsValid() && Qor::Pcr::SignedDiff(last, pcr) < 0))
        {
            // A new time base: the rate measured on the old one says nothing about it, so the
            // estimator starts over and this PCR is not judged.
            info.pcrCal = Zu::CSharedPtr<PcrCal>(new PcrCal());
            info.pcrCal->AddPcr(pcr);
            continue;
        }
        // The estimator's extrapolated value for this packet; it stays invalid until enough PCRs
        // have been seen.
        const Qor::Pcr expected = info.pcrCal->GetPcr();
        if (expected.IsValid())
        {
            // PCR ticks run at 27 MHz, about 37 ns each: 13 ticks give 13000/27 = 481 ns and pass,
            // 14 give 518 ns and fail.
            const uint64_t ns = Qor::Pcr::AbsDiff(pcr, expected).GetValue() * 1000 / 27;
            if (ns <= PCR_ACCURACY_NS)
            {
                m_Errors.UpdateErrorStatus(TrErrors::PCR_ACCURACY_ERROR, false);
            }
            else if (m_Config.pcrAccuracyErrorCheck)
            {
                // Very large deviations are capped at UINT_MAX for the message.
                const unsigned int shown = ns > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(ns);
                m_Errors.GenerateError(TrErrors::PCR_ACCURACY_ERROR,
                                       pid,
                                       "PCR accuracy(" + ConvertNumberToDecimalString(shown, 1) +
                                           "ns) exceeds 500ns on PID " + std::to_string(pid));
            }
        }
        // Each judged PCR then feeds the estimator.
        info.pcrCal->AddPcr(pcr);
    }
}

bool DemuxAnalyzer::GetPts(const Qor::TsPacket& packet, Qor::Pcr& pts)
{
    if (!packet.GetPayloadUnitStartIndicator() || !PesLengthIsValid(packet))
    {
        return false;
    }
    const Qor::PesPacket pes(packet.GetPayload());
    // Requires the PES start code prefix 1, a stream id above 0xBB and a PTS.
    if (pes.GetPacketStartCodePrefix() != 1 || pes.GetStreamId() <= 0xBB || !pes.HasPts())
    {
        return false;
    }
    const Qor::Pcr value = pes.GetPts();
    if (!value.IsValid())
    {
        return false;
    }
    pts = value;
    return true;
}

bool DemuxAnalyzer::PesLengthIsValid(const Qor::TsPacket& packet)
{
    const uint32_t size = packet.GetPayloadSize();
    // A payload of 8 bytes or fewer cannot hold the PES header; with a PTS the payload needs at
    // least 14 bytes, the 9 of the fixed header and 5 of the PTS.
    if (size <= 8)
    {
        return false;
    }
    const Qor::PesPacket pes(packet.GetPayload());
    return !(pes.HasPts() && size <= 13);
}

void DemuxAnalyzer::CheckPsiTimeouts()
{
    // Reports a gap while it is still running and marks the PID so that it is reported once;
    // HandlePsiTsPacket erases the mark when the table arrives.
    if (m_Config.patErrorCheck && m_OverduePids.find(PAT_PID) == m_OverduePids.end())
    {
        auto arrival = m_ArrivalTimes.find(PAT_PID);
        // Before any PAT has arrived, the gap is timed from the first packet, so a stream with no
        // PAT is reported 500 ms after it starts.
        const Qor::Pcr last = arrival != m_ArrivalTimes.end() ? arrival->second : m_StartTime;
        const uint64_t interval = CheckOccTime10K(last, m_CurrentTime);
        if (last.IsValid() && interval > PSI_INTERVAL_10K)
        {
            m_OverduePids[PAT_PID] = true;
            m_Errors.GenerateError(TrErrors::PAT_INTERVAL_ERROR,
                                   PAT_PID,
                                   "PAT spacing(" + Milliseconds(interval) + "ms) exceeds 500ms on PID " +
                                       std::to_string(PAT_PID));
        }
    }
    if (!m_Config.pmtErrorCheck)
    {
        return;
    }
    for (const auto& program : m_PmtInfo)
    {
        const uint16_t pmtPid = program.second.pmtPid;
        if (m_OverduePids.find(pmtPid) != m_OverduePids.end())
        {
            continue;
        }
        auto arrival = m_ArrivalTimes.find(pmtPid);
        // A PMT that has not arrived yet is timed from the last PAT.
        const Qor::Pcr last = arrival != m_ArrivalTimes.end() ? arrival->second : m_PatTime;
        const uint64_t interval = CheckOccTime10K(last, m_CurrentTime);
        if (last.IsValid() && interval > PSI_INTERVAL_10K)
        {
            m_OverduePids[pmtPid] = true;
            m_Errors.GenerateError(TrErrors::PMT_INTERVAL_ERROR,
                                   pmtPid,
                                   "PMT spacing(" + Milliseconds(interval) + "ms) exceeds 500ms on PID " +
                                       std::to_string(pmtPid));
        }
    }
}
} // namespace Tr
