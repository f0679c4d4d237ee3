#ifndef QOR_TIME_UNITS_H
#define QOR_TIME_UNITS_H

// The two units of the monotonic clock that meet on the way out: media times (packet send
// times, RTP and PCR arithmetic) count 27 MHz ticks (Zu::Time::GetTicks27M), and frame send
// times (EthFrame timestamps, the precise scheduler's due times) count microseconds
// (Zu::Time::GetTicks1M). Where both meet they are distinct types, so one cannot be passed for
// the other; the conversions are the only way across.

#include <cstdint>

namespace Qor
{
struct MediaTicks_t
{
    static constexpr uint64_t PER_SECOND = 27000000;
    uint64_t m_Value = 0;

    constexpr explicit MediaTicks_t(uint64_t value = 0)
        : m_Value(value)
    {
    }
    constexpr bool operator<(MediaTicks_t other) const { return m_Value < other.m_Value; }
    constexpr bool operator>(MediaTicks_t other) const { return m_Value > other.m_Value; }
    constexpr bool operator==(MediaTicks_t other) const { return m_Value == other.m_Value; }
    constexpr bool operator!=(MediaTicks_t other) const { return m_Value != other.m_Value; }
};

struct Micros_t
{
    static constexpr uint64_t PER_SECOND = 1000000;
    uint64_t m_Value = 0;

    constexpr explicit Micros_t(uint64_t value = 0)
        : m_Value(value)
    {
    }
    constexpr bool operator<(Micros_t other) const { return m_Value < other.m_Value; }
    constexpr bool operator>(Micros_t other) const { return m_Value > other.m_Value; }
    constexpr bool operator==(Micros_t other) const { return m_Value == other.m_Value; }
    constexpr bool operator!=(Micros_t other) const { return m_Value != other.m_Value; }
};

// Rounded down: a frame is due no later than its first packet's time.
constexpr Micros_t ToMicros(MediaTicks_t ticks)
{
    return Micros_t(ticks.m_Value / (MediaTicks_t::PER_SECOND / Micros_t::PER_SECOND));
}

constexpr MediaTicks_t ToMediaTicks(Micros_t micros)
{
    return MediaTicks_t(micros.m_Value * (MediaTicks_t::PER_SECOND / Micros_t::PER_SECOND));
}

// The 90 kHz RTP timestamp of a media time (RFC 2250), wrapping at 32 bits.
constexpr uint32_t ToRtp90k(MediaTicks_t ticks)
{
    return static_cast<uint32_t>(ticks.m_Value / (MediaTicks_t::PER_SECOND / 90000));
}
} // namespace Qor

#endif
