/*
 * Receives an MPEG transport stream over IP for one source and shares one input socket among all
 * workers whose interface, address and port match. A process-wide registry, keyed by
 * "interface:address:port", holds each shared socket together with every sharer's wish to run, its
 * FEC choice and its IGMP filter. The setters change this worker's configuration and call
 * MarkDirty. ApplyInput then moves the worker onto the socket for its current key, leaving any
 * earlier one, records its wishes and reconciles the socket. The socket runs with the merged
 * filters and FEC of its running sharers. Its packets and IP status are forwarded to this worker's
 * subscribers, and two timers report bitrate and RTP/FEC status every REPORT_PERIOD_MS.
 */
#include "MpegIpReceive.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

#include <algorithm>

// The worker starts in multicast mode with FEC off and not running. Both timers start at once, so
// their callbacks can fire before any ApplyInput; with no socket yet, the bitrate reported is 0
// and the status read is skipped.
MpegIpReceive::MpegIpReceive(Zu::CSchedule& schedule)
    : m_StreamMode(Common::IP_STREAM_MODE_MULTICAST)
    , m_FecWanted(false)
    , m_Running(false)
    , m_BitrateTimer(schedule)
    , m_StatusTimer(schedule)
{
    m_BitrateTimer.Start(Zu::MakeFunctor<&MpegIpReceive::UpdateBitrateStatus>(this), REPORT_PERIOD_MS);
    m_StatusTimer.Start(Zu::MakeFunctor<&MpegIpReceive::GetIpStatus>(this), REPORT_PERIOD_MS);
}

// The timers are stopped first. Then, under the registry lock, the worker leaves its shared
// socket. If it was the last sharer, this can stop the socket and remove the registry entry.
MpegIpReceive::~MpegIpReceive()
{
    m_BitrateTimer.Stop();
    m_StatusTimer.Stop();
    Registry_t& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.m_Mutex);
    LeaveSocketLocked(registry);
}

// A function-local static, so there is one registry for the whole process, built on first use. The
// lock order is always the registry mutex first, then m_SocketMutex.
MpegIpReceive::Registry_t& MpegIpReceive::GetRegistry()
{
    static Registry_t registry;
    return registry;
}

std::string MpegIpReceive::MakeKey(const std::string& interfaceName, const Zu::CIpAddress& address, uint16_t port)
{
    return interfaceName + ":" + address.GetIp(false) + ":" + std::to_string(static_cast<int>(port));
}

// The number of distinct shared sockets, not the number of workers.
size_t MpegIpReceive::GetSocketCount()
{
    Registry_t& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.m_Mutex);
    return registry.m_Inputs.size();
}

// Returns 0 for a key that has no socket.
size_t MpegIpReceive::GetSharerCount(const std::string& key)
{
    Registry_t& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.m_Mutex);
    auto found = registry.m_Inputs.find(key);
    return found != registry.m_Inputs.end() ? found->second.m_Sharers.size() : 0;
}

// Returns false until the socket has been reconciled with at least one running sharer. The
// settings returned are the ones last handed to Configure, even if every configure attempt failed.
bool MpegIpReceive::GetSocketSettings(const std::string& key, Qor::IpPayloadReceive::IpConfig_t& config, bool& fec)
{
    Registry_t& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.m_Mutex);
    auto found = registry.m_Inputs.find(key);
    if (found == registry.m_Inputs.end() || !found->second.m_Configured)
    {
        return false;
    }
    config = found->second.m_AppliedConfig;
    fec = found->second.m_AppliedFec;
    return true;
}

// In unicast mode the socket listens on the NIC's own address, so that address is copied in again
// alongside the new interface name.
void MpegIpReceive::SetNic(const std::string& name)
{
    if (m_StreamMode == Common::IP_STREAM_MODE_UNICAST)
    {
        m_Config.m_IpAddress = m_NicIpAddress;
    }
    m_Config.m_InterfaceName = name;
    MarkDirty();
}

// An unchanged address returns without marking dirty. In multicast mode the address is only
// stored, for a later switch to unicast.
void MpegIpReceive::SetNicIpAddress(const Zu::CIpAddress& address)
{
    if (address == m_NicIpAddress)
    {
        return;
    }
    m_NicIpAddress = address;
    if (m_StreamMode == Common::IP_STREAM_MODE_UNICAST)
    {
        m_Config.m_IpAddress = address;
        MarkDirty();
    }
}

// The mode decides which stored address the socket uses: unicast takes m_NicIpAddress, and any
// other mode takes m_DestinationIp.
void MpegIpReceive::SetStreamMode(Common::IpStreamMode_e mode)
{
    m_StreamMode = mode;
    m_Config.m_IpAddress = mode == Common::IP_STREAM_MODE_UNICAST ? m_NicIpAddress : m_DestinationIp;
    MarkDirty();
}

// In unicast mode the destination is only stored, so that switching back to multicast restores it.
void MpegIpReceive::SetDestinationIp(const Zu::CIpAddress& address)
{
    m_DestinationIp = address;
    if (m_StreamMode != Common::IP_STREAM_MODE_UNICAST)
    {
        m_Config.m_IpAddress = address;
        MarkDirty();
    }
}

void MpegIpReceive::SetDestinationPort(uint16_t port)
{
    m_Config.m_Port = port;
    MarkDirty();
}

void MpegIpReceive::SetIgmpFilterMode(Qor::IpPayloadReceive::IgmpFilterMode_e mode)
{
    m_Config.m_IgmpFilterMode = mode;
    MarkDirty();
}

void MpegIpReceive::HandleFecState(Common::Enable_e state)
{
    m_FecWanted = state == Common::ENABLE_ENABLED;
    MarkDirty();
}

// Duplicates are not checked: an address added twice appears twice in the list.
void MpegIpReceive::AddIgmpFilterIp(const Zu::CIpAddress& address)
{
    m_Config.m_IgmpFilterList.push_back(address);
    MarkDirty();
}

// Removes only the first matching entry. An address not in the list changes nothing and does not
// mark dirty.
void MpegIpReceive::RemoveIgmpFilterIp(const Zu::CIpAddress& address)
{
    std::vector<Zu::CIpAddress>& list = m_Config.m_IgmpFilterList;
    auto found = std::find(list.begin(), list.end(), address);
    if (found == list.end())
    {
        return;
    }
    list.erase(found);
    MarkDirty();
}

// An IGMP join is sent only in a mode other than unicast, and only once a socket is held.
void MpegIpReceive::SendIgmpReport()
{
    const std::shared_ptr<Qor::TsInputIpSocket> socket = GetSocket();
    if (m_StreamMode != Common::IP_STREAM_MODE_UNICAST && socket)
    {
        socket->SendIgmpJoin();
    }
}

// Reads the socket's RTP status with true and discards the result. The periodic GetIpStatus reads
// it with false.
void MpegIpReceive::ResetRtpCounters()
{
    const std::shared_ptr<Qor::TsInputIpSocket> socket = GetSocket();
    if (socket)
    {
        socket->GetRtpStatus(true);
    }
}

std::string MpegIpReceive::GetNic() const
{
    return m_Config.m_InterfaceName;
}

// Returns a copy of the shared pointer taken under m_SocketMutex. The caller can then use the
// socket even if this worker leaves it at the same moment.
std::shared_ptr<Qor::TsInputIpSocket> MpegIpReceive::GetSocket() const
{
    std::lock_guard<std::mutex> lock(m_SocketMutex);
    return m_pSocket;
}

// The order matters. The worker first joins the socket for its current key, then records its
// wishes in its share, then reconciles the socket with all sharers.
void MpegIpReceive::ApplyInput()
{
    Registry_t& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.m_Mutex);
    UpdateInputSocket(registry);
    auto input = registry.m_Inputs.find(m_Key);
    if (input == registry.m_Inputs.end())
    {
        return;
    }
    Share_t& share = input->second.m_Sharers[this];
    share.m_Running = IsRunWanted();
    share.m_Fec = m_FecWanted;
    share.m_FilterMode = m_Config.m_IgmpFilterMode;
    share.m_FilterList = m_Config.m_IgmpFilterList;
    ReconcileLocked(input->second);
    // m_Running is true only when this worker wants to run and the shared socket really started.
    // After a failed Configure it stays false, so the bitrate reported is 0.
    m_Running.store(share.m_Running && input->second.m_Started);
}

// Keeps the socket when the key is unchanged. Otherwise the worker leaves the old socket first,
// which may remove that entry, and then joins or creates the entry for the new key. A new entry's
// base configuration holds only interface, address and port; filters and FEC come from the sharers
// at each reconcile.
void MpegIpReceive::UpdateInputSocket(Registry_t& registry)
{
    const std::string key = MakeKey(m_Config.m_InterfaceName, m_Config.m_IpAddress, m_Config.m_Port);
    if (m_pSocket && key == m_Key)
    {
        return;
    }
    LeaveSocketLocked(registry);

    auto found = registry.m_Inputs.find(key);
    if (found == registry.m_Inputs.end())
    {
        SharedInput_t input;
        input.m_pSocket = std::make_shared<Qor::TsInputIpSocket>();
        input.m_pSocket->SetSocketBufferSize(SOCKET_BUFFER_SIZE);
        input.m_pSocket->IgnoreSyncByteCheck(true);
        input.m_pSocket->SetRealTimePriority(true);
        input.m_BaseConfig.m_InterfaceName = m_Config.m_InterfaceName;
        input.m_BaseConfig.m_IpAddress = m_Config.m_IpAddress;
        input.m_BaseConfig.m_Port = m_Config.m_Port;
        found = registry.m_Inputs.emplace(key, std::move(input)).first;
    }
    SharedInput_t& input = found->second;
    // The worker gets a fresh share, which ApplyInput fills right after this call returns. Each
    // sharer subscribes its own callbacks, so the socket's packets and IP status reach every
    // sharer.
    input.m_Sharers[this] = Share_t();
    input.m_pSocket->SubscribeIpStatus(Zu::MakeFunctor<&MpegIpReceive::UpdateIpStatus>(this));
    input.m_pSocket->SubscribeRuns(Zu::MakeFunctor<&MpegIpReceive::PutTsPackets>(this));
    {
        std::lock_guard<std::mutex> socketLock(m_SocketMutex);
        m_pSocket = input.m_pSocket;
    }
    m_Key = key;
}

// The caller must hold the registry lock. The socket is swapped out under m_SocketMutex, so
// GetSocket returns null from then on, and m_Running is cleared. The local pointer keeps the
// socket alive until this function returns, even after its registry entry is erased.
void MpegIpReceive::LeaveSocketLocked(Registry_t& registry)
{
    std::shared_ptr<Qor::TsInputIpSocket> socket;
    {
        std::lock_guard<std::mutex> socketLock(m_SocketMutex);
        socket.swap(m_pSocket);
    }
    m_Running.store(false);
    if (!socket)
    {
        return;
    }
    // Once these return the socket's thread no longer runs this worker's callbacks.
    socket->UnsubscribeRuns(Zu::MakeFunctor<&MpegIpReceive::PutTsPackets>(this));
    socket->UnsubscribeIpStatus(Zu::MakeFunctor<&MpegIpReceive::UpdateIpStatus>(this));
    auto found = registry.m_Inputs.find(m_Key);
    if (found != registry.m_Inputs.end())
    {
        SharedInput_t& input = found->second;
        input.m_Sharers.erase(this);
        // The remaining sharers are reconciled. If none of them is running, the socket leaves its
        // group and stops.
        ReconcileLocked(input);
        if (input.m_Sharers.empty())
        {
            registry.m_Inputs.erase(found);
        }
    }
    m_Key.clear();
}

void MpegIpReceive::MergeFilters(const std::vector<const Share_t*>& running,
                                 Qor::IpPayloadReceive::IpConfig_t& config)
{
    if (running.size() == 1)
    {
        config.m_IgmpFilterMode = running.front()->m_FilterMode;
        config.m_IgmpFilterList = running.front()->m_FilterList;
        return;
    }
    // What the sharers let through together: include lists add up; an excluding sharer (or an
    // include with no sender, which lets every sender through) lets through all but its list.
    std::vector<Zu::CIpAddress> included;
    std::vector<Zu::CIpAddress> excluded;
    bool anyExclude = false;
    for (const Share_t* share : running)
    {
        if (share->m_FilterMode == Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE && !share->m_FilterList.empty())
        {
            for (const Zu::CIpAddress& address : share->m_FilterList)
            {
                if (std::find(included.begin(), included.end(), address) == included.end())
                {
                    included.push_back(address);
                }
            }
            continue;
        }
        // The first excluding sharer seeds the list. Each later one keeps only the addresses they
        // share, because an address is blocked only if every excluding sharer blocks it.
        if (!anyExclude)
        {
            excluded = share->m_FilterList;
            anyExclude = true;
            continue;
        }
        std::vector<Zu::CIpAddress> common;
        for (const Zu::CIpAddress& address : excluded)
        {
            if (std::find(share->m_FilterList.begin(), share->m_FilterList.end(), address) !=
                share->m_FilterList.end())
            {
                common.push_back(address);
            }
        }
        excluded.swap(common);
    }
    // In address order, whatever the order of the sharers.
    std::sort(included.begin(), included.end());
    std::sort(excluded.begin(), excluded.end());
    if (!anyExclude)
    {
        config.m_IgmpFilterMode = Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE;
        config.m_IgmpFilterList = included;
        return;
    }
    config.m_IgmpFilterMode = Qor::IpPayloadReceive::IGMP_FILTER_MODE_EXCLUDE;
    config.m_IgmpFilterList.clear();
    for (const Zu::CIpAddress& address : excluded)
    {
        if (std::find(included.begin(), included.end(), address) == included.end())
        {
            config.m_IgmpFilterList.push_back(address);
        }
    }
}

// FEC is turned on if any running sharer wants it. With no running sharers, the socket leaves its
// group (if it had joined one and the address is multicast) and then stops.
void MpegIpReceive::ReconcileLocked(SharedInput_t& input)
{
    std::vector<const Share_t*> running;
    bool fec = false;
    for (const auto& sharer : input.m_Sharers)
    {
        if (sharer.second.m_Running)
        {
            running.push_back(&sharer.second);
            fec = fec || sharer.second.m_Fec;
        }
    }
    Qor::TsInputIpSocket& socket = *input.m_pSocket;
    const bool multicast = input.m_BaseConfig.m_IpAddress.IsMulticast();
    if (running.empty())
    {
        if (input.m_Started)
        {
            if (input.m_Joined && multicast)
            {
                socket.SendIgmpLeave();
            }
            socket.Stop();
        }
        input.m_Joined = false;
        input.m_Started = false;
        return;
    }

    Qor::IpPayloadReceive::IpConfig_t config = input.m_BaseConfig;
    MergeFilters(running, config);
    socket.SetFecEnabled(fec);
    input.m_Configured = true;
    input.m_AppliedConfig = config;
    input.m_AppliedFec = fec;
    bool configured = false;
    // Configure is tried up to CONFIGURE_ATTEMPTS times, and each failure is logged with its
    // attempt index, counted from 0.
    for (size_t attempt = 0; attempt < CONFIGURE_ATTEMPTS; ++attempt)
    {
        if (socket.Configure(config))
        {
            configured = true;
            break;
        }
        Zu::MyPrintf("%s()%d: Configuration failed.  Attempt %zu", "UpdateInput", 101, attempt);
    }
    if (!configured)
    {
        // A socket that could not be opened as asked must not run on an older setting.
        Zu::MyPrintf("%s()%d: The input %s:%s:%u is not started.", "UpdateInput", 101,
                     config.m_InterfaceName.c_str(), config.m_IpAddress.GetIp(false).c_str(),
                     static_cast<unsigned int>(config.m_Port));
        if (input.m_Started)
        {
            if (input.m_Joined && multicast)
            {
                socket.SendIgmpLeave();
            }
            socket.Stop();
        }
        input.m_Joined = false;
        input.m_Started = false;
        return;
    }
    // The socket is started before the IGMP join, and the join is repeated on every reconcile of a
    // multicast input.
    socket.Start();
    input.m_Started = true;
    if (multicast)
    {
        socket.SendIgmpJoin();
        input.m_Joined = true;
    }
}

// Runs on the socket's thread and hands the packets to every subscriber of this worker.
void MpegIpReceive::PutTsPackets(const Qor::TsPacketSpan& packets)
{
    m_PacketDelegate(packets);
}

void MpegIpReceive::UpdateIpStatus(const Qor::TsInputIp::IpStatus_t& status)
{
    m_IpStatusDelegate(status);
}

// The argument to GetCalculatedBitrate is true when more than BITRATE_INTERVAL_US ticks have
// passed since the socket's last calculation. When there is no socket or the worker is not
// running, 0 is published.
void MpegIpReceive::UpdateBitrateStatus()
{
    unsigned long bitrate = 0;
    const std::shared_ptr<Qor::TsInputIpSocket> socket = GetSocket();
    // A socket shared with a running source carries its stream also while this one is stopped.
    if (socket && m_Running.load())
    {
        const unsigned long now = Zu::Time::GetTicks1M();
        bitrate = socket->GetCalculatedBitrate(now - socket->GetCalculatedTime() > BITRATE_INTERVAL_US);
    }
    m_BitrateDelegate(bitrate);
}

// The status is read without the true argument that ResetRtpCounters uses.
void MpegIpReceive::GetIpStatus()
{
    const std::shared_ptr<Qor::TsInputIpSocket> socket = GetSocket();
    if (!socket)
    {
        return;
    }
    const Qor::TsInputIpSocket::RtpStatus_t status = socket->GetRtpStatus(false);
    // FEC first: whether FEC came in this period decides whether the period's RTP losses raise
    // an alarm.
    m_FecDelegate(status.m_FecStatus);
    m_RtpDelegate(status.m_RtpCounters);
}

// The subscribe methods add callbacks to this worker's delegates, and each unsubscribe removes the
// matching callback. Packet callbacks run on the shared socket's thread; bitrate, RTP and FEC
// callbacks run on the timers.
void MpegIpReceive::Subscribe(const PacketFunctor_t& functor)
{
    m_PacketDelegate.Subscribe(functor);
}

void MpegIpReceive::Unsubscribe(const PacketFunctor_t& functor)
{
    m_PacketDelegate.Unsubscribe(functor);
}

void MpegIpReceive::SubscribeStatus(const BitrateFunctor_t& functor)
{
    m_BitrateDelegate.Subscribe(functor);
}

void MpegIpReceive::UnsubscribeStatus(const BitrateFunctor_t& functor)
{
    m_BitrateDelegate.Unsubscribe(functor);
}

void MpegIpReceive::SubscribeIpStatus(const IpStatusFunctor_t& functor)
{
    m_IpStatusDelegate.Subscribe(functor);
}

void MpegIpReceive::UnsubscribeIpStatus(const IpStatusFunctor_t& functor)
{
    m_IpStatusDelegate.Unsubscribe(functor);
}

void MpegIpReceive::SubscribeMpegIpRtpStatus(const RtpFunctor_t& functor)
{
    m_RtpDelegate.Subscribe(functor);
}

void MpegIpReceive::UnsubscribeMpegIpRtpStatus(const RtpFunctor_t& functor)
{
    m_RtpDelegate.Unsubscribe(functor);
}

void MpegIpReceive::SubscribeIpFecStatus(const FecFunctor_t& functor)
{
    m_FecDelegate.Subscribe(functor);
}

void MpegIpReceive::UnsubscribeIpFecStatus(const FecFunctor_t& functor)
{
    m_FecDelegate.Unsubscribe(functor);
}
