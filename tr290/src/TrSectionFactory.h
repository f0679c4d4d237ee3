#ifndef TR_SECTION_FACTORY_H
#define TR_SECTION_FACTORY_H

#include "QorSection.h"
#include "QorTsPacket.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"
#include "ZuSlice.h"

#include <cstdint>

namespace Tr
{
// Reassembles PSI/SI sections from the packets of one PID: pointer field, sections spanning
// packets, several sections in one packet, stuffing. The caller either polls the valid flag
// after each packet or subscribes for every section.
//
// No byte outside a packet's payload is read, and nothing is written beyond the buffer.
class SectionFactory
{
public:
    // A section is at most 4096 bytes including its 3-byte header.
    static const uint32_t MAX_SECTION_SIZE = 4096;
    // One maximal section plus one packet payload.
    static const uint32_t BUFFER_SIZE = 4280;

    SectionFactory();
    ~SectionFactory();

    SectionFactory(const SectionFactory&) = delete;
    SectionFactory& operator=(const SectionFactory&) = delete;

    // Takes one packet of the PID; a false result drops any collection in progress.
    bool SetPacket(const Qor::TsPacket& packet);
    bool ProcessPacket(const Qor::TsPacket& packet);
    // Delivers one section (the slice covers exactly the section).
    bool ProcessSection(const Zu::CSlice<unsigned char>& section);

    bool GetValid() const
    {
        return m_Valid;
    }

    void SetValid(bool valid)
    {
        m_Valid = valid;
    }

    void GetSection(Qor::Section& section) const
    {
        section = m_Section;
    }

    void Reset();

    void Subscribe(Zu::CFunctor<void(const Qor::Section&)> subscriber);
    void Unsubscribe(Zu::CFunctor<void(const Qor::Section&)> subscriber);
    uint32_t GetSubscriberCount() const
    {
        return m_Delegate.GetCount();
    }

private:
    enum State_e
    {
        STATE_IDLE = 0,
        STATE_COLLECTING = 1
    };

    // Appends payload bytes to the collection; false when they would not fit.
    bool Append(const unsigned char* bytes, uint32_t count);
    // Section length (header included) of the collected bytes, or 0 while the length field
    // is not yet complete.
    uint32_t CollectedLength() const;

    uint32_t m_State;
    Zu::CSlice<unsigned char> m_Buffer;
    uint16_t m_Fill;
    uint8_t m_LastCc;
    // Whether a packet was taken since construction or Reset: only then can one repeat another.
    bool m_HaveLastCc;
    bool m_Valid;
    Qor::Section m_Section;
    Zu::CDelegate<void(const Qor::Section&)> m_Delegate;
};
} // namespace Tr

#endif
