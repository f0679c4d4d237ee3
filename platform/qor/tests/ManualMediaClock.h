#ifndef QOR_MANUAL_MEDIA_CLOCK_H
#define QOR_MANUAL_MEDIA_CLOCK_H

// The media clock the tests of IPMX timing drive in place of the system's.

#include "QorMediaTime.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace QorTest
{
// A clock the test drives: Now() stays where the test puts it, except that a sleep moves it at
// once to the time slept for; the wall clock advances with it.
class ManualMediaClock : public Qor::MediaClock
{
public:
    static constexpr uint64_t START = 1000000000;              // µs
    static constexpr uint64_t NTP_START = 0xE0000000ULL << 32; // some day in 2019

    uint64_t Now() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Now;
    }
    uint64_t NtpNow() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const uint64_t elapsed = m_Now - START;
        return NTP_START + ((elapsed / 1000000) << 32) + (((elapsed % 1000000) << 32) / 1000000);
    }
    void SleepUntil(uint64_t due, const std::atomic<bool>&) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Now = std::max(m_Now, due);
    }
    void Advance(uint64_t microseconds)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Now += microseconds;
    }

private:
    std::mutex m_Mutex;
    uint64_t m_Now = START;
};
} // namespace QorTest

#endif
