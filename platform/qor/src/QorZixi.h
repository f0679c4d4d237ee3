#ifndef QOR_ZIXI_H
#define QOR_ZIXI_H

// What the server's Zixi endpoints and the two Zixi plug-ins ("zixi-out", "zixi-in") exchange:
// the shared enumerations, the configuration and status records (plain values, copied whole),
// and the two plug-in interfaces. One definition serves both sides.
//
// Status counters are relative to a reset baseline: GetStatus(true) returns what was counted
// since the previous reset and makes the raw values the new baseline; a raw counter below its
// baseline (a new connection started counting again) is reported raw.

#include "QorInput.h"
#include "QorOutput.h"

#include "ZuFunctor.h"
#include "ZuIpAddress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Qor
{
enum ZixiCryptoMode_e : uint32_t
{
    ZIXI_CRYPTO_MODE_NONE = 0,
    ZIXI_CRYPTO_MODE_AES_128 = 1,
    ZIXI_CRYPTO_MODE_AES_192 = 2,
    ZIXI_CRYPTO_MODE_AES_256 = 3,
    ZIXI_CRYPTO_MODE_AUTO = 4,
};

enum ZixiBondingMode_e : uint32_t
{
    ZIXI_BONDING_MODE_DISABLED = 0,
    ZIXI_BONDING_MODE_ALL_INTERFACES = 1,
    ZIXI_BONDING_MODE_ONE_INTERFACE = 2,
    ZIXI_BONDING_MODE_ANY_INTERFACE = 3,
};

enum ZixiConnectionState_e : uint32_t
{
    ZIXI_CONNECTION_STATE_INVALID = 0,
    ZIXI_CONNECTION_STATE_CONNECTING = 1,
    ZIXI_CONNECTION_STATE_CONNECTED = 2,
};

enum ZixiConnectionError_e : uint32_t
{
    ZIXI_CONNECTION_ERROR_NONE = 0,
    ZIXI_CONNECTION_ERROR_DISCOVERY_TIMEOUT = 1,
    ZIXI_CONNECTION_ERROR_REMOTE_ADDRESS = 2,
    ZIXI_CONNECTION_ERROR_PASSWORD = 3,
    ZIXI_CONNECTION_ERROR_DISCONNECTED = 4,
};

// Input side only.
enum ZixiDecryptionState_e : uint32_t
{
    ZIXI_DECRYPTION_STATE_UNSECURED = 0,
    ZIXI_DECRYPTION_STATE_SECURED = 1,
    ZIXI_DECRYPTION_STATE_ERROR = 2,
};

// One remote an output may send to.
struct ZixiOutputRemote_t
{
    std::string m_Host; // dotted IPv4 address (the server resolves names first)
    uint16_t m_Port = 0;
};

// One local interface a stream may use.
struct ZixiInterfaceBondingConfig_t
{
    Zu::CIpAddress m_IpAddress;
    uint32_t m_BandwidthLimit = 0; // 0: none
    bool m_Backup = false;
};

struct ZixiOutputConfig_t
{
    std::string m_StreamId;
    std::string m_RemoteId; // the sender's id handed to the SDK
    std::string m_Password;
    bool m_IgnoreTlsCertError = false;
    uint64_t m_MaxLatency = 4000;  // ms; the SDK takes 32 bits
    uint64_t m_FecOverhead = 30;   // percent; the SDK takes 32 bits
    ZixiBondingMode_e m_BondingMode = ZIXI_BONDING_MODE_DISABLED;
    std::vector<ZixiInterfaceBondingConfig_t> m_Interfaces;
    std::vector<ZixiOutputRemote_t> m_Remotes; // tried in list order
    ZixiCryptoMode_e m_EncryptionMode = ZIXI_CRYPTO_MODE_NONE;
    std::string m_EncryptionKey;
    uint64_t m_MaxBitrate = 8000000; // bits per second; the SDK takes 32 bits
    // With bonding over all interfaces: true hands m_Interfaces to the SDK, false lets the SDK
    // choose its interfaces.
    bool m_ExplicitInterfaceList = false;
};

struct ZixiOutputStatus_t
{
    ZixiConnectionState_e m_ConnectionState = ZIXI_CONNECTION_STATE_INVALID;
    uint64_t m_CurrentRemoteIndex = 0; // remote in use plus one; 0 only where no output reported
    uint64_t m_Reconnections = 0;
    ZixiConnectionError_e m_ConnectionError = ZIXI_CONNECTION_ERROR_NONE;
    uint64_t m_UpTime = 0; // ms
    uint64_t m_RoundTripTime = 0;
    uint64_t m_Jitter = 0;
    uint64_t m_DroppedPackets = 0;
    uint64_t m_NotRecoveredPackets = 0;
    uint64_t m_FecPackets = 0;
    uint64_t m_FecRecoveredPackets = 0;
    uint64_t m_ArqPackets = 0;
    uint64_t m_ArqRecoveredPackets = 0;
    uint64_t m_ArqDuplicatePackets = 0;
    uint64_t m_ArqRequests = 0;
    uint64_t m_SentPackets = 0;
    uint64_t m_SentBytes = 0;
};

struct ZixiInputRemote_t
{
    std::string m_Host; // dotted IPv4 address or host name, put into the URL unchanged
    uint16_t m_Port = 0;
};

struct ZixiInputConfig_t
{
    std::string m_StreamId;
    std::string m_RemoteId; // the receiver's id handed to the SDK
    std::string m_Password;
    bool m_IgnoreTlsCertError = false;
    uint64_t m_MaxLatency = 4000; // ms; the SDK takes 32 bits
    uint64_t m_FecOverhead = 30;  // percent; the SDK takes 32 bits
    Zu::CIpAddress m_LocalIp;     // 0.0.0.0: any
    std::vector<ZixiInputRemote_t> m_Remotes; // tried in list order
    ZixiCryptoMode_e m_DecryptionMode = ZIXI_CRYPTO_MODE_NONE;
    std::string m_DecryptionKey;
};

struct ZixiInputStatus_t
{
    ZixiConnectionState_e m_ConnectionState = ZIXI_CONNECTION_STATE_INVALID;
    uint64_t m_CurrentRemoteIndex = 0; // remote in use, counted from 1
    uint64_t m_Reconnections = 0;
    ZixiConnectionError_e m_ConnectionError = ZIXI_CONNECTION_ERROR_NONE;
    uint64_t m_UpTime = 0; // ms
    uint64_t m_RoundTripTime = 0;
    uint64_t m_Jitter = 0;
    uint64_t m_DroppedPackets = 0;
    uint64_t m_NotRecoveredPackets = 0;
    uint64_t m_FecPackets = 0;
    uint64_t m_FecRecoveredPackets = 0;
    uint64_t m_ArqPackets = 0;
    uint64_t m_ArqRecoveredPackets = 0;
    uint64_t m_ArqDuplicatePackets = 0;
    uint64_t m_ArqRequests = 0;
    ZixiDecryptionState_e m_DecryptionState = ZIXI_DECRYPTION_STATE_UNSECURED;
    uint64_t m_ReceivedPackets = 0;
    uint64_t m_ReceivedBytes = 0;
};

// Sends a transport stream to the first remote that takes it, frames of 1 to 7 packets.
// Configure blocks until the previous stream is closed; GetStatus may be called at any time.
class ZixiTsOutput : public TsOutput
{
public:
    virtual void Configure(const ZixiOutputConfig_t& config) = 0;
    // Transport-stream packets per Zixi frame, 1 to 7.
    virtual void SetTpPerPacket(uint64_t packets) = 0;
    virtual ZixiOutputStatus_t GetStatus(bool reset) = 0;
};

// Receives a transport stream from the first remote that serves it. Packets reach the TsInput
// subscribers on the input's own thread between Start and Stop; after Stop returns none is
// being delivered.
class ZixiTsInput : public TsInput
{
public:
    virtual void Configure(const ZixiInputConfig_t& config) = 0;
    virtual ZixiInputStatus_t GetStatus(bool reset) = 0;
    // Transport-stream packets per received Zixi frame, when it changes.
    virtual void SubscribeTpPerZixiPacket(const Zu::CFunctor<void(unsigned long)>& functor) = 0;
    virtual void UnsubscribeTpPerZixiPacket(const Zu::CFunctor<void(unsigned long)>& functor) = 0;
};
} // namespace Qor

#endif
