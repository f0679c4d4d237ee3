// The optional stages of the frame path: dropper, transmit gate, jitter, and the send-time
// calculator for packets without a time.
#include "QorFrameDropper.h"
#include "QorNetRealTimeScheduler.h"
#include "QorNetTimeImpairer.h"
#include "QorTsTimestampCalculator.h"

#include "ZuTime.h"

namespace Qor
{
// ---- FrameDropper -------------------------------------------------------------------------
FrameDropper::FrameDropper()
    : m_Position(0)
    , m_DropOne(false)
    , m_Dropped(0)
{
}

// Clearing under the lock waits for any DropFrame that is delivering, since delivery holds the
// same lock, and no subscriber is called after it.
FrameDropper::~FrameDropper()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Clear();
}

// Resetting the position starts the new pattern at the head of a period, where its drops fall:
// with period 10 and count 3 the next three frames are dropped, then seven pass.
void FrameDropper::Configure(const Config_t& config)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Config = config;
    m_Position = 0;
}

// The one-shot request is consumed by the next DropFrame, wins over the pattern and does not move
// the pattern's position; setting it twice before a frame still drops only one.
void FrameDropper::DropOneFrame(bool drop)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_DropOne = drop;
}

void FrameDropper::DropFrame(const EthFrame& frame)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    bool drop = false;
    if (m_DropOne)
    {
        m_DropOne = false;
        drop = true;
    }
    else if (m_Config.m_Enabled && m_Config.m_Period != 0)
    {
        // Positions 0 to count - 1 of each period are dropped, so a count at or above the period
        // drops every frame and a count of 0 none; a period of 0 turns the pattern off even when
        // enabled.
        drop = m_Position < m_Config.m_Count;
        if (++m_Position >= m_Config.m_Period)
        {
            m_Position = 0;
        }
    }
    if (drop)
    {
        ++m_Dropped;
        return;
    }
    m_Delegate(frame);
}

void FrameDropper::Subscribe(const Zu::CFunctor<void(const EthFrame&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Subscribe(functor);
}

void FrameDropper::Unsubscribe(const Zu::CFunctor<void(const EthFrame&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Unsubscribe(functor);
}

uint64_t FrameDropper::GetDroppedCount() const
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_Dropped;
}

// ---- RealTimeScheduler --------------------------------------------------------------------
RealTimeScheduler::RealTimeScheduler()
    : m_ScheduleEnabled(false)
    , m_Transmit(false)
{
}

RealTimeScheduler::~RealTimeScheduler()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Clear();
}

void RealTimeScheduler::EnableSchedule(bool enable)
{
    m_ScheduleEnabled = enable;
}

bool RealTimeScheduler::IsScheduleEnabled() const
{
    return m_ScheduleEnabled;
}

void RealTimeScheduler::TransmitFrames(bool transmit)
{
    m_Transmit = transmit;
}

bool RealTimeScheduler::IsTransmitting() const
{
    return m_Transmit;
}

void RealTimeScheduler::ScheduleFrame(const EthFrame& frame)
{
    if (!m_Transmit)
    {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate(frame);
}

void RealTimeScheduler::Subscribe(const Zu::CFunctor<void(const EthFrame&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Subscribe(functor);
}

void RealTimeScheduler::Unsubscribe(const Zu::CFunctor<void(const EthFrame&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Unsubscribe(functor);
}

// ---- NetTimeImpairer ----------------------------------------------------------------------
NetTimeImpairer::NetTimeImpairer()
    : m_Random(0x9E3779B97F4A7C15ULL)
{
}

NetTimeImpairer::~NetTimeImpairer()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Clear();
}

void NetTimeImpairer::Configure(const Config_t& config)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Config = config;
}

// The period is in milliseconds, so it is scaled to microseconds to match frame times, with 0
// taken as 1 ms. With period 1000 and frame time 1,250,000 µs the phase is 250,000 of 1,000,000.
unsigned long NetTimeImpairer::GetOffset(unsigned long frameTime)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const uint64_t amplitude = m_Config.m_Amplitude[0];
    if (!m_Config.m_Enabled || amplitude == 0)
    {
        return 0;
    }
    const uint64_t period = static_cast<uint64_t>(m_Config.m_Period != 0 ? m_Config.m_Period : 1) * 1000;
    const uint64_t phase = frameTime % period;
    switch (m_Config.m_Shape)
    {
    case 1:
        // With that phase of 250,000, in the first half, the offset is 0; from 500,000 on it is
        // the amplitude.
        return phase < period / 2 ? 0 : amplitude;
    case 2:
    {
        const uint64_t half = period / 2 != 0 ? period / 2 : 1;
        const uint64_t rise = phase < half ? phase : period - phase;
        // Multiplying before dividing keeps precision: phase 250,000, half 500,000 and amplitude
        // 100 give 100 * 250,000 / 500,000 = 50.
        return static_cast<unsigned long>(amplitude * rise / half);
    }
    default:
        // xorshift64: cheap, and good enough to spread delays
        m_Random ^= m_Random << 13;
        m_Random ^= m_Random >> 7;
        m_Random ^= m_Random << 17;
        // The generator state persists across calls, so successive frames get different offsets;
        // taking the remainder by amplitude + 1 makes the amplitude itself reachable, e.g.
        // amplitude 3 gives 0 to 3.
        return static_cast<unsigned long>(m_Random % (amplitude + 1));
    }
}

void NetTimeImpairer::ImpairFrame(const EthFrame& frame)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    if (!m_Config.m_Enabled)
    {
        m_Delegate(frame);
        return;
    }
    EthFrame moved(frame);
    // GetOffset takes the same lock again, which the recursive mutex allows; the offset is
    // unsigned, so frames are only ever moved later.
    moved.SetTimestamp(frame.GetTimestamp() + GetOffset(frame.GetTimestamp()));
    m_Delegate(moved);
}

void NetTimeImpairer::Subscribe(const Zu::CFunctor<void(const EthFrame&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Subscribe(functor);
}

void NetTimeImpairer::Unsubscribe(const Zu::CFunctor<void(const EthFrame&)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Unsubscribe(functor);
}

// ---- TsTimestampCalculator ----------------------------------------------------------------
TsTimestampCalculatorBase::TsTimestampCalculatorBase()
    : m_Bitrate(0)
    , m_Started(false)
    , m_Base(0)
    , m_PacketCount(0)
{
}

TsTimestampCalculatorBase::~TsTimestampCalculatorBase() = default;

void TsTimestampCalculatorBase::SetBitrate(unsigned long bitrate)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    if (bitrate == m_Bitrate)
    {
        return;
    }
    // Continue from the next due time at the new rate.
    if (m_Started && m_Bitrate != 0)
    {
        // Packets already timed at the old rate are folded into the base so the next due time
        // follows on: 500 packets at 1,504,000 bit/s add 500 * 27,000 ticks, and counting restarts
        // there at the new rate.
        m_Base += m_PacketCount * 188ULL * 8ULL * 27000000ULL / m_Bitrate;
        m_PacketCount = 0;
    }
    m_Bitrate = bitrate;
}

unsigned long TsTimestampCalculatorBase::GetBitrate() const
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_Bitrate;
}

// AddPacket calls this with the lock held; it takes none itself. At 1,504,000 bit/s a 188-byte
// packet lasts 27,000 ticks of the 27 MHz clock, so the n-th packet since the base is due n *
// 27,000 ticks later. On the first call, or once the due time is past, timing restarts at now plus
// LATENCY rather than catching up.
bool TsTimestampCalculatorBase::NextTime(unsigned long& time)
{
    if (m_Bitrate == 0)
    {
        return false;
    }
    const uint64_t now = Zu::Time::GetTicks27M();
    uint64_t due = m_Base + m_PacketCount * 188ULL * 8ULL * 27000000ULL / m_Bitrate;
    if (!m_Started || due < now)
    {
        m_Started = true;
        m_Base = now + LATENCY;
        m_PacketCount = 0;
        due = m_Base;
    }
    // At 2^24 packets the product is about 6.8 * 10^17; the base then moves to the next packet's
    // due time and counting restarts from 0.
    if (++m_PacketCount >= (1ULL << 24))
    {
        // Keep the product below 2^64; the rounding this costs is under one tick.
        m_Base = due + 188ULL * 8ULL * 27000000ULL / m_Bitrate;
        m_PacketCount = 0;
    }
    time = static_cast<unsigned long>(due);
    return true;
}

TsTimestampCalculator::TsTimestampCalculator() = default;

TsTimestampCalculator::~TsTimestampCalculator()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Clear();
}

void TsTimestampCalculator::AddPacket(const TsPacket& packet)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    unsigned long time = 0;
    // Without a bitrate the packet is discarded, not held, so packets arriving before SetBitrate
    // are lost.
    if (!NextTime(time))
    {
        return;
    }
    m_Delegate(packet, time);
}

void TsTimestampCalculator::Subscribe(const Zu::CFunctor<void(const TsPacket&, unsigned long)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Subscribe(functor);
}

void TsTimestampCalculator::Unsubscribe(const Zu::CFunctor<void(const TsPacket&, unsigned long)>& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Delegate.Unsubscribe(functor);
}
} // namespace Qor
