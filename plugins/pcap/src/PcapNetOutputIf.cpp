#include "PcapNetOutputIf.h"

#include "QorPreciseScheduler.h"

#include "ZuFunctor.h"
#include "ZuPrintf.h"
#include "ZuThread.h"

#include <chrono>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <thread>

PcapNetOutputIf::PcapNetOutputIf()
    : m_pHandle(nullptr)
    , m_PendingFrames(0)
    , m_Timeout(DEFAULT_TIMEOUT)
    , m_SendBufferSize(0)
{
    Qor::PreciseScheduler::GetInstance();
}

PcapNetOutputIf::~PcapNetOutputIf()
{
    SetConfigState(CONFIG_STATE_GOING_AWAY);
    WaitForPendingFrames();
    CloseHandle();
}

void PcapNetOutputIf::SendFrame(const Qor::EthFrame& frame)
{
    m_PendingFrames.fetch_add(1);
    Qor::PreciseScheduler::GetInstance().ScheduleEvent(
        frame.GetTimestamp(), Zu::MakeFunctor<&PcapNetOutputIf::TransmitFrame>(this), frame.GetData());
}

void PcapNetOutputIf::TransmitFrame(const Zu::CSlice<unsigned char>& data, unsigned long lateness)
{
    bool dropped = lateness > m_Timeout.load(std::memory_order_relaxed);
    if (!dropped)
    {
        std::lock_guard<std::mutex> lock(m_HandleLock);
        if (m_pHandle == nullptr)
        {
            // Not open (failed open, or between close and reopen): the frame is lost.
            dropped = true;
        }
        else if (pcap_inject(m_pHandle, data.GetData(), static_cast<size_t>(data.GetSize())) <= 0)
        {
            Zu::MyPrintf("Failed to transmit data.");
        }
    }
    if (dropped)
    {
        NotifyOutputOverflow();
    }
    // Last touch of this object: the destructor may proceed once the count reaches 0.
    m_PendingFrames.fetch_sub(1);
}

void PcapNetOutputIf::ConfigureIf(const std::string& interfaceName)
{
    SetConfigState(CONFIG_STATE_RECONFIGURING);
    WaitForPendingFrames();
    CloseHandle();

    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t* handle = pcap_open_live(interfaceName.c_str(), SNAPSHOT_LENGTH, 0, -1, error);
    if (handle == nullptr)
    {
        Zu::MyPrintf("Failed to open port for transmitting: %s", error);
        // Still not configured: senders keep away and the frames that come anyway are
        // counted as dropped.
        return;
    }
    const int sendBufferSize = m_SendBufferSize.load();
    if (sendBufferSize != 0)
    {
        setsockopt(pcap_fileno(handle), SOL_SOCKET, SO_SNDBUF, &sendBufferSize, sizeof(sendBufferSize));
    }
    {
        std::lock_guard<std::mutex> lock(m_HandleLock);
        // A ConfigureIf running at the same time on another thread may have opened one too.
        if (m_pHandle != nullptr)
        {
            pcap_close(m_pHandle);
        }
        m_pHandle = handle;
    }
    SetConfigState(CONFIG_STATE_CONFIGURED);
}

void PcapNetOutputIf::SetTimeout(unsigned long timeout)
{
    m_Timeout.store(timeout);
}

void PcapNetOutputIf::SetSocketSendBufferSize(int size)
{
    m_SendBufferSize.store(size);
}

void PcapNetOutputIf::WaitForPendingFrames()
{
    while (m_PendingFrames.load() != 0)
    {
        if (!Zu::CThread::Sleep(10))
        {
            // A wake-up signal cut the sleep short; the frames must still be waited for.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

bool PcapNetOutputIf::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_HandleLock);
    return m_pHandle != nullptr;
}

void PcapNetOutputIf::CloseHandle()
{
    std::lock_guard<std::mutex> lock(m_HandleLock);
    if (m_pHandle != nullptr)
    {
        pcap_close(m_pHandle);
        m_pHandle = nullptr;
    }
}
