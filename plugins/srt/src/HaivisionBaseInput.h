#ifndef HAIVISION_BASE_INPUT_H
#define HAIVISION_BASE_INPUT_H

// The receiving half shared by the SRT transport-stream and RTP inputs: one receiving socket,
// one worker thread ("QOR-HaivSrtIn") that connects it and, while forwarding is on, reads one
// message at a time into a buffer and hands it to the derived class (ProcessData). The buffer is
// used again for the next message unless a subscriber kept a view of it (an RTP depacketizer
// holds the pieces of a picture until its last packet): then the next message gets a new one,
// so that what was handed on keeps its bytes.

#include "HaivisionEngine.h"

#include "ZuSlice.h"

class HaivisionBaseInput : public HaivisionEngine<HaivisionSrtInputSocket, Qor::SrtInputConfig_t, Qor::SrtInputStatus_t>
{
public:
    explicit HaivisionBaseInput(unsigned long bufferSize);
    ~HaivisionBaseInput() override;

    // Replaces the connection: closes the socket, pauses when the links changed, waits until the
    // worker dropped the old socket and builds the new one.
    void Configure(const Qor::SrtInputConfig_t& config);
    void Start();
    // Returns when no delivery is in progress; nothing is delivered after it.
    void Stop();
    // A refused connection attempt (the socket's report), and the peer it came from.
    void GetSrtRejectReason(SRT_REJECT_REASON reason, const std::string& peer);

protected:
    // The first `size` bytes of the buffer hold one message. The override must set
    // m_Delivering, release the lock while it delivers, take it again and clear m_Delivering.
    virtual void ProcessData(std::unique_lock<std::mutex>& lock, unsigned long size);

    bool m_Delivering;
    Zu::CSlice<unsigned char> m_Buffer;

private:
    void CheckConnected(std::unique_lock<std::mutex>& lock) override;
    void OnSocketCreated(HaivisionSrtInputSocket& socket) override;
    void OnSocketDropped(HaivisionSrtInputSocket& socket) override;
    void OnConnected() override;
    void FillUnconnectedStatus(Qor::SrtInputStatus_t& status) override;
    void RequestForwardPackets(bool on);

    bool m_ForwardPackets;
    bool m_ReadZero; // an empty read was reported; said again only after data came
    HaivisionPassphraseWatch m_Passphrase;
};

#endif
