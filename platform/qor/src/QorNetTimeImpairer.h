#ifndef QOR_NET_TIME_IMPAIRER_H
#define QOR_NET_TIME_IMPAIRER_H

// A test impairment on the frame path: delays frames by a varying amount (jitter). While
// disabled every frame passes on unchanged. While enabled a frame's send time is moved later
// by an offset of 0 to `amplitude` microseconds (the first amplitude word; the second is kept
// but not used) that follows a wave of `period` milliseconds of the frames' own timeline:
//   shape 1: square (0 for the first half of each period, the amplitude for the second),
//   shape 2: triangle (rising from 0 to the amplitude and back),
//   shape 3 (and any other value): random, uniform in 0 to the amplitude.
// The frame passed on shares the original's bytes; only its timestamp differs.
//
// Subscribers are called on the thread of ImpairFrame, under the impairer's lock.

#include "QorEthFrame.h"

#include "ZuDelegate.h"

#include <cstdint>
#include <mutex>

namespace Qor
{
class NetTimeImpairer
{
public:
    struct Config_t
    {
        bool m_Enabled = false;
        int32_t m_Shape = 3;
        uint32_t m_Period = 1000;
        uint32_t m_Amplitude[2] = {1, 0};
    };

    NetTimeImpairer();
    virtual ~NetTimeImpairer();

    void Configure(const Config_t& config);
    void ImpairFrame(const EthFrame& frame);

    void Subscribe(const Zu::CFunctor<void(const EthFrame&)>& functor);
    void Unsubscribe(const Zu::CFunctor<void(const EthFrame&)>& functor);

    // The offset in µs for a frame time (µs) under the current configuration.
    unsigned long GetOffset(unsigned long frameTime);

private:
    mutable std::recursive_mutex m_Lock;
    Config_t m_Config;
    uint64_t m_Random;
    Zu::CDelegate<void(const EthFrame&)> m_Delegate;
};
} // namespace Qor

#endif
