#ifndef ZU_SHARED_PTR_H
#define ZU_SHARED_PTR_H

#include "ZuPtrRef.h"

// An object shared by several holders; the last holder deletes it. Copies cost one atomic
// increment; one CSharedPtr value is used by one thread at a time.

namespace Zu
{
template<typename T>
class CSharedPtr
{
public:
    typedef T Element_t;

    CSharedPtr() noexcept
        : m_pRef(nullptr)
        , m_pObject(nullptr)
    {
    }

    // Takes ownership of a newly made object (a null pointer gives the empty pointer).
    explicit CSharedPtr(T* object)
        : m_pRef(nullptr)
        , m_pObject(object)
    {
        if (object != nullptr)
        {
            m_pRef = new CPtrRef(object, &CPtrRef::Deleter_t<T>::Delete, &CPtrRef::Deleter_t<CPtrRef>::Delete);
        }
    }

    // Shares an object already owned by `ref`; with addRef false it takes over the caller's holder.
    CSharedPtr(CPtrRef* ref, T* object, bool addRef = true) noexcept
        : m_pRef(ref)
        , m_pObject(object)
    {
        if (addRef && m_pRef != nullptr)
        {
            m_pRef->AddRef();
        }
    }

    CSharedPtr(const CSharedPtr& other) noexcept
        : m_pRef(other.m_pRef)
        , m_pObject(other.m_pObject)
    {
        if (m_pRef != nullptr)
        {
            m_pRef->AddRef();
        }
    }

    CSharedPtr(CSharedPtr&& other) noexcept
        : m_pRef(other.m_pRef)
        , m_pObject(other.m_pObject)
    {
        other.m_pRef = nullptr;
        other.m_pObject = nullptr;
    }

    ~CSharedPtr()
    {
        CPtrRef::Release(m_pRef);
    }

    CSharedPtr& operator=(const CSharedPtr& other) noexcept
    {
        if (m_pRef != other.m_pRef)
        {
            if (other.m_pRef != nullptr)
            {
                other.m_pRef->AddRef();
            }
            CPtrRef::Release(m_pRef);
            m_pRef = other.m_pRef;
        }
        m_pObject = other.m_pObject;
        return *this;
    }

    CSharedPtr& operator=(CSharedPtr&& other) noexcept
    {
        if (this != &other)
        {
            CPtrRef* old = m_pRef;
            m_pRef = other.m_pRef;
            m_pObject = other.m_pObject;
            other.m_pRef = nullptr;
            other.m_pObject = nullptr;
            CPtrRef::Release(old);
        }
        return *this;
    }

    void Reset() noexcept
    {
        CPtrRef::Release(m_pRef);
        m_pRef = nullptr;
        m_pObject = nullptr;
    }

    T* Get() const noexcept
    {
        return m_pObject;
    }

    T* operator->() const noexcept
    {
        return m_pObject;
    }

    T& operator*() const noexcept
    {
        return *m_pObject;
    }

    explicit operator bool() const noexcept
    {
        return m_pObject != nullptr;
    }

    CPtrRef* GetRef() const noexcept
    {
        return m_pRef;
    }

    bool operator==(const CSharedPtr& other) const noexcept
    {
        return m_pObject == other.m_pObject;
    }

    bool operator!=(const CSharedPtr& other) const noexcept
    {
        return m_pObject != other.m_pObject;
    }

private:
    CPtrRef* m_pRef;
    T* m_pObject;
};
} // namespace Zu

#endif
