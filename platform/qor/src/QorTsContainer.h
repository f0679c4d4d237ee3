#ifndef QOR_TS_CONTAINER_H
#define QOR_TS_CONTAINER_H

#include "QorAccessUnit.h"
#include "QorProgram.h"
#include "QorTsPacket.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <cstdint>
#include <map>
#include <memory>

namespace Zu
{
class CSchedule;
}

namespace Qor
{
// A transport stream in; program maps and per-PID PES fragments out (ISO/IEC 13818-1).
//
// Threads: PutPacket only queues the packet (a reference on its bytes, no copy) and may be
// called from any thread. The demultiplexing and every delivery run on the thread that drives
// the schedule given at construction: the first packet of a batch adds a one-shot event to it
// and that event works through everything queued by then. So program maps and fragments come
// one thread at a time, and a subscriber may subscribe and unsubscribe (fragments and program
// maps) from within its call. Subscription changes from other threads wait for a batch in
// progress to end. ProcessPackets does the same work on the calling thread, for owners that
// drive the container themselves. The queue holds at most MAX_QUEUED packets; packets beyond
// it are dropped and every stream restarts at its next PES packet.
//
// Each packet first passes the hook (packet in, replacement out): a hook that answers true has
// replaced the packet with the second argument, which is then demultiplexed instead.
//
// The flags:
//  - keepErrored: packets with the transport error indicator are used too (otherwise dropped);
//  - followPsi: the program map is announced again whenever PAT, a PMT or the SDT service
//    names change; otherwise only the first complete map is announced;
//  - startAtPes: after a continuity error, or when a stream is subscribed in the middle of a
//    PES packet, fragments resume with the next PES packet (otherwise the rest of the damaged
//    packet is delivered too, flagged as a discontinuity).
//
// The program map is announced once every program of the PAT has its PMT (or 2 s after the
// PAT when a PMT stays missing, with the programs known), keyed by program number. A Program
// holds the PMT's PIDs, descriptors and streams (kinds from GetStreamKind), and, once an SDT
// names the service, its texts {provider, name} and service type (2 for radio services).
//
// Fragments: the PES payload of one PID in the pieces the transport packets carry (views of
// their bytes), each with the PTS and DTS of its PES packet; the first piece of a PES packet
// is flagged FLAG_UNIT_START, and FLAG_DISCONTINUITY marks data lost before a piece. A PES
// packet of declared length ends there; bytes after it are ignored. Only subscribed PIDs are
// reassembled. A subscription for (program number, PID) receives the PID's fragments.
//
// Memory: state is kept only for the PIDs in use (tables and followed streams), made at the
// first packet or subscription; a container that has seen no packet holds about 1 kB.
class TsContainer
{
public:
    typedef Zu::CFunctor<bool(const TsPacket&, TsPacket&)> Hook_t;
    typedef Zu::CFunctor<void(const std::map<unsigned int, Program>&)> ProgramMapFunctor_t;
    typedef Zu::CFunctor<void(const Fragment&)> FragmentFunctor_t;

    static constexpr uint32_t MAX_QUEUED = 8192;

    TsContainer(Zu::CSchedule& schedule, const Hook_t& hook, bool keepErrored, bool followPsi, bool startAtPes);
    virtual ~TsContainer();
    TsContainer(const TsContainer&) = delete;
    TsContainer& operator=(const TsContainer&) = delete;

    void PutPacket(const TsPacket& packet);

    // Demultiplexes every packet queued so far, on the calling thread.
    void ProcessPackets();

    void SubscribeProgramMap(const ProgramMapFunctor_t& functor);
    void UnsubscribeProgramMap(const ProgramMapFunctor_t& functor);

    void SubscribeFragment(unsigned int programNumber, unsigned int pid, const FragmentFunctor_t& functor);
    void UnsubscribeFragment(unsigned int programNumber, unsigned int pid, const FragmentFunctor_t& functor);

    // The last program map announced (empty before the first).
    std::map<unsigned int, Program> GetProgramMap() const;

    // Packets dropped because the queue was full, and continuity errors seen.
    uint64_t GetDroppedPackets() const;
    uint64_t GetContinuityErrors() const;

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
    struct Impl;

    void Drain();
    void Process(bool fromEvent);

    Zu::CSchedule& m_Schedule;
    Hook_t m_Hook;
    bool m_KeepErrored;
    bool m_FollowPsi;
    bool m_StartAtPes;
    std::unique_ptr<Impl> m_pImpl;
};
} // namespace Qor

#endif
