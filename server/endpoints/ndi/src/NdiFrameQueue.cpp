/*
 * Implements the bounded frame queue. Push appends a frame, but when more than m_Bound frames
 * already wait it first destroys them all and counts an overflow. Pop hands the oldest frame to
 * the caller, and Clear, which the destructor also runs, destroys every record still held.
 */
#include "NdiFrameQueue.h"

#include "ZuPrintf.h"

NdiFrameQueue::NdiFrameQueue(size_t bound, const std::string& overflowLine)
    : m_Bound(bound)
    , m_OverflowLine(overflowLine)
    , m_Overflows(0)
{
}

NdiFrameQueue::~NdiFrameQueue()
{
    Clear();
}

bool NdiFrameQueue::Push(const Qor::NdiFrame_t& frame)
{
    bool overflow = false;
    // With a bound of 20, the push that finds 21 frames waiting clears them first, so 21 is the
    // most the queue ever holds.
    if (m_Frames.size() > m_Bound)
    {
        // Printed at most once per bound + 1 frames, and only while the consumer is behind.
        Zu::MyPrintf("%s", m_OverflowLine.c_str());
        Clear();
        ++m_Overflows;
        overflow = true;
    }
    m_Frames.push_back(frame);
    return overflow;
}

bool NdiFrameQueue::Pop(Qor::NdiFrame_t& frame)
{
    if (m_Frames.empty())
    {
        return false;
    }
    // From here the caller owns the frame's record and must destroy it.
    frame = m_Frames.front();
    m_Frames.pop_front();
    return true;
}

void NdiFrameQueue::Clear()
{
    for (const Qor::NdiFrame_t& frame : m_Frames)
    {
        Qor::DestroyNdiFrameRecord(frame);
    }
    m_Frames.clear();
}
