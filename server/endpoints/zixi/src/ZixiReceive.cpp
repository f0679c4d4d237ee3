/*
 * Holds one Zixi input's configuration and drives the input's life from the worker's apply step.
 * Setters write into m_Config and mark it dirty. ApplyInput stops the running input and tears it
 * down on a remake, makes a new one through the plug-in factory, and posts Configure followed by
 * Start to m_Work. CreateInput binds the input's callbacks and starts both timers; TakeInputDown
 * undoes these in reverse before handing the input to m_Work.
 */
#include "ZixiReceive.h"

#include "QorPlugin.h"
#include "QorPluginFactory.h"

ZixiReceive::ZixiReceive(Zu::CSchedule& schedule, unsigned int periodMs)
    : m_PeriodMs(periodMs)
    , m_StatusTimer(schedule)
    , m_BitrateTimer(schedule)
{
}

ZixiReceive::~ZixiReceive()
{
    // Disabling first lets the apply step see a changed receive state, so a running input is taken
    // down before the members go.
    SetReceiveState(Common::ENABLE_DISABLED);
    UpdateInput(false);
}

void ZixiReceive::Stop()
{
    if (m_Input)
    {
        m_Input->Stop();
    }
}

void ZixiReceive::Subscribe(const PacketFunctor_t& functor)
{
    m_PacketDelegate.Subscribe(functor);
}

void ZixiReceive::Unsubscribe(const PacketFunctor_t& functor)
{
    m_PacketDelegate.Unsubscribe(functor);
}

void ZixiReceive::SubscribeInputStatus(const CountFunctor_t& functor)
{
    m_BitrateDelegate.Subscribe(functor);
}

void ZixiReceive::UnsubscribeInputStatus(const CountFunctor_t& functor)
{
    m_BitrateDelegate.Unsubscribe(functor);
}

void ZixiReceive::SubscribeZixiStatus(const StatusFunctor_t& functor)
{
    m_StatusDelegate.Subscribe(functor);
}

void ZixiReceive::UnsubscribeZixiStatus(const StatusFunctor_t& functor)
{
    m_StatusDelegate.Unsubscribe(functor);
}

void ZixiReceive::SubscribeTpPerZixi(const CountFunctor_t& functor)
{
    m_TpPerZixiDelegate.Subscribe(functor);
}

void ZixiReceive::UnsubscribeTpPerZixi(const CountFunctor_t& functor)
{
    m_TpPerZixiDelegate.Unsubscribe(functor);
}

void ZixiReceive::SetStreamId(const std::string& streamId)
{
    m_Config.m_StreamId = streamId;
    MarkDirty();
}

void ZixiReceive::SetRemoteId(const std::string& remoteId)
{
    m_Config.m_RemoteId = remoteId;
    MarkDirty();
}

void ZixiReceive::SetPassword(const std::string& password)
{
    m_Config.m_Password = password;
    MarkDirty();
}

void ZixiReceive::SetIgnoreTlsCertError(bool ignore)
{
    m_Config.m_IgnoreTlsCertError = ignore;
    MarkDirty();
}

void ZixiReceive::SetMaxLatency(unsigned long latency)
{
    m_Config.m_MaxLatency = latency;
    MarkDirty();
}

void ZixiReceive::SetDecryptionMode(Qor::ZixiCryptoMode_e mode)
{
    m_Config.m_DecryptionMode = mode;
    MarkDirty();
}

void ZixiReceive::SetDecryptionKey(const std::string& key)
{
    m_Config.m_DecryptionKey = key;
    MarkDirty();
}

void ZixiReceive::SetFecOverhead(unsigned long overhead)
{
    m_Config.m_FecOverhead = overhead;
    MarkDirty();
}

void ZixiReceive::SetLocalIpAddress(const Zu::CIpAddress& address)
{
    // An equal address returns early, so setting the same address again does not mark the
    // configuration dirty.
    if (address == m_Config.m_LocalIp)
    {
        return;
    }
    m_Config.m_LocalIp = address;
    MarkDirty();
}

Qor::ZixiInputRemote_t& ZixiReceive::Remote(unsigned long n)
{
    // Grows the list so that remote n exists: with one remote, n = 3 inserts two default remotes
    // and returns element 2. Callers must reject n = 0, since n - 1 would wrap.
    if (n > m_Config.m_Remotes.size())
    {
        InsertDefaultRemotes(n - m_Config.m_Remotes.size());
    }
    return m_Config.m_Remotes[n - 1];
}

void ZixiReceive::SetRemoteHost(const std::string& host, unsigned long n)
{
    // Remote numbers start at 1; 0 is ignored without marking dirty.
    if (n == 0)
    {
        return;
    }
    Remote(n).m_Host = host;
    MarkDirty();
}

void ZixiReceive::SetRemotePort(uint16_t port, unsigned long n)
{
    if (n == 0)
    {
        return;
    }
    Remote(n).m_Port = port;
    MarkDirty();
}

void ZixiReceive::InsertDefaultRemotes(unsigned long count)
{
    Qor::ZixiInputRemote_t remote;
    remote.m_Port = DEFAULT_REMOTE_PORT;
    // Appends count copies of the same remote; dirty is marked even when count is 0.
    m_Config.m_Remotes.insert(m_Config.m_Remotes.end(), count, remote);
    MarkDirty();
}

void ZixiReceive::SetRemoteCount(unsigned long count)
{
    // Only shrinks: with three remotes, count 1 keeps the first, while count 3 or 5 changes
    // nothing.
    if (count >= m_Config.m_Remotes.size())
    {
        return;
    }
    m_Config.m_Remotes.resize(count);
    MarkDirty();
}

void ZixiReceive::SetNic(const std::string& name)
{
    m_Nic = name;
    MarkDirty();
}

void ZixiReceive::ApplyInput()
{
    const bool remake = IsRemakeWanted();
    if (WasRunWanted())
    {
        Stop();
        if (remake)
        {
            TakeInputDown();
        }
    }
    if (IsRunWanted())
    {
        // A new input is made only on a remake; if CreateInput failed earlier, a plain
        // configuration change does not retry it.
        if (remake && !m_Input)
        {
            CreateInput();
        }
        if (m_Input)
        {
            // The task holds its own shared_ptr and configuration copy, so the input outlives a
            // later dispose and later setters leave the applied copy alone.
            const std::shared_ptr<Qor::ZixiTsInput> input = m_Input;
            const Qor::ZixiInputConfig_t config = m_Config;
            m_Work.Post([input, config] {
                input->Configure(config);
                input->Start();
            });
        }
    }
}

void ZixiReceive::CreateInput()
{
    Qor::Plugin::Instance().Initialize(PLUGIN_KEY);
    // Create says "No plugin found for zixi-in" when the key is not registered.
    Qor::ZixiTsInput* input = Qor::PluginFactory<Qor::ZixiTsInput>::Instance().Create(PLUGIN_KEY);
    // On failure no callbacks are bound and no timers start; m_Input stays empty, so ApplyInput
    // posts nothing.
    if (input == nullptr)
    {
        return;
    }
    m_Input.reset(input);
    m_Input->SubscribeRuns(Zu::MakeFunctor<&ZixiReceive::PutTsPackets>(this));
    m_Input->SubscribeTpPerZixiPacket(Zu::MakeFunctor<&ZixiReceive::UpdateTpPerZixiStatus>(this));
    m_StatusTimer.Start(Zu::MakeFunctor<&ZixiReceive::UpdateZixiStatus>(this), m_PeriodMs);
    m_BitrateTimer.Start(Zu::MakeFunctor<&ZixiReceive::UpdateBitrateStatus>(this), m_PeriodMs);
}

void ZixiReceive::TakeInputDown()
{
    if (m_Input)
    {
        m_Input->UnsubscribeTpPerZixiPacket(Zu::MakeFunctor<&ZixiReceive::UpdateTpPerZixiStatus>(this));
        m_Input->UnsubscribeRuns(Zu::MakeFunctor<&ZixiReceive::PutTsPackets>(this));
    }
    // Both wait for a run in progress: neither timer body can reach the input once it goes.
    m_StatusTimer.Stop();
    m_BitrateTimer.Stop();
    if (m_Input)
    {
        // Nothing reaches this worker after it; a Configure still to run may start the input
        // again, into empty lists, before it goes.
        m_Input->Stop();
    }
    // Deletion goes through m_Work so that it runs after any Configure and Start already posted
    // for this input.
    m_Work.Dispose(std::move(m_Input));
    // Status subscribers get one more report after the input is handed away, rather than waiting
    // for the stopped timer.
    UpdateZixiStatus();
    // The bitrate timer went with the input; without this last word the source would keep the
    // bitrate it had and its routes would never fail over.
    m_BitrateDelegate(0);
}

void ZixiReceive::ResetStatistics()
{
    if (!m_Input)
    {
        return;
    }
    // Passes true where the timer passes false, and publishes at once on the calling thread rather
    // than on the next tick.
    m_StatusDelegate(m_Input->GetStatus(true));
}

void ZixiReceive::PutTsPackets(const Qor::TsPacketSpan& packets)
{
    m_PacketDelegate(packets);
}

void ZixiReceive::UpdateTpPerZixiStatus(unsigned long count)
{
    m_TpPerZixiDelegate(count);
}

void ZixiReceive::UpdateZixiStatus()
{
    // Stays default-constructed when there is no input.
    Qor::ZixiInputStatus_t status;
    if (m_Input)
    {
        status = m_Input->GetStatus(false);
    }
    m_StatusDelegate(status);
}

void ZixiReceive::UpdateBitrateStatus()
{
    // Without an input nothing is published here; TakeInputDown sends the 0 itself.
    if (m_Input)
    {
        m_BitrateDelegate(m_Input->GetCalculatedBitrate(true));
    }
}
