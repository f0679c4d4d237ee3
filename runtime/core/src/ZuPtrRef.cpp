/*
 * Out-of-line parts of CPtrRef: the last DelRef hands the block to its self deleter. The standard
 * self deleter ignores null, runs the object deleter only when one is set, then deletes the block.
 */
#include "ZuPtrRef.h"

namespace Zu
{
CPtrRef::CPtrRef(void* object, Deleter_f objectDeleter, Deleter_f selfDeleter)
    : m_Object(object)
    , m_Count(1)
    , m_ObjectDeleter(objectDeleter)
    , m_SelfDeleter(selfDeleter)
{
}

void CPtrRef::DelRef()
{
    if (Atomic::Decrement(&m_Count) == 0)
    {
        m_SelfDeleter(this);
    }
}

void CPtrRef::Deleter_t<CPtrRef>::Delete(void* block)
{
    if (block == nullptr)
    {
        return;
    }
    CPtrRef* ref = static_cast<CPtrRef*>(block);
    if (ref->m_ObjectDeleter != nullptr)
    {
        ref->m_ObjectDeleter(ref->m_Object);
    }
    delete ref;
}
} // namespace Zu
