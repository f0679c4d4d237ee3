/*
 * Works out the packets-per-message count in force from the mode, the manual count and the route's
 * count. Each setter stores its input under the lock, and Update then decides whether the count in
 * force changes.
 */
#include "PacketsPerMessage.h"

PacketsPerMessage::PacketsPerMessage(uint64_t maximum, uint64_t initial)
    : m_Maximum(maximum)
    , m_Automatic(true)
    , m_Manual(0)
    , m_Route(0)
    , m_InForce(initial)
{
}

bool PacketsPerMessage::SetMode(QorProto::ModeAutoManual mode)
{
    // Any mode other than manual, an unset one included, counts as automatic.
    return SetAutomatic(mode != QorProto::MODE_AUTO_MANUAL_MANUAL);
}

bool PacketsPerMessage::SetAutomatic(bool automatic)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Automatic = automatic;
    return Update();
}

bool PacketsPerMessage::SetManual(uint64_t count)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Manual = count;
    return Update();
}

bool PacketsPerMessage::SetRoute(uint64_t count)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Route = count;
    return Update();
}

bool PacketsPerMessage::FollowsRoute() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Automatic || !IsUsable(m_Manual);
}

bool PacketsPerMessage::Update()
{
    // With a maximum of 7 and manual mode, a manual count of 0 or 9 is unusable, so the route's
    // count is wanted.
    const uint64_t wanted = (m_Automatic || !IsUsable(m_Manual)) ? m_Route : m_Manual;
    if (!IsUsable(wanted) || wanted == m_InForce.load())
    {
        return false;
    }
    m_InForce.store(wanted);
    return true;
}
