/*
 * Cuts a byte stream into 188-byte transport packets and runs the stream-level TR 101 290 checks
 * before handing each packet to the demultiplexing analyser. Each packet is time-stamped from the
 * clock, and a reset request, the first packet or a pause of more than 2 s clears all state and
 * applies the pending switches. Sync is gained after five packets in a row that start with the
 * sync byte and lost on two bad ones in a row. While synced, every packet gets the continuity and
 * transport-error checks; a packet that passes goes to DemuxAnalyzer with its time, and any other
 * is only counted there.
 */
#include "TrCore.h"

#include <cstring>
#include <string>

namespace Tr
{
// Out-of-class definitions give the in-class constants storage, so that binding them to a
// reference links.
const uint64_t TrCore::TS_PACKET_LENGTH;
const uint8_t TrCore::TS_SYNC_BYTE;
const uint16_t TrCore::MAX_PID;
const size_t TrCore::SYNC_ACQUIRE_COUNT;
const uint64_t TrCore::RESTART_GAP_10K;

// m_Errors is declared before m_DemuxAnalyzer, so it is constructed first and can be handed to the
// analyser by reference.
TrCore::TrCore()
    : m_SyncBuffer()
    , m_BadSyncCount(0)
    , m_Synced(false)
    , m_PendingConfig()
    , m_ActiveConfig()
    , m_ResetRequested(false)
    , m_ConfigMutex("TrCore")
    , m_LastCc()
    , m_Stc(10)
    , m_pClock(&m_Stc)
    , m_LastTime()
    , m_Errors()
    , m_DemuxAnalyzer(m_Errors)
{
    m_SyncBuffer.reserve(SYNC_ACQUIRE_COUNT);
}

TrCore::~TrCore() = default;

void TrCore::Configure(const Tr290Config_t& config)
{
    m_ConfigMutex.Lock();
    m_PendingConfig = config;
    m_ConfigMutex.Unlock();
    // The flag is raised only after the switches are stored, so the packet thread that sees it
    // also sees them.
    m_ResetRequested.store(true, std::memory_order_release);
}

void TrCore::Reset()
{
    // Only raises the request; the pending switches are applied again unchanged at the next
    // packet.
    m_ResetRequested.store(true, std::memory_order_release);
}

void TrCore::SetClock(const Qor::Stc* clock)
{
    // A null clock selects the built-in real-time clock again.
    m_pClock = clock != nullptr ? clock : &m_Stc;
}

void TrCore::AddPacket(const Zu::CSlice<unsigned char>& data)
{
    // Whole packets only: 400 bytes give two packets, and the remaining 24 bytes are ignored.
    const uint64_t count = data.GetSize() / TS_PACKET_LENGTH;
    for (uint64_t k = 0; k < count; ++k)
    {
        AddTsPacket(data.SubSlice(k * TS_PACKET_LENGTH, TS_PACKET_LENGTH));
    }
}

void TrCore::SubscribeErrors(Zu::CFunctor<void(const TrErrors::Errors_t&)> subscriber)
{
    m_Errors.Subscribe(subscriber);
}

void TrCore::UnsubscribeErrors(Zu::CFunctor<void(const TrErrors::Errors_t&)> subscriber)
{
    m_Errors.Unsubscribe(subscriber);
}

void TrCore::AddTsPacket(const Zu::CSlice<unsigned char>& packet)
{
    if (packet.GetSize() != TS_PACKET_LENGTH)
    {
        return;
    }

    // The previous time is kept so the gap to this packet can be measured; before the first packet
    // it is invalid, which forces a reset.
    const Qor::Pcr previous = m_LastTime;
    m_LastTime = m_pClock->GetCurrentTime();
    const uint64_t gap = CheckOccTime10K(previous, m_LastTime);

    // RESTART_GAP_10K is 20000 units of 0.1 ms, so a pause of more than 2 s starts the analysis
    // over.
    if (m_ResetRequested.load(std::memory_order_acquire) || !previous.IsValid() || gap > RESTART_GAP_10K)
    {
        // ResetAll clears the request before the switches are copied, so a Configure that lands in
        // between raises it again and is taken up at the next packet instead of being lost.
        ResetAll();
        m_ConfigMutex.Lock();
        m_ActiveConfig = m_PendingConfig;
        m_ConfigMutex.Unlock();
        m_DemuxAnalyzer.Configure(m_ActiveConfig);
    }

    const unsigned char first = packet[0];
    if (m_Synced)
    {
        if (first == TS_SYNC_BYTE)
        {
            m_Errors.UpdateErrorStatus(TrErrors::SYNC_BYTE_ERROR, false);
            m_BadSyncCount = 0;
            ProcessTsPacket(packet);
            return;
        }
        // The counter stops at 0xFF instead of wrapping back to zero.
        if (m_BadSyncCount < 0xFF)
        {
            ++m_BadSyncCount;
        }
        const uint16_t pid = Qor::TsPacket(packet).GetPid();
        // A second bad sync byte in a row loses sync, and that packet is not analysed.
        if (m_BadSyncCount > 1)
        {
            m_Synced = false;
            m_DemuxAnalyzer.RestartPcrEstimates();
            m_Errors.GenerateError(TrErrors::TS_SYNC_LOSS, pid, "Not synchronized");
            return;
        }
        if (m_ActiveConfig.syncByteErrorCheck)
        {
            m_Errors.GenerateError(
                TrErrors::SYNC_BYTE_ERROR, pid, ConvertNumberToHexString(first) + " is not a valid sync byte");
        }
        // After a single bad sync byte the packet still goes through, so its continuity counter is
        // tracked; CheckTsPacket then rejects it and it is only counted.
        ProcessTsPacket(packet);
        return;
    }

    if (first != TS_SYNC_BYTE)
    {
        // Sync needs consecutive good packets, so one bad byte discards those gathered.
        m_SyncBuffer.clear();
        return;
    }
    m_SyncBuffer.push_back(packet);
    if (m_SyncBuffer.size() < SYNC_ACQUIRE_COUNT)
    {
        return;
    }
    m_Synced = true;
    m_BadSyncCount = 0;
    // The held packets are analysed only now, all with the arrival time of the fifth.
    for (const Zu::CSlice<unsigned char>& held : m_SyncBuffer)
    {
        ProcessTsPacket(held);
    }
    m_Errors.UpdateErrorStatus(TrErrors::TS_SYNC_LOSS, false);
    m_SyncBuffer.clear();
}

void TrCore::ProcessTsPacket(const Zu::CSlice<unsigned char>& data)
{
    const Qor::TsPacket packet(data);
    const uint16_t pid = packet.GetPid();
    // PID 8191 (0x1FFF) is the null packet PID; null packets skip the continuity check and are
    // only counted.
    if (pid < MAX_PID && CheckTsPacket(packet))
    {
        m_DemuxAnalyzer.AddTsPacket(packet, m_LastTime);
    }
    else
    {
        m_DemuxAnalyzer.IncreaseTsPacket();
    }
}

bool TrCore::CheckTsPacket(const Qor::TsPacket& packet)
{
    const uint16_t pid = packet.GetPid();
    const uint8_t cc = packet.GetContinuityCounter();
    const bool hasPayload = packet.HasPayload();
    const uint64_t fingerprint = hasPayload ? Fingerprint(packet) : 0;

    auto found = m_LastCc.find(pid);
    if (found == m_LastCc.end())
    {
        // The first packet of a PID sets the counter; it is not checked.
        CcState_t& state = m_LastCc[pid];
        state.cc = cc;
        state.hadPayload = hasPayload;
        state.repeats = 0;
        state.fingerprint = fingerprint;
    }
    else
    {
        CcState_t& state = found->second;
        // With a payload the counter must advance modulo 16 (15 is followed by 0); without one it
        // must stay the same.
        const uint8_t expected = hasPayload ? static_cast<uint8_t>((state.cc + 1) & 0x0F) : state.cc;
        uint8_t repeats = 0;
        bool good = true;
        if (cc == expected)
        {
        }
        else if (packet.GetDiscontinuityIndicator())
        {
            // The counter may jump where the multiplexer flags a discontinuity.
        }
        else if (hasPayload && state.hadPayload && cc == state.cc && fingerprint == state.fingerprint)
        {
            // A packet may be sent twice in a row; a third copy is an error.
            repeats = static_cast<uint8_t>(state.repeats + 1);
            // The first duplicate gives repeats 1 and passes; a second gives 2 and fails, and so
            // does any further copy, until a packet with the expected counter resets repeats to 0.
            good = repeats == 1;
        }
        else
        {
            good = false;
        }

        if (good)
        {
            m_Errors.UpdateErrorStatus(TrErrors::CC_ERROR, false);
        }
        else
        {
            // A continuity error restarts the PCR rate estimates, since packets may have been lost
            // between two PCRs.
            m_DemuxAnalyzer.RestartPcrEstimates();
            m_Errors.GenerateError(TrErrors::CC_ERROR,
                                   pid,
                                   "Incorrect continuity count on PID " + std::to_string(pid) +
                                       "(expected: " + std::to_string(expected) + ", found: " + std::to_string(cc) + ")");
        }
        // The state is updated even after an error, so the next packet is judged against this one.
        state.cc = cc;
        state.hadPayload = hasPayload;
        state.repeats = repeats;
        state.fingerprint = fingerprint;
    }

    // The continuity counter is tracked before this test, so a packet with a bad sync byte still
    // updates its PID's state.
    if (packet.GetSyncByte() != TS_SYNC_BYTE)
    {
        return false;
    }
    if (packet.GetTransportErrorIndicator())
    {
        if (m_ActiveConfig.transportErrorCheck)
        {
            m_Errors.GenerateError(
                TrErrors::TRANSPORT_ERROR, pid, "Transport error indicator on PID " + std::to_string(pid) + " is set");
        }
        // A packet with the transport error indicator set is rejected even while its check is
        // switched off.
        return false;
    }
    if (m_ActiveConfig.transportErrorCheck)
    {
        m_Errors.UpdateErrorStatus(TrErrors::TRANSPORT_ERROR, false);
    }
    return true;
}

void TrCore::ResetAll()
{
    m_SyncBuffer.clear();
    m_BadSyncCount = 0;
    m_Synced = false;
    m_ResetRequested.store(false, std::memory_order_relaxed);
    m_LastCc.clear();
    m_Errors.Reset();
    m_DemuxAnalyzer.Reset();
}

uint64_t TrCore::Fingerprint(const Qor::TsPacket& packet)
{
    const unsigned char* bytes = packet.GetBytes();
    const uint32_t offset = packet.GetPayloadOffset();
    const uint32_t size = packet.GetPayloadSize();

    // Mixes header bytes 1 to 3, which hold the PID, the flags and the counter, with the payload
    // size and then the payload, eight bytes at a time and the rest byte by byte; memcpy allows
    // unaligned reads, and the byte order only needs to agree within one process.
    uint64_t hash = 0x9E3779B97F4A7C15ULL ^ (static_cast<uint64_t>(bytes[1]) << 16) ^
                    (static_cast<uint64_t>(bytes[2]) << 8) ^ bytes[3] ^ (static_cast<uint64_t>(size) << 32);
    const unsigned char* payload = bytes + offset;
    uint32_t i = 0;
    for (; i + 8 <= size; i += 8)
    {
        uint64_t word;
        std::memcpy(&word, payload + i, sizeof(word));
        hash ^= word * 0x87C37B91114253D5ULL;
        hash = ((hash << 31) | (hash >> 33)) * 0x4CF5AD432745937FULL;
    }
    for (; i < size; ++i)
    {
        hash ^= payload[i];
        hash *= 0x100000001B3ULL;
    }
    return hash ^ (hash >> 29);
}
} // namespace Tr
