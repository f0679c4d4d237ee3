#ifndef VIDEOLAN_RIST_OUTPUT_SOCKET_H
#define VIDEOLAN_RIST_OUTPUT_SOCKET_H

// The sending side of a RIST output: one sender context with one peer per link
// (VideoLanRistOutputSocket), and the group that connects the links, tracks which are
// connected, spreads the traffic by weight (primary and backup links, bonding, seamless
// duplication) and recreates missing peers (VideoLanRistOutputSocketGroup).
//
// Weights: a link's share is its bandwidth limit in whole Mbit/s, 0 sends it every packet and
// -1 takes it off the air (no library peer: no media, no RTCP, no keep-alive, no socket). A
// bonded link always gets a real share, at least 1: its limit below 1 Mbit/s (or no limit) must
// not turn it into a link that carries everything.
//
// Which links are on the air: every enabled link, except backups while a primary is connected.
// A link on the air that is connected carries its share (seamless: every packet); one that is
// not connected yet takes every packet, so that nothing is lost to a receiver that has not
// answered. A backup put back on the air is made anew and waits for its receiver like any new
// link; it is never taken for connected before it is heard.

#include "VideoLanRistSocketBase.h"

#include "QorRist.h"

#include "ZuSlice.h"

#include <memory>
#include <vector>

class VideoLanRistOutputSocket : public VideoLanRistSocketBase
{
public:
    VideoLanRistOutputSocket(const Qor::RistOutputConfig_t& config, unsigned int& flowId);
    ~VideoLanRistOutputSocket() override;

    bool ConfigureConnectOptions(const Qor::RistOutputConfig_t& config);
    void ConfigureMultiplePeer(const std::string& nic, int index, int weight);
    void ChangePeerWeight(unsigned int index, int weight);
    size_t Write(const Zu::CSlice<unsigned char>& payload, Qor::RistServiceType_e type);
    size_t Write(const Zu::CSlice<unsigned char>& payload, unsigned short srcPort, unsigned short dstPort,
                 Qor::RistServiceType_e type);
    void GetStatus(Qor::RistOutputStatus_t& status);
    int GetPeerWeight(unsigned long index);

private:
    Qor::RistOutputConfig_t m_Config;
    RistLib::FlowStatistics_t m_Stats;
};

class VideoLanRistOutputSocketGroup
{
public:
    VideoLanRistOutputSocketGroup(const Qor::RistOutputConfig_t& config, unsigned int& flowId);
    ~VideoLanRistOutputSocketGroup();

    VideoLanRistOutputSocketGroup(const VideoLanRistOutputSocketGroup&) = delete;
    VideoLanRistOutputSocketGroup& operator=(const VideoLanRistOutputSocketGroup&) = delete;

    static constexpr int LINK_OFF_AIR = -1;

    // The share of a link with this limit (bit/s) when it carries traffic.
    static int BandwidthWeight(uint32_t bandwidthLimit, bool bonded);

    void Connect();
    void CloseGroup();
    void CheckAndReconnectPeer();
    int GetGroupState();
    void ChangePeersWeight();
    Qor::RistConnectionState_e GetConnectState(unsigned long index);
    uint32_t GetLastConnectionError(unsigned long index);
    void GetStatus(Qor::RistOutputStatus_t& status);
    size_t Write(const Zu::CSlice<unsigned char>& payload, Qor::RistServiceType_e type);

    VideoLanRistOutputSocket* GetSocket() { return m_pSocket.get(); }

private:
    void InitSocketGroup(unsigned int& flowId);
    // The weight link `index` gets now (LINK_OFF_AIR, 0 or its share).
    int LinkWeight(uint64_t index, bool primaryConnected) const;

    std::unique_ptr<VideoLanRistOutputSocket> m_pSocket;
    std::vector<Qor::RistOutputInterfaceConfig_t> m_Links;
    std::vector<bool> m_Connected;
    uint64_t m_LinkCount;
    int m_GroupState;
    Qor::RistOutputConfig_t m_Config;
    uint64_t m_FailedWrites; // in a row, for the log
};

#endif
