#ifndef QOR_FRAME_DROPPER_H
#define QOR_FRAME_DROPPER_H

// A test impairment on the frame path: drops frames on purpose, otherwise passes every frame
// on unchanged. Count and period are in frames: while enabled, the first `count` frames of
// every `period` frames are dropped. DropOneFrame(true) drops the next frame whatever the
// configuration.
//
// Subscribers are called on the thread of DropFrame, under the dropper's lock.

#include "QorEthFrame.h"

#include "ZuDelegate.h"

#include <cstdint>
#include <mutex>

namespace Qor
{
class FrameDropper
{
public:
    struct Config_t
    {
        bool m_Enabled = false;
        uint32_t m_Count = 1;
        uint32_t m_Period = 1000;
    };

    FrameDropper();
    virtual ~FrameDropper();

    void Configure(const Config_t& config);
    void DropFrame(const EthFrame& frame);
    void DropOneFrame(bool drop);

    void Subscribe(const Zu::CFunctor<void(const EthFrame&)>& functor);
    void Unsubscribe(const Zu::CFunctor<void(const EthFrame&)>& functor);

    uint64_t GetDroppedCount() const;

private:
    mutable std::recursive_mutex m_Lock;
    Config_t m_Config;
    uint64_t m_Position;
    bool m_DropOne;
    uint64_t m_Dropped;
    Zu::CDelegate<void(const EthFrame&)> m_Delegate;
};
} // namespace Qor

#endif
