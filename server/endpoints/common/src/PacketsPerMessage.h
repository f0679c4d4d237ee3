#ifndef PACKETS_PER_MESSAGE_H
#define PACKETS_PER_MESSAGE_H

// How many transport-stream packets a destination gathers into one message (an SRT or RIST
// payload, a Zixi frame, an IP datagram): in automatic mode the count the route's source
// reports, in manual mode the record's own count.
//
// - A record that leaves the mode unset is automatic.
// - A count that is not usable (0, or above the most one message holds) is never applied: a
//   manual record without a usable count follows the route, and a route that has not reported
//   a usable count leaves the count in force as it is (before any, the output's own default).
//   So a destination never ends up configured to send nothing.
//
// Threads: the record's settings come from the configuration path and the route's count from
// the route's producing thread; the state has a lock of its own and InForce may be read from
// anywhere.

#include "mode-auto-manual.pb.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class PacketsPerMessage
{
public:
    PacketsPerMessage(uint64_t maximum, uint64_t initial);

    PacketsPerMessage(const PacketsPerMessage&) = delete;
    PacketsPerMessage& operator=(const PacketsPerMessage&) = delete;

    // Each returns true when the count in force changed.
    bool SetMode(QorProto::ModeAutoManual mode);
    bool SetAutomatic(bool automatic);
    bool SetManual(uint64_t count);
    bool SetRoute(uint64_t count);

    uint64_t InForce() const
    {
        return m_InForce.load();
    }
    // Whether the count follows the route (automatic, or manual without a usable count).
    bool FollowsRoute() const;
    bool IsUsable(uint64_t count) const
    {
        return count >= 1 && count <= m_Maximum;
    }
    uint64_t GetMaximum() const
    {
        return m_Maximum;
    }

private:
    // Under m_Mutex.
    bool Update();

    const uint64_t m_Maximum;
    mutable std::mutex m_Mutex;
    bool m_Automatic;
    uint64_t m_Manual;
    uint64_t m_Route;
    std::atomic<uint64_t> m_InForce;
};

#endif
