#include "QorTsTransportGenerator.h"

namespace Qor
{
TsTransportGenerator::TsTransportGenerator()
    : m_TsStandard(TS_STANDARD_MPEG)
    , m_TimingIntervalMethod(TIMING_INTERVAL_STANDARD)
    , m_Bitrate(0)
    , m_Started(false)
{
}

TsTransportGenerator::~TsTransportGenerator()
{
    Stop();
}

void TsTransportGenerator::SetTsStandard(uint32_t standard)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TsStandard = standard;
}

void TsTransportGenerator::SetCustomTimingIntervals(const TimingIntervals_t& intervals)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Intervals = intervals;
}

void TsTransportGenerator::SetTimingIntervalMethod(uint32_t method)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TimingIntervalMethod = method;
}

void TsTransportGenerator::SetBitrate(unsigned long bitrate)
{
    if (bitrate == 0)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Bitrate = bitrate;
}

void TsTransportGenerator::PutProgramMap(const std::map<unsigned int, Program>& programs)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Programs = programs;
}

void TsTransportGenerator::SetStc(unsigned int programKey, const Stc* stc)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stcs[programKey] = stc;
}

void TsTransportGenerator::PutAccessUnit(unsigned int pid, const AccessUnit& unit)
{
    (void)pid;
    (void)unit;
}

void TsTransportGenerator::Start()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Started = true;
}

void TsTransportGenerator::Stop()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Started = false;
}

bool TsTransportGenerator::IsStarted() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Started;
}

void TsTransportGenerator::SubscribeTsPacket(const PacketFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_PacketDelegate.Subscribe(functor);
}

void TsTransportGenerator::UnsubscribeTsPacket(const PacketFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_PacketDelegate.Unsubscribe(functor);
}

uint32_t TsTransportGenerator::GetTsStandard() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_TsStandard;
}

unsigned long TsTransportGenerator::GetBitrate() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Bitrate;
}
} // namespace Qor
