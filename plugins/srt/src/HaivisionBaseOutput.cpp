#include "HaivisionBaseOutput.h"

HaivisionBaseOutput::HaivisionBaseOutput()
    : HaivisionEngine("QOR-HaivSrtOut")
    , m_Passphrase("SRT output")
    , m_ShortWrites(0)
{
    StartThread();
}

HaivisionBaseOutput::~HaivisionBaseOutput()
{
    StopThread();
}

void HaivisionBaseOutput::GetSrtRejectReason(SRT_REJECT_REASON reason, const std::string& peer)
{
    m_Passphrase.Refused(reason, peer);
}

void HaivisionBaseOutput::OnSocketCreated(HaivisionSrtOutputSocket& socket)
{
    socket.SubscribeRejectStatus(Zu::MakeFunctor<&HaivisionBaseOutput::GetSrtRejectReason>(this));
}

void HaivisionBaseOutput::OnSocketDropped(HaivisionSrtOutputSocket& socket)
{
    socket.UnsubscribeRejectStatus(Zu::MakeFunctor<&HaivisionBaseOutput::GetSrtRejectReason>(this));
}

void HaivisionBaseOutput::OnConnected()
{
    m_Passphrase.Connected();
}

void HaivisionBaseOutput::FillUnconnectedStatus(Qor::SrtOutputStatus_t& status)
{
    // A listener that refused a caller's passphrase, or a caller whose listener refused its own.
    if (m_ConnectionState == Qor::SRT_CONNECTION_STATE_CONNECTING && m_Passphrase.IsWrongPassphrase())
    {
        status.common.decryptionState = Qor::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE;
    }
    // Until a connection tells the key length in use, what the configuration asks for.
    if (!m_Config.passphrase.empty())
    {
        status.common.encryptionMode = m_Config.encryptionMode;
    }
}

bool HaivisionBaseOutput::OtherChangeNeedsPause(const Qor::SrtOutputConfig_t& config) const
{
    return config.ttl != m_Config.ttl || config.tos != m_Config.tos;
}

void HaivisionBaseOutput::Configure(const Qor::SrtOutputConfig_t& config)
{
    if (!config.passphrase.empty() && config.encryptionMode == Qor::SRT_ENCRYPTION_MODE_NONE)
    {
        Zu::MyPrintf("SRT output: a passphrase is set but the encryption mode is none; the stream is sent unencrypted.");
    }
    m_Passphrase.Configured();
    m_Configuring = true;
    // Park the worker first. Closing the socket makes a connect or accept in progress return at
    // once (a caller with an unlimited discovery timeout, an idle listener), so the wait for the
    // parked worker is short whatever the worker was doing.
    SetThreadState(THREAD_SLEEP_REQUESTED);
    CloseSocket();
    WaitForThreadState(THREAD_ASLEEP);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Closing = false;
        DestroySocket();
    }
    DelayForConfigChanging(config);
    WaitForConnectionInvalid();
    CreateSocket(config);
    m_Configuring = false;
    SetThreadState(THREAD_RUNNING);
}

void HaivisionBaseOutput::SendBuffer(const Zu::CSlice<unsigned char>& data)
{
    if (data.IsEmpty())
    {
        return;
    }
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (!m_Socket || m_ConnectionState != Qor::SRT_CONNECTION_STATE_CONNECTED)
    {
        return;
    }
    const long n = m_Socket->Write(data);
    if (n == static_cast<long>(data.GetSize()))
    {
        if (m_ShortWrites != 0)
        {
            Zu::MyPrintf("out::%s %llu messages were not fully written", "SendBuffer",
                         static_cast<unsigned long long>(m_ShortWrites));
            m_ShortWrites = 0;
        }
        return;
    }
    if (m_ShortWrites++ == 0)
    {
        Zu::MyPrintf("out::%s %zu bytes written (%zu expected)", "SendBuffer", static_cast<size_t>(n),
                     static_cast<size_t>(data.GetSize()));
    }
    // A failed write is the first sign of a broken connection: let the worker look now.
    lock.unlock();
    NotifyAll();
}

std::string HaivisionBaseOutput::GetLocalAddress()
{
    std::shared_ptr<HaivisionSrtOutputSocket> socket;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        socket = m_Socket;
    }
    return socket ? socket->GetLocalAddress() : "0:0";
}

std::string HaivisionBaseOutput::GetPeerAddress()
{
    std::shared_ptr<HaivisionSrtOutputSocket> socket;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        socket = m_Socket;
    }
    return socket ? socket->GetPeerAddress() : "0:0";
}

void HaivisionBaseOutput::CheckConnected(std::unique_lock<std::mutex>& lock)
{
    if (m_Socket && m_Socket->GetSocketState() != 2)
    {
        m_ConnectionError = Qor::SRT_CONNECTION_ERROR_DISCONNECTED;
        SetLinkErrors(Qor::SRT_CONNECTION_ERROR_DISCONNECTED);
        RecreateSocket();
    }
    m_Condition.wait_for(lock, std::chrono::milliseconds(m_Timings.checkInterval));
}
