#ifndef ZU_SLICE_STITCHER_H
#define ZU_SLICE_STITCHER_H

#include "ZuDelegate.h"
#include "ZuFunctor.h"
#include "ZuSlice.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

// Packs a stream of small slices (transport-stream packets) into fixed-size output buffers.
// An input is never split across two buffers: with 188-byte packets and 1316-byte buffers every
// delivered buffer holds whole packets. A buffer delivered early, because the next input would
// not fit, reports its free tail in the second argument of the output.
//
// Buffers come only from the allocator, so a plug-in can hand them out from its own pool. The
// receivers run on the thread that calls Put or Clear; one stitcher is used by one thread at a time.

namespace Zu
{
template<typename T>
class CSliceStitcher
{
public:
    typedef CFunctor<CSlice<T>()> Allocator_t;
    typedef CFunctor<void(const CSlice<T>&, unsigned long)> Receiver_t;
    typedef CDelegate<void(const CSlice<T>&, unsigned long)> Output_t;

    explicit CSliceStitcher(const Allocator_t& allocator)
        : m_Allocator(allocator)
        , m_Fill(0)
    {
    }

    CSliceStitcher(const CSliceStitcher&) = delete;
    CSliceStitcher& operator=(const CSliceStitcher&) = delete;

    void Subscribe(const Receiver_t& receiver)
    {
        m_Output.Subscribe(receiver);
    }

    void Unsubscribe(const Receiver_t& receiver)
    {
        m_Output.Unsubscribe(receiver);
    }

    // True when the input was taken; false when it is larger than a fresh output buffer (the
    // input is then dropped).
    bool Put(const CSlice<T>& input)
    {
        static_assert(std::is_trivially_copyable<T>::value, "the stitcher copies raw elements");
        const uint64_t size = input.GetSize();
        if (HasBuffer() && m_Fill + size > m_Buffer.GetSize())
        {
            const unsigned long left = static_cast<unsigned long>(m_Buffer.GetSize() - m_Fill);
            Deliver(left);
        }
        if (!HasBuffer())
        {
            m_Buffer = m_Allocator();
            m_Fill = 0;
        }
        if (m_Fill + size > m_Buffer.GetSize())
        {
            return false;
        }
        if (size != 0)
        {
            std::memmove(m_Buffer.GetData() + m_Fill, input.GetData(), size * sizeof(T));
        }
        m_Fill += size;
        if (m_Fill == m_Buffer.GetSize())
        {
            Deliver(0);
        }
        return true;
    }

    // Ends the current buffer, first delivering it (also when there is none: the receivers
    // then get an empty slice and 0) when `deliver` is true.
    void Clear(bool deliver)
    {
        if (deliver)
        {
            Deliver(static_cast<unsigned long>(m_Buffer.GetSize() - m_Fill));
        }
        else
        {
            m_Buffer.Reset();
            m_Fill = 0;
        }
    }

    uint64_t GetFill() const
    {
        return m_Fill;
    }

private:
    bool HasBuffer() const
    {
        return m_Buffer.GetRef() != nullptr || m_Buffer.GetData() != nullptr;
    }

    // Hands {holder, data, fill} to every receiver and drops the buffer. The stitcher is reset
    // before the receivers run, so a receiver may feed it again.
    void Deliver(unsigned long left)
    {
        CSlice<T> out = m_Buffer.Head(m_Fill);
        m_Buffer.Reset();
        m_Fill = 0;
        m_Output(out, left);
    }

    Allocator_t m_Allocator;
    CSlice<T> m_Buffer;
    uint64_t m_Fill;
    Output_t m_Output;
};
} // namespace Zu

#endif
