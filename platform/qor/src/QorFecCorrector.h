#ifndef QOR_FEC_CORRECTOR_H
#define QOR_FEC_CORRECTOR_H

// SMPTE 2022-1 FEC on reception: column FEC (sent to the media port + 2) and row FEC (port
// + 4) over an L x D matrix of RTP media datagrams, with the XOR of RFC 2733 as 2022-1 uses
// it. A FEC datagram is an RTP datagram whose payload starts with the 16-byte FEC header:
//
//   SNBase low bits (16) | Length recovery (16)
//   E (1) | PT recovery (7) | Mask (24)
//   TS recovery (32)
//   N (1) | D (1) | type (3) | index (3) | Offset (8) | NA (8) | SNBase ext bits (8)
//
// followed by the XOR of the protected datagrams' bytes after their 12-byte RTP header. It
// protects the NA media datagrams SNBase + i x Offset: a column (D = 0) has Offset = L and
// NA = D rows, a row (D = 1) has Offset = 1 and NA = L. Only type 0 (XOR) is used.
//
// When all but one datagram of a FEC datagram's set are at hand the missing one is rebuilt:
// its bytes are the XOR of the FEC payload and the others (zero padded), its length the XOR
// of the lengths. A rebuilt datagram can complete another set (row and column together), so
// recovery repeats until nothing more can be rebuilt.
//
// FecStatus_t, in order: corrected (datagrams rebuilt), uncorrected (datagrams lost although
// FEC was present, counted by the owner), FEC datagrams received (its growth shows that FEC
// is present), FEC datagrams discarded (malformed, or of a type or size that cannot be used),
// rows (D) and columns (L) of the matrix as the FEC headers give them.
//
// Media datagrams are kept by reference (no copy) for the last RING_SIZE sequence numbers; a
// rebuilt datagram takes one buffer from the pool. Not thread-safe: one thread feeds it.

#include "QorBufferPool.h"

#include "ZuSlice.h"

#include <cstdint>
#include <vector>

namespace Qor
{
class FecCorrector
{
public:
    struct FecStatus_t
    {
        uint64_t m_Corrected = 0;
        uint64_t m_Uncorrected = 0;
        uint64_t m_FecReceived = 0;
        uint64_t m_FecDiscarded = 0;
        uint32_t m_Rows = 0;
        uint32_t m_Columns = 0;

        bool operator==(const FecStatus_t& other) const
        {
            return m_Corrected == other.m_Corrected && m_Uncorrected == other.m_Uncorrected &&
                   m_FecReceived == other.m_FecReceived && m_FecDiscarded == other.m_FecDiscarded &&
                   m_Rows == other.m_Rows && m_Columns == other.m_Columns;
        }
        bool operator!=(const FecStatus_t& other) const { return !(*this == other); }
    };

    // A rebuilt media datagram: its sequence number and its bytes after the RTP header.
    struct Recovered_t
    {
        uint16_t m_Sequence;
        Zu::CSlice<unsigned char> m_Data;
    };

    static constexpr uint32_t RING_SIZE = 1024;
    static constexpr uint32_t MAX_PENDING = 128; // FEC datagrams waiting for their set
    static constexpr uint32_t HEADER_SIZE = 16;
    static constexpr uint32_t RTP_HEADER_SIZE = 12;

    explicit FecCorrector(BufferPool& pool);

    // A media datagram: its sequence number and its bytes after the 12-byte RTP header
    // (shared, not copied). Datagrams it lets the corrector rebuild are appended to `out`.
    void AddMedia(uint16_t sequence, const Zu::CSlice<unsigned char>& data, std::vector<Recovered_t>& out);

    // A whole FEC datagram (RTP header included). False when it is not a usable FEC datagram.
    bool AddFec(const Zu::CSlice<unsigned char>& datagram, std::vector<Recovered_t>& out);

    // Lost datagrams the owner could not get back while FEC was present.
    void AddUncorrected(uint64_t count) { m_Status.m_Uncorrected += count; }

    // True once FEC datagrams have arrived since the last Reset.
    bool IsPresent() const { return m_Present; }

    // The size of the matrix span in media datagrams (L x D + L), 0 before any FEC datagram.
    uint32_t GetSpan() const;

    FecStatus_t GetStatus(bool reset);
    // Drops every kept datagram (not the counters).
    void Reset();

private:
    struct Media
    {
        Zu::CSlice<unsigned char> m_Data;
        uint16_t m_Sequence = 0;
        bool m_Used = false;
    };

    struct Pending
    {
        Zu::CSlice<unsigned char> m_Payload; // after the FEC header
        uint16_t m_Base = 0;
        uint16_t m_LengthRecovery = 0;
        uint8_t m_Offset = 0;
        uint8_t m_Count = 0;
    };

    const Media* Find(uint16_t sequence) const;
    void Store(uint16_t sequence, const Zu::CSlice<unsigned char>& data);
    // Tries every pending FEC datagram until none can rebuild anything more.
    void Recover(std::vector<Recovered_t>& out);
    // 0: set complete (drop it), 1: rebuilt one, 2: waiting (two or more missing).
    int TryOne(const Pending& pending, std::vector<Recovered_t>& out);

    BufferPool& m_Pool;
    std::vector<Media> m_Ring;
    std::vector<Pending> m_Pending;
    FecStatus_t m_Status;
    bool m_Present;
    uint16_t m_Newest;
    bool m_HaveNewest;
};
} // namespace Qor

#endif
