#ifndef ZU_PTR_REF_H
#define ZU_PTR_REF_H

#include "ZuAtomic.h"

// The reference block behind every shared object of the runtime: slices, shared pointers,
// bound functors and schedule events. The object's deleter is fixed when the block is made,
// so holders never need to know how the object is freed.

namespace Zu
{
class CPtrRef
{
public:
    typedef void (*Deleter_f)(void* object);

    // Object deleter for a type: destroys and frees the object (delete[] for array types).
    template<typename T>
    struct Deleter_t
    {
        static void Delete(void* object)
        {
            delete static_cast<T*>(object);
        }
    };

    template<typename T>
    struct Deleter_t<T[]>
    {
        static void Delete(void* object)
        {
            delete[] static_cast<T*>(object);
        }
    };

    // A new block with one holder (the creator).
    CPtrRef(void* object, Deleter_f objectDeleter, Deleter_f selfDeleter);
    CPtrRef(const CPtrRef&) = delete;
    CPtrRef& operator=(const CPtrRef&) = delete;

    // Adds a holder.
    void AddRef()
    {
        Atomic::Increment(&m_Count);
    }

    // Drops a holder; the last one calls the self deleter with the block.
    void DelRef();

    // Inline form of DelRef for the hot paths of the templates.
    static void Release(CPtrRef* ref)
    {
        if (ref != nullptr && Atomic::Decrement(&ref->m_Count) == 0)
        {
            ref->m_SelfDeleter(ref);
        }
    }

    void* GetObject() const
    {
        return m_Object;
    }

    unsigned int GetCount() const
    {
        return Atomic::Load(&m_Count);
    }

    void* m_Object;
    volatile unsigned int m_Count;
    Deleter_f m_ObjectDeleter;
    Deleter_f m_SelfDeleter;
};

// Self deleter of every block: destroys the object through the block's object deleter, then
// frees the block (which must have been made with new).
template<>
struct CPtrRef::Deleter_t<CPtrRef>
{
    static void Delete(void* block);
};

// A new block on the heap for a newly made object of type T, with the standard deleters.
template<typename T>
inline CPtrRef* MakePtrRef(T* object)
{
    return new CPtrRef(object, &CPtrRef::Deleter_t<T>::Delete, &CPtrRef::Deleter_t<CPtrRef>::Delete);
}
} // namespace Zu

#endif
