#ifndef NDI_FRAME_QUEUE_H
#define NDI_FRAME_QUEUE_H

// The frames waiting between the thread that makes them and the thread that consumes them, in
// an NDI source (captured frames before their reassembly) and an NDI destination (converted
// frames before they are sent). The queue owns every frame in it and destroys what it drops.
//
// A frame pushed while more than `bound` frames wait empties the queue first, with the
// overflow line on standard output: a consumer that fell behind starts again from the newest
// frame instead of holding up the producer. So the queue never holds more than bound + 1 frames.
//
// No lock of its own: the owner guards it (together with its own wake-up condition).

#include "NdiFrame.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

class NdiFrameQueue
{
public:
    NdiFrameQueue(size_t bound, const std::string& overflowLine);
    ~NdiFrameQueue();

    NdiFrameQueue(const NdiFrameQueue&) = delete;
    NdiFrameQueue& operator=(const NdiFrameQueue&) = delete;

    // Takes the frame's record over. True when the queue was emptied first.
    bool Push(const Qor::NdiFrame_t& frame);
    // The oldest frame, now the caller's; false when there is none.
    bool Pop(Qor::NdiFrame_t& frame);
    // Destroys every waiting frame.
    void Clear();

    bool IsEmpty() const
    {
        return m_Frames.empty();
    }
    size_t GetSize() const
    {
        return m_Frames.size();
    }
    size_t GetBound() const
    {
        return m_Bound;
    }
    // How often a push emptied the queue.
    uint64_t GetOverflows() const
    {
        return m_Overflows;
    }

private:
    const size_t m_Bound;
    const std::string m_OverflowLine;
    std::deque<Qor::NdiFrame_t> m_Frames;
    uint64_t m_Overflows;
};

#endif
