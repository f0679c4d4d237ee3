/*
 * Demultiplexes an MPEG transport stream. PutPacket queues packets, and they are swapped in
 * batches into a work list under the queue mutex, then handled under the demultiplexer mutex by
 * either the one-shot schedule event (Drain) or ProcessPackets. Each packet is filtered on its
 * sync byte, error flag, null PID and per-PID continuity counter. Its PidState then routes it to
 * section reassembly (PAT, SDT and the PMT PIDs the PAT lists) or to PES reassembly for subscribed
 * PIDs. Complete, changed tables refresh the program list, PMTs and services and set a dirty flag,
 * which MaybeAnnounce turns into a program map for subscribers; PES payload leaves as fragments
 * through each PID's delegate.
 */
#include "QorTsContainer.h"

#include "QorPesPacket.h"
#include "QorPsi.h"
#include "QorSection.h"

#include "ZuSchedule.h"
#include "ZuTime.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Qor
{
namespace
{
constexpr uint16_t PAT_PID = 0x0000;
constexpr uint16_t SDT_PID = 0x0011;
constexpr uint8_t SDT_ACTUAL_TABLE_ID = 0x42;
constexpr uint8_t SERVICE_DESCRIPTOR_TAG = 0x48;
// The 13-bit PID space split into 64 blocks of PID_BLOCK; for example PID 0x0100 (256) lands in
// block 2, slot 0, and 0x1FFF in block 63, slot 127.
constexpr uint32_t PID_COUNT = 8192;
constexpr uint32_t PID_BLOCK = 128;
// Starting capacity for both the queue and the work list; the two swap, so capacity moves between
// them instead of being reallocated.
constexpr size_t QUEUE_RESERVE = 256;
// Compared against microsecond ticks, so 2000000 is two seconds after the last PAT change.
constexpr uint64_t PMT_WAIT_US = 2000000; // how long a missing PMT holds the announcement back
// Nine fixed bytes plus the largest value the one-byte header data length can hold; a split header
// that grows past this without completing is abandoned.
constexpr uint32_t MAX_PES_HEADER = 9 + 255;

// A section being put together from the payloads of one PID.
struct SectionAssembler
{
    // Allocated at Section::MAX_SIZE on the first payload of a PSI PID and reused for every
    // section of that PID.
    Zu::CSlice<unsigned char> m_Buffer;
    // Bytes of the current section gathered so far; 0 means the next byte is a table_id.
    uint32_t m_Fill = 0;
    // Set at a payload unit start and cleared on stuffing, errors or oversize sections;
    // continuation packets are ignored while it is false.
    bool m_Active = false;
};

// Versioned, possibly multi-section table.
struct Table
{
    SectionList m_List;
    // -1 never equals a section's version number, so the first section always resets the list to
    // its section count.
    int m_Version = -1;
    bool m_Complete = false;

    // Stores the section; true when the table is complete and this section changed it.
    bool Update(const Section& section)
    {
        // last_section_number counts from 0, so a last number of 2 means 3 sections.
        const uint32_t count = static_cast<uint32_t>(section.GetLastSectionNumber()) + 1;
        // A new version or a different section count discards everything gathered, because old and
        // new sections must not mix.
        if (m_Version != section.GetVersionNumber() || m_List.GetSectionCount() != count)
        {
            m_List.SetSectionCount(count);
            m_Version = section.GetVersionNumber();
            m_Complete = false;
        }
        const Section& stored = m_List.GetSection(section.GetSectionNumber());
        // A section repeated with the same CRC changes nothing, so a cyclically repeated table
        // does not report a change each time it comes round.
        if (!stored.IsEmpty() && stored.GetCrc() == section.GetCrc())
        {
            return false;
        }
        if (!m_List.SetSection(section.GetSectionNumber(), section))
        {
            return false;
        }
        // Any changed section of a complete table returns true again, which makes the caller
        // reparse the whole table.
        m_Complete = m_List.IsComplete();
        return m_Complete;
    }

    // Returns the table to its initial state, so the next section of any version starts a fresh
    // list.
    void Clear()
    {
        m_List.SetSectionCount(0);
        m_Version = -1;
        m_Complete = false;
    }
};

// The SDT entry of one service; only entries with a usable service descriptor are kept.
struct Service
{
    uint32_t m_Type = Program::SERVICE_TYPE_TELEVISION;
    std::string m_Provider;
    std::string m_Name;
};

// A DVB text without its leading character-table selection.
std::string DvbText(const unsigned char* p, size_t length)
{
    size_t skip = 0;
    // A first byte below 0x20 selects a character table rather than being text.
    if (length > 0 && p[0] < 0x20)
    {
        // 0x10 is followed by two more selector bytes, so 3 are skipped; 0x1F takes 2, any other
        // selector 1.
        skip = p[0] == 0x10 ? 3 : (p[0] == 0x1F ? 2 : 1);
    }
    // Clamps the skip for truncated text; for example a length of 1 holding 0x10 yields an empty
    // string.
    if (skip > length)
    {
        skip = length;
    }
    return std::string(reinterpret_cast<const char*>(p + skip), length - skip);
}
} // namespace

// Demultiplexer state behind TsContainer; the queue fields are guarded by m_QueueMutex and every
// other field by m_Mutex.
struct TsContainer::Impl
{
    // Unsubscribing matches both fields, so the same functor may be subscribed for several
    // programs.
    struct Subscription
    {
        unsigned int m_ProgramNumber;
        FragmentFunctor_t m_Functor;
    };

    // One PID's state; m_Psi chooses the section role, otherwise the PES fields serve its
    // subscriptions.
    struct PidState
    {
        // False until the first payload packet and again after an overflow, so the packet after a
        // gap is not counted as a continuity error.
        bool m_HaveCc = false;
        uint8_t m_LastCc = 0;

        // PSI
        bool m_Psi = false;
        SectionAssembler m_Assembler;

        // PES
        std::vector<Subscription> m_Subscriptions;
        // Built from m_Subscriptions by RebuildFragments and called once for each fragment.
        Zu::CDelegate<void(const Fragment&)> m_Fragments;
        // Set only when BeginPes accepts a header; continuation payloads are delivered only while
        // it holds.
        bool m_InPes = false;
        // The PES header is split across packets, and m_Header collects its bytes until its length
        // is known and reached.
        bool m_HeaderPending = false;
        std::vector<unsigned char> m_Header;
        // The next fragment delivered carries FLAG_UNIT_START, even when it is empty.
        bool m_NextIsStart = false;
        // Not cleared by ResetPes: a loss stays recorded until the next delivered fragment carries
        // FLAG_DISCONTINUITY.
        bool m_Lost = false;
        // True when PES_packet_length is nonzero; m_Remaining then counts the payload bytes still
        // expected.
        bool m_Bounded = false;
        uint64_t m_Remaining = 0;
        // PTS and DTS of the current PES packet, stamped on each of its fragments.
        Pcr m_Pts;
        Pcr m_Dts;

        // Drops progress through the current PES packet, while the continuity counter, m_Lost and
        // timestamps stay.
        void ResetPes()
        {
            m_InPes = false;
            m_HeaderPending = false;
            m_Header.clear();
            m_NextIsStart = false;
            m_Bounded = false;
            m_Remaining = 0;
        }
    };

    // The PID states in blocks of PID_BLOCK, each block made when one of its PIDs is first
    // used: a stream carries a few dozen PIDs at most, and a route that never demultiplexes
    // (or has not yet) holds no block at all. One more load than a flat table on the packet
    // path, and a few kB instead of 64 kB per demultiplexer.
    typedef std::array<std::unique_ptr<PidState>, PID_BLOCK> PidBlock;

    // The state of the PID, or null when it is neither a table nor a followed stream.
    PidState* FindPid(uint16_t pid) const
    {
        // Masking keeps the block index within 64; pid % PID_BLOCK matches the masked PID because
        // 128 divides 8192.
        const PidBlock* block = m_Pids[(pid & 0x1FFF) / PID_BLOCK].get();
        return block != nullptr ? (*block)[pid % PID_BLOCK].get() : nullptr;
    }

    // Creates the block and the state on demand; nothing in this code frees them, so references
    // stay valid while Impl lives.
    PidState& Pid(uint16_t pid)
    {
        std::unique_ptr<PidBlock>& block = m_Pids[(pid & 0x1FFF) / PID_BLOCK];
        if (!block)
        {
            block.reset(new PidBlock());
        }
        std::unique_ptr<PidState>& state = (*block)[pid % PID_BLOCK];
        if (!state)
        {
            state.reset(new PidState);
        }
        return *state;
    }

    // At the first packet: the tables read from the start, and room for the batches.
    void Prepare()
    {
        // Runs once, from the first Process; the PAT and SDT PIDs are only followed from then on.
        if (m_Prepared)
        {
            return;
        }
        m_Prepared = true;
        m_Work.reserve(QUEUE_RESERVE);
        Pid(PAT_PID).m_Psi = true;
        Pid(SDT_PID).m_Psi = true;
    }

    // ---- queue (m_QueueMutex) ---------------------------------------------------------------
    std::mutex m_QueueMutex;
    std::vector<TsPacket> m_Queue;
    // True from adding the drain event until Drain finds the queue empty, so PutPacket adds at
    // most one event per batch.
    bool m_DrainPending = false;
    // Set by the destructor; afterwards PutPacket drops packets and Process stops at its next
    // check.
    bool m_Closing = false;
    // Set by each dropped packet and consumed by the next batch, which then calls LoseEverything
    // before its first packet.
    bool m_Overflowed = false;
    uint64_t m_Dropped = 0;
    // Kept so the destructor can cancel the outstanding drain event.
    Zu::CSchedule::CEvent m_Event;

    // ---- demultiplexer (m_Mutex) -------------------------------------------------------------
    mutable std::recursive_mutex m_Mutex;
    // Swapped with m_Queue so packets are handled without holding the queue lock and PutPacket
    // does not wait on demultiplexing.
    std::vector<TsPacket> m_Work;
    std::array<std::unique_ptr<PidBlock>, PID_COUNT / PID_BLOCK> m_Pids;
    bool m_Prepared = false;
    uint64_t m_ContinuityErrors = 0;

    Table m_PatTable;
    bool m_HavePat = false;
    // Microsecond tick of the last PAT change; MaybeAnnounce waits up to PMT_WAIT_US from here for
    // missing PMTs.
    uint64_t m_PatTime = 0;
    std::map<unsigned int, uint16_t> m_PatPrograms; // program number -> PMT PID
    // Sections being gathered per program number, created at the first PMT section.
    std::map<unsigned int, Table> m_PmtTables;
    std::map<unsigned int, Program> m_Pmts;         // programs whose PMT is known
    Table m_SdtTable;
    std::map<unsigned int, Service> m_Services;
    // Set by every PAT, PMT or SDT change and cleared only when MaybeAnnounce gets past the PMT
    // wait.
    bool m_Dirty = false;

    // The last map handed to subscribers, compared with each new one when following PSI.
    std::map<unsigned int, Program> m_Announced;
    bool m_HaveAnnounced = false;
    Zu::CDelegate<void(const std::map<unsigned int, Program>&)> m_ProgramMaps;

    // Copies of the constructor flags for the demultiplexer.
    bool m_KeepErrored = false;
    bool m_FollowPsi = true;
    bool m_StartAtPes = true;

    void HandlePacket(const TsPacket& packet);
    void HandlePsi(uint16_t pid, PidState& state, const TsPacket& packet, bool discontinuity);
    uint64_t Feed(uint16_t pid, SectionAssembler& assembler, const unsigned char* data, uint64_t size);
    void HandleSection(uint16_t pid, const Section& section);
    void HandlePat();
    void HandlePmt(unsigned int programNumber, uint16_t pid);
    void HandleSdt();
    void HandlePes(PidState& state, const TsPacket& packet, bool discontinuity);
    void BeginPes(PidState& state, const PesPacket& pes, const Zu::CSlice<unsigned char>& data);
    void Deliver(PidState& state, Zu::CSlice<unsigned char> data);
    void MaybeAnnounce();
    void RebuildFragments(PidState& state);
    void LoseEverything();
};

void TsContainer::Impl::HandlePacket(const TsPacket& packet)
{
    // Filters run in order of cost: sync byte, error flag, null PID, then the PID lookup that
    // skips everything not followed.
    if (!packet.HasSyncByte())
    {
        return;
    }
    if (packet.GetTransportErrorIndicator() && !m_KeepErrored)
    {
        return;
    }
    const uint16_t pid = packet.GetPid();
    if (pid == TsPacket::NULL_PID)
    {
        return;
    }
    PidState* found = FindPid(pid);
    if (found == nullptr)
    {
        return; // neither a table nor a subscribed stream
    }
    PidState& state = *found;
    bool discontinuity = false;
    if (packet.HasPayload())
    {
        const uint8_t cc = packet.GetContinuityCounter();
        // A discontinuity indicator in the packet accepts any counter value without counting an
        // error.
        if (state.m_HaveCc && !packet.GetDiscontinuityIndicator())
        {
            // An equal counter marks a duplicate packet, which is dropped whole.
            if (cc == state.m_LastCc)
            {
                return; // a repeated packet
            }
            // The counter wraps at 16; for example after 15 the expected value is 0.
            if (cc != ((state.m_LastCc + 1) & 0x0F))
            {
                ++m_ContinuityErrors;
                discontinuity = true;
            }
        }
        // Only payload packets advance the counter, so packets without payload are neither checked
        // nor recorded.
        state.m_LastCc = cc;
        state.m_HaveCc = true;
    }
    // A PSI PID never reaches PES handling, even when it is also subscribed.
    if (state.m_Psi)
    {
        HandlePsi(pid, state, packet, discontinuity);
        // Announcing after each PSI packet lets subscribers who subscribe from the announcement
        // receive fragments from the following packets of the same batch.
        if (m_Dirty)
        {
            MaybeAnnounce();
        }
        return;
    }
    if (!state.m_Subscriptions.empty())
    {
        HandlePes(state, packet, discontinuity);
    }
}

// ---- PSI -----------------------------------------------------------------------------------
void TsContainer::Impl::HandlePsi(uint16_t pid, PidState& state, const TsPacket& packet, bool discontinuity)
{
    SectionAssembler& assembler = state.m_Assembler;
    // A gap or scrambled payload leaves the partial section unusable, so it is discarded;
    // scrambled payloads are not read at all.
    if (discontinuity || packet.GetTransportScramblingControl() != 0)
    {
        assembler.m_Active = false;
        assembler.m_Fill = 0;
        if (packet.GetTransportScramblingControl() != 0)
        {
            return;
        }
    }
    const unsigned char* payload = packet.GetPayloadBytes();
    const uint64_t size = packet.GetPayloadSize();
    if (size == 0)
    {
        return;
    }
    if (assembler.m_Buffer.IsEmpty())
    {
        assembler.m_Buffer = Zu::CSlice<unsigned char>(Section::MAX_SIZE);
    }
    uint64_t pos = 0;
    if (packet.GetPayloadUnitStartIndicator())
    {
        // The pointer field counts the bytes that finish the previous section before the first new
        // one.
        const uint64_t pointer = payload[0];
        // A pointer reaching past the payload makes the whole packet unusable.
        if (1 + pointer > size)
        {
            assembler.m_Active = false;
            assembler.m_Fill = 0;
            return;
        }
        // Finishes the previous section with the pointer bytes; if they do not complete it, it is
        // discarded on the next line.
        if (assembler.m_Active && assembler.m_Fill > 0)
        {
            Feed(pid, assembler, payload + 1, pointer);
        }
        assembler.m_Fill = 0;
        assembler.m_Active = true;
        // New sections start right after the pointer bytes.
        pos = 1 + pointer;
    }
    else if (!assembler.m_Active)
    {
        // A continuation with no section in progress carries nothing usable.
        return;
    }
    // Several sections may follow one another in one payload; Feed returns how much each took.
    while (pos < size && assembler.m_Active)
    {
        // 0xFF where a table_id would start is stuffing, which fills the rest of the packet.
        if (assembler.m_Fill == 0 && payload[pos] == 0xFF)
        {
            assembler.m_Active = false; // stuffing up to the end of the packet
            break;
        }
        pos += Feed(pid, assembler, payload + pos, size - pos);
    }
}

// Gathers the fixed header first to learn the section length, then the body, and returns the bytes
// it consumed.
uint64_t TsContainer::Impl::Feed(uint16_t pid, SectionAssembler& assembler, const unsigned char* data, uint64_t size)
{
    unsigned char* buffer = assembler.m_Buffer.GetData();
    uint64_t taken = 0;
    if (assembler.m_Fill < Section::HEADER_SIZE)
    {
        const uint64_t take = std::min<uint64_t>(Section::HEADER_SIZE - assembler.m_Fill, size);
        std::memcpy(buffer + assembler.m_Fill, data, take);
        assembler.m_Fill += static_cast<uint32_t>(take);
        taken = take;
        if (assembler.m_Fill < Section::HEADER_SIZE)
        {
            return taken;
        }
    }
    // section_length is the low 12 bits of bytes 1 and 2; for example 0xB0 0x1D gives HEADER_SIZE
    // + 29 bytes.
    const uint32_t total = Section::HEADER_SIZE + (((buffer[1] & 0x0F) << 8) | buffer[2]);
    // An oversize length drops the section and consumes the rest of the data, so the caller's loop
    // ends.
    if (total > Section::MAX_SIZE)
    {
        assembler.m_Active = false;
        assembler.m_Fill = 0;
        return size;
    }
    // Takes no more than the section still needs, leaving the rest for the next section in the
    // payload.
    const uint64_t take = std::min<uint64_t>(total - assembler.m_Fill, size - taken);
    std::memcpy(buffer + assembler.m_Fill, data + taken, take);
    assembler.m_Fill += static_cast<uint32_t>(take);
    taken += take;
    if (assembler.m_Fill == total)
    {
        // Reset before handling, so the assembler is ready for a new section whatever
        // HandleSection does.
        assembler.m_Fill = 0;
        HandleSection(pid, Section(assembler.m_Buffer.Head(total), true));
    }
    return taken;
}

void TsContainer::Impl::HandleSection(uint16_t pid, const Section& section)
{
    // Only current, CRC-valid sections with the syntax indicator are used; next-version sections
    // are ignored.
    if (!section.GetSectionSyntaxIndicator() || !section.GetCurrentNextIndicator() || !section.IsCrcValid())
    {
        return;
    }
    if (pid == PAT_PID)
    {
        if (section.GetTableId() == Pat::TABLE_ID && m_PatTable.Update(section))
        {
            HandlePat();
        }
        return;
    }
    if (pid == SDT_PID)
    {
        if (section.GetTableId() == SDT_ACTUAL_TABLE_ID && m_SdtTable.Update(section))
        {
            HandleSdt();
        }
        return;
    }
    // Every other PSI PID was listed by the PAT, so only PMT sections are expected there.
    if (section.GetTableId() != Pmt::TABLE_ID)
    {
        return;
    }
    const unsigned int programNumber = section.GetTableIdExtension();
    auto program = m_PatPrograms.find(programNumber);
    // A PMT counts only on the PID the current PAT gives its program, so stale or foreign PMTs are
    // ignored.
    if (program == m_PatPrograms.end() || program->second != pid)
    {
        return;
    }
    if (m_PmtTables[programNumber].Update(section))
    {
        HandlePmt(programNumber, pid);
    }
}

// Rebuilds the program-to-PMT-PID list from the complete PAT and switches which PIDs are read as
// PMT PIDs.
void TsContainer::Impl::HandlePat()
{
    const Pat pat(m_PatTable.m_List);
    if (!pat.GetValid())
    {
        return;
    }
    std::map<unsigned int, uint16_t> programs;
    for (uint32_t i = 0; i < pat.GetProgramCount(); ++i)
    {
        const uint16_t number = pat.GetProgramNumberFromIndex(i);
        const uint16_t pid = pat.GetPidFromIndex(i);
        // Program number 0 is the network PID entry, and PIDs equal to the PAT or null PID cannot
        // carry a PMT.
        if (number != 0 && pid != PAT_PID && pid != TsPacket::NULL_PID)
        {
            programs[number] = pid;
        }
    }
    // Tables of programs that went away or moved; their PIDs stop being read as PMTs.
    for (const auto& old : m_PatPrograms)
    {
        auto now = programs.find(old.first);
        if (now == programs.end() || now->second != old.second)
        {
            m_PmtTables.erase(old.first);
            m_Pmts.erase(old.first);
            // A PID still in use by another program is marked as PSI again by the loop below.
            PidState& state = Pid(old.second);
            state.m_Psi = false;
            state.m_Assembler.m_Active = false;
            state.m_Assembler.m_Fill = 0;
        }
    }
    m_PatPrograms = programs;
    for (const auto& program : m_PatPrograms)
    {
        PidState& state = Pid(program.second);
        // Only newly listed PIDs have their assembler reset, so a PMT in progress on an unchanged
        // PID continues.
        if (!state.m_Psi)
        {
            state.m_Psi = true;
            state.m_Assembler.m_Active = false;
            state.m_Assembler.m_Fill = 0;
        }
    }
    m_HavePat = true;
    // Every PAT change restarts the wait for missing PMTs.
    m_PatTime = Zu::Time::GetTicks1M();
    m_Dirty = true;
}

void TsContainer::Impl::HandlePmt(unsigned int programNumber, uint16_t pid)
{
    // Builds a Program from the complete PMT and replaces any earlier one for the program.
    const Pmt pmt(m_PmtTables[programNumber].m_List);
    if (!pmt.GetValid())
    {
        return;
    }
    Program program;
    program.programNumber = programNumber;
    program.pmtPid = pid;
    program.pcrPid = pmt.GetPcrPid();
    program.descriptors = pmt.GetProgramDescriptors();
    for (const Pmt::Stream_t& stream : pmt.GetStreams())
    {
        Program::Stream_t entry;
        entry.pid = stream.pid;
        entry.kind = GetStreamKind(stream.streamType, stream.descriptors);
        entry.descriptors = stream.descriptors;
        program.streams.push_back(entry);
    }
    m_Pmts[programNumber] = program;
    m_Dirty = true;
}

void TsContainer::Impl::HandleSdt()
{
    // Rebuilt from all sections each time, so a service missing from the new SDT loses its texts.
    std::map<unsigned int, Service> services;
    for (uint32_t n = 0; n < m_SdtTable.m_List.GetSectionCount(); ++n)
    {
        const Section& section = m_SdtTable.m_List.GetSection(n);
        const unsigned char* body = section.GetBody();
        const uint32_t size = section.GetBodySize();
        if (body == nullptr || size < 3)
        {
            continue;
        }
        uint32_t pos = 3; // original_network_id, reserved
        // Each service entry has 5 fixed bytes: service_id, one flag byte, and a 12-bit
        // descriptors loop length in bytes 3 and 4.
        while (pos + 5 <= size)
        {
            const unsigned int serviceId = (body[pos] << 8) | body[pos + 1];
            const uint32_t loop = ((body[pos + 3] & 0x0F) << 8) | body[pos + 4];
            pos += 5;
            // An entry whose descriptors run past the body ends reading this section.
            if (pos + loop > size)
            {
                break;
            }
            Service service;
            bool named = false;
            // Each descriptor is a tag byte, a length byte and that many bytes; a truncated one
            // ends the loop.
            for (uint32_t d = pos; d + 2 <= pos + loop;)
            {
                const uint8_t tag = body[d];
                const uint32_t length = body[d + 1];
                if (d + 2 + length > pos + loop)
                {
                    break;
                }
                const unsigned char* p = body + d + 2;
                // The service descriptor holds a type byte, a provider length with its text, then
                // a name length with its text.
                if (tag == SERVICE_DESCRIPTOR_TAG && length >= 3)
                {
                    const uint32_t providerLength = p[1];
                    // For example with length 10 and a provider of 4 bytes, the name length sits
                    // at p[6] and the name may have at most 3 bytes.
                    if (2 + providerLength + 1 <= length)
                    {
                        const uint32_t nameLength = p[2 + providerLength];
                        if (3 + providerLength + nameLength <= length)
                        {
                            service.m_Type = (p[0] == 0x02 || p[0] == 0x0A) ? Program::SERVICE_TYPE_RADIO
                                                                            : Program::SERVICE_TYPE_TELEVISION;
                            service.m_Provider = DvbText(p + 2, providerLength);
                            service.m_Name = DvbText(p + 3 + providerLength, nameLength);
                            named = true;
                        }
                    }
                }
                d += 2 + length;
            }
            // When several service descriptors are valid, the last one wins.
            if (named)
            {
                services[serviceId] = service;
            }
            pos += loop;
        }
    }
    m_Services = services;
    m_Dirty = true;
}

void TsContainer::Impl::MaybeAnnounce()
{
    if (!m_HavePat)
    {
        return;
    }
    std::map<unsigned int, Program> programs;
    bool complete = true;
    // Follows the PAT's programs; those without a PMT are left out and make the map incomplete.
    for (const auto& entry : m_PatPrograms)
    {
        auto pmt = m_Pmts.find(entry.first);
        if (pmt == m_Pmts.end())
        {
            complete = false;
            continue;
        }
        Program program = pmt->second;
        auto service = m_Services.find(entry.first);
        if (service != m_Services.end())
        {
            program.serviceType = service->second.m_Type;
            program.texts = {service->second.m_Provider, service->second.m_Name};
        }
        programs[entry.first] = program;
    }
    // m_Dirty stays set while waiting, so the check repeats at the next PSI packet or at the end
    // of a batch.
    if (!complete && Zu::Time::GetTicks1M() - m_PatTime < PMT_WAIT_US)
    {
        return; // a PMT may still come
    }
    m_Dirty = false;
    // An empty map is never announced; after the first announcement a new one goes out only when
    // following PSI and something changed.
    if (programs.empty() || (m_HaveAnnounced && (!m_FollowPsi || programs == m_Announced)))
    {
        return;
    }
    m_Announced = programs;
    m_HaveAnnounced = true;
    // The subscribers may subscribe to fragments from within the call; the map handed to them
    // is a copy that nothing changes meanwhile.
    const Zu::CDelegate<void(const std::map<unsigned int, Program>&)> subscribers = m_ProgramMaps;
    subscribers(programs);
}

// ---- PES -----------------------------------------------------------------------------------
void TsContainer::Impl::HandlePes(PidState& state, const TsPacket& packet, bool discontinuity)
{
    // With startAtPes the rest of the damaged PES packet is dropped; a pending header is always
    // dropped because its bytes are incomplete.
    if (discontinuity)
    {
        state.m_Lost = true;
        if (m_StartAtPes || state.m_HeaderPending)
        {
            state.ResetPes();
        }
    }
    // Scrambled payload cannot be delivered, so the stream resumes at the next PES start, flagged
    // as lost.
    if (packet.GetTransportScramblingControl() != 0)
    {
        state.m_Lost = true;
        state.ResetPes();
        return;
    }
    if (!packet.HasPayload())
    {
        return;
    }
    const Zu::CSlice<unsigned char> payload = packet.GetPayload();
    if (packet.GetPayloadUnitStartIndicator())
    {
        state.ResetPes();
        const PesPacket pes(payload);
        // The header ends OPTIONAL_HEADER_SIZE bytes plus the header data length at byte 8; for
        // example a length of 10 ends it 10 bytes past that size.
        const uint64_t headerSize = PesPacket::OPTIONAL_HEADER_SIZE + (payload.GetSize() >= PesPacket::OPTIONAL_HEADER_SIZE ? payload[8] : 0);
        if (payload.GetSize() >= PesPacket::OPTIONAL_HEADER_SIZE && payload.GetSize() >= headerSize)
        {
            BeginPes(state, pes, payload.SubSlice(headerSize, payload.GetSize() - headerSize));
        }
        else
        {
            // The PES header goes on in the next packet (rare: a long adaptation field).
            state.m_HeaderPending = true;
            state.m_Header.assign(payload.GetData(), payload.GetData() + payload.GetSize());
        }
        return;
    }
    // Continuation of a split header: its bytes are appended until the declared header size is
    // reached.
    if (state.m_HeaderPending)
    {
        state.m_Header.insert(state.m_Header.end(), payload.GetData(), payload.GetData() + payload.GetSize());
        if (state.m_Header.size() < PesPacket::OPTIONAL_HEADER_SIZE)
        {
            return;
        }
        const uint64_t headerSize = PesPacket::OPTIONAL_HEADER_SIZE + state.m_Header[8];
        if (state.m_Header.size() < headerSize)
        {
            if (state.m_Header.size() > MAX_PES_HEADER)
            {
                state.ResetPes();
            }
            return;
        }
        // A copy makes header and following payload one contiguous slice; fragments from this
        // packet then point into the copy.
        const Zu::CSlice<unsigned char> joined =
            Zu::CSlice<unsigned char>::CopyOf(state.m_Header.data(), state.m_Header.size());
        state.m_HeaderPending = false;
        state.m_Header.clear();
        BeginPes(state, PesPacket(joined), joined.SubSlice(headerSize, joined.GetSize() - headerSize));
        return;
    }
    if (state.m_InPes)
    {
        Deliver(state, payload);
    }
}

void TsContainer::Impl::BeginPes(PidState& state, const PesPacket& pes, const Zu::CSlice<unsigned char>& data)
{
    // Streams without the optional header (padding, private stream 2, ...) carry nothing here.
    if (!pes.HasOptionalHeader())
    {
        return;
    }
    state.m_Pts = pes.GetPts();
    state.m_Dts = pes.GetDts();
    const uint64_t length = pes.GetPacketLength();
    state.m_Bounded = length != 0;
    if (state.m_Bounded)
    {
        // PES_packet_length counts the 3 flag and length bytes, the header data and the payload;
        // for example length 1000 with header data length 5 leaves 992.
        const uint64_t header = 3 + static_cast<uint64_t>(pes.GetHeaderDataLength());
        // An inconsistent length does not start the packet.
        if (length < header)
        {
            return;
        }
        state.m_Remaining = length - header;
    }
    state.m_InPes = true;
    state.m_NextIsStart = true;
    Deliver(state, data);
}

void TsContainer::Impl::Deliver(PidState& state, Zu::CSlice<unsigned char> data)
{
    if (state.m_Bounded)
    {
        // Bytes beyond the declared length are ignored.
        if (state.m_Remaining == 0)
        {
            return;
        }
        if (data.GetSize() > state.m_Remaining)
        {
            data = data.Head(state.m_Remaining);
        }
        state.m_Remaining -= data.GetSize();
    }
    // Empty data is delivered only as the unit-start fragment, so a PES packet whose first packet
    // has no payload still signals its start.
    if (data.IsEmpty() && !state.m_NextIsStart)
    {
        return;
    }
    uint32_t flags = 0;
    if (state.m_NextIsStart)
    {
        flags |= Fragment::FLAG_UNIT_START;
    }
    if (state.m_Lost)
    {
        flags |= Fragment::FLAG_DISCONTINUITY;
    }
    // Start and loss flags belong to the first fragment delivered after them only.
    state.m_NextIsStart = false;
    state.m_Lost = false;
    Fragment fragment(data, state.m_Pts, flags);
    fragment.SetDts(state.m_Dts);
    state.m_Fragments(fragment);
}

void TsContainer::Impl::RebuildFragments(PidState& state)
{
    // A fresh delegate from the current list replaces the old one whole.
    Zu::CDelegate<void(const Fragment&)> fragments;
    for (const Subscription& subscription : state.m_Subscriptions)
    {
        fragments.Subscribe(subscription.m_Functor);
    }
    state.m_Fragments = fragments;
}

// After a queue overflow every PID restarts: counters are forgotten, streams are marked lost and
// resume at the next PES packet, sections at the next unit start; the tables stay as gathered.
void TsContainer::Impl::LoseEverything()
{
    for (std::unique_ptr<PidBlock>& block : m_Pids)
    {
        if (!block)
        {
            continue;
        }
        for (std::unique_ptr<PidState>& state : *block)
        {
            if (state)
            {
                state->m_HaveCc = false;
                state->m_Lost = true;
                state->ResetPes();
                state->m_Assembler.m_Active = false;
                state->m_Assembler.m_Fill = 0;
            }
        }
    }
}

// ---- TsContainer ---------------------------------------------------------------------------
TsContainer::TsContainer(Zu::CSchedule& schedule, const Hook_t& hook, bool keepErrored, bool followPsi,
                         bool startAtPes)
    : m_Schedule(schedule)
    , m_Hook(hook)
    , m_KeepErrored(keepErrored)
    , m_FollowPsi(followPsi)
    , m_StartAtPes(startAtPes)
    , m_pImpl(new Impl)
{
    // The Impl copies serve the demultiplexer; the outer members serve the getters.
    m_pImpl->m_KeepErrored = keepErrored;
    m_pImpl->m_FollowPsi = followPsi;
    m_pImpl->m_StartAtPes = startAtPes;
}

TsContainer::~TsContainer()
{
    // Closing is marked and the event taken under the queue lock, then waited for outside it,
    // because a running Drain takes that lock and would otherwise never finish.
    Zu::CSchedule::CEvent event;
    {
        std::lock_guard<std::mutex> lock(m_pImpl->m_QueueMutex);
        m_pImpl->m_Closing = true;
        m_pImpl->m_Queue.clear();
        event = m_pImpl->m_Event;
    }
    // At most one drain event is outstanding; once it cannot run any more, nothing else will.
    m_Schedule.CancelAndWait(event);
    // Waits for a ProcessPackets running on another thread before clearing the work list.
    std::lock_guard<std::recursive_mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->m_Work.clear();
}

void TsContainer::PutPacket(const TsPacket& packet)
{
    Impl& impl = *m_pImpl;
    std::lock_guard<std::mutex> lock(impl.m_QueueMutex);
    if (impl.m_Closing)
    {
        return;
    }
    // A full queue drops the packet, counts it and flags the gap for LoseEverything.
    if (impl.m_Queue.size() >= MAX_QUEUED)
    {
        ++impl.m_Dropped;
        impl.m_Overflowed = true;
        return;
    }
    // The queue's capacity is 0 only before the first swap; afterwards the swap hands it the work
    // list's capacity.
    if (impl.m_Queue.capacity() == 0)
    {
        impl.m_Queue.reserve(QUEUE_RESERVE);
    }
    impl.m_Queue.push_back(packet);
    // Only the first packet of a batch adds the event; later packets join the queue it will drain.
    if (!impl.m_DrainPending)
    {
        impl.m_DrainPending = true;
        impl.m_Event = m_Schedule.AddEvent(Zu::MakeFunctor<&TsContainer::Drain>(this), 0, false);
    }
}

void TsContainer::Drain()
{
    Process(true);
}

void TsContainer::ProcessPackets()
{
    Process(false);
}

// Shared by the drain event and ProcessPackets; it loops until the queue is empty, so packets
// added during a batch are handled in the same call.
void TsContainer::Process(bool fromEvent)
{
    Impl& impl = *m_pImpl;
    std::lock_guard<std::recursive_mutex> lock(impl.m_Mutex);
    impl.Prepare();
    // One replacement reused for every packet the hook replaces.
    TsPacket replacement;
    for (;;)
    {
        bool overflowed = false;
        {
            std::lock_guard<std::mutex> queueLock(impl.m_QueueMutex);
            if (impl.m_Queue.empty() || impl.m_Closing)
            {
                // Only the drain event ends its own pending state, so at most one event is
                // ever outstanding; a caller's ProcessPackets leaves it to find the queue empty.
                if (fromEvent)
                {
                    impl.m_DrainPending = false;
                }
                break;
            }
            std::swap(impl.m_Queue, impl.m_Work);
            overflowed = impl.m_Overflowed;
            impl.m_Overflowed = false;
        }
        // Handled before the batch, whose first packets follow the gap.
        if (overflowed)
        {
            impl.LoseEverything();
        }
        for (const TsPacket& packet : impl.m_Work)
        {
            // A hook answering true has filled the replacement, which is handled instead of the
            // packet.
            impl.HandlePacket(m_Hook(packet, replacement) ? replacement : packet);
        }
        // Clearing keeps the capacity for the next swap.
        impl.m_Work.clear();
    }
    // Rechecks the PMT wait even when the batch held no PSI packet.
    if (impl.m_Dirty)
    {
        impl.MaybeAnnounce();
    }
}

void TsContainer::SubscribeProgramMap(const ProgramMapFunctor_t& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->m_ProgramMaps.Subscribe(functor);
}

void TsContainer::UnsubscribeProgramMap(const ProgramMapFunctor_t& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->m_ProgramMaps.Unsubscribe(functor);
}

void TsContainer::SubscribeFragment(unsigned int programNumber, unsigned int pid, const FragmentFunctor_t& functor)
{
    // PIDs beyond 13 bits are ignored.
    if (pid >= PID_COUNT)
    {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_pImpl->m_Mutex);
    Impl::PidState& state = m_pImpl->Pid(static_cast<uint16_t>(pid));
    // A first subscriber starts at the next PES packet with no loss flagged, because nothing
    // before was followed.
    if (state.m_Subscriptions.empty())
    {
        // Start at the next PES packet: the one in progress was not followed.
        state.ResetPes();
        state.m_Lost = false;
    }
    // Duplicate subscriptions are kept as separate entries.
    state.m_Subscriptions.push_back(Impl::Subscription{programNumber, functor});
    m_pImpl->RebuildFragments(state);
}

void TsContainer::UnsubscribeFragment(unsigned int programNumber, unsigned int pid, const FragmentFunctor_t& functor)
{
    if (pid >= PID_COUNT)
    {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_pImpl->m_Mutex);
    // Looking up without creating leaves unused PIDs without state.
    Impl::PidState* slot = m_pImpl->FindPid(static_cast<uint16_t>(pid));
    if (slot == nullptr)
    {
        return;
    }
    std::vector<Impl::Subscription>& list = slot->m_Subscriptions;
    for (auto it = list.begin(); it != list.end(); ++it)
    {
        // Only the first entry matching both program number and functor is removed.
        if (it->m_ProgramNumber == programNumber && it->m_Functor == functor)
        {
            list.erase(it);
            m_pImpl->RebuildFragments(*slot);
            // With no subscribers left, PES progress is dropped and HandlePacket stops handling
            // the PID's payload.
            if (list.empty())
            {
                slot->ResetPes();
            }
            return;
        }
    }
}

std::map<unsigned int, Program> TsContainer::GetProgramMap() const
{
    std::lock_guard<std::recursive_mutex> lock(m_pImpl->m_Mutex);
    // Returned by copy under the lock, so the caller's map does not change with later
    // announcements.
    return m_pImpl->m_Announced;
}

uint64_t TsContainer::GetDroppedPackets() const
{
    // Read under the queue lock, which PutPacket holds while counting drops.
    std::lock_guard<std::mutex> lock(m_pImpl->m_QueueMutex);
    return m_pImpl->m_Dropped;
}

uint64_t TsContainer::GetContinuityErrors() const
{
    std::lock_guard<std::recursive_mutex> lock(m_pImpl->m_Mutex);
    return m_pImpl->m_ContinuityErrors;
}
} // namespace Qor
