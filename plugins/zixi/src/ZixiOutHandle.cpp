/*
 * Turns the output's configuration and one chosen remote into the feeder SDK's stream
 * configuration and opens the stream into a pending slot. The owner later moves that stream into
 * the live slot with AdoptOpenedStream; Write and GetStatus act only on the live stream. Every
 * array allocated for the configuration is freed by CleanMemory right after the open call,
 * whatever its result. The SDK's own prepared values are told apart by comparing against a copy
 * taken before anything is filled in.
 */
#include "ZixiOutHandle.h"

#include "ZixiCommon.h"
#include "ZixiQuietLog.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

#include <cstring>
#include <strings.h>

namespace
{
// Zeroes the secret's bytes up to its terminator before the array is freed; explicit_bzero keeps
// the compiler from dropping the store. A null pointer, which StrDup gives for an empty password
// or key, is skipped.
void Wipe(char* text)
{
    if (text != nullptr)
    {
        explicit_bzero(text, std::strlen(text));
    }
}
} // namespace

ZixiOutHandle::ZixiOutHandle(ZixiQuietLog* openLog)
    : m_Stream(nullptr)
    , m_Opened(nullptr)
    , m_OpenLog(openLog)
{
}

ZixiOutHandle::~ZixiOutHandle()
{
    CloseStream();
}

Qor::ZixiConnectionError_e ZixiOutHandle::OpenStream(const Qor::ZixiOutputConfig_t& config, uint64_t remoteIndex)
{
    // Zeroed first so that any field the prepare call leaves alone is null or zero, which
    // CleanMemory's pointer comparisons rely on.
    zixi_stream_config sdkConfig;
    std::memset(&sdkConfig, 0, sizeof(sdkConfig));
    zixi_prepare_configuration(&sdkConfig, nullptr, nullptr);
    // What the SDK put there is its own: only what differs from this afterwards is ours to free.
    const zixi_stream_config prepared = sdkConfig;
    // Checked before anything is allocated, so this early return has nothing to free; the caller
    // sees a plain disconnect.
    if (remoteIndex >= config.m_Remotes.size())
    {
        if (m_OpenLog != nullptr)
        {
            m_OpenLog->Print("%s remote index out of range %zu", "OpenStream", static_cast<size_t>(remoteIndex));
        }
        else
        {
            Zu::MyPrintf("%s remote index out of range %zu", "OpenStream", static_cast<size_t>(remoteIndex));
        }
        return Qor::ZIXI_CONNECTION_ERROR_DISCONNECTED;
    }
    const Qor::ZixiOutputRemote_t& remote = config.m_Remotes[remoteIndex];
    // Only one remote is opened per call (one host, one length, one port), so trying another
    // remote means another OpenStream.
    sdkConfig.hosts = new char*[1];
    // An empty string becomes null here, which CleanMemory and Wipe both skip.
    sdkConfig.hosts[0] = StrDup(remote.m_Host, true);
    sdkConfig.host_lengths = new int32_t[1];
    sdkConfig.host_lengths[0] = static_cast<int32_t>(remote.m_Host.size());
    sdkConfig.num_hosts = 1;
    SetInterfaceBonding(config, sdkConfig);
    sdkConfig.stream_id = StrDup(config.m_StreamId, true);
    sdkConfig.stream_id_length = static_cast<int32_t>(config.m_StreamId.size());
    sdkConfig.sender_id = StrDup(config.m_RemoteId, true);
    sdkConfig.password = StrDup(config.m_Password, true);
    sdkConfig.ignore_tls_cert_error = config.m_IgnoreTlsCertError;
    sdkConfig.max_latency_ms = static_cast<uint32_t>(config.m_MaxLatency);
    sdkConfig.fec_overhead_percent = static_cast<uint32_t>(config.m_FecOverhead);
    sdkConfig.ports = new uint16_t[1];
    sdkConfig.ports[0] = remote.m_Port;
    sdkConfig.encryption_type = Translate(config.m_EncryptionMode);
    sdkConfig.encryption_key = StrDup(config.m_EncryptionKey, true);
    sdkConfig.max_bitrate = static_cast<uint32_t>(config.m_MaxBitrate);

    void* opened = nullptr;
    const int result = zixi_open_stream(sdkConfig, nullptr, &opened);
    // On failure, any stream the SDK still handed back is closed at once, so m_Opened ends null
    // and AdoptOpenedStream reports false.
    if (result != 0)
    {
        if (m_OpenLog != nullptr)
        {
            m_OpenLog->Print("zixi_open_stream ERROR - %d", result);
        }
        else
        {
            Zu::MyPrintf("zixi_open_stream ERROR - %d", result);
        }
        if (opened != nullptr)
        {
            zixi_close_stream(opened);
            opened = nullptr;
        }
    }
    // Automatic addresses are only asked for in all-interfaces mode without an explicit list,
    // where SetInterfaceBonding set no list of its own.
    if (opened != nullptr && config.m_BondingMode == Qor::ZIXI_BONDING_MODE_ALL_INTERFACES &&
        !config.m_ExplicitInterfaceList)
    {
        zixi_set_automatic_ips(opened);
    }
    // Freed on success and failure alike, after the automatic-address call.
    CleanMemory(sdkConfig, prepared);
    m_Opened = opened;
    return Translate(result);
}

// Runs with the owner's lock held. Any previous live stream is closed before the pending one
// replaces it, and the pending slot is emptied, so a second call returns false.
bool ZixiOutHandle::AdoptOpenedStream()
{
    if (m_Opened == nullptr)
    {
        return false;
    }
    if (m_Stream != nullptr)
    {
        zixi_close_stream(m_Stream);
    }
    m_Stream = m_Opened;
    m_Opened = nullptr;
    return true;
}

void ZixiOutHandle::SetInterfaceBonding(const Qor::ZixiOutputConfig_t& config, zixi_stream_config& sdkConfig)
{
    const std::vector<Qor::ZixiInterfaceBondingConfig_t>& interfaces = config.m_Interfaces;
    // Allocates at least one zeroed entry, so the pointer is not null even for a count of 0; the
    // entry count still stays 0.
    auto makeList = [&sdkConfig](size_t count) {
        sdkConfig.local_nics = new zixi_nic[count != 0 ? count : 1];
        std::memset(sdkConfig.local_nics, 0, sizeof(zixi_nic) * (count != 0 ? count : 1));
        sdkConfig.num_local_nics = static_cast<uint32_t>(count);
    };
    // Disabled and one-interface modes use only the first interface. All-interfaces mode lists
    // addresses only, and only with an explicit list. Any-interface mode lists every entry. Only
    // disabled turns enforcement off, and an unknown mode leaves the prepared values.
    switch (config.m_BondingMode)
    {
    case Qor::ZIXI_BONDING_MODE_DISABLED:
        if (!interfaces.empty())
        {
            makeList(1);
            sdkConfig.local_nics[0].address = StrDup(interfaces[0].m_IpAddress.GetIp(false), true);
            sdkConfig.local_nics[0].bandwidth_limit = interfaces[0].m_BandwidthLimit;
        }
        else
        {
            sdkConfig.local_nics = nullptr;
            sdkConfig.num_local_nics = 0;
        }
        sdkConfig.enforce_bonding = false;
        break;
    case Qor::ZIXI_BONDING_MODE_ALL_INTERFACES:
        if (config.m_ExplicitInterfaceList && !interfaces.empty())
        {
            makeList(interfaces.size());
            for (size_t i = 0; i < interfaces.size(); ++i)
            {
                sdkConfig.local_nics[i].address = StrDup(interfaces[i].m_IpAddress.GetIp(false), true);
            }
        }
        else
        {
            sdkConfig.local_nics = nullptr;
            sdkConfig.num_local_nics = 0;
        }
        sdkConfig.enforce_bonding = true;
        break;
    case Qor::ZIXI_BONDING_MODE_ONE_INTERFACE:
        // With no interface, the SDK's prepared list stays in place, and CleanMemory leaves it
        // alone.
        if (!interfaces.empty())
        {
            makeList(1);
            sdkConfig.local_nics[0].address = StrDup(interfaces[0].m_IpAddress.GetIp(false), true);
            sdkConfig.local_nics[0].bandwidth_limit = interfaces[0].m_BandwidthLimit;
            sdkConfig.local_nics[0].backup = interfaces[0].m_Backup;
        }
        sdkConfig.enforce_bonding = true;
        break;
    case Qor::ZIXI_BONDING_MODE_ANY_INTERFACE:
        makeList(interfaces.size());
        for (size_t i = 0; i < interfaces.size(); ++i)
        {
            sdkConfig.local_nics[i].address = StrDup(interfaces[i].m_IpAddress.GetIp(false), true);
            sdkConfig.local_nics[i].bandwidth_limit = interfaces[i].m_BandwidthLimit;
            sdkConfig.local_nics[i].backup = interfaces[i].m_Backup;
        }
        sdkConfig.enforce_bonding = true;
        break;
    default:
        break;
    }
}

int ZixiOutHandle::Write(const Zu::CSlice<unsigned char>& frame)
{
    if (m_Stream == nullptr)
    {
        return ZIXI_ERROR_NOT_CONNECTED;
    }
    // The time stamp comes from the monotonic clock at the moment of sending.
    return zixi_send_frame(m_Stream, reinterpret_cast<const char*>(frame.GetData()),
                           static_cast<uint32_t>(frame.GetSize()), Stamp90k(Zu::Time::GetTicks1M()));
}

Qor::ZixiOutputStatus_t ZixiOutHandle::GetStatus(bool /*reset*/)
{
    Qor::ZixiOutputStatus_t status;
    if (m_Stream == nullptr)
    {
        return status;
    }
    zixi_connection_stats connection{};
    zixi_network_stats network{};
    zixi_error_correction_stats errorCorrection{};
    const int result = zixi_get_stats(m_Stream, &connection, &network, &errorCorrection);
    if (result != 0)
    {
        Zu::MyPrintf("zixi_get_stats ERROR - %d", result);
        return status;
    }
    status.m_ConnectionState = Translate(connection.status);
    status.m_Reconnections = connection.reconnections;
    status.m_UpTime = Second2MilliSecond(static_cast<int>(connection.connected_seconds));
    status.m_RoundTripTime = network.rtt_ms;
    status.m_Jitter = network.jitter_ms;
    status.m_DroppedPackets = network.dropped;
    status.m_SentPackets = network.packets;
    status.m_SentBytes = network.bytes;
    status.m_NotRecoveredPackets = errorCorrection.not_recovered;
    status.m_FecPackets = errorCorrection.fec_packets;
    status.m_FecRecoveredPackets = errorCorrection.fec_recovered;
    status.m_ArqPackets = errorCorrection.arq_packets;
    status.m_ArqRecoveredPackets = errorCorrection.arq_recovered;
    status.m_ArqDuplicatePackets = errorCorrection.arq_duplicates;
    status.m_ArqRequests = errorCorrection.arq_requests;
    return status;
}

void ZixiOutHandle::CloseStream()
{
    // Both slots are closed and nulled. A failed close is only printed, and the pointer is dropped
    // anyway.
    for (void** stream : {&m_Stream, &m_Opened})
    {
        if (*stream != nullptr)
        {
            const int result = zixi_close_stream(*stream);
            *stream = nullptr;
            if (result != 0)
            {
                Zu::MyPrintf("zixi_close_stream ERROR - %d", result);
            }
        }
    }
}

uint32_t ZixiOutHandle::Translate(Qor::ZixiCryptoMode_e mode)
{
    return ZixiPlugin::SdkEncryption(mode);
}

// Connecting and reconnecting both read as connecting; any other SDK status reads as invalid.
Qor::ZixiConnectionState_e ZixiOutHandle::Translate(ZIXI_STATUS status)
{
    switch (status)
    {
    case ZIXI_CONNECTING:
    case ZIXI_RECONNECTING:
        return Qor::ZIXI_CONNECTION_STATE_CONNECTING;
    case ZIXI_CONNECTED:
        return Qor::ZIXI_CONNECTION_STATE_CONNECTED;
    default:
        return Qor::ZIXI_CONNECTION_STATE_INVALID;
    }
}

// For example, 0 gives no error, a network error gives a remote-address error, and any unlisted
// code gives a disconnect.
Qor::ZixiConnectionError_e ZixiOutHandle::Translate(int result)
{
    switch (result)
    {
    case ZIXI_ERROR_OK:
        return Qor::ZIXI_CONNECTION_ERROR_NONE;
    case ZIXI_ERROR_NOT_FOUND:
        return Qor::ZIXI_CONNECTION_ERROR_DISCOVERY_TIMEOUT;
    case ZIXI_ERROR_NETWORK_ERROR:
        return Qor::ZIXI_CONNECTION_ERROR_REMOTE_ADDRESS;
    case ZIXI_ERROR_AUTHORIZATION_FAILED:
        return Qor::ZIXI_CONNECTION_ERROR_PASSWORD;
    default:
        return Qor::ZIXI_CONNECTION_ERROR_DISCONNECTED;
    }
}

uint64_t ZixiOutHandle::Second2MilliSecond(int seconds)
{
    // Widened before multiplying: 3,000,000 s gives 3,000,000,000 ms, which is beyond int's range.
    return static_cast<uint64_t>(static_cast<int64_t>(seconds) * 1000);
}

// Example: 1,000,050 µs gives 10,000·9 + 50·9/100 = 90,000 + 4 = 90,004 ticks. The cast keeps the
// low 32 bits, wrapping every 2^32 ticks.
uint32_t ZixiOutHandle::Stamp90k(uint64_t microseconds)
{
    // 90000 / 1000000 = 9 / 100, split so the product cannot overflow.
    return static_cast<uint32_t>((microseconds / 100) * 9 + (microseconds % 100) * 9 / 100);
}

char* ZixiOutHandle::StrDup(const std::string& text, bool terminate)
{
    if (text.empty())
    {
        return nullptr;
    }
    char* copy = new char[text.size() + (terminate ? 1 : 0)];
    std::memcpy(copy, text.data(), text.size());
    if (terminate)
    {
        copy[text.size()] = '\0';
    }
    return copy;
}

// An unchanged pointer belongs to the SDK, and a changed one was allocated here with new[]. Host
// entries are freed one by one up to num_hosts.
void ZixiOutHandle::CleanMemory(zixi_stream_config& sdkConfig, const zixi_stream_config& prepared)
{
    if (sdkConfig.hosts != nullptr && sdkConfig.hosts != prepared.hosts)
    {
        for (int32_t i = 0; i < sdkConfig.num_hosts; ++i)
        {
            delete[] sdkConfig.hosts[i];
        }
        delete[] sdkConfig.hosts;
    }
    if (sdkConfig.host_lengths != prepared.host_lengths)
    {
        delete[] sdkConfig.host_lengths;
    }
    if (sdkConfig.ports != prepared.ports)
    {
        delete[] sdkConfig.ports;
    }
    // Bonding modes that name no interface of their own keep the SDK's prepared list.
    if (sdkConfig.local_nics != nullptr && sdkConfig.local_nics != prepared.local_nics)
    {
        for (uint32_t i = 0; i < sdkConfig.num_local_nics; ++i)
        {
            delete[] sdkConfig.local_nics[i].address;
        }
        delete[] sdkConfig.local_nics;
    }
    if (sdkConfig.stream_id != prepared.stream_id)
    {
        delete[] sdkConfig.stream_id;
    }
    if (sdkConfig.sender_id != prepared.sender_id)
    {
        delete[] sdkConfig.sender_id;
    }
    if (sdkConfig.password != prepared.password)
    {
        Wipe(sdkConfig.password);
        delete[] sdkConfig.password;
    }
    if (sdkConfig.encryption_key != prepared.encryption_key)
    {
        Wipe(sdkConfig.encryption_key);
        delete[] sdkConfig.encryption_key;
    }
    // Zeroed at the end so no pointer to freed memory stays behind.
    std::memset(&sdkConfig, 0, sizeof(sdkConfig));
}
