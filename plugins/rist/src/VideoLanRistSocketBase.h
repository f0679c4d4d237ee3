#ifndef VIDEOLAN_RIST_SOCKET_BASE_H
#define VIDEOLAN_RIST_SOCKET_BASE_H

// What the RIST input and output sockets share: one library context with up to 100 peers, one
// per configured link, their configuration records, the state and connected-since time of each,
// and the translation of library states and errors into the status records' values.
//
// Peer index i is the i-th link of the configuration in key order; the link's key (the server's
// link index) is kept with it, and status rows are matched to peers by that key.

#include "RistLibrary.h"

#include "QorRist.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The RTCP peer state the library reports.
enum RistSocketState_e
{
    RIST_SOCKET_STATE_IDLE = 0,
    RIST_SOCKET_STATE_CONNECTING = 1,
    RIST_SOCKET_STATE_AUTHENTICATING = 2,
    RIST_SOCKET_STATE_WAITING = 3,
    RIST_SOCKET_STATE_CONNECTED = 4,
    RIST_SOCKET_STATE_5 = 5,
    RIST_SOCKET_STATE_6 = 6,
};

// One peer's configuration: the library's record plus what this release keeps beside it.
struct VideoLanRistPeerConfig_t
{
    rist_peer_config lib{};
    uint64_t key = 0;          // the link's key in the configuration
    int interfaceMode = 2;     // 0 seamless, 1 bonding, 2 single/primary-backup
    int peerIndex = 0;
    std::string bareAddress;   // the address without port or listening mark
    uint16_t sourcePort = 0;
    bool stopTraffic = false;
    bool offAir = false;       // made without a library peer (output links carrying nothing)
    bool backup = false;
    int cryptoMode = 0;        // the library's view: 0 none, 1 DTLS, 2 PSK
    uint16_t peerSetting = 0;
    std::vector<Zu::CIpAddress> allowed;
};

class VideoLanRistSocketBase
{
public:
    enum RistRunMode_e
    {
        RIST_RUN_MODE_SENDER = 1,
        RIST_RUN_MODE_RECEIVER = 2,
    };

    static constexpr unsigned int MAX_PEERS = RistLib::MAX_PEERS;

    // Whether the library can be given a peer for this configuration at all: not for DTLS in the
    // main profile, which it lacks.
    static bool CanMakePeers(const Qor::RistCommonConfig_t& config);
    // Library contexts the sockets of this process have made so far (tests).
    static uint64_t ContextsMade();

    VideoLanRistSocketBase(const Qor::RistCommonConfig_t& config, RistRunMode_e mode);
    virtual ~VideoLanRistSocketBase();

    VideoLanRistSocketBase(const VideoLanRistSocketBase&) = delete;
    VideoLanRistSocketBase& operator=(const VideoLanRistSocketBase&) = delete;

    bool ConfigureConnectOptions(const Qor::RistCommonConfig_t& config);
    int RistPreparePeerConfigure(const Qor::RistCommonConfig_t& config, std::unique_ptr<VideoLanRistPeerConfig_t>& peerConfig);
    bool Connect(unsigned long index);
    void Close();

    Qor::RistConnectionState_e TranslateState(RistSocketState_e state) const;
    uint32_t TranslateConnectionError(uint32_t error) const;
    static int Translate(Qor::RistLogLevel_e level);

    uint64_t GetConnectedStartCountTime(unsigned long index) const;
    void SetConnectedStartCountTime(unsigned long index, uint64_t time);
    void GetOutUpTime(Qor::RistCommonLinkStatus_t& status, unsigned long index) const;

    int GetProfile() const { return m_Profile; }
    RistLib::Context* GetContext() const { return m_pContext.get(); }
    RistLib::Peer* GetGroupPeer(unsigned long index);
    // The peer index of the link with this key, or -1.
    int FindPeerByKey(uint64_t key) const;
    uint64_t GetPeerCount() const { return m_PeerCount; }
    // Reads the library state of a peer and keeps the connected-since time.
    RistSocketState_e GetSocketState(unsigned long index);
    Qor::RistConnectionState_e GetConnectState(unsigned long index);
    // The translated last connect error of a peer; a link without peer reads as 6.
    uint32_t GetLastConnectionError(unsigned long index);

    // Every row's up time from its link's connected-since time; the record's is the largest.
    template<class Status>
    void GetOutUpTime(Status& status)
    {
        uint64_t largest = 0;
        for (auto& entry : status.linksStatus)
        {
            const int index = FindPeerByKey(entry.first);
            if (index >= 0)
            {
                GetOutUpTime(entry.second, static_cast<unsigned long>(index));
                largest = std::max(largest, entry.second.upTime);
            }
        }
        status.upTime = largest;
    }

protected:
    // The derived socket's new library context (none when the library refused one).
    void AdoptContext(RistLib::Context* context);

    // Peer `index` for the link with `key`: the common fields, the configuration's interface
    // mode, the link's interface name (at most 127 characters) and the index.
    VideoLanRistPeerConfig_t& PrepareLinkPeer(const Qor::RistCommonConfig_t& config, int index, uint64_t key,
                                              const std::string& nic);
    // Copies at most maxLength characters of the text into a C field, always terminated.
    static void CopyText(char* field, size_t fieldSize, const std::string& text, size_t maxLength);

    // Out-of-band data from a peer: shown only when it is our own "auth," text, escaped.
    static void OutOfBand(void* arg, const void* payload, size_t size);

    std::unique_ptr<RistLib::Context> m_pContext;
    int m_Profile;
    uint32_t m_Latency;
    Qor::RistCryptoMode_e m_CryptoMode;
    uint64_t m_PeerCount;
    std::unique_ptr<VideoLanRistPeerConfig_t> m_pRistPeerConfig[MAX_PEERS];
    RistLib::Peer* m_pPeers[MAX_PEERS];
    RistSocketState_e m_LastState[MAX_PEERS];
    mutable std::mutex m_PeerMutex[MAX_PEERS];
    uint64_t m_ConnectedSince[MAX_PEERS];
    bool m_Unsupported; // the configuration asks for what the library lacks: no peer is made
};

#endif
