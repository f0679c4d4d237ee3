/*
 * Reads the raw monotonic clock and passes each reading to the INTERNAL conversions, so every
 * count here comes from one seconds and nanoseconds pair. For example, 12 s and 345678901 ns give
 * 12345 ms and 333333330 ticks of 27 MHz.
 */
#include "ZuTime.h"

#include <time.h>

namespace
{
inline timespec ReadClock()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return now;
}
} // namespace

namespace Zu
{
namespace Time
{
uint64_t GetTicks1K()
{
    const timespec now = ReadClock();
    return INTERNAL::Ticks1K(static_cast<uint64_t>(now.tv_sec), static_cast<uint64_t>(now.tv_nsec));
}

uint64_t GetUptime()
{
    return GetTicks1K();
}

uint64_t GetTicks1M()
{
    const timespec now = ReadClock();
    return INTERNAL::Ticks1M(static_cast<uint64_t>(now.tv_sec), static_cast<uint64_t>(now.tv_nsec));
}

uint64_t GetTicks1G()
{
    const timespec now = ReadClock();
    return INTERNAL::Ticks1G(static_cast<uint64_t>(now.tv_sec), static_cast<uint64_t>(now.tv_nsec));
}

uint64_t GetTicks27M()
{
    const timespec now = ReadClock();
    return INTERNAL::Ticks27M(static_cast<uint64_t>(now.tv_sec), static_cast<uint64_t>(now.tv_nsec));
}

uint32_t GetResolution()
{
    timespec res{};
    clock_getres(CLOCK_MONOTONIC_RAW, &res);
    // Only the nanosecond field of the resolution is returned; its seconds field is dropped.
    return static_cast<uint32_t>(res.tv_nsec);
}
} // namespace Time
} // namespace Zu
