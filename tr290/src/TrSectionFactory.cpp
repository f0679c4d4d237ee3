/*
 * Turns the packets of one PID into whole sections; SetPacket runs ProcessPacket and goes back to
 * idle on any failure. In idle, a packet with PUSI is parsed from its pointer field, and each
 * complete section goes to ProcessSection; a section cut off by the end of the packet is copied
 * into m_Buffer, and the state becomes collecting. In collecting, packets with the next counter
 * are appended until the header's length is reached.
 */
#include "TrSectionFactory.h"

#include <cstring>

namespace Tr
{
const uint32_t SectionFactory::MAX_SECTION_SIZE;
const uint32_t SectionFactory::BUFFER_SIZE;

namespace
{
const uint8_t STUFFING_BYTE = 0xFF;

// Section length including the 3-byte header, from the header at `bytes`.
uint32_t SectionSize(const unsigned char* bytes)
{
    // Example: bytes 0xB0 0x0D give (0x0 << 8 | 0x0D) + 3 = 16; only the low four bits of byte 1
    // belong to the length.
    return ((static_cast<uint32_t>(bytes[1] & 0x0F) << 8) | bytes[2]) + 3;
}
} // namespace

SectionFactory::SectionFactory()
    : m_State(STATE_IDLE)
    , m_Buffer(BUFFER_SIZE)
    , m_Fill(0)
    , m_LastCc(0)
    , m_HaveLastCc(false)
    , m_Valid(false)
    , m_Section()
    , m_Delegate()
{
}

SectionFactory::~SectionFactory()
{
    m_Delegate.Clear();
}

bool SectionFactory::SetPacket(const Qor::TsPacket& packet)
{
    const bool result = ProcessPacket(packet);
    if (!result)
    {
        m_State = STATE_IDLE;
    }
    return result;
}

bool SectionFactory::ProcessPacket(const Qor::TsPacket& packet)
{
    const uint8_t cc = packet.GetContinuityCounter();
    if (m_HaveLastCc && cc == m_LastCc)
    {
        // A repeated packet carries nothing new. The first packet of the PID repeats nothing,
        // whatever its counter: a table sent once with counter 0 must be seen.
        return true;
    }
    m_HaveLastCc = true;
    const bool pusi = packet.GetPayloadUnitStartIndicator();
    const Zu::CSlice<unsigned char> payload = packet.GetPayload();
    const uint32_t n = static_cast<uint32_t>(payload.GetSize());
    const unsigned char* bytes = payload.GetData();

    if (m_State == STATE_IDLE)
    {
        // No section can start in this packet, so it is skipped, but its counter is kept for the
        // repeat check.
        if (!pusi)
        {
            m_LastCc = cc;
            return true;
        }
        if (n == 0)
        {
            return false;
        }
        m_Fill = 0;
        const uint32_t pointer = bytes[0];
        // The pointer gives the count of bytes before the first new section; for example, pointer
        // 5 puts the section at byte 6.
        if (pointer >= n || pointer > 182)
        {
            return false;
        }
        uint32_t pos = pointer + 1;
        // Sections follow each other until the payload ends or a 0xFF table ID marks stuffing.
        while (pos < n && bytes[pos] != STUFFING_BYTE)
        {
            const uint32_t left = n - pos;
            if (left < 3)
            {
                // The length field continues in the next packet.
                Append(bytes + pos, left);
                m_State = STATE_COLLECTING;
                break;
            }
            const uint32_t length = SectionSize(bytes + pos);
            if (length > MAX_SECTION_SIZE)
            {
                // Sections already delivered from this packet stay delivered; only the rest is
                // dropped.
                return false;
            }
            if (left < length)
            {
                Append(bytes + pos, left);
                m_State = STATE_COLLECTING;
                break;
            }
            ProcessSection(payload.SubSlice(pos, length));
            pos += length;
        }
        m_LastCc = cc;
        return true;
    }

    // Collecting a section that continues in this packet.
    if (cc != ((m_LastCc + 1) & 0x0F))
    {
        // Any counter but the next one (after 15 comes 0) means packets were lost, so the partial
        // section is given up.
        return false;
    }
    if (pusi)
    {
        const uint32_t pointer = n == 0 ? 0 : bytes[0];
        if (n == 0 || pointer >= n || pointer == 0)
        {
            m_State = STATE_IDLE;
            return false;
        }
        // The pointer's bytes are the tail of the section being collected; the bytes after them
        // start new sections.
        if (!Append(bytes + 1, pointer))
        {
            return false;
        }
    }
    else if (!Append(bytes, n))
    {
        return false;
    }

    const uint32_t length = CollectedLength();
    if (length > MAX_SECTION_SIZE)
    {
        return false;
    }
    // Bytes past the length are ignored; for example, length 16 with 184 bytes collected delivers
    // only the first 16.
    if (length != 0 && m_Fill >= length)
    {
        ProcessSection(m_Buffer.SubSlice(0, length));
        m_State = STATE_IDLE;
    }
    if (pusi)
    {
        // The sections this packet starts.
        m_State = STATE_IDLE;
        // The packet is parsed again in idle state; m_LastCc still holds the previous counter, so
        // it is not taken as a repeat.
        SetPacket(packet);
    }
    m_LastCc = cc;
    return true;
}

bool SectionFactory::ProcessSection(const Zu::CSlice<unsigned char>& section)
{
    if (section.GetSize() < 3)
    {
        return false;
    }
    const uint32_t length = SectionSize(section.GetData()) - 3;
    if (length < 4 || length > MAX_SECTION_SIZE - 3)
    {
        return false;
    }
    m_Valid = true;
    // The section keeps its own copy: the collection buffer is reused for the next one.
    m_Section = Qor::Section(section, false);
    m_Delegate(m_Section);
    return true;
}

void SectionFactory::Reset()
{
    m_State = STATE_IDLE;
    m_LastCc = 0;
    m_HaveLastCc = false;
    m_Fill = 0;
    m_Valid = false;
}

void SectionFactory::Subscribe(Zu::CFunctor<void(const Qor::Section&)> subscriber)
{
    m_Delegate.Subscribe(subscriber);
}

void SectionFactory::Unsubscribe(Zu::CFunctor<void(const Qor::Section&)> subscriber)
{
    m_Delegate.Unsubscribe(subscriber);
}

bool SectionFactory::Append(const unsigned char* bytes, uint32_t count)
{
    if (static_cast<uint32_t>(m_Fill) + count > BUFFER_SIZE)
    {
        return false;
    }
    if (count != 0)
    {
        std::memcpy(m_Buffer.GetData() + m_Fill, bytes, count);
    }
    // The cast cannot wrap, because Append never lets m_Fill exceed BUFFER_SIZE.
    m_Fill = static_cast<uint16_t>(m_Fill + count);
    return true;
}

uint32_t SectionFactory::CollectedLength() const
{
    return m_Fill < 3 ? 0 : SectionSize(m_Buffer.GetData());
}
} // namespace Tr
