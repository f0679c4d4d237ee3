#ifndef CONCURRENT_DELEGATE_H
#define CONCURRENT_DELEGATE_H

// A subscriber list that may be changed on one thread while other threads call it: the media
// lists between sources, routes and destinations, and the TS-sync change list of a source, are
// changed on the stream reader's thread and on "Scheduler" while the producers deliver through
// them on their own threads.
//
// A call reads the current immutable array of functors and walks it: two uncontended atomic
// additions on a counter of the list, no lock and no allocation, whatever the number of
// subscribers. A change builds a new array, publishes it, and then waits until every call that
// may still walk the old array has returned, so:
//  - when Subscribe or Unsubscribe returns, no call that began before it is still running on
//    another thread: a subscriber that has been removed may be destroyed at once;
//  - every subscriber present when a call began is called exactly once by that call, oldest
//    first; one added during a call is first called by the next call.
//
// A change made from inside a call of the same list on the same thread (a subscriber that
// removes itself) does not wait, since it would wait for itself: the array it leaves is freed by
// a later change or by the destructor, and calls in progress on other threads may still reach
// the subscriber it removed.
//
// The wait is short (one delivery), but a change must not be made while holding a lock that a
// subscriber of the same list takes, or it waits for ever.
//
// The owner destroys the list only when no call can be in progress.
//
// Every route, source and destination holds several lists, most of them empty for life, so a
// list is kept small: its locks are single words (changes are rare and short) and its array is
// one allocation, made at the first subscription.

#include "ZuFunctor.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

namespace ConcurrentDelegateDetail
{
// The calls in progress on the calling thread, innermost first: a change learns from them
// whether it was made from inside a call of its own list. Frames live on the stack.
struct CallFrame_t
{
    const void* m_pList;
    uint32_t m_Slot;
    CallFrame_t* m_pNext;
};

inline thread_local CallFrame_t* t_pCallFrames = nullptr;

// Spins briefly, then yields, then sleeps: the waits are for one delivery to return.
inline void Backoff(unsigned int& round)
{
    if (round < 64)
    {
        ++round;
        return;
    }
    if (round < 128)
    {
        ++round;
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// A one-word lock for the changes of a list, which are rare, short and never made on a packet
// path: it spins, yields, then sleeps like the waits.
class ChangeLock
{
public:
    void lock() noexcept
    {
        unsigned int round = 0;
        while (m_Locked.exchange(true, std::memory_order_acquire))
        {
            Backoff(round);
        }
    }

    void unlock() noexcept
    {
        m_Locked.store(false, std::memory_order_release);
    }

private:
    std::atomic<bool> m_Locked{false};
};
} // namespace ConcurrentDelegateDetail

template<typename Signature>
class ConcurrentDelegate;

template<typename... Args>
class ConcurrentDelegate<void(Args...)>
{
public:
    typedef Zu::CFunctor<void(Args...)> Functor_t;

    ConcurrentDelegate() noexcept
        : m_pArray(nullptr)
        , m_Count(0)
        , m_Epoch(0)
    {
        m_Readers[0].store(0, std::memory_order_relaxed);
        m_Readers[1].store(0, std::memory_order_relaxed);
    }

    ~ConcurrentDelegate()
    {
        Array_t::Destroy(m_pArray.load(std::memory_order_acquire));
        Array_t::DestroyChain(m_pRetired);
    }

    ConcurrentDelegate(const ConcurrentDelegate&) = delete;
    ConcurrentDelegate& operator=(const ConcurrentDelegate&) = delete;

    // Adds a copy of the functor as the newest subscriber; a functor subscribed twice is called
    // twice.
    void Subscribe(const Functor_t& functor)
    {
        std::unique_lock<ConcurrentDelegateDetail::ChangeLock> lock(m_WriteLock);
        const Array_t* current = m_pArray.load(std::memory_order_relaxed);
        const uint32_t size = current != nullptr ? current->m_Size : 0;
        Array_t* next = Array_t::Create(size + 1);
        for (uint32_t i = 0; i < size; ++i)
        {
            next->Set(i, current->Items()[i]);
        }
        next->Set(size, functor);
        Publish(lock, next);
    }

    // Removes the oldest subscription equal to the functor (same function and object). False,
    // and nothing changed, when there is none.
    bool Unsubscribe(const Functor_t& functor)
    {
        std::unique_lock<ConcurrentDelegateDetail::ChangeLock> lock(m_WriteLock);
        const Array_t* current = m_pArray.load(std::memory_order_relaxed);
        if (current == nullptr)
        {
            return false;
        }
        const Functor_t* items = current->Items();
        const uint32_t size = current->m_Size;
        for (uint32_t i = 0; i < size; ++i)
        {
            if (items[i] == functor)
            {
                Array_t* next = nullptr;
                if (size > 1)
                {
                    next = Array_t::Create(size - 1);
                    uint32_t out = 0;
                    for (uint32_t j = 0; j < size; ++j)
                    {
                        if (j != i)
                        {
                            next->Set(out++, items[j]);
                        }
                    }
                }
                Publish(lock, next);
                return true;
            }
        }
        return false;
    }

    void Clear()
    {
        std::unique_lock<ConcurrentDelegateDetail::ChangeLock> lock(m_WriteLock);
        if (m_pArray.load(std::memory_order_relaxed) != nullptr)
        {
            Publish(lock, nullptr);
        }
    }

    // Calls every subscriber, oldest first, on the calling thread.
    void operator()(Args... args) const
    {
        // Nothing to do without subscribers; one added meanwhile is reached by the next call.
        if (m_pArray.load(std::memory_order_relaxed) == nullptr)
        {
            return;
        }
        const uint32_t slot = m_Epoch.load(std::memory_order_seq_cst) & 1u;
        m_Readers[slot].fetch_add(1, std::memory_order_seq_cst);
        Enter enter(this, slot);
        const Array_t* array = m_pArray.load(std::memory_order_seq_cst);
        if (array != nullptr)
        {
            const Functor_t* items = array->Items();
            const uint32_t size = array->m_Size;
            for (uint32_t i = 0; i < size; ++i)
            {
                items[i](args...);
            }
        }
    }

    void Call(Args... args) const
    {
        (*this)(args...);
    }

    uint32_t GetCount() const noexcept
    {
        return m_Count.load(std::memory_order_relaxed);
    }

    bool IsEmpty() const noexcept
    {
        return GetCount() == 0;
    }

private:
    // The subscribers of one version of the list, in one allocation with their count; a
    // retired one waits on the list's chain until no call can walk it.
    struct Array_t
    {
        uint32_t m_Size;
        const Array_t* m_pNextRetired;

        static Array_t* Create(uint32_t size)
        {
            void* memory = ::operator new(ItemsOffset() + sizeof(Functor_t) * size);
            return new (memory) Array_t{size, nullptr};
        }

        // Only while building: item i made as a copy.
        void Set(uint32_t index, const Functor_t& functor)
        {
            new (const_cast<Functor_t*>(Items()) + index) Functor_t(functor);
        }

        const Functor_t* Items() const
        {
            return reinterpret_cast<const Functor_t*>(reinterpret_cast<const unsigned char*>(this) + ItemsOffset());
        }

        static void Destroy(const Array_t* array)
        {
            if (array == nullptr)
            {
                return;
            }
            for (uint32_t i = 0; i < array->m_Size; ++i)
            {
                array->Items()[i].~Functor_t();
            }
            array->~Array_t();
            ::operator delete(const_cast<Array_t*>(array));
        }

        static void DestroyChain(const Array_t* array)
        {
            while (array != nullptr)
            {
                const Array_t* next = array->m_pNextRetired;
                Destroy(array);
                array = next;
            }
        }

        static constexpr std::size_t ItemsOffset()
        {
            return (sizeof(Array_t) + alignof(Functor_t) - 1) / alignof(Functor_t) * alignof(Functor_t);
        }
    };

    // Registers a call with its thread and with its counter for its whole run, exceptions
    // included.
    class Enter
    {
    public:
        Enter(const ConcurrentDelegate* list, uint32_t slot) noexcept
            : m_pList(list)
        {
            m_Frame.m_pList = list;
            m_Frame.m_Slot = slot;
            m_Frame.m_pNext = ConcurrentDelegateDetail::t_pCallFrames;
            ConcurrentDelegateDetail::t_pCallFrames = &m_Frame;
        }

        ~Enter()
        {
            ConcurrentDelegateDetail::t_pCallFrames = m_Frame.m_pNext;
            m_pList->m_Readers[m_Frame.m_Slot].fetch_sub(1, std::memory_order_release);
        }

        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;

    private:
        const ConcurrentDelegate* m_pList;
        ConcurrentDelegateDetail::CallFrame_t m_Frame;
    };

    // Installs `next` (under the write lock, which it releases) and frees the array it replaces
    // once no call can be walking it any more.
    void Publish(std::unique_lock<ConcurrentDelegateDetail::ChangeLock>& lock, const Array_t* next)
    {
        const Array_t* old = m_pArray.exchange(next, std::memory_order_seq_cst);
        m_Count.store(next != nullptr ? next->m_Size : 0, std::memory_order_relaxed);

        uint32_t own[2] = {0, 0};
        for (const ConcurrentDelegateDetail::CallFrame_t* frame = ConcurrentDelegateDetail::t_pCallFrames;
             frame != nullptr; frame = frame->m_pNext)
        {
            if (frame->m_pList == this)
            {
                ++own[frame->m_Slot];
            }
        }
        if (own[0] != 0 || own[1] != 0)
        {
            // From inside a call of this list: the caller itself may still walk `old`.
            if (old != nullptr)
            {
                const_cast<Array_t*>(old)->m_pNextRetired = m_pRetired;
                m_pRetired = old;
            }
            return;
        }
        // Arrays retired before this change were left before `next` was published; the wait
        // below covers every call that could still hold them.
        const Array_t* retired = m_pRetired;
        m_pRetired = nullptr;
        lock.unlock();

        {
            std::lock_guard<ConcurrentDelegateDetail::ChangeLock> wait(m_WaitLock);
            // New calls count on the other counter after each flip, so each counter drains.
            for (int pass = 0; pass < 2; ++pass)
            {
                const uint32_t slot = m_Epoch.fetch_xor(1u, std::memory_order_seq_cst) & 1u;
                unsigned int round = 0;
                while (m_Readers[slot].load(std::memory_order_acquire) != 0)
                {
                    ConcurrentDelegateDetail::Backoff(round);
                }
            }
        }
        Array_t::Destroy(old);
        Array_t::DestroyChain(retired);
    }

    std::atomic<const Array_t*> m_pArray;
    std::atomic<uint32_t> m_Count;
    std::atomic<uint32_t> m_Epoch;
    mutable std::atomic<uint32_t> m_Readers[2];
    // Serialises the changes (building and publishing an array, the retired chain)...
    ConcurrentDelegateDetail::ChangeLock m_WriteLock;
    // ...and the waits, so that the epoch flips of one wait are not mixed with another's.
    ConcurrentDelegateDetail::ChangeLock m_WaitLock;
    // Arrays left by changes made from inside a call, newest first.
    const Array_t* m_pRetired = nullptr;
};

#endif
