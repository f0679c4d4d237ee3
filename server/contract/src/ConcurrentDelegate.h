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

#include "ZuFunctor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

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
        delete m_pArray.load(std::memory_order_acquire);
        for (const Array_t* array : m_Retired)
        {
            delete array;
        }
    }

    ConcurrentDelegate(const ConcurrentDelegate&) = delete;
    ConcurrentDelegate& operator=(const ConcurrentDelegate&) = delete;

    // Adds a copy of the functor as the newest subscriber; a functor subscribed twice is called
    // twice.
    void Subscribe(const Functor_t& functor)
    {
        std::unique_lock<std::mutex> lock(m_WriteMutex);
        const Array_t* current = m_pArray.load(std::memory_order_relaxed);
        Array_t* next = current != nullptr ? new Array_t(*current) : new Array_t();
        next->m_Items.push_back(functor);
        Publish(lock, next);
    }

    // Removes the oldest subscription equal to the functor (same function and object). False,
    // and nothing changed, when there is none.
    bool Unsubscribe(const Functor_t& functor)
    {
        std::unique_lock<std::mutex> lock(m_WriteMutex);
        const Array_t* current = m_pArray.load(std::memory_order_relaxed);
        if (current == nullptr)
        {
            return false;
        }
        const std::vector<Functor_t>& items = current->m_Items;
        for (size_t i = 0; i < items.size(); ++i)
        {
            if (items[i] == functor)
            {
                Array_t* next = nullptr;
                if (items.size() > 1)
                {
                    next = new Array_t();
                    next->m_Items.reserve(items.size() - 1);
                    for (size_t j = 0; j < items.size(); ++j)
                    {
                        if (j != i)
                        {
                            next->m_Items.push_back(items[j]);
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
        std::unique_lock<std::mutex> lock(m_WriteMutex);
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
            for (const Functor_t& functor : array->m_Items)
            {
                functor(args...);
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
    struct Array_t
    {
        std::vector<Functor_t> m_Items;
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
    void Publish(std::unique_lock<std::mutex>& lock, const Array_t* next)
    {
        const Array_t* old = m_pArray.exchange(next, std::memory_order_seq_cst);
        m_Count.store(next != nullptr ? static_cast<uint32_t>(next->m_Items.size()) : 0, std::memory_order_relaxed);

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
                m_Retired.push_back(old);
            }
            return;
        }
        // Arrays retired before this change were left before `next` was published; the wait
        // below covers every call that could still hold them.
        std::vector<const Array_t*> retired;
        retired.swap(m_Retired);
        lock.unlock();

        {
            std::lock_guard<std::mutex> wait(m_WaitMutex);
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
        delete old;
        for (const Array_t* array : retired)
        {
            delete array;
        }
    }

    std::atomic<const Array_t*> m_pArray;
    std::atomic<uint32_t> m_Count;
    std::atomic<uint32_t> m_Epoch;
    mutable std::atomic<uint32_t> m_Readers[2];
    // Serialises the changes (building and publishing an array, the retired list)...
    std::mutex m_WriteMutex;
    // ...and the waits, so that the epoch flips of one wait are not mixed with another's.
    std::mutex m_WaitMutex;
    std::vector<const Array_t*> m_Retired;
};

#endif
