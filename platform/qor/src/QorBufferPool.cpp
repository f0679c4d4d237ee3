/*
 * Hands out fixed-size byte buffers cut from 64-byte-aligned chunks. Each buffer is paired with an
 * Entry whose reference block puts the buffer back on the free list when its last slice goes.
 * BufferPool is a thin handle over a heap Core, which holds the mutex-guarded free list, the
 * chunks and a holder count. That count is 1 for the pool plus one per buffer taken. Take pops an
 * entry, growing by a chunk when the list is empty, and wraps it in a slice; Return pushes it back
 * and drops a holder. Core deletes itself once the pool and every buffer have released it.
 */
#include "QorBufferPool.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace Qor
{
namespace
{
// Grow rounds the buffer size up to a multiple of this, so a size of 100 gives a stride of 128 and
// every buffer starts on a 64-byte boundary.
constexpr size_t BUFFER_ALIGNMENT = 64;
}

struct BufferPool::Core
{
    struct Entry
    {
        // Built pointing at this Entry, so Return can get from the block back to the entry and its
        // Core.
        Zu::CPtrRef m_Ref;
        Core* m_pCore;
        unsigned char* m_pData;

        Entry(Core* core, unsigned char* data)
            : m_Ref(this, &NoDelete, &Return)
            , m_pCore(core)
            , m_pData(data)
        {
            // Zero while the buffer sits on the free list; Take sets it to 1 when the buffer goes
            // out.
            m_Ref.m_Count = 0;
        }
    };

    // A count of 0 becomes 1, and a maximum below the chunk count is raised to it, so (4, size, 0)
    // keeps exactly 4 buffers. The single holder at the start is the pool object.
    Core(unsigned int count, unsigned int size, unsigned int maxCount, bool madeNow)
        : m_Size(size)
        , m_ChunkCount(count != 0 ? count : 1)
        , m_MaxCount(maxCount > m_ChunkCount ? maxCount : m_ChunkCount)
        , m_Holders(1)
    {
        // No room kept for the maximum: Grow makes room for every buffer made so far, so a
        // buffer given back never makes the list allocate.
        if (madeNow)
        {
            Grow();
        }
    }

    // Runs only after the last holder is released, so no buffer is out; entries are destroyed in
    // place and both blocks are freed with the same forms and alignment they were allocated with.
    ~Core()
    {
        for (auto& chunk : m_Chunks)
        {
            for (unsigned int i = 0; i < chunk.m_Count; ++i)
            {
                chunk.m_pEntries[i].~Entry();
            }
            ::operator delete(static_cast<void*>(chunk.m_pEntries));
            ::operator delete[](chunk.m_pData, std::align_val_t(BUFFER_ALIGNMENT));
        }
    }

    // Under m_Mutex (or in the constructor).
    bool Grow()
    {
        const unsigned int made = static_cast<unsigned int>(m_Total);
        if (made >= m_MaxCount)
        {
            return false;
        }
        // The last chunk is cut to fit: with chunks of 4, a maximum of 10 and 8 made, it gets 2.
        unsigned int count = m_ChunkCount;
        if (count > m_MaxCount - made)
        {
            count = m_MaxCount - made;
        }
        const size_t stride = (static_cast<size_t>(m_Size) + BUFFER_ALIGNMENT - 1) / BUFFER_ALIGNMENT * BUFFER_ALIGNMENT;
        Chunk chunk;
        chunk.m_Count = count;
        // A size of 0 gives stride 0, so one byte is asked for to keep the allocation non-empty.
        chunk.m_pData = static_cast<unsigned char*>(
            ::operator new[](stride * count + (stride == 0 ? 1 : 0), std::align_val_t(BUFFER_ALIGNMENT)));
        // Raw storage only; entries are placement-constructed below and destroyed by hand in
        // ~Core.
        chunk.m_pEntries = static_cast<Entry*>(::operator new(sizeof(Entry) * count));
        m_Free.reserve(m_Total + count);
        for (unsigned int i = 0; i < count; ++i)
        {
            Entry* entry = new (chunk.m_pEntries + i) Entry(this, chunk.m_pData + stride * i);
            m_Free.push_back(entry);
        }
        m_Chunks.push_back(chunk);
        m_Total += count;
        return true;
    }

    bool Take(Zu::CSlice<unsigned char>& buffer)
    {
        Entry* entry = nullptr;
        {
            // Grow runs under this same lock, so two threads finding the list empty cannot both
            // add past the maximum.
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Free.empty() && !Grow())
            {
                // A failed take leaves the caller's slice empty rather than holding an older
                // buffer.
                buffer.Reset();
                return false;
            }
            entry = m_Free.back();
            m_Free.pop_back();
        }
        // Done before handing the buffer over, so the Core outlives the buffer even if the pool is
        // destroyed meanwhile.
        m_Holders.fetch_add(1, std::memory_order_relaxed);
        entry->m_Ref.m_Count = 1;
        // The slice takes over the one holder set above.
        buffer = Zu::CSlice<unsigned char>(&entry->m_Ref, entry->m_pData, m_Size, false);
        return true;
    }

    void Release()
    {
        // acq_rel makes every releasing thread's writes visible to the one that deletes.
        if (m_Holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        {
            delete this;
        }
    }

    // Does nothing: entries live inside chunk storage that ~Core frees whole.
    static void NoDelete(void*)
    {
    }

    // Self deleter of every buffer's block: the last view of the buffer is gone.
    static void Return(void* block)
    {
        Entry* entry = static_cast<Entry*>(static_cast<Zu::CPtrRef*>(block)->m_Object);
        Core* core = entry->m_pCore;
        {
            std::lock_guard<std::mutex> lock(core->m_Mutex);
            core->m_Free.push_back(entry);
        }
        // Called after the lock is dropped, since it may delete the Core and with it the mutex.
        core->Release();
    }

    struct Chunk
    {
        unsigned int m_Count = 0;
        unsigned char* m_pData = nullptr;
        Entry* m_pEntries = nullptr;
    };

    const unsigned int m_Size;
    const unsigned int m_ChunkCount;
    const unsigned int m_MaxCount;
    std::atomic<unsigned int> m_Holders; // the pool object plus every buffer out
    mutable std::mutex m_Mutex;
    std::vector<Entry*> m_Free;
    std::vector<Chunk> m_Chunks;
    size_t m_Total = 0;
};

BufferPool::BufferPool(unsigned int count, unsigned int size, unsigned int maxCount, bool madeNow)
    : m_pCore(new Core(count, size, maxCount, madeNow))
{
}

BufferPool::~BufferPool()
{
    // Drops only the pool's own holder; memory stays until every buffer taken is given back.
    m_pCore->Release();
}

bool BufferPool::GetBuffer(Zu::CSlice<unsigned char>& buffer)
{
    return m_pCore->Take(buffer);
}

Zu::CSlice<unsigned char> BufferPool::GetBuffer()
{
    Zu::CSlice<unsigned char> buffer;
    // The result is ignored; callers of this form test whether the slice is empty.
    m_pCore->Take(buffer);
    return buffer;
}

unsigned int BufferPool::GetBufferSize() const
{
    return m_pCore->m_Size;
}

unsigned int BufferPool::GetFreeCount() const
{
    // The count can be stale once the lock is released, as other threads take and return buffers.
    std::lock_guard<std::mutex> lock(m_pCore->m_Mutex);
    return static_cast<unsigned int>(m_pCore->m_Free.size());
}

unsigned int BufferPool::GetTotalCount() const
{
    std::lock_guard<std::mutex> lock(m_pCore->m_Mutex);
    return static_cast<unsigned int>(m_pCore->m_Total);
}
} // namespace Qor
