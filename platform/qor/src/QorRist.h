#ifndef QOR_RIST_H
#define QOR_RIST_H

// The RIST transport as the server sees it: a module (registered by the plug-in under
// "videolan") that makes transport-stream inputs and outputs, and the plain records that cross
// between server and plug-in. Both sides compile these declarations; the plug-in fills the
// status records, the server fills the configuration records.
//
// Links are keyed by the server's link index (1 for the first link of a record). A key that is
// missing (a link whose interface was not found) leaves a gap: every status row is matched to
// its link by key, never by position.

#include "QorInput.h"
#include "QorOutput.h"
#include "QorTsPacket.h"

#include "ZuFunctor.h"
#include "ZuIpAddress.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Qor
{
enum RistProfileMode_e
{
    RIST_PROFILE_SIMPLE = 0,
    RIST_PROFILE_MAIN = 1,
};

enum RistTunnelingMode_e
{
    RIST_TUNNELING_FULL_DATAGRAM = 0,
    RIST_TUNNELING_REDUCED_OVERHEAD = 1,
};

enum RistCryptoMode_e
{
    RIST_CRYPTO_NONE = 0,
    RIST_CRYPTO_DTLS = 1, // certificate files
    RIST_CRYPTO_PSK = 2,  // pre-shared passphrase
};

enum RistSeamlessMode_e
{
    RIST_SEAMLESS_OFF = 0,
    RIST_SEAMLESS_ON = 1,
};

enum RistBondingMode_e
{
    RIST_BONDING_OFF = 0,
    RIST_BONDING_ON = 1,
};

enum RistConnectionState_e
{
    RIST_CONNECTION_INVALID = 0,
    RIST_CONNECTION_CONNECTING = 1,
    RIST_CONNECTION_AUTHENTICATING = 2,
    RIST_CONNECTION_WAITING_FOR = 3,
    RIST_CONNECTION_CONNECTED = 4,
    RIST_CONNECTION_DEAD = 5,
    RIST_CONNECTION_SEND_ERROR = 6,
};

enum RistCryptoState_e
{
    RIST_CRYPTO_STATE_UNSECURED = 0,
    RIST_CRYPTO_STATE_SECURING = 1,
    RIST_CRYPTO_STATE_SECURED = 2,
    RIST_CRYPTO_STATE_NO_PASSPHRASE = 3,
    RIST_CRYPTO_STATE_WRONG_PASSPHRASE = 4,
};

// The syslog severities, plus the library's "simulate" level and "off".
enum RistLogLevel_e
{
    RIST_LOG_LEVEL_DISABLE = -1,
    RIST_LOG_LEVEL_ERROR = 3,
    RIST_LOG_LEVEL_WARN = 4,
    RIST_LOG_LEVEL_NOTICE = 5,
    RIST_LOG_LEVEL_INFO = 6,
    RIST_LOG_LEVEL_DEBUG = 7,
    RIST_LOG_LEVEL_SIMULATE = 100,
};

enum RistServiceType_e
{
    RIST_SERVICE_MEDIA = 1,
    RIST_SERVICE_COLUMN_FEC = 2,
    RIST_SERVICE_ROW_FEC = 3,
};

struct RistCommonConfig_t
{
    RistProfileMode_e profileMode = RIST_PROFILE_SIMPLE;
    RistTunnelingMode_e tunnelingMode = RIST_TUNNELING_FULL_DATAGRAM; // main profile, outputs
    RistCryptoMode_e cryptoMode = RIST_CRYPTO_NONE;
    RistSeamlessMode_e seamlessMode = RIST_SEAMLESS_OFF; // inputs
    uint32_t seamlessBuffer = 450;                       // ms
    RistBondingMode_e bondingMode = RIST_BONDING_OFF;
    uint32_t latency = 0;                                // ms; every creator sets it
    std::string passphrase;                              // RIST_CRYPTO_PSK, at most 127 characters
    std::string certLocation;
    std::string localCertificateFile;
    std::string remoteCertificateFile;
    std::string privateKeyFile;
    bool ignoreTlsCertError = false;
    std::string cipherList;
    uint32_t sessionTimeout = 1000;   // ms; 0 keeps the library's value
    uint32_t keepaliveInterval = 1000; // ms; 0 keeps the library's value
    uint16_t peerSetting = 64;
    RistLogLevel_e logLevel = RIST_LOG_LEVEL_DEBUG; // only the first socket of the process applies it
    uint32_t keySize = 128;                         // AES key bits under RIST_CRYPTO_PSK: 128 or 256
};

struct RistInputInterfaceConfig_t
{
    Zu::CIpAddress address;          // listening address: the NIC's for unicast, the group's for multicast
    uint16_t destinationPort = 10000; // listening port
    std::string nic;
    bool priorityBackup = false;
    bool stopTraffic = false;
    std::string cname;               // empty sends "null"
    // Senders allowed to connect to this link; empty accepts any sender.
    std::vector<Zu::CIpAddress> remoteAddresses;
};

struct RistInputConfig_t : RistCommonConfig_t
{
    bool fecEnabled = false; // for the server's own use
    std::map<uint64_t, RistInputInterfaceConfig_t> interfaces; // link index -> link, at most 100
};

struct RistOutputInterfaceConfig_t
{
    uint16_t localPort = 3020;
    Zu::CIpAddress destinationAddress;
    uint16_t destinationPort = 10000;
    uint32_t bandwidthLimit = 0; // bit/s; the link's share when bonded
    bool linkEnabled = true;
    bool priorityBackup = false;
    std::string nic;
    Zu::CIpAddress nicAddress;
};

struct RistOutputConfig_t : RistCommonConfig_t
{
    bool fecEnabled = false;
    uint8_t fecRows = 0;
    uint8_t fecColumns = 0;
    std::map<uint64_t, RistOutputInterfaceConfig_t> interfaces; // link index -> link, at most 100
};

struct RistCommonLinkStatus_t
{
    RistConnectionState_e connectionState = RIST_CONNECTION_INVALID;
    uint32_t connectionError = 0;
    uint64_t upTime = 0; // ms since the link's peer connected; 0 while it is not
};

struct RistInputLinkStatus_t : RistCommonLinkStatus_t
{
    uint64_t maxBandwidth = 0;
    Zu::CIpAddress remoteAddress;
    uint16_t remotePort = 0;
    uint16_t localPort = 0;
    bool resetStatistics = false; // set by the caller: read this link's counters and restart them
    uint64_t receivedPackets = 0;
    uint64_t receivedBytes = 0;
};

struct RistOutputLinkStatus_t : RistCommonLinkStatus_t
{
    uint64_t maxBandwidth = 0;
    Zu::CIpAddress remoteAddress;
    uint16_t remotePort = 0;
    uint16_t localPort = 0;
    bool resetStatistics = false;
    uint64_t sentPackets = 0;
    uint64_t sentBytes = 0;
};

struct RistInputStatus_t
{
    RistConnectionState_e connectionState = RIST_CONNECTION_INVALID;
    uint32_t connectionError = 0;
    uint64_t upTime = 0;
    uint64_t roundTripTime = 0;
    uint64_t bufferSize = 0;
    uint64_t jitter = 0;
    uint64_t maxBandwidth = 0;
    uint64_t latency = 0;
    uint64_t reconnections = 0;
    uint64_t lostPackets = 0;
    bool resetStatistics = false; // set by the caller: read the counters and restart them
    RistCryptoState_e decryptionState = RIST_CRYPTO_STATE_UNSECURED;
    uint64_t receivedPackets = 0;
    uint64_t receivedBytes = 0;
    uint64_t rtcpNaks = 0;
    uint64_t rtcpRecoveredPackets = 0;
    std::map<uint64_t, RistInputLinkStatus_t> linksStatus; // the caller creates the rows
};

struct RistOutputStatus_t
{
    RistConnectionState_e connectionState = RIST_CONNECTION_INVALID;
    uint32_t connectionError = 0;
    uint64_t upTime = 0;
    uint64_t roundTripTime = 0;
    uint64_t bufferSize = 0;
    uint64_t jitter = 0;
    uint64_t maxBandwidth = 0;
    uint64_t latency = 0;
    uint64_t reconnections = 0;
    uint64_t lostPackets = 0;
    bool resetStatistics = false;
    uint64_t sentPackets = 0;
    uint64_t sentBytes = 0;
    uint64_t resentPackets = 0;
    uint64_t resentBytes = 0;
    uint64_t rtcpNaks = 0;
    std::map<uint64_t, RistOutputLinkStatus_t> linksStatus;
};

// A RIST source. Packets reach the subscribers of the TsInput base on the library's delivery
// thread; Start and Stop open and close that tap without touching the connection.
class RistTsInput : public TsInput
{
public:
    ~RistTsInput() override = default;

    virtual void Configure(const RistInputConfig_t& config) = 0;
    virtual bool GetStatus(RistInputStatus_t& status) = 0;
    // Told the number of transport-stream packets per received RIST packet when it changes.
    virtual void SubscribeTpPerRistPacket(const Zu::CFunctor<void(unsigned long)>& functor) = 0;
    virtual void UnsubscribeTpPerRistPacket(const Zu::CFunctor<void(unsigned long)>& functor) = 0;
};

// A RIST destination: transport-stream packets are gathered into payloads and sent to every
// link's receiver while connected.
class RistTsOutput : public TsOutput
{
public:
    ~RistTsOutput() override = default;

    virtual void Configure(const RistOutputConfig_t& config) = 0;
    // Transport-stream packets per RIST payload, 1 to 7 (7 until set).
    virtual void SetTpPerPacket(unsigned long count) = 0;
    virtual bool GetStatus(RistOutputStatus_t& status) = 0;
};

// The plug-in's factory. The caller owns what it returns and deletes it through the virtual
// destructor.
class RistModule
{
public:
    virtual ~RistModule() = default;

    virtual RistTsInput* CreateRistTsInput() = 0;
    virtual RistTsOutput* CreateRistTsOutput() = 0;
};
} // namespace Qor

#endif
