#ifndef DRAVANE_SMPTE302_DECODER_H
#define DRAVANE_SMPTE302_DECODER_H

// SMPTE 302M audio to floating-point sound. PutAu queues a unit (at most 90 wait; a producer
// waits up to the queue timeout, 2000 ms, for room, then drops the unit); the thread
// "QOR-S302Dec" decodes them in order and hands each Sound with samples to the subscribers.
// A sound holds 48 kHz samples of every channel of the unit (layout 1, 8, 9 or 10 for 1 to 4
// pairs), each the AES3 sample as a value in [-1, 1); the unit's bytes bound what is read, so a
// unit shorter than its header says gives only the sample frames it holds. Drain returns once
// every accepted unit is delivered; destruction drains first.

#include "DravaneEdgeLog.h"

#include "QorAudio.h"

#include "ZuMessageQueue.h"
#include "ZuSemaphore.h"
#include "ZuThread.h"

#include <atomic>

class DravaneSmpte302Decoder : public Qor::Smpte302Decoder
{
public:
    static constexpr uint64_t MAX_QUEUE_SIZE = 90;
    static constexpr unsigned long DEFAULT_QUEUE_TIMEOUT = 2000; // ms

    DravaneSmpte302Decoder();
    ~DravaneSmpte302Decoder() override;

    void PutAu(const Qor::AudioAccessUnit& unit) override;
    void SubscribeDecodedCodec(const CodecFunctor_t& functor) override;
    void UnsubscribeDecodedCodec(const CodecFunctor_t& functor) override;
    void Drain() override;
    void SubscribeBitDepth(const BitDepthFunctor_t& functor) override;
    void UnsubscribeBitDepth(const BitDepthFunctor_t& functor) override;
    void SubscribePassThru(const PassThruFunctor_t& functor) override;
    void UnsubscribePassThru(const PassThruFunctor_t& functor) override;

    // How long PutAu waits for room in the queue, ms.
    void SetQueueTimeout(unsigned long milliseconds);

    // The sound of one unit (no samples for a unit without header or of the reserved depth).
    Qor::Sound ConvertAuToSound(const Qor::Smpte302Au& unit);

private:
    bool Decode();

    Zu::CMessageQueue<Qor::Smpte302Au> m_Queue;
    Zu::CSemaphore m_DrainSemaphore;
    std::atomic<unsigned long> m_QueueTimeout;
    Dravane::EdgeLog m_QueueLog;
    Dravane::EdgeLog m_DepthLog;
    Zu::CThread m_Thread;
};

#endif
