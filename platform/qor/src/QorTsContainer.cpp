#include "QorTsContainer.h"

namespace Qor
{
TsContainer::TsContainer(Zu::CSchedule& schedule, const Hook_t& hook, bool keepErrored, bool followPsi,
                         bool startAtPes)
    : m_Schedule(schedule)
    , m_Hook(hook)
    , m_KeepErrored(keepErrored)
    , m_FollowPsi(followPsi)
    , m_StartAtPes(startAtPes)
{
}

TsContainer::~TsContainer() = default;

void TsContainer::PutPacket(const TsPacket& packet)
{
    TsPacket replacement;
    m_Hook(packet, replacement);
}

void TsContainer::SubscribeProgramMap(const ProgramMapFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ProgramMapDelegate.Subscribe(functor);
}

void TsContainer::UnsubscribeProgramMap(const ProgramMapFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ProgramMapDelegate.Unsubscribe(functor);
}

void TsContainer::SubscribeFragment(unsigned int programNumber, unsigned int pid, const FragmentFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_FragmentDelegates[StreamKey_t(programNumber, pid)].Subscribe(functor);
}

void TsContainer::UnsubscribeFragment(unsigned int programNumber, unsigned int pid, const FragmentFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_FragmentDelegates.find(StreamKey_t(programNumber, pid));
    if (found == m_FragmentDelegates.end())
    {
        return;
    }
    found->second.Unsubscribe(functor);
    if (found->second.IsEmpty())
    {
        m_FragmentDelegates.erase(found);
    }
}
} // namespace Qor
