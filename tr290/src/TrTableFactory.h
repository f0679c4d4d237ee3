#ifndef TR_TABLE_FACTORY_H
#define TR_TABLE_FACTORY_H

#include "QorSection.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <cstdint>

namespace Tr
{
// Collects the sections of one table by section number and reports the table when all of
// them are in: once when it first completes and again only when a changed version completes,
// or, with always-notify, at every repetition of its last section. Sections with a bad CRC
// never enter a table.
class TableFactory
{
public:
    TableFactory();
    ~TableFactory();

    TableFactory(const TableFactory&) = delete;
    TableFactory& operator=(const TableFactory&) = delete;

    bool HandleSection(const Qor::Section& section);
    bool SetSection(const Qor::Section& section);
    bool RestartCollectList(const Qor::Section& section);
    void ProcessTable();

    bool GetValid() const
    {
        return m_Valid;
    }

    void SetValid(bool valid)
    {
        m_Valid = valid;
    }

    void GetTable(Qor::SectionList& list) const
    {
        list = m_List;
    }

    void SetAlwaysNotify(bool alwaysNotify)
    {
        m_AlwaysNotify = alwaysNotify;
    }

    void Reset();

    void Subscribe(Zu::CFunctor<void(const Qor::SectionList&)> subscriber);
    void Unsubscribe(Zu::CFunctor<void(const Qor::SectionList&)> subscriber);
    uint32_t GetSubscriberCount() const
    {
        return m_Delegate.GetCount();
    }

private:
    enum State_e
    {
        STATE_COMPLETE = 0,
        STATE_COLLECTING = 1,
        STATE_COMPLETE_ALWAYS_NOTIFY = 2
    };

    bool m_AlwaysNotify;
    uint32_t m_State;
    Qor::SectionList m_List;
    Zu::CDelegate<void(const Qor::SectionList&)> m_Delegate;
    bool m_Valid;
};
} // namespace Tr

#endif
