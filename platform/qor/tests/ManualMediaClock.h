#ifndef QOR_MANUAL_MEDIA_CLOCK_H
#define QOR_MANUAL_MEDIA_CLOCK_H

// The media clock the tests of IPMX timing drive in place of the system's.

#include "QorMediaTime.h"

#include <atomic>
#include <cstdint>

namespace QorTest
{
// A clock the test drives: Now() stays where the test puts it, except that a sleep moves it at
// once to the time slept for; the wall clock advances with it.
class ManualMediaClock : public Qor::MediaClock
{
public:
    static constexpr uint64_t START = 1000000000;              // µs
    static constexpr uint64_t NTP_START = 0xE0000000ULL << 32; // some day in 2019

    // Without a lock: the outputs read the clock under locks of their own, and a mutex here (on
    // a test's stack, where another test's output had its locks) would join their lock orders.
    uint64_t Now() override
    {
        return m_Now.load();
    }
    uint64_t NtpNow() override
    {
        const uint64_t elapsed = m_Now.load() - START;
        return NTP_START + ((elapsed / 1000000) << 32) + (((elapsed % 1000000) << 32) / 1000000);
    }
    void SleepUntil(uint64_t due, const std::atomic<bool>&) override
    {
        uint64_t now = m_Now.load();
        while (now < due && !m_Now.compare_exchange_weak(now, due))
        {
        }
    }
    void Advance(uint64_t microseconds)
    {
        m_Now.fetch_add(microseconds);
    }

private:
    std::atomic<uint64_t> m_Now{START};
};
} // namespace QorTest

#endif
