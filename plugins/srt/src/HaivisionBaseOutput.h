#ifndef HAIVISION_BASE_OUTPUT_H
#define HAIVISION_BASE_OUTPUT_H

// The sending half shared by the SRT transport-stream and RTP outputs: one sending socket and
// one worker thread ("QOR-HaivSrtOut") that makes and keeps the connection. The data itself is
// written on the caller's thread by SendBuffer, under the engine's mutex, only while connected.

#include "HaivisionEngine.h"

#include "ZuSlice.h"

class HaivisionBaseOutput
    : public HaivisionEngine<HaivisionSrtOutputSocket, Qor::SrtOutputConfig_t, Qor::SrtOutputStatus_t>
{
public:
    HaivisionBaseOutput();
    ~HaivisionBaseOutput() override;

    void Configure(const Qor::SrtOutputConfig_t& config);
    // One SRT message, if connected; dropped silently otherwise.
    void SendBuffer(const Zu::CSlice<unsigned char>& data);
    std::string GetLocalAddress();
    std::string GetPeerAddress();

    // A refused connection attempt (the socket's report), and the peer it was made with.
    void GetSrtRejectReason(SRT_REJECT_REASON reason, const std::string& peer);

private:
    void CheckConnected(std::unique_lock<std::mutex>& lock) override;
    bool OtherChangeNeedsPause(const Qor::SrtOutputConfig_t& config) const override;
    void OnSocketCreated(HaivisionSrtOutputSocket& socket) override;
    void OnSocketDropped(HaivisionSrtOutputSocket& socket) override;
    void OnConnected() override;
    void FillUnconnectedStatus(Qor::SrtOutputStatus_t& status) override;

    HaivisionPassphraseWatch m_Passphrase;

    // Messages not (fully) written since the last one that was: the shortfall is said when it
    // starts and summed up when writing works again.
    uint64_t m_ShortWrites;
};

#endif
