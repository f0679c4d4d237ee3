/*
 * Gathers the sections of one table into m_List by section number and reports the list to
 * subscribers. SetSection works by state: while collecting, it stores each section whose CRC
 * checks out; once the table is complete, a repetition is ignored and a valid section that differs
 * restarts collection. A change in the section count restarts collection at once.
 * RestartCollectList resizes the list and feeds the section back to SetSection.
 */
#include "TrTableFactory.h"

namespace Tr
{
namespace
{
// Section number and count of sections of the table a section belongs to.
void GetPosition(const Qor::Section& section, uint32_t& number, uint32_t& last)
{
    // A section without the syntax indicator forms a table of one section, number 0.
    if (section.GetSectionSyntaxIndicator())
    {
        number = section.GetSectionNumber();
        last = section.GetLastSectionNumber();
    }
    else
    {
        number = 0;
        last = 0;
    }
}
} // namespace

TableFactory::TableFactory()
    : m_AlwaysNotify(false)
    , m_State(STATE_COMPLETE)
    , m_List()
    , m_Delegate()
    , m_Valid(false)
{
}

TableFactory::~TableFactory()
{
    m_Delegate.Clear();
}

bool TableFactory::HandleSection(const Qor::Section& section)
{
    return SetSection(section);
}

bool TableFactory::SetSection(const Qor::Section& section)
{
    uint32_t number = 0;
    uint32_t last = 0;
    GetPosition(section, number, last);
    const uint32_t count = last + 1;
    if (m_List.GetSectionCount() != count)
    {
        // RestartCollectList sets the count first, so the recursive call sees the count match and
        // does not restart again.
        return RestartCollectList(section);
    }
    const Qor::Section& stored = m_List.GetSection(number);

    switch (m_State)
    {
    case STATE_COLLECTING:
        if (section.GetCrc() != section.CalculateCrc())
        {
            // A bad CRC leaves the slot as it was, and the table waits for a good repetition.
            return true;
        }
        m_List.SetSection(number, section);
        if (m_List.IsComplete())
        {
            m_Valid = true;
            ProcessTable();
        }
        return true;

    case STATE_COMPLETE:
        if (stored.IsEmpty())
        {
            return false;
        }
        if (stored.GetCrc() == section.GetCrc())
        {
            // The CRC field matches the stored section, so this is a repetition with nothing new.
            return true;
        }
        if (section.GetCrc() == section.CalculateCrc())
        {
            return RestartCollectList(section);
        }
        return true;

    case STATE_COMPLETE_ALWAYS_NOTIFY:
        if (stored.IsEmpty())
        {
            return false;
        }
        // Content is compared by CRCs computed here, not by the CRC fields.
        if (stored.CalculateCrc() != section.CalculateCrc())
        {
            if (section.GetCrc() == section.CalculateCrc())
            {
                return RestartCollectList(section);
            }
            return true;
        }
        // Re-reporting only on the last section gives one notification per repetition of the whole
        // table.
        if (number == last)
        {
            m_Valid = true;
            ProcessTable();
        }
        return true;

    default:
        return false;
    }
}

bool TableFactory::RestartCollectList(const Qor::Section& section)
{
    uint32_t number = 0;
    uint32_t last = 0;
    GetPosition(section, number, last);
    m_List.SetSectionCount(last + 1);
    m_State = STATE_COLLECTING;
    return SetSection(section);
}

void TableFactory::ProcessTable()
{
    m_State = m_AlwaysNotify ? STATE_COMPLETE_ALWAYS_NOTIFY : STATE_COMPLETE;
    m_Delegate(m_List);
}

void TableFactory::Reset()
{
    m_State = STATE_COLLECTING;
    m_Valid = false;
}

void TableFactory::Subscribe(Zu::CFunctor<void(const Qor::SectionList&)> subscriber)
{
    m_Delegate.Subscribe(subscriber);
}

void TableFactory::Unsubscribe(Zu::CFunctor<void(const Qor::SectionList&)> subscriber)
{
    m_Delegate.Unsubscribe(subscriber);
}
} // namespace Tr
