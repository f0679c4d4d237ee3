#ifndef ZU_TIME_H
#define ZU_TIME_H

#include <cstdint>

// Monotonic clock readings (CLOCK_MONOTONIC_RAW: never slewed, arbitrary origin). Every
// period and timeout of the system is a count of milliseconds of this clock and media arrival
// times are 27 MHz ticks of it. Readings are comparable only within one unit.

namespace Zu
{
namespace INTERNAL
{
// Conversions of a (seconds, nanoseconds) clock reading, kept apart from the clock so that
// their arithmetic can be checked with any value.
constexpr uint64_t Ticks1K(uint64_t seconds, uint64_t nanoseconds)
{
    return seconds * 1000ULL + nanoseconds / 1000000ULL;
}
constexpr uint64_t Ticks1M(uint64_t seconds, uint64_t nanoseconds)
{
    return seconds * 1000000ULL + nanoseconds / 1000ULL;
}
constexpr uint64_t Ticks1G(uint64_t seconds, uint64_t nanoseconds)
{
    return seconds * 1000000000ULL + nanoseconds;
}
// nanoseconds * 27 stays below 2^35 for every value below one second, so nothing overflows.
constexpr uint64_t Ticks27M(uint64_t seconds, uint64_t nanoseconds)
{
    return seconds * 27000000ULL + nanoseconds * 27ULL / 1000ULL;
}
} // namespace INTERNAL

namespace Time
{
uint64_t GetTicks1K();   // milliseconds
uint64_t GetUptime();    // milliseconds, same as GetTicks1K()
uint64_t GetTicks1M();   // microseconds
uint64_t GetTicks1G();   // nanoseconds: the clock of the timer schedule
uint64_t GetTicks27M();  // 1/27,000,000 s: media time stamps
uint32_t GetResolution(); // nanosecond part of the clock's resolution
} // namespace Time
} // namespace Zu

#endif
