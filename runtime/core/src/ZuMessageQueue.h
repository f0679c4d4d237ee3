#ifndef ZU_MESSAGE_QUEUE_H
#define ZU_MESSAGE_QUEUE_H

// Two queues: CMessageQueue, a bounded ring of values between threads of one process, and
// CNamedQ, a POSIX named message queue between processes.
#include "ZuMutex.h"
#include "ZuSemaphore.h"

#include <cstdint>
#include <string>

namespace Zu
{

// Any number of producers and consumers. Values are copied in and out under the mutex; the
// semaphores block a producer while the ring is full and a consumer while it is empty. A
// wake-up signal sent to a waiting thread (CThread::Cancel) ends its wait with false.
template <typename T> class CMessageQueue
{
public:
    explicit CMessageQueue(uint64_t capacity)
        : m_Mutex("CMessageQueue")
        , m_FreeSlots(capacity)
        , m_UsedSlots(0)
        , m_pRing(new T[capacity]())
        , m_Tail(0)
        , m_Head(0)
        , m_Capacity(capacity)
        , m_Count(0)
    {
    }

    virtual ~CMessageQueue() { delete[] m_pRing; }

    CMessageQueue(const CMessageQueue&) = delete;
    CMessageQueue& operator=(const CMessageQueue&) = delete;

    // Waits for a free slot without a time limit; false when a signal ended the wait.
    bool Push(const T& value)
    {
        if (!m_FreeSlots.Wait())
            return false;
        Store(value);
        return true;
    }

    // False when no slot became free within `milliseconds`; the value is then not queued.
    bool Push(const T& value, unsigned long milliseconds)
    {
        if (!m_FreeSlots.Wait(milliseconds))
            return false;
        Store(value);
        return true;
    }

    // Waits for a value without a time limit; false when a signal ended the wait.
    bool Pop(T& value)
    {
        if (!m_UsedSlots.Wait())
            return false;
        Take(value);
        return true;
    }

    // False when no value arrived within `milliseconds`.
    bool Pop(T& value, unsigned long milliseconds)
    {
        if (!m_UsedSlots.Wait(milliseconds))
            return false;
        Take(value);
        return true;
    }

    // Filled slots.
    uint64_t GetCount()
    {
        Guard guard(m_Mutex);
        return m_Count;
    }

private:
    class Guard
    {
    public:
        explicit Guard(CMutex& mutex)
            : m_Mutex(mutex)
        {
            m_Mutex.Lock();
        }
        ~Guard() { m_Mutex.Unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        CMutex& m_Mutex;
    };

    void Store(const T& value)
    {
        {
            Guard guard(m_Mutex);
            m_pRing[m_Tail] = value;
            m_Tail = (m_Tail + 1) % m_Capacity;
            ++m_Count;
        }
        m_UsedSlots.Signal();
    }

    void Take(T& value)
    {
        {
            Guard guard(m_Mutex);
            value = m_pRing[m_Head];
            // Drop the ring's copy at once, so that a queued buffer is freed as soon as its
            // consumer drops it.
            m_pRing[m_Head] = T();
            m_Head = (m_Head + 1) % m_Capacity;
            --m_Count;
        }
        m_FreeSlots.Signal();
    }

    CMutex m_Mutex;
    CSemaphore m_FreeSlots;
    CSemaphore m_UsedSlots;
    T* m_pRing;
    uint64_t m_Tail;
    uint64_t m_Head;
    uint64_t m_Capacity;
    uint64_t m_Count;
};

// A POSIX named message queue of texts, shared between processes. Takes no lock of its own:
// the platform queue serialises senders and receivers.
class CNamedQ
{
public:
    // Opens (with `create`, creates when missing) the queue "/<name>"; a failure prints
    // "CNamedQ '<name>' create failed <errno> <text>" and leaves the object not valid.
    CNamedQ(const std::string& name, bool create, unsigned long maxMsgSize, unsigned long depth);
    ~CNamedQ();

    CNamedQ(const CNamedQ&) = delete;
    CNamedQ& operator=(const CNamedQ&) = delete;

    // 0 or the platform's error number; 0 at once when already open. The real depth and message
    // size are read back after opening (an existing queue keeps its own).
    int OpenQ(bool create);
    bool IsValid() const { return m_Error == 0; }

    const std::string& GetName() const { return m_Name; }
    unsigned long GetQueueDepth() const { return m_Depth; }
    // The longest text that fits: one byte of every message is the text's terminating zero.
    unsigned long GetMaxMsgSize() const { return m_MaxMsgSize - 1; }
    unsigned long GetMessageCount() const;

    // Sends the text with its terminating zero, waiting while the queue is full (without a
    // limit, or up to `milliseconds`). A failure prints the reason and gives false.
    bool Send(const std::string& text);
    bool Send(const std::string& text, unsigned long milliseconds);
    // One message as received (a text sent by Send ends in its zero byte); empty on failure or
    // timeout. 0 waits without a limit.
    std::string Receive(unsigned long milliseconds);
    // Discards the waiting messages.
    void Clear();
    // Closes the queue; the object that created the queue also removes its name.
    void ShutDown();

    // The process's limit of message-queue memory in bytes (soft and hard).
    static bool GlobalInit(unsigned int softLimit, unsigned int hardLimit);

private:
    bool SendMessage(const std::string& text, bool timed, unsigned long milliseconds);

    int* m_pDescriptor; // -1 when closed
    std::string m_Name;
    unsigned long m_MaxMsgSize;
    unsigned long m_Depth;
    int m_Error;
    std::string m_Path;
    bool m_Owner;
};

} // namespace Zu

#endif
