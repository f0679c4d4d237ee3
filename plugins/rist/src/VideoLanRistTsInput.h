#ifndef VIDEOLAN_RIST_TS_INPUT_H
#define VIDEOLAN_RIST_TS_INPUT_H

// A RIST transport-stream input: one input socket group at a time, connected and watched by
// the thread "QOR-VlcRistIn", the received payloads cut into 188-byte packets by an extractor
// and handed to the TsInput subscribers (a payload's packets as one run), and the seamless switcher of the input.
//
// Connection states: 0 idle (no group), 1 connect, 2 authenticating, 3 waiting, 4 connected.
// Configure puts the thread to sleep, replaces the group and wakes the thread again; a group
// that loses every peer is recreated (counted in reconnections), one still waiting for its
// first sender is kept listening. Start and Stop only open and
// close the tap: the connection stays up while the input is stopped.
//
// A configuration without a link the library can take (no link, DTLS) gets no group: the input
// reads as connecting and waits for the next configuration. Groups (library contexts) are made
// and destroyed with the lock released, so Start, Stop and the status reads never wait for the
// library's context work (each context made waits for those being made or destroyed in the
// process).

#include "RistSeamlessSwitcher.h"
#include "VideoLanRistInputSocket.h"
#include "VideoLanRistWorkerSync.h"

#include "QorRist.h"
#include "QorTsExtractor.h"

#include "ZuDelegate.h"
#include "ZuThread.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class VideoLanRistTsInput : public Qor::RistTsInput
{
public:
    VideoLanRistTsInput();
    ~VideoLanRistTsInput() override;

    void Start() override;
    void Stop() override;
    void Configure(const Qor::RistInputConfig_t& config) override;
    bool GetStatus(Qor::RistInputStatus_t& status) override;
    void SubscribeTpPerRistPacket(const Zu::CFunctor<void(unsigned long)>& functor) override;
    void UnsubscribeTpPerRistPacket(const Zu::CFunctor<void(unsigned long)>& functor) override;

    // Blocks of the library given back so far by the current group (tests).
    uint64_t GetFreedBlocks();
    uint32_t GetConnectionState();

private:
    void PutMediaPayload(Zu::CSlice<unsigned char> payload, unsigned long time);
    void ProcessTsExtractorStatus(const Qor::TsExtractor::TsExtractorStatus_t& status);
    void ForwardPackets(const Qor::TsPacketSpan& packets);
    bool CheckThreadState();
    void ConnectStep(std::unique_lock<std::mutex>& lock);
    void CheckSocketState(std::unique_lock<std::mutex>& lock);
    void RecreateSocket(std::unique_lock<std::mutex>& lock);
    // A new group in place (lock held): subscribed, with the input's switcher.
    void InstallGroup(std::unique_ptr<VideoLanRistInputSocketGroup> group);
    void CloseSocket();
    void DestroySocket();
    void CreateSocket(const Qor::RistInputConfig_t& config);

    VideoLanRistTiming_t m_Timing;
    Qor::RistInputConfig_t m_Config;
    std::unique_ptr<VideoLanRistInputSocketGroup> m_pGroup;
    std::shared_ptr<Qor::RistSeamlessSwitcher> m_pSwitcher;
    uint32_t m_ConnectionState;
    std::atomic<bool> m_Forward;
    bool m_SocketReady;
    uint64_t m_Reconnections;
    VideoLanRistWorkerSync m_Sync;
    std::mutex m_TpLock;
    Zu::CDelegate<void(unsigned long)> m_TpPerRistDelegate;
    std::unique_ptr<Qor::TsExtractor> m_pExtractor;
    VideoLanRistWorker m_Worker;
};

#endif
