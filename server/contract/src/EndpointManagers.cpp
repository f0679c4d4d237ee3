/*
 * Keeps, for each endpoint kind, its manager's Add and Remove callbacks and its media form, and
 * counts how many routes hold each endpoint, so the manager's Remove runs only when the last
 * holder releases it. Routes call AddReceive or AddTransmit, then call Release once for each
 * non-empty result. The use counts are keyed by the uid made from kind and id. Destinations have a
 * separate claim table that maps a uid to the one route feeding it, plus a counter of releases.
 * m_Mutex guards every table except the forms, which m_FormMutex guards; where both are held,
 * m_FormMutex is taken after m_Mutex.
 */
#include "EndpointManagers.h"

#include "Uid.h"

void EndpointManagers::RegisterReceiveKind(const std::string& kind, MediaForm_e form, AddReceive_f add,
                                           Remove_f remove)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // operator[] creates the entry or reuses an existing one. The transmit callback is cleared so
    // that a kind re-registered as receive stops answering as transmit.
    Kind_t& entry = m_Kinds[kind];
    SetForm(kind, form);
    entry.m_AddReceive = std::move(add);
    entry.m_AddTransmit = nullptr;
    entry.m_Remove = std::move(remove);
}

void EndpointManagers::RegisterTransmitKind(const std::string& kind, MediaForm_e form, AddTransmit_f add,
                                            Remove_f remove)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    Kind_t& entry = m_Kinds[kind];
    SetForm(kind, form);
    entry.m_AddReceive = nullptr;
    entry.m_AddTransmit = std::move(add);
    entry.m_Remove = std::move(remove);
}

bool EndpointManagers::HasReceiveKind(const std::string& kind) const
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto found = m_Kinds.find(kind);
    // An entry whose receive callback is empty, such as a kind registered as transmit, answers
    // false.
    return found != m_Kinds.end() && found->second.m_AddReceive;
}

bool EndpointManagers::HasTransmitKind(const std::string& kind) const
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto found = m_Kinds.find(kind);
    return found != m_Kinds.end() && found->second.m_AddTransmit;
}

MediaForm_e EndpointManagers::GetForm(const std::string& kind) const
{
    std::lock_guard<std::mutex> lock(m_FormMutex);
    auto found = m_Forms.find(kind);
    // Clear empties this map too, so after Clear every kind, including a formerly registered one,
    // answers MEDIA_FORM_NONE.
    return found != m_Forms.end() ? found->second : MEDIA_FORM_NONE;
}

void EndpointManagers::SetForm(const std::string& kind, MediaForm_e form)
{
    std::lock_guard<std::mutex> lock(m_FormMutex);
    m_Forms[kind] = form;
}

std::shared_ptr<Receive> EndpointManagers::AddReceive(const std::string& kind, const std::string& id,
                                                      const std::string& label)
{
    // The lock is recursive, so a manager's Add running under it may call back into the registry
    // on this thread without deadlocking.
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto found = m_Kinds.find(kind);
    if (found == m_Kinds.end() || !found->second.m_AddReceive)
    {
        return std::shared_ptr<Receive>();
    }
    std::shared_ptr<Receive> endpoint = found->second.m_AddReceive(id, label);
    if (endpoint)
    {
        // Only a non-empty endpoint is counted, so an empty result needs no Release. For example,
        // two routes adding the same kind and id leave the count at 2.
        ++m_Uses[GetUid(kind, id)];
    }
    return endpoint;
}

std::shared_ptr<Transmit> EndpointManagers::AddTransmit(const std::string& kind, const std::string& id,
                                                        const std::string& label)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto found = m_Kinds.find(kind);
    if (found == m_Kinds.end() || !found->second.m_AddTransmit)
    {
        return std::shared_ptr<Transmit>();
    }
    std::shared_ptr<Transmit> endpoint = found->second.m_AddTransmit(id, label);
    if (endpoint)
    {
        ++m_Uses[GetUid(kind, id)];
    }
    return endpoint;
}

void EndpointManagers::Release(const std::string& kind, const std::string& id)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto uses = m_Uses.find(GetUid(kind, id));
    if (uses == m_Uses.end())
    {
        return;
    }
    // With a count of 2, the first Release leaves 1 and returns; the second reaches 0, so the
    // entry is erased and the manager's Remove runs. A Release with no counted Add finds no entry
    // and does nothing.
    if (--uses->second != 0)
    {
        return;
    }
    // The entry is erased before Remove runs, so GetUseCount already gives 0 for the uid while the
    // manager drops the endpoint.
    m_Uses.erase(uses);
    auto found = m_Kinds.find(kind);
    if (found != m_Kinds.end() && found->second.m_Remove)
    {
        found->second.m_Remove(id);
    }
}

unsigned int EndpointManagers::GetUseCount(const std::string& uid) const
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto uses = m_Uses.find(uid);
    return uses != m_Uses.end() ? uses->second : 0;
}

bool EndpointManagers::ClaimDestination(const std::string& uid, const std::string& routeId, std::string& feeder)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto found = m_DestinationFeeders.find(uid);
    // A claim by the current feeder passes. For example, if route r1 feeds uid u, r1 claiming
    // again gives true, while r2 claiming gives false with feeder set to r1.
    if (found != m_DestinationFeeders.end() && found->second != routeId)
    {
        feeder = found->second;
        return false;
    }
    m_DestinationFeeders[uid] = routeId;
    return true;
}

void EndpointManagers::ReleaseDestination(const std::string& uid, const std::string& routeId)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto found = m_DestinationFeeders.find(uid);
    // A route that does not feed the destination cannot free it, and only an actual release
    // increments the counter.
    if (found != m_DestinationFeeders.end() && found->second == routeId)
    {
        m_DestinationFeeders.erase(found);
        ++m_DestinationReleases;
    }
}

std::string EndpointManagers::GetDestinationFeeder(const std::string& uid) const
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto found = m_DestinationFeeders.find(uid);
    return found != m_DestinationFeeders.end() ? found->second : std::string();
}

uint64_t EndpointManagers::GetDestinationReleases() const
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_DestinationReleases;
}

void EndpointManagers::Clear()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_Kinds.clear();
    m_Uses.clear();
    m_DestinationFeeders.clear();
    // The form lock is taken after m_Mutex, the same order as registration through SetForm.
    std::lock_guard<std::mutex> forms(m_FormMutex);
    m_Forms.clear();
}
