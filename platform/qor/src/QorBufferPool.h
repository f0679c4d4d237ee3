#ifndef QOR_BUFFER_POOL_H
#define QOR_BUFFER_POOL_H

// Fixed-size byte buffers handed out as slices and given back to the pool, not freed, when the
// last view of them goes. Taking and returning a buffer allocates nothing: each buffer carries
// its own reference block, whose self deleter puts the buffer back on the free list.
//
// An empty pool reports failure (an empty slice); it never blocks. A pool made with a larger
// maximum grows by whole chunks, up to that maximum, when it runs empty, so a burst costs one
// allocation per chunk rather than one per buffer. Buffers may outlive the pool object: the
// memory goes when the pool and every buffer taken from it are gone.
//
// Any thread may take buffers, and buffers may be released on any thread.

#include "ZuSlice.h"

namespace Qor
{
class BufferPool
{
public:
    // `count` buffers of `size` bytes each, made at once (or, without `madeNow`, at the first
    // GetBuffer, so that a pool never used costs no buffer memory). `maxCount` above `count`
    // lets the pool grow by chunks of `count` buffers up to that many; 0 (or anything not above
    // `count`) keeps it at `count`.
    BufferPool(unsigned int count, unsigned int size, unsigned int maxCount = 0, bool madeNow = true);
    ~BufferPool();

    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A whole buffer (GetBufferSize() bytes, contents undefined). False, with `buffer` left
    // empty, when none is free and the pool may not grow.
    bool GetBuffer(Zu::CSlice<unsigned char>& buffer);
    Zu::CSlice<unsigned char> GetBuffer();

    unsigned int GetBufferSize() const;
    unsigned int GetFreeCount() const;  // buffers ready to be taken now
    unsigned int GetTotalCount() const; // buffers made so far

private:
    struct Core;
    Core* m_pCore;
};
} // namespace Qor

#endif
