#include "ZixiInHandle.h"

#include "ZixiCommon.h"

#include "ZuPrintf.h"

#include <cstddef>
#include <cstdio>
#include <mutex>

// The statistics records are read by these offsets; the SDK's layout must keep them.
static_assert(offsetof(ZIXI_CONNECTION_STATS, reconnections) == 0, "connection record layout");
static_assert(offsetof(ZIXI_CONNECTION_STATS, connected_seconds) == 8, "connection record layout");
static_assert(offsetof(ZIXI_NETWORK_STATS, packets) == 0, "network record layout");
static_assert(offsetof(ZIXI_NETWORK_STATS, bytes) == 8, "network record layout");
static_assert(offsetof(ZIXI_NETWORK_STATS, dropped) == 24, "network record layout");
static_assert(offsetof(ZIXI_NETWORK_STATS, jitter_ms) == 56, "network record layout");
static_assert(offsetof(ZIXI_NETWORK_STATS, rtt_ms) == 60, "network record layout");
static_assert(offsetof(ZIXI_ERROR_CORRECTION_STATS, arq_packets) == 0, "error-correction record layout");
static_assert(offsetof(ZIXI_ERROR_CORRECTION_STATS, fec_packets) == 8, "error-correction record layout");
static_assert(offsetof(ZIXI_ERROR_CORRECTION_STATS, arq_recovered) == 16, "error-correction record layout");
static_assert(offsetof(ZIXI_ERROR_CORRECTION_STATS, fec_recovered) == 24, "error-correction record layout");
static_assert(offsetof(ZIXI_ERROR_CORRECTION_STATS, not_recovered) == 32, "error-correction record layout");
static_assert(offsetof(ZIXI_ERROR_CORRECTION_STATS, arq_duplicates) == 40, "error-correction record layout");
static_assert(offsetof(ZIXI_ERROR_CORRECTION_STATS, arq_requests) == 48, "error-correction record layout");

namespace
{
// s_SdkLock guards s_SdkCount, the number of live references that hold the SDK: zixi_init runs
// when it would go from 0 to 1, and zixi_destroy runs when it drops from 1 to 0.
std::mutex s_SdkLock;
unsigned s_SdkCount = 0;
} // namespace

// Only the first reference initialises: with a count of 0, init succeeds and the count becomes 1,
// and a second reference only raises it to 2. A failed init leaves the count alone and m_Held
// false, so the next reference tries zixi_init again.
ZixiInSdkReference::ZixiInSdkReference()
    : m_Held(false)
{
    std::lock_guard<std::mutex> lock(s_SdkLock);
    if (s_SdkCount == 0)
    {
        const int result = zixi_init();
        if (result != 0)
        {
            Zu::MyPrintf("zixi_init ERROR - %d", result);
            return;
        }
    }
    ++s_SdkCount;
    m_Held = true;
}

ZixiInSdkReference::~ZixiInSdkReference()
{
    // A reference that never counted itself must not decrement, or it would take the SDK away from
    // the references that do hold it.
    if (!m_Held)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(s_SdkLock);
    if (--s_SdkCount == 0)
    {
        zixi_destroy();
    }
}

unsigned ZixiInSdkReference::GetCount()
{
    std::lock_guard<std::mutex> lock(s_SdkLock);
    return s_SdkCount;
}

// Every set-up step returns on failure with m_Configured still false. A connection handle created
// before that failure stays in m_SdkHandle and is deleted by the destructor.
ZixiInHandle::ZixiInHandle(const Qor::ZixiInputConfig_t& config, ZixiQuietLog* log)
    : m_Config(config)
    , m_SdkHandle(nullptr)
    , m_Configured(false)
    , m_DecryptionState(Qor::ZIXI_DECRYPTION_STATE_UNSECURED)
    , m_Log(log)
{
    zixi_client_configure_logging(3, &ZixiInHandle::Logger, nullptr);
    // The SDK reference comes before any connection handle; without it no handle is created and
    // the object stays unconfigured.
    m_Sdk.reset(new ZixiInSdkReference());
    if (!m_Sdk->IsHeld())
    {
        return;
    }
    int result = zixi_init_connection_handle(&m_SdkHandle);
    if (result != 0 || m_SdkHandle == nullptr)
    {
        Print("zixi_init_connection_handle ERROR - %d", result);
        // Cleared so that the destructor does not delete a handle the SDK did not hand over.
        m_SdkHandle = nullptr;
        return;
    }
    result = zixi_configure_id(m_SdkHandle, m_Config.m_RemoteId.c_str(), m_Config.m_Password.c_str());
    if (result != 0)
    {
        Print("zixi_configure_id ERROR - %d", result);
        return;
    }
    result = zixi_configure_error_correction(m_SdkHandle, static_cast<uint32_t>(m_Config.m_MaxLatency), 0, 0,
                                             static_cast<uint32_t>(m_Config.m_FecOverhead), 50, false, 0, 0, 0);
    if (result != 0)
    {
        Print("zixi_configure_error_correction ERROR - %d", result);
        return;
    }
    result = zixi_configure_local_nic(m_SdkHandle, m_Config.m_LocalIp.GetIp(false).c_str(), 0);
    if (result != 0)
    {
        Print("zixi_configure_local_nic ERROR - %d", result);
        return;
    }
    const uint32_t encryption = TranslateCryptoMode(m_Config.m_DecryptionMode);
    // Without encryption the decryption call is skipped and the connection counts as unsecured.
    if (encryption == ZIXI_NO_ENCRYPTION)
    {
        m_DecryptionState = Qor::ZIXI_DECRYPTION_STATE_UNSECURED;
        m_Configured = true;
        return;
    }
    result = zixi_configure_decryption(m_SdkHandle, encryption, m_Config.m_DecryptionKey.c_str());
    if (result != 0)
    {
        Print("zixi_configure_decryption ERROR - %d", result);
        return;
    }
    m_DecryptionState = Qor::ZIXI_DECRYPTION_STATE_SECURED;
    m_Configured = true;
}

// The connection handle is deleted before the SDK reference is dropped, because dropping the last
// reference runs zixi_destroy.
ZixiInHandle::~ZixiInHandle()
{
    if (m_SdkHandle != nullptr)
    {
        zixi_delete_connection_handle(m_SdkHandle);
        m_SdkHandle = nullptr;
    }
    m_Sdk.reset();
}

void ZixiInHandle::Print(const char* format, int code)
{
    // The message is cut to 255 characters; the format takes exactly one int.
    char line[256];
    snprintf(line, sizeof(line), format, code);
    if (m_Log != nullptr)
    {
        m_Log->Print("%s", line);
    }
    else
    {
        Zu::MyPrintf("%s", line);
    }
}

bool ZixiInHandle::Disconnect()
{
    // Always reports success; a handle whose set-up failed makes no SDK call here.
    if (m_SdkHandle != nullptr && m_Configured)
    {
        zixi_disconnect(m_SdkHandle);
    }
    return true;
}

std::string ZixiInHandle::GetUrl(const Qor::ZixiInputRemote_t& remote) const
{
    return "zixi://" + remote.m_Host + ":" + std::to_string(static_cast<int>(remote.m_Port)) + "/" + m_Config.m_StreamId;
}

Qor::ZixiConnectionError_e ZixiInHandle::Connect(const Qor::ZixiInputRemote_t& remote)
{
    if (m_SdkHandle == nullptr || !m_Configured)
    {
        return Qor::ZIXI_CONNECTION_ERROR_DISCONNECTED;
    }
    ZIXI_CALLBACKS callbacks{};
    callbacks.zixi_status_changed = &ZixiInHandle::StatusChangedHandler;
    callbacks.reserved1 = nullptr;
    callbacks.reserved2 = nullptr;
    // The SDK gets this object as user data, so it must outlive the SDK's status callbacks, which
    // the header ties to Disconnect or the destructor returning.
    callbacks.user_data = this;
    const std::string url = GetUrl(remote);
    const int result = zixi_connect_url(m_SdkHandle, url.c_str(), true, m_Config.m_IgnoreTlsCertError, false, true,
                                        callbacks);
    return TranslateConnectionError(result, m_Log);
}

// Returns 0 when SDK data was read, 1 when the SDK is not ready and reports no discontinuity, and
// 2 on any other error or when set-up failed. `length` takes the SDK's read count whenever
// zixi_read ran.
int ZixiInHandle::Read(Zu::CSlice<uint8_t>& buffer, unsigned int& length)
{
    if (m_SdkHandle == nullptr || !m_Configured)
    {
        return 2;
    }
    bool discontinuity = false;
    bool streamEnded = false;
    uint32_t queued = 0;
    uint32_t read = 0;
    const int result = zixi_read(m_SdkHandle, reinterpret_cast<char*>(buffer.GetData()),
                                 static_cast<uint32_t>(buffer.GetSize()), &read, &discontinuity, &streamEnded, false,
                                 &queued);
    length = read;
    if (result == ZIXI_ERROR_OK)
    {
        return 0;
    }
    if (result == ZIXI_ERROR_NOT_READY)
    {
        return discontinuity ? 0 : 1;
    }
    return 2;
}

// Without a configured handle, or when the statistics query fails, the default record comes back;
// in the second case it carries only the decryption state.
Qor::ZixiInputStatus_t ZixiInHandle::GetStatus(bool reset)
{
    Qor::ZixiInputStatus_t status;
    if (m_SdkHandle == nullptr || !m_Configured)
    {
        return status;
    }
    // This only moves the state to ERROR; only StatusChangedHandler's connected case returns it to
    // SECURED or UNSECURED.
    if (zixi_get_last_error(m_SdkHandle) == ZIXI_ERROR_DECRYPTION_FAILED)
    {
        m_DecryptionState = Qor::ZIXI_DECRYPTION_STATE_ERROR;
    }
    status.m_DecryptionState = m_DecryptionState.load();
    ZIXI_CONNECTION_STATS connection{};
    ZIXI_NETWORK_STATS network{};
    ZIXI_ERROR_CORRECTION_STATS errorCorrection{};
    const int result = zixi_query_statistics(m_SdkHandle, &connection, &network, &errorCorrection);
    if (result != 0)
    {
        Print("zixi_query_statistics ERROR - %d", result);
        return status;
    }
    status.m_Reconnections = connection.reconnections;
    // The SDK reports whole seconds; 12 s becomes 12000.
    status.m_UpTime = connection.connected_seconds * 1000;
    status.m_RoundTripTime = network.rtt_ms;
    status.m_Jitter = network.jitter_ms;
    status.m_DroppedPackets = network.dropped;
    status.m_ReceivedPackets = network.packets;
    status.m_ReceivedBytes = network.bytes;
    status.m_ArqPackets = errorCorrection.arq_packets;
    status.m_FecPackets = errorCorrection.fec_packets;
    status.m_ArqRecoveredPackets = errorCorrection.arq_recovered;
    status.m_FecRecoveredPackets = errorCorrection.fec_recovered;
    status.m_NotRecoveredPackets = errorCorrection.not_recovered;
    status.m_ArqDuplicatePackets = errorCorrection.arq_duplicates;
    status.m_ArqRequests = errorCorrection.arq_requests;
    // Only the ten volume counters are zeroed. Reconnections, uptime, round-trip time and jitter
    // are still reported.
    if (reset)
    {
        // The caller asks for this while its packet flow is stopped.
        status.m_DroppedPackets = 0;
        status.m_NotRecoveredPackets = 0;
        status.m_FecPackets = 0;
        status.m_FecRecoveredPackets = 0;
        status.m_ArqPackets = 0;
        status.m_ArqRecoveredPackets = 0;
        status.m_ArqDuplicatePackets = 0;
        status.m_ArqRequests = 0;
        status.m_ReceivedPackets = 0;
        status.m_ReceivedBytes = 0;
    }
    return status;
}

uint32_t ZixiInHandle::TranslateCryptoMode(Qor::ZixiCryptoMode_e mode)
{
    return ZixiPlugin::SdkEncryption(mode);
}

Qor::ZixiConnectionError_e ZixiInHandle::TranslateConnectionError(int result, ZixiQuietLog* log)
{
    // Success and "already connected" both map to no error, so calling Connect again on a live
    // connection works as a probe. Every unlisted result is printed and mapped to disconnected.
    switch (result)
    {
    case ZIXI_ERROR_OK:
    case ZIXI_ERROR_ALREADY_CONNECTED:
        return Qor::ZIXI_CONNECTION_ERROR_NONE;
    case ZIXI_ERROR_NOT_FOUND:
        return Qor::ZIXI_CONNECTION_ERROR_DISCOVERY_TIMEOUT;
    case ZIXI_ERROR_NETWORK_ERROR:
    case ZIXI_ERROR_HOST_NOT_RESOLVED:
        return Qor::ZIXI_CONNECTION_ERROR_REMOTE_ADDRESS;
    case ZIXI_ERROR_AUTHORIZATION_FAILED:
        return Qor::ZIXI_CONNECTION_ERROR_PASSWORD;
    case ZIXI_ERROR_NOT_CONNECTED:
        return Qor::ZIXI_CONNECTION_ERROR_DISCONNECTED;
    default:
        if (log != nullptr)
        {
            log->Print("Connection error %d", result);
        }
        else
        {
            Zu::MyPrintf("Connection error %d", result);
        }
        return Qor::ZIXI_CONNECTION_ERROR_DISCONNECTED;
    }
}

// Prints every SDK line regardless of level, straight to Zu::MyPrintf rather than through the
// quiet log.
void ZixiInHandle::Logger(void* /*user*/, int /*level*/, const char* text)
{
    Zu::MyPrintf("%s", text);
}

// Runs on the SDK's thread and writes only the atomic decryption state, reading m_Config, which
// nothing in this file changes after construction. A disconnect caused by a decryption failure
// sets ERROR. A clean connect sets SECURED when a crypto mode is configured and UNSECURED
// otherwise. Transitional states leave the value unchanged.
void ZixiInHandle::StatusChangedHandler(void* connection, ZIXI_STATUS status, void* user)
{
    ZixiInHandle* handle = static_cast<ZixiInHandle*>(user);
    if (handle == nullptr)
    {
        return;
    }
    const int lastError = zixi_get_last_error(connection);
    switch (status)
    {
    case ZIXI_DISCONNECTED:
        if (lastError == ZIXI_ERROR_DECRYPTION_FAILED)
        {
            handle->m_DecryptionState = Qor::ZIXI_DECRYPTION_STATE_ERROR;
        }
        break;
    case ZIXI_CONNECTED:
        if (lastError == ZIXI_ERROR_OK)
        {
            handle->m_DecryptionState = handle->m_Config.m_DecryptionMode != Qor::ZIXI_CRYPTO_MODE_NONE
                                            ? Qor::ZIXI_DECRYPTION_STATE_SECURED
                                            : Qor::ZIXI_DECRYPTION_STATE_UNSECURED;
        }
        break;
    case ZIXI_CONNECTING:
    case ZIXI_DISCONNECTING:
    case ZIXI_RECONNECTING:
        break;
    default:
        Zu::MyPrintf("Unknown status %d ", static_cast<int>(status));
        break;
    }
}
