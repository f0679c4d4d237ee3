#ifndef QOR_SRT_H
#define QOR_SRT_H

// The SRT module: the interfaces through which the server drives SRT inputs and outputs, and
// the configuration and status records they exchange. One definition for the server and the
// plug-in that implements them (registered under "haivision").
//
// The server creates an object through the module, subscribes to it, calls Configure with a
// complete record (inputs: then Start); a later Configure replaces the whole configuration and
// rebuilds the connection. GetStatus fills the caller's record in place and always returns
// true; the caller keeps the record between calls and may set the reset flags in it. Objects
// are deleted through their interface.

#include "QorInput.h"
#include "QorOutput.h"
#include "QorRtpInput.h"

#include "ZuIpAddress.h"
#include "ZuIpV6Address.h"
#include "ZuSlice.h"

#include <cstdint>
#include <map>
#include <string>

namespace Qor
{
enum SrtCallMode_e : int32_t
{
    SRT_CALL_MODE_CALLER = 0,
    SRT_CALL_MODE_LISTENER = 1,
    SRT_CALL_MODE_RENDEZVOUS = 2,
};

enum SrtBondingMode_e : int32_t
{
    SRT_BONDING_MODE_NONE = 0,
    SRT_BONDING_MODE_BROADCAST = 1,
    SRT_BONDING_MODE_BACKUP = 2,
};

enum SrtEncryptionMode_e : int32_t
{
    SRT_ENCRYPTION_MODE_NONE = 0,
    SRT_ENCRYPTION_MODE_AES128 = 1,
    SRT_ENCRYPTION_MODE_AES256 = 2,
};

enum SrtFecMode_e : int32_t
{
    SRT_FEC_MODE_DISABLED = 0,
    SRT_FEC_MODE_ENABLED = 1,
};

enum SrtRtpPassthrough_e : int32_t
{
    SRT_RTP_PASSTHROUGH_DISABLED = 0,
    SRT_RTP_PASSTHROUGH_ENABLED = 1,
};

enum SrtConnectionState_e : int32_t
{
    SRT_CONNECTION_STATE_INVALID = 0,
    SRT_CONNECTION_STATE_CONNECTING = 1,
    SRT_CONNECTION_STATE_CONNECTED = 2,
};

enum SrtConnectionError_e : int32_t
{
    SRT_CONNECTION_ERROR_NONE = 0,
    SRT_CONNECTION_ERROR_DISCOVERY_TIMEOUT = 1,
    SRT_CONNECTION_ERROR_DISCONNECTED = 2,
    SRT_CONNECTION_ERROR_REJECTED = 3,
    SRT_CONNECTION_ERROR_OTHER = 4,
};

enum SrtDecryptionState_e : int32_t
{
    SRT_DECRYPTION_STATE_UNSECURED = 0,
    SRT_DECRYPTION_STATE_SECURING = 1,
    SRT_DECRYPTION_STATE_SECURED = 2,
    SRT_DECRYPTION_STATE_NO_PASSPHRASE = 3,
    SRT_DECRYPTION_STATE_WRONG_PASSPHRASE = 4,
};

// One network path. The server sets nic, localIp, localPort (0: the system chooses), remoteIp,
// remotePort and weight; ipVersion other than 0 selects the IPv6 addresses.
struct SrtLinkConfig_t
{
    std::string nic;
    int32_t ipVersion = 0;
    Zu::CIpAddress localIp;
    Zu::CIpV6Address localIpV6;
    uint16_t localPort = 0;
    Zu::CIpAddress remoteIp;
    Zu::CIpV6Address remoteIpV6;
    uint16_t remotePort = 0;
    uint16_t weight = 0; // weight of the link in a backup group
};

typedef std::map<unsigned long, SrtLinkConfig_t> SrtLinkConfigMap_t;

struct SrtCommonConfig_t
{
    // The largest payload libsrt carries in one live message, less the 12 bytes kept for an
    // RTP header: SRTO_PAYLOADSIZE is set to the payload plus 12 and may not exceed 1456.
    static constexpr uint64_t MAX_PAYLOAD_SIZE = 1444;

    SrtCallMode_e callMode = SRT_CALL_MODE_CALLER;
    uint64_t discoveryTimeout = 3000; // ms; 0: the longest the library accepts
    std::string passphrase;           // empty: none
    std::string streamId;             // sent by a caller, required of callers by a listener
    uint64_t maxPayloadSize = 1316;   // bytes
    SrtFecMode_e fecMode = SRT_FEC_MODE_DISABLED;
    SrtBondingMode_e bondingMode = SRT_BONDING_MODE_NONE;
    SrtLinkConfigMap_t links; // link ids from 1
};

struct SrtInputConfig_t : SrtCommonConfig_t
{
    uint64_t latency = 20; // ms, receiver latency
    SrtRtpPassthrough_e rtpPassthrough = SRT_RTP_PASSTHROUGH_DISABLED;
};

struct SrtOutputConfig_t : SrtCommonConfig_t
{
    uint64_t latency = 125;          // ms, asked of the peer
    uint64_t bandwidthOverhead = 25; // percent above the input rate, 5 to 100
    uint8_t ttl = 64;
    uint8_t tos = 0;
    SrtEncryptionMode_e encryptionMode = SRT_ENCRYPTION_MODE_NONE;
    uint8_t fecColumns = 2;
    int8_t fecRows = 1;
    // Without FEC, libsrt paces the sender at the measured input rate plus the overhead
    // (SRTO_MAXBW 0). Not for messages that are mostly small and already paced by their producer
    // (RTP and RTCP of IPMX): libsrt spaces paced packets by an average size that starts at the
    // largest payload and moves 1/128 a message, so a stream of small messages is held back for
    // seconds after the connection is made and what it holds is dropped as too late. False
    // leaves the rate to the producer (SRTO_MAXBW -1).
    bool pacedToInput = true;
};

struct SrtCommonStatus_t
{
    SrtEncryptionMode_e encryptionMode = SRT_ENCRYPTION_MODE_NONE;
    bool rtpHeaderPresent = false;
    SrtDecryptionState_e decryptionState = SRT_DECRYPTION_STATE_UNSECURED;
};

// Fields shared by the whole-connection and per-link records. Counters are libsrt's: they
// count from the creation of the socket or group, or from the last reset.
struct SrtLinkStatusBase_t
{
    SrtConnectionState_e connectionState = SRT_CONNECTION_STATE_INVALID;
    SrtConnectionError_e connectionError = SRT_CONNECTION_ERROR_NONE;
    int64_t upTime = 0;         // ms
    double roundTripTime = 0.0; // ms
    int64_t bufferSize = 0;     // ms
    int64_t latency = 0;        // ms
    int64_t lostPackets = 0;
    int64_t naks = 0;
    bool resetStatistics = false; // set by the caller: reset during this call
};

struct SrtInputLinkStatus_t : SrtLinkStatusBase_t
{
    int64_t receivedPackets = 0; // retransmissions included
    uint64_t receivedBytes = 0;
    int64_t uncorrectedPackets = 0; // dropped as too late
    int64_t recoveredPackets = 0;   // lost and not dropped
    Zu::CIpAddress remoteIp;
    Zu::CIpV6Address remoteIpV6;
    uint16_t remotePort = 0;
    uint16_t localPort = 0;
    uint64_t bandwidth = 0;   // bits per second, libsrt's estimate
    uint64_t receiveRate = 0; // bits per second
};

struct SrtOutputLinkStatus_t : SrtLinkStatusBase_t
{
    int64_t sentPackets = 0; // retransmissions included
    uint64_t sentBytes = 0;
    int64_t resentPackets = 0;
    uint64_t resentBytes = 0;
    Zu::CIpAddress remoteIp;
    Zu::CIpV6Address remoteIpV6;
    uint16_t remotePort = 0;
    uint16_t localPort = 0;
    uint64_t bandwidth = 0;    // bits per second, libsrt's estimate
    uint64_t sendRate = 0;     // bits per second
    uint64_t maxBandwidth = 0; // bits per second, the send-rate ceiling
};

struct SrtStatusBase_t
{
    SrtConnectionState_e connectionState = SRT_CONNECTION_STATE_INVALID;
    SrtConnectionError_e connectionError = SRT_CONNECTION_ERROR_NONE;
    uint64_t reconnections = 0;
    int64_t upTime = 0;
    double roundTripTime = 0.0;
    int64_t bufferSize = 0;
    int64_t latency = 0;
    bool resetStatistics = false; // set by the caller: reset all counters during this call
    std::string streamId;         // the caller's for a listener, the configured one otherwise
    int64_t lostPackets = 0;
    int64_t naks = 0;
    SrtCommonStatus_t common;
};

struct SrtInputStatus_t : SrtStatusBase_t
{
    int64_t receivedPackets = 0;
    uint64_t receivedBytes = 0;
    int64_t uncorrectedPackets = 0;
    int64_t recoveredPackets = 0;
    bool fecPacketPresent = false;
    int32_t fecColumns = 0;
    int32_t fecRows = 0;
    std::map<unsigned long, SrtInputLinkStatus_t> links;
};

struct SrtOutputStatus_t : SrtStatusBase_t
{
    int64_t sentPackets = 0;
    uint64_t sentBytes = 0;
    int64_t resentPackets = 0;
    uint64_t resentBytes = 0;
    uint64_t maxBandwidth = 0;
    std::map<unsigned long, SrtOutputLinkStatus_t> links;
};

// Recovery state of one member link of a bonded caller.
struct SrtLinkActivity_t
{
    bool broken = false;
    bool reestablishScheduled = false;
};

class SrtTsInput : public TsInput
{
public:
    virtual void Configure(const SrtInputConfig_t& config) = 0;
    virtual bool GetStatus(SrtInputStatus_t& status) = 0;
    // Transport-stream packets per received SRT message, whenever it changes.
    virtual void SubscribeTpPerSrtPacket(const Zu::CFunctor<void(unsigned long)>& functor) = 0;
    virtual void UnsubscribeTpPerSrtPacket(const Zu::CFunctor<void(unsigned long)>& functor) = 0;
    // Whole RTP packets handed on when RTP pass-through is on.
    virtual void SubscribeSrtRtpPacket(const Zu::CFunctor<void(const RtpPacket&)>& functor) = 0;
    virtual void UnsubscribeSrtRtpPacket(const Zu::CFunctor<void(const RtpPacket&)>& functor) = 0;
    virtual void UseInputSmoothing(bool on) = 0;
    virtual void SetBufferType(TsInput::BufferType_e& type) = 0;
    virtual void SetDelay(unsigned long delay) = 0;
};

class SrtTsOutput : public TsOutput
{
public:
    virtual void Configure(const SrtOutputConfig_t& config) = 0;
    // Transport-stream packets per SRT message: 1 to 7; 0 sends nothing.
    virtual void SetTpPerPacket(unsigned long count) = 0;
    virtual bool GetStatus(SrtOutputStatus_t& status) = 0;
    // Raw transport stream (a multiple of 188 bytes) or one RTP packet carrying it.
    virtual void SendMediaPayload(const Zu::CSlice<unsigned char>& payload) = 0;
    // "address:port" of the connection, "0:0" when there is none.
    virtual std::string GetLocalAddress() = 0;
    virtual std::string GetPeerAddress() = 0;
};

class SrtRtpInput : public RtpInput
{
public:
    virtual void Configure(const SrtInputConfig_t& config) = 0;
    virtual bool GetStatus(SrtInputStatus_t& status) = 0;
};

class SrtRtpOutput : public RtpOutput
{
public:
    virtual void Configure(const SrtOutputConfig_t& config) = 0;
    virtual bool GetStatus(SrtOutputStatus_t& status) = 0;
};

class SrtModule
{
public:
    virtual ~SrtModule() = default;
    // Each returns a new object owned by the caller, its worker thread already running.
    virtual SrtTsInput* CreateSrtTsInput() = 0;
    virtual SrtTsOutput* CreateSrtTsOutput() = 0;
    virtual SrtRtpInput* CreateSrtRtpInput() = 0;
    virtual SrtRtpOutput* CreateSrtRtpOutput() = 0;
};
} // namespace Qor

#endif
