#ifndef VIDEOLAN_RIST_TS_OUTPUT_H
#define VIDEOLAN_RIST_TS_OUTPUT_H

// A RIST transport-stream output: 188-byte packets from the route (one by one, or a datagram's
// packets in one call, framed alike) are gathered into payloads
// of N packets (7 unless told otherwise, 1 to 7 accepted) in one reused 1316-byte buffer and
// written through the media socket group while connected; the thread "QOR-VlcRistOut" keeps
// the connection up (connect, check about once a second while connected and five times a second
// while not, recreate the group when every peer is gone, counted in reconnections; a group still
// waiting for its receiver is kept, reporting "waiting for", and so is one whose lost primary
// link has a backup on the air waiting in its place).
//
// A configuration none of whose links the library could be given a peer for (no link, every
// link switched off, DTLS) gets no group: a sender context holds over 11 MB, and making it again
// every connect and recreate wait would bring no link. The output reads as connecting and waits
// for the next configuration.
//
// Configure and destruction always put the send thread to sleep first, so the group is never
// replaced while the thread is using it with the lock released. Groups (library contexts) are
// made and destroyed with the lock released, by Configure, the end and the thread alike: making
// or destroying a context waits for the others being made or destroyed in the process, and the
// route's payloads and the status reads take the lock. SendPacket(s) and SetTpPerPacket come
// from the route's side and are serialised by their callers.

#include "VideoLanRistOutputSocket.h"
#include "VideoLanRistWorkerSync.h"

#include "QorRist.h"

#include "ZuSlice.h"
#include "ZuSliceStitcher.h"
#include "ZuThread.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class VideoLanRistTsOutput : public Qor::RistTsOutput
{
public:
    static constexpr unsigned long MAX_TP_PER_PACKET = 7;

    VideoLanRistTsOutput();
    ~VideoLanRistTsOutput() override;

    void SetBitrate(unsigned long bitrate) override;
    void Pause(bool pause) override;
    void SendPacket(const Qor::TsPacket& packet) override;
    void SendPackets(const Qor::TsPacketSpan& packets) override;
    void Configure(const Qor::RistOutputConfig_t& config) override;
    void SetTpPerPacket(unsigned long count) override;
    bool GetStatus(Qor::RistOutputStatus_t& status) override;

    unsigned long GetTpPerPacket() const { return m_TpPerPacket; }
    uint32_t GetConnectionState() const { return m_ConnectionState.load(); }
    // Payloads handed to the library (tests).
    uint64_t GetWrittenPayloads() const { return m_Written.load(); }
    VideoLanRistOutputSocketGroup* GetMediaGroup() { return m_pMediaGroup.get(); }

private:
    Zu::CSlice<unsigned char> GetOutputBuffer();
    void SendBuffer(const Zu::CSlice<unsigned char>& payload, unsigned long unfilled);
    bool CheckThreadState();
    void Connect(std::unique_lock<std::mutex>& lock);
    void CheckConnectionState(std::unique_lock<std::mutex>& lock);
    // Whether a configuration has a link the library could make a peer for.
    static bool HasLinkToBuild(const Qor::RistOutputConfig_t& config);
    void CreateSocket(const Qor::RistOutputConfig_t& config, unsigned int& flowId);
    void RecreateSocket(std::unique_lock<std::mutex>& lock, unsigned int& flowId);
    // What the status says while there is no group.
    void GetStatusWithoutGroup(Qor::RistOutputStatus_t& status) const;
    void CloseSocket();
    void DestroySocket();
    void ConfigureFecGenerator(const Qor::RistOutputConfig_t& config);

    std::atomic<uint32_t> m_ConnectionState;
    uint32_t m_ConnectionError;
    std::unique_ptr<VideoLanRistOutputSocketGroup> m_pMediaGroup;
    unsigned int m_FlowId;
    Qor::RistOutputConfig_t m_Config;
    uint64_t m_Reconnections;
    // The configuration has no link to build: no group, not connected, the thread waits.
    bool m_NoLinkToBuild;
    VideoLanRistWorkerSync m_Sync;
    Zu::CSliceStitcher<unsigned char> m_Stitcher;
    Zu::CSlice<unsigned char> m_OutputBuffer;
    unsigned long m_TpPerPacket;
    std::atomic<uint64_t> m_Written;
    unsigned int m_ConnectWait;
    unsigned int m_RecreateWait;
    unsigned int m_CheckInterval;
    VideoLanRistWorker m_Worker;
};

#endif
