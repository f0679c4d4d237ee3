/*
 * Rebuilds lost RTP media datagrams from SMPTE 2022-1 FEC. Media payloads are kept by reference in
 * a ring indexed by the low bits of their sequence number, and parsed FEC datagrams wait in a
 * bounded pending list until their set can be checked. Each AddMedia or AddFec reruns Recover over
 * the whole list. TryOne XORs a set's FEC payload with its present members into a pool buffer and
 * stores the result back in the ring, so a rebuilt datagram can complete another row or column.
 * m_Newest, the highest sequence seen with wraparound, decides when a waiting set is too old to
 * complete.
 */
#include "QorFecCorrector.h"

#include "QorRtp.h"

#include "QorNetTools.h"

#include <cstring>

namespace Qor
{
FecCorrector::FecCorrector(BufferPool& pool)
    : m_Pool(pool)
    , m_Ring(RING_SIZE)
    , m_Present(false)
    , m_Newest(0)
    , m_HaveNewest(false)
{
    m_Pending.reserve(MAX_PENDING);
}

void FecCorrector::Reset()
{
    for (auto& media : m_Ring)
    {
        media.m_Data.Reset();
        media.m_Used = false;
    }
    m_Pending.clear();
    m_Present = false;
    m_HaveNewest = false;
}

FecCorrector::FecStatus_t FecCorrector::GetStatus(bool reset)
{
    const FecStatus_t status = m_Status;
    if (reset)
    {
        const uint32_t rows = m_Status.m_Rows;
        const uint32_t columns = m_Status.m_Columns;
        m_Status = FecStatus_t();
        m_Status.m_Rows = rows;
        m_Status.m_Columns = columns;
    }
    return status;
}

uint32_t FecCorrector::GetSpan() const
{
    // Row-only FEC leaves rows at 0, counted as 1: L = 10 gives 10 + 10 = 20; a 10 x 5 matrix
    // gives 50 + 10 = 60.
    const uint32_t columns = m_Status.m_Columns != 0 ? m_Status.m_Columns : 1;
    const uint32_t rows = m_Status.m_Rows != 0 ? m_Status.m_Rows : 1;
    if (m_Status.m_Columns == 0 && m_Status.m_Rows == 0)
    {
        return 0;
    }
    return columns * rows + columns;
}

const FecCorrector::Media* FecCorrector::Find(uint16_t sequence) const
{
    // The mask works because RING_SIZE is a power of two; sequences 5 and 1029 share a slot, so
    // the stored sequence must also match.
    const Media& media = m_Ring[sequence & (RING_SIZE - 1)];
    return media.m_Used && media.m_Sequence == sequence ? &media : nullptr;
}

void FecCorrector::Store(uint16_t sequence, const Zu::CSlice<unsigned char>& data)
{
    Media& media = m_Ring[sequence & (RING_SIZE - 1)];
    media.m_Data = data;
    media.m_Sequence = sequence;
    media.m_Used = true;
    // Signed 16-bit difference handles wraparound: newest 65535 and sequence 2 differ by +3, so 2
    // becomes newest.
    if (!m_HaveNewest || static_cast<int16_t>(static_cast<uint16_t>(sequence - m_Newest)) > 0)
    {
        m_Newest = sequence;
        m_HaveNewest = true;
    }
}

void FecCorrector::AddMedia(uint16_t sequence, const Zu::CSlice<unsigned char>& data, std::vector<Recovered_t>& out)
{
    Store(sequence, data);
    if (!m_Pending.empty())
    {
        Recover(out);
    }
}

bool FecCorrector::AddFec(const Zu::CSlice<unsigned char>& datagram, std::vector<Recovered_t>& out)
{
    const unsigned char* p = datagram.GetData();
    uint64_t header = 0;
    uint64_t end = 0;
    // The payload must hold at least the 16-byte FEC header.
    if (!ParseRtpLayout(p, datagram.GetSize(), header, end) || end < header + HEADER_SIZE)
    {
        ++m_Status.m_FecDiscarded;
        return false;
    }
    const unsigned char* fec = p + header;
    // Byte 12 carries D in bit 6 and type in bits 3 to 5; byte 13 is Offset and byte 14 is NA.
    const uint8_t type = (fec[12] >> 3) & 0x07;
    const bool row = (fec[12] & 0x40) != 0;
    const uint8_t offset = fec[13];
    const uint8_t count = fec[14];
    if (type != 0 || offset == 0 || count == 0 || (row && offset != 1))
    {
        ++m_Status.m_FecDiscarded;
        return false;
    }
    ++m_Status.m_FecReceived;
    m_Present = true;
    // A row gives only L; a column gives both L (its offset) and D.
    if (row)
    {
        m_Status.m_Columns = count;
    }
    else
    {
        m_Status.m_Columns = offset;
        m_Status.m_Rows = count;
    }

    Pending pending;
    pending.m_Base = Net::Get16(fec);
    pending.m_LengthRecovery = Net::Get16(fec + 2);
    pending.m_Offset = offset;
    pending.m_Count = count;
    pending.m_Payload = datagram.SubSlice(header + HEADER_SIZE, end - header - HEADER_SIZE);

    // Sets that lie too far behind the newest datagram can no longer be completed.
    if (m_HaveNewest)
    {
        // Last protected sequence: base 100, offset 10, count 5 gives 140. If newest is more than
        // 512 past it, the datagram still counts as received but is not queued.
        const uint16_t last = static_cast<uint16_t>(pending.m_Base + (count - 1) * offset);
        if (static_cast<int16_t>(static_cast<uint16_t>(m_Newest - last)) > static_cast<int16_t>(RING_SIZE / 2))
        {
            return true;
        }
    }
    // When full, the oldest pending FEC datagram is dropped.
    if (m_Pending.size() >= MAX_PENDING)
    {
        m_Pending.erase(m_Pending.begin());
    }
    m_Pending.push_back(pending);
    Recover(out);
    return true;
}

void FecCorrector::Recover(std::vector<Recovered_t>& out)
{
    bool again = true;
    while (again)
    {
        again = false;
        for (size_t i = 0; i < m_Pending.size();)
        {
            const Pending& pending = m_Pending[i];
            const int result = TryOne(pending, out);
            // Complete (0) and rebuilt (1) sets leave the list; waiting sets stay until they fall
            // too far behind.
            bool drop = result != 2;
            if (!drop && m_HaveNewest)
            {
                const uint16_t last = static_cast<uint16_t>(pending.m_Base + (pending.m_Count - 1) * pending.m_Offset);
                drop = static_cast<int16_t>(static_cast<uint16_t>(m_Newest - last)) >
                       static_cast<int16_t>(RING_SIZE / 2);
            }
            if (result == 1)
            {
                // A rebuilt datagram may complete a set already passed in this sweep, so the list
                // is swept again.
                again = true;
            }
            if (drop)
            {
                m_Pending.erase(m_Pending.begin() + static_cast<long>(i));
            }
            else
            {
                ++i;
            }
        }
    }
}

int FecCorrector::TryOne(const Pending& pending, std::vector<Recovered_t>& out)
{
    int missing = -1;
    for (uint32_t i = 0; i < pending.m_Count; ++i)
    {
        const uint16_t sequence = static_cast<uint16_t>(pending.m_Base + i * pending.m_Offset);
        if (Find(sequence) == nullptr)
        {
            if (missing >= 0)
            {
                return 2;
            }
            missing = static_cast<int>(i);
        }
    }
    if (missing < 0)
    {
        return 0;
    }
    const uint64_t size = pending.m_Payload.GetSize();
    Zu::CSlice<unsigned char> buffer;
    // A payload too large for a pool buffer, or an empty pool, returns 0, so Recover drops the
    // set.
    if (size > m_Pool.GetBufferSize() || !m_Pool.GetBuffer(buffer))
    {
        return 0;
    }
    unsigned char* rebuilt = buffer.GetData();
    std::memcpy(rebuilt, pending.m_Payload.GetData(), size);
    uint16_t length = pending.m_LengthRecovery;
    for (uint32_t i = 0; i < pending.m_Count; ++i)
    {
        if (static_cast<int>(i) == missing)
        {
            continue;
        }
        const Media* media = Find(static_cast<uint16_t>(pending.m_Base + i * pending.m_Offset));
        const unsigned char* bytes = media->m_Data.GetData();
        // A shorter member counts as zero padded: only its own bytes are XORed in.
        const uint64_t n = media->m_Data.GetSize() < size ? media->m_Data.GetSize() : size;
        for (uint64_t k = 0; k < n; ++k)
        {
            rebuilt[k] ^= bytes[k];
        }
        // The lengths XOR the same way: recovery 40 ^ 100 ^ 120 gives 92 if the members are 100
        // and 120 bytes long.
        length = static_cast<uint16_t>(length ^ media->m_Data.GetSize());
    }
    if (length > size)
    {
        // The set does not add up (a wrong or damaged FEC datagram): nothing to rebuild.
        return 0;
    }
    const uint16_t sequence = static_cast<uint16_t>(pending.m_Base + missing * pending.m_Offset);
    // The rebuilt datagram shares the pool buffer, and the ring keeps it so it can complete other
    // sets.
    Zu::CSlice<unsigned char> data = buffer.Head(length);
    Store(sequence, data);
    ++m_Status.m_Corrected;
    out.push_back(Recovered_t{sequence, data});
    return 1;
}
} // namespace Qor
