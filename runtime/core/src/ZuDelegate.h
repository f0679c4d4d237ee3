#ifndef ZU_DELEGATE_H
#define ZU_DELEGATE_H

#include "ZuAtomic.h"
#include "ZuFunctor.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

// A subscriber list: every producer publishes through one. A call notifies every subscriber
// synchronously on the caller's thread, oldest subscriber first.
//
// The subscribers are kept in an immutable, reference-counted array that is replaced (copy on
// write) by Subscribe and Unsubscribe. A call takes a holder on the current array and walks it,
// so it costs one atomic increment and decrement and allocates nothing, whatever the number of
// subscribers, and it has exactly the snapshot semantics callers rely on:
//  - every subscriber present when the call began is called exactly once, even when a callee
//    unsubscribes itself or another one during the call;
//  - a subscriber added during a call is first called by the next call;
//  - a bound record stays alive during its call even when that call removes its last
//    subscription (the snapshot still holds it).
//
// Subscribe and Unsubscribe must be serialised among themselves by the owner. A call may run on
// any thread while the list changes: the current array is taken under a tiny spin lock (a load
// and an increment), so a change can never free the array a call is about to hold. A subscriber
// removed while a call is walking an older snapshot may still be called by that call.

namespace Zu
{
namespace INTERNAL
{
template<typename Functor>
class CSubscriberArray
{
public:
    static CSubscriberArray* Create(uint32_t size)
    {
        void* memory = ::operator new(ItemsOffset() + sizeof(Functor) * (size != 0 ? size : 1));
        return new (memory) CSubscriberArray(size);
    }

    void AddRef()
    {
        Atomic::Increment(&m_Count);
    }

    void Release()
    {
        if (Atomic::Decrement(&m_Count) == 0)
        {
            Functor* items = Items();
            for (uint32_t i = 0; i < m_Size; ++i)
            {
                items[i].~Functor();
            }
            this->~CSubscriberArray();
            ::operator delete(static_cast<void*>(this));
        }
    }

    Functor* Items()
    {
        return reinterpret_cast<Functor*>(reinterpret_cast<unsigned char*>(this) + ItemsOffset());
    }

    uint32_t GetSize() const
    {
        return m_Size;
    }

    // Construct element i as a copy (one more holder on its block). Only while building.
    void Set(uint32_t index, const Functor& functor)
    {
        new (Items() + index) Functor(functor);
    }

private:
    explicit CSubscriberArray(uint32_t size)
        : m_Count(1)
        , m_Size(size)
    {
    }

    static constexpr std::size_t ItemsOffset()
    {
        return (sizeof(CSubscriberArray) + alignof(Functor) - 1) / alignof(Functor) * alignof(Functor);
    }

    volatile unsigned int m_Count;
    uint32_t m_Size;
};
} // namespace INTERNAL

template<typename Signature>
class CDelegate;

template<typename... Args>
class CDelegate<void(Args...)>
{
public:
    typedef CFunctor<void(Args...)> Functor_t;

    CDelegate() noexcept
        : m_pArray(nullptr)
    {
    }

    // A copy has the same subscribers; the two lists change independently afterwards.
    CDelegate(const CDelegate& other) noexcept
        : m_pArray(other.Acquire())
    {
    }

    CDelegate& operator=(const CDelegate& other) noexcept
    {
        if (this != &other)
        {
            Replace(other.Acquire());
        }
        return *this;
    }

    ~CDelegate()
    {
        Replace(nullptr);
    }

    // Adds a copy of the functor as the newest subscriber. The same functor may be subscribed
    // more than once; it is then called once per subscription.
    void Subscribe(const Functor_t& functor)
    {
        Array_t* current = m_pArray.load(std::memory_order_relaxed);
        const uint32_t size = GetCount();
        Array_t* array = Array_t::Create(size + 1);
        for (uint32_t i = 0; i < size; ++i)
        {
            array->Set(i, current->Items()[i]);
        }
        array->Set(size, functor);
        Replace(array);
    }

    // Removes the most recent subscription equal to the functor (same thunk and object; the
    // holder is not compared). True when one was removed.
    bool Unsubscribe(const Functor_t& functor)
    {
        Array_t* current = m_pArray.load(std::memory_order_relaxed);
        const uint32_t size = GetCount();
        uint32_t found = size;
        for (uint32_t i = size; i > 0; --i)
        {
            if (current->Items()[i - 1] == functor)
            {
                found = i - 1;
                break;
            }
        }
        if (found == size)
        {
            return false;
        }
        if (size == 1)
        {
            Replace(nullptr);
            return true;
        }
        Array_t* array = Array_t::Create(size - 1);
        uint32_t out = 0;
        for (uint32_t i = 0; i < size; ++i)
        {
            if (i != found)
            {
                array->Set(out++, current->Items()[i]);
            }
        }
        Replace(array);
        return true;
    }

    // Removes every subscriber.
    void Clear()
    {
        Replace(nullptr);
    }

    // Notifies every subscriber, oldest first, each with the same arguments.
    void operator()(Args... args) const
    {
        if (m_pArray == nullptr)
        {
            return;
        }
        Array_t* array = Acquire();
        if (array == nullptr)
        {
            return;
        }
        CHold hold(array);
        Functor_t* items = array->Items();
        const uint32_t size = array->GetSize();
        for (uint32_t i = 0; i < size; ++i)
        {
            items[i](args...);
        }
    }

    void Call(Args... args) const
    {
        (*this)(args...);
    }

    uint32_t GetCount() const noexcept
    {
        Array_t* array = m_pArray.load(std::memory_order_relaxed);
        return array != nullptr ? array->GetSize() : 0;
    }

    bool IsEmpty() const noexcept
    {
        return m_pArray == nullptr;
    }

private:
    typedef INTERNAL::CSubscriberArray<Functor_t> Array_t;

    // Keeps the snapshot alive across the call, also when a callee throws.
    class CHold
    {
    public:
        // Takes over the reference Acquire gave.
        explicit CHold(Array_t* array)
            : m_pArray(array)
        {
        }
        ~CHold()
        {
            m_pArray->Release();
        }
        CHold(const CHold&) = delete;
        CHold& operator=(const CHold&) = delete;

    private:
        Array_t* m_pArray;
    };

    // Installs `array` (whose holder the delegate takes over) and drops the old one.
    void Lock() const noexcept
    {
        while (m_Lock.test_and_set(std::memory_order_acquire))
        {
        }
    }

    void Unlock() const noexcept
    {
        m_Lock.clear(std::memory_order_release);
    }

    // The current array with a reference of the caller's own, or null.
    Array_t* Acquire() const noexcept
    {
        Lock();
        Array_t* array = m_pArray;
        if (array != nullptr)
        {
            array->AddRef();
        }
        Unlock();
        return array;
    }

    void Replace(Array_t* array)
    {
        Lock();
        Array_t* old = m_pArray;
        m_pArray = array;
        Unlock();
        if (old != nullptr)
        {
            old->Release();
        }
    }

    std::atomic<Array_t*> m_pArray;
    mutable std::atomic_flag m_Lock = ATOMIC_FLAG_INIT;
};
} // namespace Zu

#endif
