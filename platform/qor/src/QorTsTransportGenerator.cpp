/*
 * Builds a constant-rate MPEG transport stream from queued access units. A worker thread walks a
 * time line of packet slots, and for each slot BuildPacket picks, in this order, a pending
 * PAT/PMT/SDT packet, a due PCR, the next piece of a PES packet from the stream with the smallest
 * margin, or a null packet. PutProgramMap rebuilds the table packets and the per-PID stream state.
 * PutAccessUnit queues units per PID and feeds each program's own clock, which SetStc can replace
 * with an outside one. All of this state sits under m_Mutex; finished packets are collected in a
 * batch and handed to subscribers with that mutex released. Start must come before PutAccessUnit,
 * which ignores units while stopped, and Stop clears queues and clocks but keeps the tables and
 * the continuity counters.
 */
#include "QorTsTransportGenerator.h"

#include "QorAnnexB.h"
#include "QorBufferPool.h"
#include "QorCrc32.h"

#include "ZuPrintf.h"
#include "ZuThreadStart.h"
#include "ZuTime.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace Qor
{
namespace
{
// A whole transport packet image, used for table packets that are built once and copied into the
// output each time they repeat.
typedef std::array<unsigned char, TsPacket::SIZE> Packet_t;

// PID 0x1FFF is the null-packet PID; here it also marks a program with no PCR, and BuildPacket
// skips such programs when it sends PCRs.
constexpr uint16_t PAT_PID = 0x0000;
constexpr uint16_t SDT_PID = 0x0011;
constexpr uint16_t NO_PCR_PID = 0x1FFF;
// Time values in this file are in system clock ticks; these constants convert milliseconds and
// seconds into those ticks.
constexpr uint64_t TICKS_PER_MS = Pcr::SYSTEM_FREQUENCY / 1000;
constexpr uint64_t SECOND = Pcr::SYSTEM_FREQUENCY;
constexpr uint64_t MAX_LAG = 100 * TICKS_PER_MS;     // a longer stall restarts the time line
constexpr uint64_t MAX_AHEAD = SECOND;                // a unit is sent at most this long before its DTS
constexpr uint64_t MAX_LATE = SECOND;                 // ... and dropped when this late
constexpr uint64_t LOG_INTERVAL_US = 5000000;
// Upper bound on the packets built before Run hands a batch to subscribers; it also caps how far
// Produce catches up in one pass.
constexpr size_t MAX_BATCH = 2048;
// Floor for a stream's queue size in bytes; PutAccessUnit raises it to two seconds of the output
// bit rate when that is larger.
constexpr uint64_t MIN_QUEUE_BYTES = 4ULL * 1024 * 1024;
// Packets carved from each pool buffer before a new buffer is taken.
constexpr uint32_t CHUNK_PACKETS = 32;
constexpr uint16_t TRANSPORT_STREAM_ID = 1;
constexpr uint16_t ORIGINAL_NETWORK_ID = 1;
// Largest section built here: the 3-byte header plus the 1021 bytes that section_length may cover.
constexpr size_t MAX_PSI_SECTION = 1024;

// Video kinds are preferred as the PCR PID, get stream id 0xE0, and are checked for random access
// points.
bool IsVideoKind(uint32_t kind)
{
    return kind == Program::STREAM_KIND_MPEG1_VIDEO || kind == Program::STREAM_KIND_MPEG2_VIDEO ||
           kind == Program::STREAM_KIND_H264 || kind == Program::STREAM_KIND_H265;
}

// MPEG audio kinds get stream id 0xC0, and every one of their units is flagged as a random access
// point.
bool IsMpegAudioKind(uint32_t kind)
{
    return kind == Program::STREAM_KIND_AAC_LATM || kind == Program::STREAM_KIND_AAC_ADTS ||
           kind == Program::STREAM_KIND_HE_AAC_ADTS || kind == Program::STREAM_KIND_MPEG_AUDIO;
}

// Appends the low 16 bits of value, high byte first, which is the byte order of every section
// field.
void Put16(std::vector<unsigned char>& out, uint32_t value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

// Fills in section_length (with the given flag bits over it) and appends the CRC_32.
void FinishSection(std::vector<unsigned char>& section, uint8_t flags)
{
    // section_length counts from just after the length field through the CRC: a 12-byte section
    // before the CRC gives 12 + 4 - 3 = 13. It must be set before the CRC, which covers these
    // bytes.
    const size_t length = section.size() + 4 - 3;
    // Only the low 4 bits of the length's high byte fit beside the flag bits, so lengths are kept
    // at or below MAX_PSI_SECTION by the callers.
    section[1] = static_cast<unsigned char>(flags | ((length >> 8) & 0x0F));
    section[2] = static_cast<unsigned char>(length);
    const uint32_t crc = Crc32(section.data(), section.size());
    section.push_back(static_cast<unsigned char>(crc >> 24));
    section.push_back(static_cast<unsigned char>(crc >> 16));
    section.push_back(static_cast<unsigned char>(crc >> 8));
    section.push_back(static_cast<unsigned char>(crc));
}

// A section in as many packets as it needs (pointer field 0, stuffed with 0xFF); the CC is
// written when a packet is sent.
std::vector<Packet_t> Packetize(uint16_t pid, const std::vector<unsigned char>& section)
{
    // With 188-byte packets, a 200-byte section yields two packets: 183 bytes after the pointer
    // field in the first, then 17 bytes plus 0xFF stuffing in the second.
    std::vector<Packet_t> packets;
    size_t pos = 0;
    bool first = true;
    // The "|| first" makes even an empty section produce one packet.
    while (pos < section.size() || first)
    {
        Packet_t p;
        p.fill(0xFF);
        p[0] = TsPacket::SYNC_BYTE;
        // payload_unit_start_indicator (0x40) is set only on the packet that begins the section,
        // which is also the only one with a pointer field.
        p[1] = static_cast<unsigned char>((first ? 0x40 : 0x00) | (pid >> 8));
        p[2] = static_cast<unsigned char>(pid);
        // Payload only with continuity counter 0; EmitTemplate writes the real counter into the
        // low nibble each time the packet is sent.
        p[3] = 0x10;
        size_t offset = 4;
        if (first)
        {
            p[offset++] = 0; // pointer_field
        }
        const size_t take = std::min(section.size() - pos, TsPacket::SIZE - offset);
        std::memcpy(p.data() + offset, section.data() + pos, take);
        pos += take;
        packets.push_back(p);
        first = false;
    }
    return packets;
}

// Writes a 33-bit PTS or DTS into 5 bytes: a 4-bit prefix, then the value in 3-, 15- and 15-bit
// parts, each followed by a marker bit set to 1.
void WriteTimestamp(unsigned char* p, uint8_t prefix, uint64_t value)
{
    // (value >> 29) & 0x0E places bits 32..30 of the timestamp just above the first marker bit.
    p[0] = static_cast<unsigned char>((prefix << 4) | ((value >> 29) & 0x0E) | 0x01);
    p[1] = static_cast<unsigned char>(value >> 22);
    p[2] = static_cast<unsigned char>(((value >> 14) & 0xFE) | 0x01);
    p[3] = static_cast<unsigned char>(value >> 7);
    p[4] = static_cast<unsigned char>(((value << 1) & 0xFE) | 0x01);
}

// Writes a PCR as its 33-bit base, six reserved bits set to 1 (the 0x7E), and its 9-bit extension,
// six bytes in all.
void WritePcr(unsigned char* p, const Pcr& pcr)
{
    const uint64_t base = pcr.GetBase();
    const uint32_t extension = pcr.GetExtension();
    p[0] = static_cast<unsigned char>(base >> 25);
    p[1] = static_cast<unsigned char>(base >> 17);
    p[2] = static_cast<unsigned char>(base >> 9);
    p[3] = static_cast<unsigned char>(base >> 1);
    p[4] = static_cast<unsigned char>(((base & 0x01) << 7) | 0x7E | ((extension >> 8) & 0x01));
    p[5] = static_cast<unsigned char>(extension);
}
} // namespace

struct TsTransportGenerator::Impl
{
    // A unit waiting in a stream's queue together with the local 27M-tick time it arrived, which
    // ChooseStream uses to send units that have waited MAX_AHEAD regardless of their timestamps.
    struct Queued
    {
        AccessUnit m_Unit;
        uint64_t m_QueuedAt;
    };

    // Per-PID output state, kept across RebuildTables as long as the PID keeps its kind and its
    // program.
    struct Stream
    {
        uint16_t m_Pid = 0;
        uint32_t m_Kind = 0;
        unsigned int m_ProgramKey = 0;
        uint8_t m_StreamId = 0xBD;
        bool m_Video = false;
        bool m_Hevc = false;
        // Continuity counter for this PID's next payload packet; EmitPcrOnly derives the previous
        // value from it.
        uint8_t m_Cc = 0;
        std::deque<Queued> m_Queue;
        // Sum of the sizes of the queued units, kept in step with every push and pop so
        // PutAccessUnit can bound the queue.
        uint64_t m_QueuedBytes = 0;

        // The PES packet being sent.
        bool m_Active = false;
        AccessUnit m_Unit;
        // The PES header of the active unit: 9 fixed bytes plus at most 10 bytes of PTS and DTS,
        // so 19 bytes at most.
        unsigned char m_Header[32];
        // m_HeaderSent and m_DataSent say how far the active PES packet has been cut into
        // transport packets; it ends when both reach their totals.
        uint32_t m_HeaderSize = 0;
        uint32_t m_HeaderSent = 0;
        uint64_t m_DataSent = 0;
        // True until the unit's first transport packet goes out; that packet carries
        // payload_unit_start and, when m_RandomAccess, the random access indicator.
        bool m_First = false;
        bool m_RandomAccess = false;
    };

    // Per-program output state: the PMT packets, the chosen PCR PID, and a PCR clock that keeps
    // running across table rebuilds.
    struct ProgramState
    {
        Program m_Program;
        uint16_t m_PmtPid = 0;
        uint16_t m_PcrPid = NO_PCR_PID;
        // An outside clock set through SetStc; when null or without samples, the program falls
        // back to m_OwnStc, which PutAccessUnit feeds with decoding times.
        const Stc* m_Stc = nullptr;
        std::unique_ptr<RealTimeStc> m_OwnStc{new RealTimeStc(10)};
        std::vector<Packet_t> m_Pmt;
        // The last PMT section built, kept only to detect a change of content that needs a new
        // version number.
        std::vector<unsigned char> m_PmtSection;
        uint8_t m_PmtVersion = 0;
        // The PCR clock: m_PcrBase at local time m_LocalBase, running at the local rate.
        bool m_PcrStarted = false;
        Pcr m_PcrBase;
        uint64_t m_LocalBase = 0;
        uint64_t m_NextPcr = 0;
        // This counter is used only when no stream has the PCR PID; otherwise EmitPcrOnly takes
        // the stream's counter.
        uint8_t m_PcrCc = 0; // for a PCR PID that carries no stream
    };

    // The buffers and the batch are made when the generator first runs: a route that never
    // generates (its source is a transport stream) holds neither.
    Impl()
        : m_Pool(64, TsPacket::SIZE * CHUNK_PACKETS, 4096, false)
    {
    }

    // ---- state under m_Mutex -----------------------------------------------------------------
    mutable std::mutex m_Mutex;
    // Notified by Stop so the worker's 1 ms wait ends at once.
    std::condition_variable m_Wake;
    uint32_t m_TsStandard = TS_STANDARD_MPEG;
    TimingIntervals_t m_Intervals;
    uint32_t m_TimingIntervalMethod = TIMING_INTERVAL_STANDARD;
    unsigned long m_Bitrate = DEFAULT_BITRATE;
    // The program description as last given to PutProgramMap; m_Programs and m_Streams are derived
    // from it by RebuildTables.
    std::map<unsigned int, Program> m_ProgramMap;
    // Clocks given through SetStc, kept by program key so that a RebuildTables after SetStc still
    // finds them.
    std::map<unsigned int, const Stc*> m_Stcs;
    std::map<unsigned int, ProgramState> m_Programs;
    std::map<uint16_t, Stream> m_Streams;
    std::vector<Packet_t> m_Pat;
    std::vector<Packet_t> m_Sdt;
    uint8_t m_PatVersion = 0;
    uint8_t m_SdtVersion = 0;
    std::vector<unsigned char> m_PatSection;
    std::vector<unsigned char> m_SdtSection;
    // Continuity counters for table PIDs, created at 0 the first time a PID is sent.
    std::map<uint16_t, uint8_t> m_PsiCc;
    // BuildPacket fills this queue with every table packet when the tables are due, then sends one
    // per slot until it is empty.
    std::deque<std::pair<uint16_t, Packet_t>> m_Urgent; // PSI packets waiting to go
    // Local times when the PAT/PMT and the SDT are due next; 0 means at the next packet.
    uint64_t m_NextPsi = 0;
    uint64_t m_NextSi = 0;
    bool m_Started = false;
    bool m_Quit = false;
    std::thread m_Thread;
    uint64_t m_Dropped = 0;
    // m_Dropped counts every dropped unit, m_DroppedLogged how many of them have been reported;
    // m_LastLog is 0 until the first report.
    uint64_t m_DroppedLogged = 0;
    uint64_t m_LastLog = 0;
    uint64_t m_LogInterval = LOG_INTERVAL_US;

    // Time line: packet i goes at m_Slot0 + i packet times.
    uint64_t m_Slot0 = 0;
    // m_SlotBitrate is the rate the current time line was started with; 0 means no time line yet,
    // so Produce starts one at the current time.
    uint64_t m_SlotIndex = 0;
    unsigned long m_SlotBitrate = 0;

    // Packet buffers: chunks from the pool cut into packets.
    BufferPool m_Pool;
    // The pool buffer being carved into packets; m_ChunkUsed starts at CHUNK_PACKETS so the first
    // NewPacket takes a fresh buffer.
    Zu::CSlice<unsigned char> m_Chunk;
    uint32_t m_ChunkUsed = CHUNK_PACKETS;
    // Packets built under m_Mutex and not yet delivered, each with the local time of its slot.
    std::vector<std::pair<TsPacket, unsigned long>> m_Batch;

    // ---- subscribers ------------------------------------------------------------------------
    std::mutex m_DelegateMutex;
    // Subscribers, guarded by m_DelegateMutex rather than m_Mutex so Subscribe and Unsubscribe
    // never wait on packet building.
    Zu::CDelegate<void(const TsPacket&, unsigned long)> m_Packets;

    uint64_t PsiInterval() const
    {
        // The standard method repeats the PAT and PMT every 100 ms; a custom interval of 0 is
        // raised to 1 ms.
        const uint16_t ms = m_TimingIntervalMethod == TIMING_INTERVAL_CUSTOM ? m_Intervals.psi : 100;
        return std::max<uint64_t>(ms, 1) * TICKS_PER_MS;
    }
    uint64_t PcrInterval() const
    {
        // Default PCR spacing is 40 ms; SteerPcr also derives its largest correction from this
        // interval.
        const uint16_t ms = m_TimingIntervalMethod == TIMING_INTERVAL_CUSTOM ? m_Intervals.pcr : 40;
        return std::max<uint64_t>(ms, 1) * TICKS_PER_MS;
    }
    uint64_t SiInterval() const
    {
        const uint16_t ms = m_TimingIntervalMethod == TIMING_INTERVAL_CUSTOM ? m_Intervals.si : 500;
        return std::max<uint64_t>(ms, 1) * TICKS_PER_MS;
    }

    uint64_t SlotTime(uint64_t index) const
    {
        // Slot time is index packets times packet bits over the bit rate, in clock ticks. With
        // 188-byte packets at 1,504,000 bit/s, index 1000 is one second after m_Slot0. The 128-bit
        // product keeps index * bits * frequency from overflowing before the division.
        const unsigned __int128 bits = static_cast<unsigned __int128>(index) * TsPacket::SIZE * 8 * Pcr::SYSTEM_FREQUENCY;
        return m_Slot0 + static_cast<uint64_t>(bits / m_SlotBitrate);
    }

    void RebuildTables();
    void Run();
    void Produce(uint64_t now);
    void BuildPacket(uint64_t t);
    Zu::CSlice<unsigned char> NewPacket();
    void EmitTemplate(uint16_t pid, const Packet_t& packet, uint64_t t);
    void EmitNull(uint64_t t);
    void EmitPcrOnly(ProgramState& program, const Pcr& pcr, bool discontinuity, uint64_t t);
    void EmitStream(Stream& stream, bool withPcr, const Pcr& pcr, bool discontinuity, uint64_t t);
    bool BeginUnit(Stream& stream);
    Stream* ChooseStream(uint64_t t);
    bool ClockTime(ProgramState& program, uint64_t t, Pcr& time);
    bool CurrentPcr(ProgramState& program, uint64_t t, Pcr& pcr);
    bool SteerPcr(ProgramState& program, uint64_t t, Pcr& pcr, bool& discontinuity);
    void CountDropped(uint64_t count);
    void LogDropped();
    void ResetRunState();
};

// ---- tables ----------------------------------------------------------------------------------
void TsTransportGenerator::Impl::RebuildTables()
{
    // Builds the new program and stream maps beside the old ones and swaps them in at the end, so
    // state carried over from the old maps is moved out of them while they are still being read.
    std::map<unsigned int, ProgramState> programs;
    std::map<uint16_t, Stream> streams;
    // Counts programs in map order; a program without its own PMT PID gets FIRST_PMT_PID plus its
    // position, so the second program gets FIRST_PMT_PID + 1.
    unsigned int index = 0;
    for (const auto& entry : m_ProgramMap)
    {
        const Program& program = entry.second;
        ProgramState& state = programs[entry.first];
        auto old = m_Programs.find(entry.first);
        if (old != m_Programs.end())
        {
            // Keep the running clock and the PMT version of a program that stays.
            state.m_PcrStarted = old->second.m_PcrStarted;
            state.m_PcrBase = old->second.m_PcrBase;
            state.m_LocalBase = old->second.m_LocalBase;
            state.m_NextPcr = old->second.m_NextPcr;
            state.m_PcrCc = old->second.m_PcrCc;
            state.m_PmtVersion = old->second.m_PmtVersion;
            state.m_PmtSection = old->second.m_PmtSection;
            // The own clock moves over too, so the samples it has gathered survive a table change.
            state.m_OwnStc = std::move(old->second.m_OwnStc);
        }
        state.m_Program = program;
        state.m_PmtPid = program.pmtPid != 0 ? static_cast<uint16_t>(program.pmtPid & 0x1FFF)
                                             : static_cast<uint16_t>(FIRST_PMT_PID + index);
        uint32_t pcrPid = program.pcrPid;
        // Without a given PCR PID the first video stream carries the PCR, else the first stream of
        // any kind; a program with no streams keeps 0x1FFF and sends no PCR.
        if (pcrPid == 0)
        {
            pcrPid = NO_PCR_PID;
            for (const Program::Stream_t& stream : program.streams)
            {
                if (IsVideoKind(stream.kind))
                {
                    pcrPid = stream.pid;
                    break;
                }
            }
            if (pcrPid == NO_PCR_PID && !program.streams.empty())
            {
                pcrPid = program.streams.front().pid;
            }
        }
        state.m_PcrPid = static_cast<uint16_t>(pcrPid & 0x1FFF);
        auto stc = m_Stcs.find(entry.first);
        state.m_Stc = stc != m_Stcs.end() ? stc->second : nullptr;

        // PMT
        std::vector<unsigned char> pmt = {0x02, 0, 0};
        Put16(pmt, program.programNumber & 0xFFFF);
        pmt.push_back(0); // version, filled below
        pmt.push_back(0);
        pmt.push_back(0);
        Put16(pmt, 0xE000 | state.m_PcrPid);
        // program_info_length has 10 bits here, so the program descriptors are cut to 0x3FF bytes,
        // and the same count is copied below.
        Put16(pmt, 0xF000 | static_cast<uint32_t>(std::min<size_t>(program.descriptors.size(), 0x3FF)));
        pmt.insert(pmt.end(), program.descriptors.begin(),
                   program.descriptors.begin() + static_cast<long>(std::min<size_t>(program.descriptors.size(), 0x3FF)));
        for (const Program::Stream_t& entryStream : program.streams)
        {
            std::vector<unsigned char> descriptors = entryStream.descriptors;
            // An SMPTE 302M stream that its descriptors would not identify gets a registration
            // descriptor (tag 0x05, 4 bytes) with the identifier "BSSD" placed first.
            if (entryStream.kind == Program::STREAM_KIND_SMPTE302M && GetStreamKind(0x06, descriptors) != entryStream.kind)
            {
                descriptors.insert(descriptors.begin(), {0x05, 0x04, 'B', 'S', 'S', 'D'});
            }
            // Each entry takes 5 bytes plus its descriptors, and 4 bytes are kept for the CRC;
            // streams that do not fit are left out of the PMT, and since the loop stops here they
            // are also absent from m_Streams.
            if (pmt.size() + 5 + descriptors.size() + 4 > MAX_PSI_SECTION)
            {
                break; // a PMT section holds at most 1021 bytes after its length field
            }
            const uint16_t pid = static_cast<uint16_t>(entryStream.pid & 0x1FFF);
            pmt.push_back(GetStreamType(entryStream.kind));
            Put16(pmt, 0xE000 | pid);
            Put16(pmt, 0xF000 | static_cast<uint32_t>(descriptors.size()));
            pmt.insert(pmt.end(), descriptors.begin(), descriptors.end());

            // A PID listed twice reuses the same Stream entry, and the later listing's kind and
            // program win.
            Stream& stream = streams[pid];
            auto oldStream = m_Streams.find(pid);
            // Queue, counter and active unit carry over only when the PID keeps its kind and
            // program; otherwise it starts from a fresh Stream.
            if (oldStream != m_Streams.end() && oldStream->second.m_Kind == entryStream.kind &&
                oldStream->second.m_ProgramKey == entry.first)
            {
                stream = std::move(oldStream->second);
            }
            stream.m_Pid = pid;
            stream.m_Kind = entryStream.kind;
            stream.m_ProgramKey = entry.first;
            stream.m_Video = IsVideoKind(entryStream.kind);
            stream.m_Hevc = entryStream.kind == Program::STREAM_KIND_H265;
            stream.m_StreamId = stream.m_Video ? 0xE0 : (IsMpegAudioKind(entryStream.kind) ? 0xC0 : 0xBD);
        }
        // A new version whenever the section's content changes.
        std::vector<unsigned char> previous = state.m_PmtSection;
        std::vector<unsigned char> candidate = pmt;
        candidate[5] = static_cast<unsigned char>(0xC1 | (state.m_PmtVersion << 1));
        FinishSection(candidate, 0xB0);
        if (!previous.empty() && previous != candidate)
        {
            // The version field has 5 bits: version 31 goes to 0.
            state.m_PmtVersion = (state.m_PmtVersion + 1) & 0x1F;
            candidate = pmt;
            candidate[5] = static_cast<unsigned char>(0xC1 | (state.m_PmtVersion << 1));
            FinishSection(candidate, 0xB0);
        }
        state.m_PmtSection = candidate;
        state.m_Pmt = Packetize(state.m_PmtPid, candidate);
        ++index;
    }
    // Swapping drops programs and streams that are no longer listed, together with any units they
    // had queued.
    m_Programs.swap(programs);
    m_Streams.swap(streams);

    // PAT
    std::vector<unsigned char> pat = {0x00, 0, 0};
    Put16(pat, TRANSPORT_STREAM_ID);
    pat.push_back(0);
    pat.push_back(0);
    pat.push_back(0);
    for (const auto& entry : m_Programs)
    {
        // Each program needs 4 bytes in the PAT plus 4 for the CRC; programs beyond the section
        // limit are left out.
        if (pat.size() + 4 + 4 > MAX_PSI_SECTION)
        {
            break;
        }
        Put16(pat, entry.second.m_Program.programNumber & 0xFFFF);
        Put16(pat, 0xE000 | entry.second.m_PmtPid);
    }
    std::vector<unsigned char> candidate = pat;
    candidate[5] = static_cast<unsigned char>(0xC1 | (m_PatVersion << 1));
    FinishSection(candidate, 0xB0);
    if (!m_PatSection.empty() && candidate != m_PatSection)
    {
        m_PatVersion = (m_PatVersion + 1) & 0x1F;
        candidate = pat;
        candidate[5] = static_cast<unsigned char>(0xC1 | (m_PatVersion << 1));
        FinishSection(candidate, 0xB0);
    }
    m_PatSection = candidate;
    m_Pat = Packetize(PAT_PID, candidate);

    // SDT (actual transport stream)
    std::vector<unsigned char> sdt = {0x42, 0, 0};
    Put16(sdt, TRANSPORT_STREAM_ID);
    sdt.push_back(0);
    sdt.push_back(0);
    sdt.push_back(0);
    Put16(sdt, ORIGINAL_NETWORK_ID);
    sdt.push_back(0xFF);
    for (const auto& entry : m_Programs)
    {
        const Program& program = entry.second.m_Program;
        // texts[0] is used as the provider name and texts[1] as the service name, each cut to 80
        // bytes; a missing one becomes an empty string.
        const std::string provider = program.texts.size() > 0 ? program.texts[0].substr(0, 80) : std::string();
        const std::string name = program.texts.size() > 1 ? program.texts[1].substr(0, 80) : std::string();
        // The service descriptor is 2 bytes of tag and length, then service type and two length
        // bytes. For provider "AB" and name "News" that is 2 + 3 + 2 + 4 = 11 bytes, with 9 in its
        // length byte.
        const size_t descriptor = 2 + 3 + provider.size() + name.size();
        if (sdt.size() + 5 + descriptor + 4 > MAX_PSI_SECTION)
        {
            break;
        }
        Put16(sdt, program.programNumber & 0xFFFF);
        sdt.push_back(0xFC);            // reserved, no EIT
        Put16(sdt, 0x8000 | static_cast<uint32_t>(descriptor)); // running, not scrambled
        // Tag 0x48 starts the service descriptor; its type is 0x02 for radio and 0x01 otherwise.
        sdt.push_back(0x48);
        sdt.push_back(static_cast<unsigned char>(descriptor - 2));
        sdt.push_back(program.serviceType == Program::SERVICE_TYPE_RADIO ? 0x02 : 0x01);
        sdt.push_back(static_cast<unsigned char>(provider.size()));
        sdt.insert(sdt.end(), provider.begin(), provider.end());
        sdt.push_back(static_cast<unsigned char>(name.size()));
        sdt.insert(sdt.end(), name.begin(), name.end());
    }
    candidate = sdt;
    candidate[5] = static_cast<unsigned char>(0xC1 | (m_SdtVersion << 1));
    FinishSection(candidate, 0xF0);
    if (!m_SdtSection.empty() && candidate != m_SdtSection)
    {
        m_SdtVersion = (m_SdtVersion + 1) & 0x1F;
        candidate = sdt;
        candidate[5] = static_cast<unsigned char>(0xC1 | (m_SdtVersion << 1));
        FinishSection(candidate, 0xF0);
    }
    m_SdtSection = candidate;
    m_Sdt = Packetize(SDT_PID, candidate);

    // The new tables go out at the next packet.
    m_NextPsi = 0;
    m_NextSi = 0;
}

// ---- clock -----------------------------------------------------------------------------------
// The program's system time clock at local time t, or false when it has no time base yet.
bool TsTransportGenerator::Impl::ClockTime(ProgramState& program, uint64_t t, Pcr& time)
{
    // An outside clock that is not a RealTimeStc is read at the current time rather than at slot
    // time t, and counts only when its time is valid.
    if (program.m_Stc != nullptr)
    {
        const RealTimeStc* realTime = dynamic_cast<const RealTimeStc*>(program.m_Stc);
        if (realTime == nullptr)
        {
            time = program.m_Stc->GetCurrentTime();
            return time.IsValid();
        }
        if (realTime->HasSamples())
        {
            time = realTime->GetTimeAt(t);
            return true;
        }
    }
    // The own clock is tried whenever the outside clock is missing or has no samples yet.
    if (program.m_OwnStc->HasSamples())
    {
        time = program.m_OwnStc->GetTimeAt(t);
        return true;
    }
    return false;
}

// The PCR starts MUX_DELAY_MS behind the program clock at the first call that has a time base, and
// from then on runs at the local rate from that anchor.
bool TsTransportGenerator::Impl::CurrentPcr(ProgramState& program, uint64_t t, Pcr& pcr)
{
    if (!program.m_PcrStarted)
    {
        Pcr time;
        if (!ClockTime(program, t, time))
        {
            return false;
        }
        program.m_PcrBase = time - Pcr(MUX_DELAY_MS * TICKS_PER_MS);
        program.m_LocalBase = t;
        program.m_PcrStarted = true;
    }
    pcr = program.m_PcrBase + Pcr(t - program.m_LocalBase);
    return true;
}

// Moves the free-running PCR toward the program clock by small steps, and jumps only when they are
// more than a second apart.
bool TsTransportGenerator::Impl::SteerPcr(ProgramState& program, uint64_t t, Pcr& pcr, bool& discontinuity)
{
    discontinuity = false;
    if (!CurrentPcr(program, t, pcr))
    {
        return false;
    }
    Pcr time;
    if (!ClockTime(program, t, time))
    {
        // No clock reading: the free-running PCR is still returned, unsteered.
        return true;
    }
    const Pcr target = time - Pcr(MUX_DELAY_MS * TICKS_PER_MS);
    const int64_t error = Pcr::SignedDiff(pcr, target);
    if (error > static_cast<int64_t>(SECOND) || error < -static_cast<int64_t>(SECOND))
    {
        // A jump resets the anchor to this slot and sets the discontinuity indicator in the packet
        // that carries this PCR.
        program.m_PcrBase = target;
        program.m_LocalBase = t;
        pcr = target;
        discontinuity = true;
        return true;
    }
    // At most 20 ppm of the time since the last PCR, so the PCR's rate stays within bounds.
    const int64_t limit = static_cast<int64_t>(std::max<uint64_t>(PcrInterval() / 50000, 1));
    const int64_t step = std::max(-limit, std::min(limit, error / 64));
    if (step > 0)
    {
        // The step moves the anchor, so every later PCR keeps the correction.
        program.m_PcrBase += Pcr(static_cast<uint64_t>(step));
    }
    else if (step < 0)
    {
        program.m_PcrBase -= Pcr(static_cast<uint64_t>(-step));
    }
    pcr = program.m_PcrBase + Pcr(t - program.m_LocalBase);
    return true;
}

// ---- packets ---------------------------------------------------------------------------------
Zu::CSlice<unsigned char> TsTransportGenerator::Impl::NewPacket()
{
    // Cuts the next packet from the current pool buffer, taking a new buffer after CHUNK_PACKETS
    // packets; the returned slices share that buffer.
    if (m_ChunkUsed >= CHUNK_PACKETS)
    {
        m_Chunk = m_Pool.GetBuffer();
        m_ChunkUsed = 0;
        if (m_Chunk.IsEmpty())
        {
            // Subscribers hold every pooled buffer: fall back to a buffer of its own.
            m_ChunkUsed = CHUNK_PACKETS;
            return Zu::CSlice<unsigned char>(TsPacket::SIZE);
        }
    }
    return m_Chunk.SubSlice(TsPacket::SIZE * m_ChunkUsed++, TsPacket::SIZE);
}

// Copies a prebuilt table packet and puts the PID's next continuity counter into the low nibble of
// byte 3.
void TsTransportGenerator::Impl::EmitTemplate(uint16_t pid, const Packet_t& packet, uint64_t t)
{
    Zu::CSlice<unsigned char> slice = NewPacket();
    std::memcpy(slice.GetData(), packet.data(), TsPacket::SIZE);
    uint8_t& cc = m_PsiCc[pid];
    slice[3] = static_cast<unsigned char>((slice[3] & 0xF0) | cc);
    cc = (cc + 1) & 0x0F;
    m_Batch.emplace_back(TsPacket(slice), static_cast<unsigned long>(t));
}

// A null packet on PID 0x1FFF with a payload of 0xFF, used for slots that have nothing else to
// carry.
void TsTransportGenerator::Impl::EmitNull(uint64_t t)
{
    Zu::CSlice<unsigned char> slice = NewPacket();
    unsigned char* p = slice.GetData();
    std::memset(p, 0xFF, TsPacket::SIZE);
    p[0] = TsPacket::SYNC_BYTE;
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    m_Batch.emplace_back(TsPacket(slice), static_cast<unsigned long>(t));
}

// A packet that is only an adaptation field: length 183 fills the 184 bytes after the header, with
// the PCR flag, the PCR and 0xFF stuffing.
void TsTransportGenerator::Impl::EmitPcrOnly(ProgramState& program, const Pcr& pcr, bool discontinuity, uint64_t t)
{
    // An adaptation field without payload does not advance the continuity counter: it repeats
    // the value of the PID's last packet.
    uint8_t cc = program.m_PcrCc;
    auto stream = m_Streams.find(program.m_PcrPid);
    if (stream != m_Streams.end())
    {
        // m_Cc is the counter of the stream's next payload packet, so the last one sent had m_Cc -
        // 1: with m_Cc 0 this gives 15.
        cc = (stream->second.m_Cc + 15) & 0x0F;
    }
    Zu::CSlice<unsigned char> slice = NewPacket();
    unsigned char* p = slice.GetData();
    std::memset(p, 0xFF, TsPacket::SIZE);
    p[0] = TsPacket::SYNC_BYTE;
    p[1] = static_cast<unsigned char>(program.m_PcrPid >> 8);
    p[2] = static_cast<unsigned char>(program.m_PcrPid);
    p[3] = static_cast<unsigned char>(0x20 | cc);
    p[4] = 183;
    p[5] = static_cast<unsigned char>(0x10 | (discontinuity ? 0x80 : 0x00));
    WritePcr(p + 6, pcr);
    m_Batch.emplace_back(TsPacket(slice), static_cast<unsigned long>(t));
}

// Takes the next queued unit as the active PES packet and builds its header; false when the queue
// is empty.
bool TsTransportGenerator::Impl::BeginUnit(Stream& stream)
{
    if (stream.m_Queue.empty())
    {
        return false;
    }
    stream.m_Unit = stream.m_Queue.front().m_Unit;
    stream.m_QueuedBytes -= stream.m_Unit.GetSize();
    stream.m_Queue.pop_front();

    const AccessUnit& unit = stream.m_Unit;
    const bool hasPts = unit.GetPts().IsValid();
    // A DTS equal to the PTS is not written: such a unit gets a 5-byte PTS field and flags 0x80
    // instead of 10 bytes and 0xC0.
    const bool hasDts = hasPts && unit.GetDts().IsValid() && unit.GetDts() != unit.GetPts();
    const uint32_t dataLength = hasPts ? (hasDts ? 10 : 5) : 0;
    unsigned char* h = stream.m_Header;
    h[0] = 0;
    h[1] = 0;
    h[2] = 1;
    h[3] = stream.m_StreamId;
    // PES_packet_length counts the 3 flag bytes, the timestamps and the data: a 1000-byte unit
    // with PTS and DTS gives 3 + 10 + 1000 = 1013.
    uint64_t length = 3 + dataLength + unit.GetSize();
    if (length > 0xFFFF)
    {
        length = 0; // unbounded: allowed for video
    }
    h[4] = static_cast<unsigned char>(length >> 8);
    h[5] = static_cast<unsigned char>(length);
    h[6] = 0x84; // '10', data_alignment_indicator
    h[7] = static_cast<unsigned char>(hasPts ? (hasDts ? 0xC0 : 0x80) : 0x00);
    h[8] = static_cast<unsigned char>(dataLength);
    if (hasPts)
    {
        WriteTimestamp(h + 9, hasDts ? 0x3 : 0x2, unit.GetPts().GetBase());
    }
    if (hasDts)
    {
        WriteTimestamp(h + 14, 0x1, unit.GetDts().GetBase());
    }
    stream.m_HeaderSize = 9 + dataLength;
    stream.m_HeaderSent = 0;
    stream.m_DataSent = 0;
    stream.m_First = true;
    stream.m_Active = true;
    // A video unit counts as a random access point only for H.264 and H.265, and only when AnnexB
    // finds one in its data.
    if (stream.m_Video)
    {
        stream.m_RandomAccess = (stream.m_Kind == Program::STREAM_KIND_H264 || stream.m_Kind == Program::STREAM_KIND_H265) &&
                                AnnexB::IsRandomAccess(unit.GetData().GetData(), unit.GetSize(), stream.m_Hevc);
    }
    else
    {
        stream.m_RandomAccess = IsMpegAudioKind(stream.m_Kind);
    }
    return true;
}

// Sends the next transport packet of the stream's PES packet, starting a new unit first if none is
// active; it returns without sending when the queue is empty.
void TsTransportGenerator::Impl::EmitStream(Stream& stream, bool withPcr, const Pcr& pcr, bool discontinuity,
                                            uint64_t t)
{
    if (!stream.m_Active && !BeginUnit(stream))
    {
        return;
    }
    const uint64_t headerLeft = stream.m_HeaderSize - stream.m_HeaderSent;
    const uint64_t dataLeft = stream.m_Unit.GetSize() - stream.m_DataSent;
    const uint64_t available = headerLeft + dataLeft;

    // Adaptation field: flags when a PCR or the random access indicator goes along, stuffing
    // when the rest of the PES packet does not fill the packet.
    const bool randomAccess = stream.m_First && stream.m_RandomAccess;
    uint32_t fieldBytes = 0; // the whole field, its length byte included
    if (withPcr || randomAccess)
    {
        fieldBytes = 2 + (withPcr ? 6 : 0);
    }
    uint32_t space = 184 - fieldBytes;
    // The last packet of a PES packet is padded by making the adaptation field longer. With 100
    // bytes left and no flags, fieldBytes becomes 84: a length byte of 83, a flags byte and 82
    // bytes of 0xFF, then the 100 bytes.
    if (available < space)
    {
        fieldBytes = static_cast<uint32_t>(184 - available);
        space = static_cast<uint32_t>(available);
    }

    Zu::CSlice<unsigned char> slice = NewPacket();
    unsigned char* p = slice.GetData();
    p[0] = TsPacket::SYNC_BYTE;
    p[1] = static_cast<unsigned char>((stream.m_First ? 0x40 : 0x00) | (stream.m_Pid >> 8));
    p[2] = static_cast<unsigned char>(stream.m_Pid);
    // Adaptation field plus payload (0x30) or payload only (0x10); every packet sent here carries
    // payload, so the counter moves on each time.
    p[3] = static_cast<unsigned char>((fieldBytes > 0 ? 0x30 : 0x10) | stream.m_Cc);
    stream.m_Cc = (stream.m_Cc + 1) & 0x0F;
    uint32_t offset = 4;
    if (fieldBytes > 0)
    {
        p[4] = static_cast<unsigned char>(fieldBytes - 1);
        // A field of exactly one byte, with only its length of 0, is the single stuffing byte that
        // completes a packet with 183 bytes of payload.
        if (fieldBytes > 1)
        {
            uint8_t flags = 0;
            if (withPcr)
            {
                flags |= 0x10;
                if (discontinuity)
                {
                    flags |= 0x80;
                }
            }
            if (randomAccess)
            {
                flags |= 0x40;
            }
            p[5] = flags;
            uint32_t used = 2;
            if (withPcr)
            {
                WritePcr(p + 6, pcr);
                used += 6;
            }
            std::memset(p + 4 + used, 0xFF, fieldBytes - used);
        }
        offset += fieldBytes;
    }
    // Payload: the rest of the PES header, then the unit's bytes.
    uint32_t left = space;
    // The PES header goes out before the data and may be split across packets when the adaptation
    // field leaves less room than it needs.
    if (headerLeft > 0)
    {
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(headerLeft, left));
        std::memcpy(p + offset, stream.m_Header + stream.m_HeaderSent, take);
        stream.m_HeaderSent += take;
        offset += take;
        left -= take;
    }
    if (left > 0)
    {
        std::memcpy(p + offset, stream.m_Unit.GetData().GetData() + stream.m_DataSent, left);
        stream.m_DataSent += left;
    }
    stream.m_First = false;
    // The unit is released once its last byte is sent, so the next call begins the following unit.
    if (stream.m_HeaderSent == stream.m_HeaderSize && stream.m_DataSent == stream.m_Unit.GetSize())
    {
        stream.m_Active = false;
        stream.m_Unit = AccessUnit();
    }
    m_Batch.emplace_back(TsPacket(slice), static_cast<unsigned long>(t));
}

// Picks the stream whose next packet goes out; when no unit is active it first discards units
// whose margin is under -MAX_LATE, counting each one as dropped.
TsTransportGenerator::Impl::Stream* TsTransportGenerator::Impl::ChooseStream(uint64_t t)
{
    Stream* best = nullptr;
    int64_t bestMargin = 0;
    for (auto& entry : m_Streams)
    {
        Stream& stream = entry.second;
        auto program = m_Programs.find(stream.m_ProgramKey);
        if (program == m_Programs.end())
        {
            continue;
        }
        Pcr now;
        // Without a PCR clock the margin is taken as 0, so such units compete as if they were due
        // now.
        const bool clock = CurrentPcr(program->second, t, now);
        int64_t margin = 0;
        // An active unit is never held back or dropped: once a PES packet has begun it is
        // finished.
        if (stream.m_Active)
        {
            const Pcr& due = stream.m_Unit.GetDecodingTime();
            margin = clock && due.IsValid() ? Pcr::SignedDiff(now, due) : 0;
        }
        else
        {
            bool ready = false;
            while (!stream.m_Queue.empty())
            {
                const Queued& head = stream.m_Queue.front();
                const Pcr& due = head.m_Unit.GetDecodingTime();
                margin = clock && due.IsValid() ? Pcr::SignedDiff(now, due) : 0;
                if (margin < -static_cast<int64_t>(MAX_LATE))
                {
                    stream.m_QueuedBytes -= head.m_Unit.GetSize();
                    stream.m_Queue.pop_front();
                    CountDropped(1);
                    continue;
                }
                // A queued unit is ready when its margin is at most MAX_AHEAD, or when it has
                // waited MAX_AHEAD in local time, so units with stalled timestamps still go out.
                ready = margin <= static_cast<int64_t>(MAX_AHEAD) || t - head.m_QueuedAt >= MAX_AHEAD;
                break;
            }
            if (!ready)
            {
                continue;
            }
        }
        // Only a strictly smaller margin replaces the best, so on ties the lower PID wins by map
        // order.
        if (best == nullptr || margin < bestMargin)
        {
            best = &stream;
            bestMargin = margin;
        }
    }
    return best;
}

// Builds exactly one packet for slot t. Table packets come first, then at most one PCR, then
// stream data, then a null packet.
void TsTransportGenerator::Impl::BuildPacket(uint64_t t)
{
    // Tables first, at their intervals.
    if (t >= m_NextPsi)
    {
        // All table packets are queued at once but sent one per slot, so a PAT and several PMTs
        // take consecutive slots.
        for (const Packet_t& packet : m_Pat)
        {
            m_Urgent.emplace_back(PAT_PID, packet);
        }
        for (const auto& program : m_Programs)
        {
            for (const Packet_t& packet : program.second.m_Pmt)
            {
                m_Urgent.emplace_back(program.second.m_PmtPid, packet);
            }
        }
        m_NextPsi = t + PsiInterval();
    }
    if (m_TsStandard == TS_STANDARD_DVB && t >= m_NextSi)
    {
        for (const Packet_t& packet : m_Sdt)
        {
            m_Urgent.emplace_back(SDT_PID, packet);
        }
        m_NextSi = t + SiInterval();
    }
    if (!m_Urgent.empty())
    {
        EmitTemplate(m_Urgent.front().first, m_Urgent.front().second, t);
        m_Urgent.pop_front();
        return;
    }
    // PCR when due: in the PCR stream's own next packet when it has one ready, else alone.
    Stream* chosen = ChooseStream(t);
    for (auto& entry : m_Programs)
    {
        ProgramState& program = entry.second;
        if (program.m_PcrPid == NO_PCR_PID || t < program.m_NextPcr)
        {
            continue;
        }
        Pcr pcr;
        bool discontinuity = false;
        if (!SteerPcr(program, t, pcr, discontinuity))
        {
            continue; // no time base yet
        }
        // The next PCR is timed from this slot, and a program whose clock has no time base keeps
        // being tried at every slot.
        program.m_NextPcr = t + PcrInterval();
        if (chosen != nullptr && chosen->m_Pid == program.m_PcrPid)
        {
            EmitStream(*chosen, true, pcr, discontinuity, t);
        }
        else
        {
            EmitPcrOnly(program, pcr, discontinuity, t);
        }
        // One PCR per slot: a second program with a PCR due waits for the next slot.
        return;
    }
    if (chosen != nullptr)
    {
        EmitStream(*chosen, false, Pcr(), false, t);
        return;
    }
    EmitNull(t);
}

// Builds every packet whose slot time has come by now, at most MAX_BATCH of them, and moves the
// time line when the rate changes or generation falls behind.
void TsTransportGenerator::Impl::Produce(uint64_t now)
{
    if (m_SlotBitrate != m_Bitrate)
    {
        // A new rate starts a new time line where the old one stands.
        m_Slot0 = m_SlotBitrate == 0 ? now : SlotTime(m_SlotIndex);
        m_SlotIndex = 0;
        m_SlotBitrate = m_Bitrate;
    }
    // After a stall longer than MAX_LAG the line restarts at now instead of producing a burst to
    // catch up.
    if (SlotTime(m_SlotIndex) + MAX_LAG < now)
    {
        m_Slot0 = now;
        m_SlotIndex = 0;
    }
    while (m_Batch.size() < MAX_BATCH)
    {
        const uint64_t t = SlotTime(m_SlotIndex);
        if (t > now)
        {
            break;
        }
        BuildPacket(t);
        ++m_SlotIndex;
    }
    // Keep the index small: move the origin forward every second of packets.
    const uint64_t perSecond = m_SlotBitrate / (TsPacket::SIZE * 8) + 1;
    if (m_SlotIndex > perSecond * 10)
    {
        m_Slot0 = SlotTime(m_SlotIndex);
        m_SlotIndex = 0;
    }
}

// Called with m_Mutex held, from PutAccessUnit and from ChooseStream.
void TsTransportGenerator::Impl::CountDropped(uint64_t count)
{
    m_Dropped += count;
    LogDropped();
}

// The first drop is said at once; drops after it within the interval are said together once the
// interval is over. The generator's own loop calls this too, so the end of a burst is said even
// when no drop follows it (it waited for the next drop, perhaps never).
void TsTransportGenerator::Impl::LogDropped()
{
    // Nothing is said when every drop has been reported already.
    if (m_Dropped == m_DroppedLogged)
    {
        return;
    }
    const uint64_t now = Zu::Time::GetTicks1M();
    if (m_LastLog != 0 && now - m_LastLog < m_LogInterval)
    {
        return;
    }
    Zu::MyPrintf("TsTransportGenerator: %llu access units dropped (too late or too many queued).",
                 static_cast<unsigned long long>(m_Dropped - m_DroppedLogged));
    m_DroppedLogged = m_Dropped;
    m_LastLog = now;
}

// Clears queued and active units, PCR clocks and the time line; tables, versions and continuity
// counters stay, so output resumes without a counter jump.
void TsTransportGenerator::Impl::ResetRunState()
{
    for (auto& entry : m_Streams)
    {
        Stream& stream = entry.second;
        stream.m_Queue.clear();
        stream.m_QueuedBytes = 0;
        stream.m_Active = false;
        stream.m_Unit = AccessUnit();
    }
    for (auto& entry : m_Programs)
    {
        entry.second.m_PcrStarted = false;
        entry.second.m_NextPcr = 0;
    }
    m_Urgent.clear();
    m_NextPsi = 0;
    m_NextSi = 0;
    m_SlotBitrate = 0;
    m_SlotIndex = 0;
}

// The worker loop: it holds m_Mutex while producing, releases it while delivering, and then waits
// up to 1 ms or until Stop wakes it.
void TsTransportGenerator::Impl::Run()
{
    pthread_setname_np(pthread_self(), "QOR-TsGenerator");
    std::vector<std::pair<TsPacket, unsigned long>> delivering;
    delivering.reserve(MAX_BATCH);
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Quit)
    {
        Produce(Zu::Time::GetTicks27M());
        LogDropped();
        if (!m_Batch.empty())
        {
            const bool full = m_Batch.size() >= MAX_BATCH;
            delivering.swap(m_Batch);
            lock.unlock();
            // Subscribers are copied under their own mutex so the callbacks run without either
            // lock held, and a subscriber may call back into the generator without waiting on
            // itself.
            Zu::CDelegate<void(const TsPacket&, unsigned long)> subscribers;
            {
                std::lock_guard<std::mutex> delegateLock(m_DelegateMutex);
                subscribers = m_Packets;
            }
            for (const auto& item : delivering)
            {
                subscribers(item.first, item.second);
            }
            delivering.clear();
            lock.lock();
            // A full batch means packets may still be due, so the loop produces again without
            // waiting.
            if (full)
            {
                continue; // more packets are due already
            }
        }
        if (m_Quit)
        {
            break;
        }
        m_Wake.wait_for(lock, std::chrono::milliseconds(1));
    }
}

// ---- TsTransportGenerator --------------------------------------------------------------------
TsTransportGenerator::TsTransportGenerator()
    : m_pImpl(new Impl)
{
    // Builds the empty tables at once, so a PAT and an SDT exist even before any program map is
    // given.
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->RebuildTables();
}

// Joining the thread from itself is an error in std::thread, so that case detaches it instead.
TsTransportGenerator::~TsTransportGenerator()
{
    Stop();
    // Only a Stop from the generator's own thread leaves the thread behind.
    if (m_pImpl->m_Thread.joinable())
    {
        if (m_pImpl->m_Thread.get_id() == std::this_thread::get_id())
        {
            m_pImpl->m_Thread.detach();
        }
        else
        {
            m_pImpl->m_Thread.join();
        }
    }
}

void TsTransportGenerator::SetTsStandard(uint32_t standard)
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->m_TsStandard = standard;
}

void TsTransportGenerator::SetCustomTimingIntervals(const TimingIntervals_t& intervals)
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->m_Intervals = intervals;
}

void TsTransportGenerator::SetTimingIntervalMethod(uint32_t method)
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->m_TimingIntervalMethod = method;
}

// A zero rate is ignored: SlotTime divides by the bit rate.
void TsTransportGenerator::SetBitrate(unsigned long bitrate)
{
    if (bitrate == 0)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->m_Bitrate = bitrate;
}

void TsTransportGenerator::PutProgramMap(const std::map<unsigned int, Program>& programs)
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->m_ProgramMap = programs;
    m_pImpl->RebuildTables();
}

// The clock is stored by program key as well, so it still applies after the next RebuildTables and
// to a program that appears later.
void TsTransportGenerator::SetStc(unsigned int programKey, const Stc* stc)
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->m_Stcs[programKey] = stc;
    auto program = m_pImpl->m_Programs.find(programKey);
    if (program != m_pImpl->m_Programs.end())
    {
        program->second.m_Stc = stc;
    }
}

// Queues a unit for its PID while started, and records its decoding time against the local time as
// a sample for the program's own clock. Units for unknown PIDs are ignored.
void TsTransportGenerator::PutAccessUnit(unsigned int pid, const AccessUnit& unit)
{
    Impl& impl = *m_pImpl;
    std::lock_guard<std::mutex> lock(impl.m_Mutex);
    if (!impl.m_Started || pid > TsPacket::MAX_PID)
    {
        return;
    }
    auto found = impl.m_Streams.find(static_cast<uint16_t>(pid));
    if (found == impl.m_Streams.end())
    {
        return;
    }
    Impl::Stream& stream = found->second;
    const uint64_t now = Zu::Time::GetTicks27M();
    auto program = impl.m_Programs.find(stream.m_ProgramKey);
    if (program != impl.m_Programs.end() && unit.GetDecodingTime().IsValid())
    {
        program->second.m_OwnStc->AddSampleAt(unit.GetDecodingTime(), now);
    }
    stream.m_Queue.push_back(Impl::Queued{unit, now});
    stream.m_QueuedBytes += unit.GetSize();
    // Two seconds of the output rate in bytes, at least MIN_QUEUE_BYTES: at 20,000,000 bit/s the
    // limit is 5,000,000 bytes.
    const uint64_t limit = std::max<uint64_t>(MIN_QUEUE_BYTES, impl.m_Bitrate / 8 * 2);
    uint64_t dropped = 0;
    // The oldest units go first, and the newest one always stays, even when it alone exceeds the
    // limit.
    while (stream.m_QueuedBytes > limit && stream.m_Queue.size() > 1)
    {
        stream.m_QueuedBytes -= stream.m_Queue.front().m_Unit.GetSize();
        stream.m_Queue.pop_front();
        ++dropped;
    }
    if (dropped > 0)
    {
        impl.CountDropped(dropped);
    }
}

// Resets run state and starts the worker; calling it again while started does nothing.
void TsTransportGenerator::Start()
{
    Impl& impl = *m_pImpl;
    std::lock_guard<std::mutex> lock(impl.m_Mutex);
    if (impl.m_Started)
    {
        return;
    }
    if (impl.m_Thread.joinable())
    {
        // A Stop from the generator's own thread left it to end by itself.
        impl.m_Mutex.unlock();
        impl.m_Thread.join();
        impl.m_Mutex.lock();
    }
    impl.ResetRunState();
    impl.m_Batch.reserve(MAX_BATCH);
    impl.m_Quit = false;
    // Started only with its thread: otherwise it stays stopped, and the next Start tries again.
    impl.m_Started = Zu::StartThread(impl.m_Thread, "transport stream generator", [&impl] { impl.Run(); });
}

// Stops the worker and waits for it, except when called from the worker itself, which ends after
// its current delivery.
void TsTransportGenerator::Stop()
{
    Impl& impl = *m_pImpl;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(impl.m_Mutex);
        if (!impl.m_Started)
        {
            return;
        }
        impl.m_Started = false;
        impl.m_Quit = true;
        impl.m_Wake.notify_all();
        if (impl.m_Thread.joinable() && impl.m_Thread.get_id() != std::this_thread::get_id())
        {
            // The thread is moved out under the lock and joined outside it, because the worker
            // needs m_Mutex to finish its loop.
            thread.swap(impl.m_Thread);
        }
    }
    if (thread.joinable())
    {
        thread.join();
    }
    // State is reset only after the worker has ended, so it cannot build packets from a
    // half-cleared state.
    std::lock_guard<std::mutex> lock(impl.m_Mutex);
    impl.ResetRunState();
    impl.m_Batch.clear();
}

bool TsTransportGenerator::IsStarted() const
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    return m_pImpl->m_Started;
}

// A subscriber added during a delivery takes effect from the next batch, since Run delivers each
// batch to a copy.
void TsTransportGenerator::SubscribeTsPacket(const PacketFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_DelegateMutex);
    m_pImpl->m_Packets.Subscribe(functor);
}

void TsTransportGenerator::UnsubscribeTsPacket(const PacketFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_DelegateMutex);
    m_pImpl->m_Packets.Unsubscribe(functor);
}

uint32_t TsTransportGenerator::GetTsStandard() const
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    return m_pImpl->m_TsStandard;
}

unsigned long TsTransportGenerator::GetBitrate() const
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    return m_pImpl->m_Bitrate;
}

uint64_t TsTransportGenerator::GetDroppedUnits() const
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    return m_pImpl->m_Dropped;
}

// Takes effect at the next LogDropped; 0 lets every call with unreported drops print.
void TsTransportGenerator::SetDropLogInterval(uint64_t microseconds)
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->m_LogInterval = microseconds;
}
} // namespace Qor
