#ifndef VIDEOLAN_RIST_INPUT_SOCKET_H
#define VIDEOLAN_RIST_INPUT_SOCKET_H

// The receiving side of a RIST input: one receiver context with one listening peer per link
// (VideoLanRistInputSocket), and the group that connects the links, computes the state of the
// whole and recreates missing peers (VideoLanRistInputSocketGroup).
//
// All links of an input share one receiver context, so the library merges the paths of one
// flow by sequence number itself. In seamless mode the payloads go through the seamless
// switcher as well, which merges what the library keeps apart (a second flow carrying the same
// stream); its hold time is the seamless buffer.

#include "RistSeamlessSwitcher.h"
#include "VideoLanRistSocketBase.h"

#include "ZuDelegate.h"
#include "ZuSlice.h"

#include <memory>
#include <mutex>
#include <vector>

class VideoLanRistInputSocket : public VideoLanRistSocketBase
{
public:
    typedef Zu::CFunctor<void(Zu::CSlice<unsigned char>, unsigned long)> PayloadFunctor_t;

    explicit VideoLanRistInputSocket(const Qor::RistInputConfig_t& config);
    ~VideoLanRistInputSocket() override;

    bool ConfigureConnectOptions(const Qor::RistInputConfig_t& config);
    void Subscribe(const PayloadFunctor_t& functor);
    void Unsubscribe(const PayloadFunctor_t& functor);
    bool RegCallbackForReceiveRistPacket();
    bool UnRegCallbackForReceiveRistPacket();
    void ConfigureSeamlessSwitch(const std::shared_ptr<Qor::RistSeamlessSwitcher>& switcher,
                                 const Qor::RistInputConfig_t& config);
    void ReleaseSeamlessSwitch();

    void SetPeerDataStopTraffic(unsigned long index, bool stop);
    void GetStatus(Qor::RistInputStatus_t& status);

    uint64_t GetFreedBlocks() const;

private:
    static void PacketHandler(void* arg, const RistLib::Block_t& block);
    void ProcessReceivedPackets(const unsigned char* data, size_t size);
    void ToSwitcher(const RistLib::Block_t& block);
    void RistSeamlessSwitcherCallBack(const Qor::RistSeamlessPacket_t& packet);
    void RistSeamlessFreePacketCallBack(const Qor::RistSeamlessPacket_t& packet);

    Qor::RistInputConfig_t m_Config;
    RistLib::FlowStatistics_t m_Stats;
    std::shared_ptr<Qor::RistSeamlessSwitcher> m_pSwitcher;
    std::mutex m_SwitcherMutex;
    std::atomic<bool> m_Seamless;
    uint32_t m_FirstFlow;
    bool m_HaveFirstFlow;
    std::mutex m_SubscriberMutex;
    Zu::CDelegate<void(Zu::CSlice<unsigned char>, unsigned long)> m_Subscribers;
    std::atomic<bool> m_Registered;
};

class VideoLanRistInputSocketGroup
{
public:
    explicit VideoLanRistInputSocketGroup(const Qor::RistInputConfig_t& config);
    ~VideoLanRistInputSocketGroup();

    VideoLanRistInputSocketGroup(const VideoLanRistInputSocketGroup&) = delete;
    VideoLanRistInputSocketGroup& operator=(const VideoLanRistInputSocketGroup&) = delete;

    void InitSocketGroup();
    bool Connect();
    RistSocketState_e GetGroupState();
    void ChangePeersState();
    void StartTraffic();
    void StopTraffic();
    void CheckAndReconnectPeer();
    void GetStatus(Qor::RistInputStatus_t& status);
    Qor::RistConnectionState_e GetConnectState(unsigned long index);
    uint32_t GetLastConnectionError(unsigned long index);
    void Subscribe(const VideoLanRistInputSocket::PayloadFunctor_t& functor);
    void Unsubscribe(const VideoLanRistInputSocket::PayloadFunctor_t& functor);
    void ConfigureSeamlessSwitch(const std::shared_ptr<Qor::RistSeamlessSwitcher>& switcher,
                                 const Qor::RistInputConfig_t& config);
    void ReleaseSeamlessSwitch();
    void CloseGroup();

    VideoLanRistInputSocket* GetSocket() { return m_pSocket.get(); }

private:
    // Link count and connected flags: the worker thread connects the links with the input's lock
    // released while the server's thread may start or stop the traffic.
    uint64_t LinkCount();
    std::vector<bool> ConnectedFlags();

    Qor::RistInputConfig_t m_Config;
    std::vector<Qor::RistInputInterfaceConfig_t> m_Links;
    std::mutex m_StateMutex;
    uint64_t m_LinkCount;
    std::vector<bool> m_Connected;
    RistSocketState_e m_GroupState;
    std::unique_ptr<VideoLanRistInputSocket> m_pSocket;
};

#endif
