/*
 * Runs the receiving engine's worker side: while forwarding is off, the worker only waits on the
 * condition; once Start turns forwarding on, each pass reads one message into the buffer with the
 * lock released and hands it to ProcessData. Configure closes the socket so the worker destroys
 * it, waits for that, then builds the new one. Stop and the destructor wait until no delivery is
 * in progress.
 */
#include "HaivisionBaseInput.h"

HaivisionBaseInput::HaivisionBaseInput(unsigned long bufferSize)
    : HaivisionEngine("QOR-HaivSrtIn")
    , m_Delivering(false)
    , m_Buffer(bufferSize)
    , m_ForwardPackets(false)
    , m_ReadZero(false)
    , m_Passphrase("SRT input")
{
    StartThread();
}

HaivisionBaseInput::~HaivisionBaseInput()
{
    // Stop comes before StopThread, so no delivery is in progress when the worker is ended.
    Stop();
    StopThread();
}

void HaivisionBaseInput::Configure(const Qor::SrtInputConfig_t& config)
{
    m_Passphrase.Configured();
    // While this is set, a failed read on the worker does not recreate the socket that Configure
    // is replacing.
    m_Configuring = true;
    CloseSocket();
    DelayForConfigChanging(config);
    // The worker destroys the closed socket only while m_Closing is set, and this wait clears it.
    // Building the new socket earlier would let the worker destroy it.
    WaitForConnectionInvalid();
    CreateSocket(config);
    m_Configuring = false;
}

void HaivisionBaseInput::Start()
{
    RequestForwardPackets(true);
}

void HaivisionBaseInput::Stop()
{
    RequestForwardPackets(false);
    std::unique_lock<std::mutex> lock(m_Mutex);
    // This waits for a ProcessData in progress to clear m_Delivering. Forwarding is already off,
    // so no new delivery starts.
    m_Condition.wait(lock, [this] { return !m_Delivering; });
}

void HaivisionBaseInput::RequestForwardPackets(bool on)
{
    // The ScopeExit outlives the lock, so the notification comes after unlocking and wakes the
    // worker from its checkInterval wait at once.
    const Qor::ScopeExit notify = NotifyOnExit();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ForwardPackets = on;
}

void HaivisionBaseInput::GetSrtRejectReason(SRT_REJECT_REASON reason, const std::string& peer)
{
    m_Passphrase.Refused(reason, peer);
}

void HaivisionBaseInput::ProcessData(std::unique_lock<std::mutex>&, unsigned long)
{
}

void HaivisionBaseInput::OnSocketCreated(HaivisionSrtInputSocket& socket)
{
    socket.SubscribeRejectStatus(Zu::MakeFunctor<&HaivisionBaseInput::GetSrtRejectReason>(this));
}

void HaivisionBaseInput::OnSocketDropped(HaivisionSrtInputSocket& socket)
{
    socket.UnsubscribeRejectStatus(Zu::MakeFunctor<&HaivisionBaseInput::GetSrtRejectReason>(this));
}

void HaivisionBaseInput::OnConnected()
{
    // A reason of an earlier attempt says nothing about the next one.
    m_Passphrase.Connected();
}

void HaivisionBaseInput::FillUnconnectedStatus(Qor::SrtInputStatus_t& status)
{
    // A wrong passphrase is shown only while connecting; OnConnected clears what was refused.
    if (m_ConnectionState == Qor::SRT_CONNECTION_STATE_CONNECTING && m_Passphrase.IsWrongPassphrase())
    {
        status.common.decryptionState = Qor::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE;
    }
    // Until a connection tells the key length in use, what the configuration asks for: with a
    // passphrase, encryption (AES-128, SRT's length unless the sender chooses another).
    if (!m_Config.passphrase.empty())
    {
        status.common.encryptionMode = Qor::SRT_ENCRYPTION_MODE_AES128;
    }
}

void HaivisionBaseInput::CheckConnected(std::unique_lock<std::mutex>& lock)
{
    const std::shared_ptr<HaivisionSrtInputSocket> socket = m_Socket;
    if (!socket)
    {
        return;
    }
    if (!m_ForwardPackets)
    {
        if (socket->GetSocketState() == 3)
        {
            m_ConnectionState = Qor::SRT_CONNECTION_STATE_CONNECTING;
            SetLinkStates(Qor::SRT_CONNECTION_STATE_CONNECTING);
        }
        m_Condition.wait_for(lock, std::chrono::milliseconds(m_Timings.checkInterval));
        return;
    }
    // A count above one means a subscriber kept a view of the buffer. The next message gets a
    // fresh buffer of the same size, so the kept bytes stay.
    if (m_Buffer.GetRef()->GetCount() > 1)
    {
        m_Buffer = Zu::CSlice<unsigned char>(m_Buffer.GetSize());
    }
    // The read may block, so the lock is released. The local shared pointer keeps the socket alive
    // if it is closed or replaced meanwhile.
    lock.unlock();
    const long n = socket->Read(m_Buffer);
    lock.lock();
    if (!IsCurrent(socket))
    {
        return;
    }
    // A message read is proof of a connection; only a failed read needs the socket's state.
    const int state = n > 0 ? 2 : socket->GetSocketState();
    if (state != 2)
    {
        m_ConnectionError = Qor::SRT_CONNECTION_ERROR_DISCONNECTED;
        SetLinkErrors(Qor::SRT_CONNECTION_ERROR_DISCONNECTED);
        RecreateSocket();
        return;
    }
    if (n > 0)
    {
        m_ReadZero = false;
        // Stop may have come while the read was blocked: nothing is delivered after it.
        if (m_ForwardPackets)
        {
            ProcessData(lock, static_cast<unsigned long>(n));
        }
        return;
    }
    // A zero-length read on a connected socket is printed once, and again only after data has
    // come.
    if (!m_ReadZero)
    {
        m_ReadZero = true;
        Zu::MyPrintf("%s(): Read 0 byte !\n", "CheckPacketState");
    }
}
