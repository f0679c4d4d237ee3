/*
 * Decodes SMPTE 302M access units into floating-point sound on a worker thread. PutAu copies each
 * non-empty unit into a bounded queue. The thread started in the constructor pops units in order
 * in Decode, turns each into a Sound through ConvertAuToSound and passes it to NotifySound. An
 * empty unit in the queue is the drain marker: Drain pushes one and waits on a semaphore that
 * Decode signals when it pops it, so every unit queued earlier has been handled by then.
 */
#include "DravaneSmpte302Decoder.h"

#include "DravaneSmpte302.h"

namespace
{
// 2^-31: a 32-bit sample to [-1, 1).
constexpr float SAMPLE_SCALE = 1.0f / 2147483648.0f;

// Every pair count other than 1, 2 or 3 maps to 7.1, including 0 and counts above 4.
uint32_t LayoutOfPairs(uint32_t pairs)
{
    switch (pairs)
    {
    case 1:
        return Qor::SoundInfo_t::SOUND_LAYOUT_STEREO;
    case 2:
        return Qor::SoundInfo_t::SOUND_LAYOUT_QUAD;
    case 3:
        return Qor::SoundInfo_t::SOUND_LAYOUT_5_1;
    default:
        return Qor::SoundInfo_t::SOUND_LAYOUT_7_1;
    }
}
} // namespace

DravaneSmpte302Decoder::DravaneSmpte302Decoder()
    : m_Queue(MAX_QUEUE_SIZE)
    , m_DrainSemaphore(0)
    , m_QueueTimeout(DEFAULT_QUEUE_TIMEOUT)
    , m_QueueLog("DravaneSmpte302Decoder:: Failed to queue %llu frames")
    , m_DepthLog("Smpte302DataExtractor: %llu units of a reserved bit depth")
    , m_Thread(Zu::MakeFunctor<&DravaneSmpte302Decoder::Decode>(this), "QOR-S302Dec", Zu::CThread::GetPriority())
{
    // Started last, once every member it uses is built, because members are initialised in
    // declaration order and m_Thread is declared last.
    m_Thread.Run();
}

DravaneSmpte302Decoder::~DravaneSmpte302Decoder()
{
    // Draining before Cancel lets units already queued still be delivered; after Cancel, Pop fails
    // and Decode returns false.
    Drain();
    m_Thread.Cancel();
}

void DravaneSmpte302Decoder::SetQueueTimeout(unsigned long milliseconds)
{
    m_QueueTimeout.store(milliseconds);
}

void DravaneSmpte302Decoder::PutAu(const Qor::AudioAccessUnit& unit)
{
    // An empty unit is the drain marker; one from outside carries nothing to decode.
    if (unit.GetData().IsEmpty())
    {
        return;
    }
    // Copies the unit as an Smpte302Au; if the queue stays full past the timeout, the unit is
    // dropped and only the queue log records it.
    if (!m_Queue.Push(Qor::Smpte302Au(unit), m_QueueTimeout.load()))
    {
        m_QueueLog.Hit("DravaneSmpte302Decoder:: Failed to queue frame");
        return;
    }
    m_QueueLog.Clear();
}

void DravaneSmpte302Decoder::Drain()
{
    if (m_Queue.Push(Qor::Smpte302Au()))
    {
        m_DrainSemaphore.Wait();
    }
}

void DravaneSmpte302Decoder::SubscribeDecodedCodec(const CodecFunctor_t& functor)
{
    // Reports the single codec at once and keeps no subscription, so UnsubscribeDecodedCodec has
    // nothing to undo.
    functor(Qor::AudioCodecInfo_t::CODEC_SMPTE302M);
}

void DravaneSmpte302Decoder::UnsubscribeDecodedCodec(const CodecFunctor_t& functor)
{
    (void)functor;
}

void DravaneSmpte302Decoder::SubscribeBitDepth(const BitDepthFunctor_t& functor)
{
    (void)functor;
}

void DravaneSmpte302Decoder::UnsubscribeBitDepth(const BitDepthFunctor_t& functor)
{
    (void)functor;
}

void DravaneSmpte302Decoder::SubscribePassThru(const PassThruFunctor_t& functor)
{
    (void)functor;
}

void DravaneSmpte302Decoder::UnsubscribePassThru(const PassThruFunctor_t& functor)
{
    (void)functor;
}

bool DravaneSmpte302Decoder::Decode()
{
    Qor::Smpte302Au unit;
    if (!m_Queue.Pop(unit))
    {
        return false; // the thread is being cancelled
    }
    // Only Drain's marker can be empty here, because PutAu never queues empty units.
    if (unit.GetData().IsEmpty())
    {
        m_DrainSemaphore.Signal();
        return true;
    }
    const Qor::Sound sound = ConvertAuToSound(unit);
    // Units without a header or of the reserved depth give an empty Sound and are not passed on.
    if (sound.GetSampleCount() != 0)
    {
        NotifySound(sound);
    }
    return true;
}

Qor::Sound DravaneSmpte302Decoder::ConvertAuToSound(const Qor::Smpte302Au& unit)
{
    if (!unit.HasHeader())
    {
        return Qor::Sound();
    }
    const Qor::Smpte302Au::BitsPerSample_e bits = unit.GetBitsPerSample();
    if (bits == Qor::Smpte302Au::BITS_PER_SAMPLE_RESERVED)
    {
        m_DepthLog.Hit("Smpte302DataExtractor: catastrophic failure");
        return Qor::Sound();
    }
    m_DepthLog.Clear();
    const uint32_t pairs = unit.GetPairCount();
    const uint64_t frame = unit.GetInFrameSize();
    // The pair frames of one sample frame lie side by side. With 2 pairs of 7-byte (24-bit) frames
    // the stride is 14, so pair 1 of sample frame 3 starts 3 × 14 + 7 = 49 bytes past the header.
    const uint64_t stride = pairs * frame;
    // Bounded by the bytes the unit holds, whatever its header announces.
    const uint64_t count = unit.GetSampleCount();
    Qor::SoundInfo_t info;
    info.channelLayout = LayoutOfPairs(pairs);
    info.sampleRate = Qor::Smpte302Au::SAMPLE_RATE;
    Qor::Sound sound(count, info, unit.GetPts());
    const unsigned char* data = unit.GetData().GetData() + Qor::Smpte302Au::HEADER_SIZE;
    for (uint32_t i = 0; i < pairs; ++i)
    {
        float* left = sound.GetChannel(2 * i);
        float* right = sound.GetChannel(2 * i + 1);
        for (uint64_t j = 0; j < count; ++j)
        {
            int32_t first = 0;
            int32_t second = 0;
            Dravane::UnpackPair(bits, data + i * frame + j * stride, first, second);
            // The sample's most significant bit sits at bit 31, so scaling by 2^-31 maps any depth
            // into [-1, 1): 0x40000000 gives 0.5.
            left[j] = static_cast<float>(first) * SAMPLE_SCALE;
            right[j] = static_cast<float>(second) * SAMPLE_SCALE;
        }
    }
    return sound;
}
