#ifndef HAIVISION_INPUT_RATE_FLOOR_H
#define HAIVISION_INPUT_RATE_FLOOR_H

// The least input rate libsrt may assume for a live sender that is paced at its input rate
// (SRTO_MAXBW 0): the highest rate measured over whole one-second windows of the last ten.
//
// libsrt measures the input rate itself, over windows that end at a message: the window that
// spans a pause of the input ends at the first message after it and counts the pause as time
// without data. After a second's pause the measurement is a fraction of the stream's rate and
// the sender is paced at that for the next second, falling that far behind the live stream
// (the peer then plays it late, and the sender drops what is too old). As the floor of libsrt's
// measurement (SRTO_MININPUTBW) this keeps the pace of the stream as it was before the pause;
// a stream that then runs slower lowers the floor ten windows later. A window longer than two
// periods spanned a pause and is not counted.
//
// A stream that gets faster is followed sooner: once the window in progress has run a fifth of a
// second at more than an eighth above the floor, the floor rises to that rate at once. libsrt's
// own measurement takes up to a second to see a rise, and until then paced the stream at its
// old rate: the messages of that second queued up in the sender, and the peer got them up to a
// second late (and what it lost meanwhile could no longer be sent again in time).
//
// Bytes are counted as libsrt counts them: each message with its SRT, UDP and IP headers.
// Time is handed in, so the rule can be shown without waiting.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>

class HaivisionInputRateFloor
{
public:
    typedef std::chrono::steady_clock::time_point Time;
    static constexpr std::chrono::microseconds PERIOD{1000000};
    static constexpr std::chrono::microseconds RISE_PERIOD{200000};
    static constexpr size_t WINDOWS = 10;
    static constexpr int64_t HEADER_BYTES = 44; // SRT data header, UDP and IPv4

    // Counts one message of `bytes` written at `now`. True when the floor changed by more than
    // an eighth since it was last reported (or first became known): Floor() is then to be set.
    bool Count(int64_t bytes, Time now)
    {
        if (!m_Started)
        {
            m_Started = true;
            m_WindowStart = now;
            m_Bytes = 0;
        }
        m_Bytes += bytes + HEADER_BYTES;
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - m_WindowStart);
        if (elapsed < PERIOD)
        {
            return elapsed >= RISE_PERIOD && Rise(m_Bytes * 1000000 / elapsed.count());
        }
        if (elapsed <= 2 * PERIOD)
        {
            m_Rates[m_Next] = m_Bytes * 1000000 / elapsed.count();
            m_Next = (m_Next + 1) % WINDOWS;
        }
        m_WindowStart = now;
        m_Bytes = 0;
        const int64_t floor = *std::max_element(m_Rates.begin(), m_Rates.end());
        if (floor == 0 || (m_Reported != 0 && std::abs(floor - m_Reported) <= m_Reported / 8))
        {
            return false;
        }
        m_Reported = floor;
        return true;
    }

    // Bytes per second; 0 until a whole window was measured.
    int64_t Floor() const
    {
        return m_Reported;
    }

private:
    bool Rise(int64_t rate)
    {
        if (m_Reported == 0 || rate <= m_Reported + m_Reported / 8)
        {
            return false;
        }
        m_Reported = rate;
        return true;
    }

    bool m_Started = false;
    Time m_WindowStart;
    int64_t m_Bytes = 0;
    std::array<int64_t, WINDOWS> m_Rates{};
    size_t m_Next = 0;
    int64_t m_Reported = 0;
};

#endif
