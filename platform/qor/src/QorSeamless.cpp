#include "QorSeamless.h"

namespace Qor
{
TsInputSeamlessRtp::TsInputSeamlessRtp()
    : m_SocketBufferSize(0)
    , m_Started(false)
{
}

TsInputSeamlessRtp::~TsInputSeamlessRtp() = default;

bool TsInputSeamlessRtp::ConfigureIp(const SeamlessRtpConfig_t& config)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Config = config;
    return true;
}

void TsInputSeamlessRtp::Start()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Started = true;
}

void TsInputSeamlessRtp::Stop()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Started = false;
}

bool TsInputSeamlessRtp::IsStarted() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Started;
}

void TsInputSeamlessRtp::SendIgmpJoin()
{
}

void TsInputSeamlessRtp::SendIgmpLeave()
{
}

TsInputSeamlessRtp::SeamlessRtpCounters_t TsInputSeamlessRtp::GetRtpCounters(bool reset)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    SeamlessRtpCounters_t counters = m_Counters;
    if (reset)
    {
        m_Counters = SeamlessRtpCounters_t();
    }
    return counters;
}

void TsInputSeamlessRtp::SetRtpSeamlessConfig(const RtpSeamlessSwitcher::SeamlessRtpConfig_t& config)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_SeamlessConfig = config;
}

void TsInputSeamlessRtp::SetSocketBufferSize(int size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_SocketBufferSize = size;
}

void TsInputSeamlessRtp::SubscribeSeamlessRtpStatus(const StatusFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_StatusDelegate.Subscribe(functor);
}

void TsInputSeamlessRtp::UnsubscribeSeamlessRtpStatus(const StatusFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_StatusDelegate.Unsubscribe(functor);
}
} // namespace Qor
