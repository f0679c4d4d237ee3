#ifndef QOR_TS_CONTAINER_H
#define QOR_TS_CONTAINER_H

#include "QorAccessUnit.h"
#include "QorProgram.h"
#include "QorTsPacket.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace Zu
{
class CSchedule;
}

namespace Qor
{
// A transport stream in; program maps and per-PID PES fragments out, delivered from the
// caller's schedule. Each packet first passes the hook (packet in, replacement out): a hook
// that answers true has replaced the packet with the second argument.
//
// The flags: the first keeps packets with the transport error indicator, the second follows
// PSI changes (re-announces the program map when PAT or PMT change), the third delivers
// fragments only from a PES start on.
//
// The demultiplexing is not built yet: PutPacket passes packets through the hook and takes
// nothing from them; no program map and no fragment is announced. Subscriptions are kept, and
// removing one that does not exist does nothing.
class TsContainer
{
public:
    typedef Zu::CFunctor<bool(const TsPacket&, TsPacket&)> Hook_t;
    typedef Zu::CFunctor<void(const std::map<unsigned int, Program>&)> ProgramMapFunctor_t;
    typedef Zu::CFunctor<void(const Fragment&)> FragmentFunctor_t;

    TsContainer(Zu::CSchedule& schedule, const Hook_t& hook, bool keepErrored, bool followPsi, bool startAtPes);
    virtual ~TsContainer();
    TsContainer(const TsContainer&) = delete;
    TsContainer& operator=(const TsContainer&) = delete;

    void PutPacket(const TsPacket& packet);

    void SubscribeProgramMap(const ProgramMapFunctor_t& functor);
    void UnsubscribeProgramMap(const ProgramMapFunctor_t& functor);

    void SubscribeFragment(unsigned int programNumber, unsigned int pid, const FragmentFunctor_t& functor);
    void UnsubscribeFragment(unsigned int programNumber, unsigned int pid, const FragmentFunctor_t& functor);

    Zu::CSchedule& GetSchedule() const
    {
        return m_Schedule;
    }

    bool GetKeepErrored() const
    {
        return m_KeepErrored;
    }

    bool GetFollowPsi() const
    {
        return m_FollowPsi;
    }

    bool GetStartAtPes() const
    {
        return m_StartAtPes;
    }

private:
    typedef std::pair<unsigned int, unsigned int> StreamKey_t; // program number, PID

    Zu::CSchedule& m_Schedule;
    Hook_t m_Hook;
    bool m_KeepErrored;
    bool m_FollowPsi;
    bool m_StartAtPes;
    std::mutex m_Mutex;
    Zu::CDelegate<void(const std::map<unsigned int, Program>&)> m_ProgramMapDelegate;
    std::map<StreamKey_t, Zu::CDelegate<void(const Fragment&)>> m_FragmentDelegates;
};
} // namespace Qor

#endif
