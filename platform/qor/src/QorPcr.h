#ifndef QOR_PCR_H
#define QOR_PCR_H

#include <cstdint>

namespace Qor
{
// A program-clock value: a 33-bit base at 90 kHz and a 9-bit extension, held as one count of
// 27 MHz ticks (base x 300 + extension). Presentation and decoding times are carried in the same
// type with the 90 kHz time in the base and extension 0, so a time stamp can never be mistaken
// for a 27 MHz count.
//
// Arithmetic is modulo 2^33 x 300, the range a PCR can express, so sums and differences stay
// right across the wrap of the 33-bit base. AbsDiff is the shorter of the two circular
// distances.
//
// A default-constructed value is not valid (and reads as 0). Any value built from a number is
// valid, 0 included. A result of arithmetic is valid only when both operands are.
class Pcr
{
public:
    static constexpr uint64_t BASE_FREQUENCY = 90000;       // base ticks per second
    static constexpr uint64_t SYSTEM_FREQUENCY = 27000000;  // 27 MHz ticks per second
    static constexpr uint64_t EXTENSION_MODULO = 300;       // 27 MHz ticks per base tick
    static constexpr uint64_t BASE_MODULO = 1ULL << 33;
    static constexpr uint64_t MODULO = BASE_MODULO * EXTENSION_MODULO;

    Pcr() noexcept
        : m_Value(0)
        , m_Valid(false)
    {
    }

    // From a count of 27 MHz ticks (taken modulo the PCR range).
    explicit Pcr(uint64_t ticks27M) noexcept
        : m_Value(ticks27M % MODULO)
        , m_Valid(true)
    {
    }

    // From the fields of a PCR: base at 90 kHz (33 bits are used) and extension (0 to 299; a
    // larger coded extension simply adds its ticks).
    Pcr(uint64_t base, uint32_t extension) noexcept
        : m_Value(((base % BASE_MODULO) * EXTENSION_MODULO + extension) % MODULO)
        , m_Valid(true)
    {
    }

    // A presentation or decoding time stamp (90 kHz, 33 bits) as a value.
    static Pcr FromTimestamp(uint64_t ticks90K) noexcept
    {
        return Pcr(ticks90K, 0);
    }

    bool IsValid() const noexcept
    {
        return m_Valid;
    }

    // The 90 kHz base (33 bits).
    uint64_t GetBase() const noexcept
    {
        return m_Value / EXTENSION_MODULO;
    }

    // The 27 MHz extension (0 to 299).
    uint32_t GetExtension() const noexcept
    {
        return static_cast<uint32_t>(m_Value % EXTENSION_MODULO);
    }

    // The value as a count of 27 MHz ticks (below 2^33 x 300).
    uint64_t GetValue() const noexcept
    {
        return m_Value;
    }

    // Microseconds and milliseconds of the value, rounded down.
    uint64_t GetMicroseconds() const noexcept
    {
        return m_Value / (SYSTEM_FREQUENCY / 1000000);
    }

    uint64_t GetMilliseconds() const noexcept
    {
        return m_Value / (SYSTEM_FREQUENCY / 1000);
    }

    Pcr operator+(const Pcr& other) const noexcept
    {
        return Make((m_Value + other.m_Value) % MODULO, m_Valid && other.m_Valid);
    }

    // The forward distance from `other` to this value (modulo the PCR range): a later value
    // minus an earlier one is right across the wrap.
    Pcr operator-(const Pcr& other) const noexcept
    {
        return Make((m_Value + MODULO - other.m_Value) % MODULO, m_Valid && other.m_Valid);
    }

    Pcr& operator+=(const Pcr& other) noexcept
    {
        *this = *this + other;
        return *this;
    }

    Pcr& operator-=(const Pcr& other) noexcept
    {
        *this = *this - other;
        return *this;
    }

    // Equal when both are invalid, or both valid with the same value.
    bool operator==(const Pcr& other) const noexcept
    {
        return m_Valid == other.m_Valid && m_Value == other.m_Value;
    }

    bool operator!=(const Pcr& other) const noexcept
    {
        return !(*this == other);
    }

    // The shorter circular distance between the two values (at most half the range).
    static Pcr AbsDiff(const Pcr& a, const Pcr& b) noexcept
    {
        const uint64_t forward = (a.m_Value + MODULO - b.m_Value) % MODULO;
        const uint64_t backward = (MODULO - forward) % MODULO;
        return Make(forward < backward ? forward : backward, a.m_Valid && b.m_Valid);
    }

    // The signed circular distance from `from` to `to`, in 27 MHz ticks: positive when `to`
    // lies within half the range after `from`.
    static int64_t SignedDiff(const Pcr& from, const Pcr& to) noexcept
    {
        const uint64_t forward = (to.m_Value + MODULO - from.m_Value) % MODULO;
        return forward <= MODULO / 2 ? static_cast<int64_t>(forward)
                                     : -static_cast<int64_t>(MODULO - forward);
    }

private:
    static Pcr Make(uint64_t value, bool valid) noexcept
    {
        Pcr pcr;
        pcr.m_Value = valid ? value : 0;
        pcr.m_Valid = valid;
        return pcr;
    }

    uint64_t m_Value;
    bool m_Valid;
};
} // namespace Qor

#endif
