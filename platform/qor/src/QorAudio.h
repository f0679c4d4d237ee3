#ifndef QOR_AUDIO_H
#define QOR_AUDIO_H

// Decoded sound and SMPTE 302M audio (AES3 sample pairs carried in an MPEG transport stream):
// the unit with its header, the defragmenter and data extractor that bring it out of the
// demultiplexer's PES fragments, and the decoder interfaces that plug-ins implement.

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorDefragmenter.h"
#include "QorPcr.h"

#include "ZuDelegate.h"
#include "ZuFunctor.h"
#include "ZuSlice.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace Qor
{
// The channel layout and rate of decoded sound. Layout codes: 1 stereo, 8 four channels,
// 9 six (5.1), 10 eight (7.1); 0 unknown.
struct SoundInfo_t
{
    enum ChannelLayout_e : uint32_t
    {
        SOUND_LAYOUT_UNKNOWN = 0,
        SOUND_LAYOUT_STEREO = 1,
        SOUND_LAYOUT_QUAD = 8,
        SOUND_LAYOUT_5_1 = 9,
        SOUND_LAYOUT_7_1 = 10
    };

    uint32_t channelLayout = SOUND_LAYOUT_UNKNOWN;
    uint32_t sampleRate = 0; // Hz

    // Channels of a layout code (0 for an unknown one).
    static uint32_t GetChannelCount(uint32_t layout);
};

// Planar single-precision sound: every channel a run of samples in [-1, 1), all channels of one
// length, with the presentation time of the first sample. The samples are one shared buffer,
// zero when made: copies of a Sound share them.
class Sound
{
public:
    Sound() = default;
    Sound(uint64_t samples, const SoundInfo_t& info, const Pcr& pts);

    uint64_t GetSampleCount() const
    {
        return m_Samples;
    }

    uint32_t GetChannelCount() const
    {
        return m_Channels;
    }

    // The samples of one channel; null beyond the channel count.
    float* GetChannel(uint32_t channel) const
    {
        return channel < m_Channels ? m_Data.GetData() + channel * m_Samples : nullptr;
    }

    const SoundInfo_t& GetInfo() const
    {
        return m_Info;
    }

    const Pcr& GetPts() const
    {
        return m_Pts;
    }

private:
    Zu::CSlice<float> m_Data;
    uint64_t m_Samples = 0;
    uint32_t m_Channels = 0;
    SoundInfo_t m_Info;
    Pcr m_Pts;
};

// One SMPTE 302M audio packet: the 4-byte header (audio_packet_size 16 bits, number_channels
// 2 bits, channel_identification 8 bits, bits_per_sample 2 bits, alignment 4 bits) and the
// AES3 sample frames behind it. Each frame holds one sample of every channel pair, 5, 6 or 7
// bytes per pair for 16, 20 or 24 bits, the bits of every byte in reverse order. The header is
// read from the bytes; a unit too short for it reads as 0.
class Smpte302Au : public AccessUnit
{
public:
    enum BitsPerSample_e : uint32_t
    {
        BITS_PER_SAMPLE_16 = 0,
        BITS_PER_SAMPLE_20 = 1,
        BITS_PER_SAMPLE_24 = 2,
        BITS_PER_SAMPLE_RESERVED = 3
    };

    static constexpr uint32_t HEADER_SIZE = 4;
    static constexpr uint32_t SAMPLE_RATE = 48000; // SMPTE 302M carries 48 kHz only

    Smpte302Au() = default;

    explicit Smpte302Au(const AccessUnit& unit)
        : AccessUnit(unit)
    {
    }

    AccessUnit* Clone() const override
    {
        return new Smpte302Au(*this);
    }

    bool HasHeader() const
    {
        return GetSize() >= HEADER_SIZE;
    }

    // Bytes of sample frames the header announces.
    uint32_t GetAudioPacketSize() const
    {
        return (static_cast<uint32_t>(Byte(0)) << 8) | Byte(1);
    }

    // 2, 4, 6 or 8.
    uint32_t GetNumChannels() const
    {
        return 2 * GetPairCount();
    }

    // 1 to 4.
    uint32_t GetPairCount() const
    {
        return static_cast<uint32_t>(Byte(2) >> 6) + 1;
    }

    uint32_t GetChannelIdentification() const
    {
        return (static_cast<uint32_t>(Byte(2) & 0x3F) << 2) | (Byte(3) >> 6);
    }

    BitsPerSample_e GetBitsPerSample() const
    {
        return static_cast<BitsPerSample_e>((Byte(3) >> 4) & 0x03);
    }

    // Bytes of one pair's sample frame: 5, 6 or 7; 0 for the reserved bit depth.
    uint32_t GetInFrameSize() const
    {
        return GetInFrameSize(GetBitsPerSample());
    }

    static uint32_t GetInFrameSize(BitsPerSample_e bits)
    {
        return bits == BITS_PER_SAMPLE_RESERVED ? 0 : 5 + static_cast<uint32_t>(bits);
    }

    // 16, 20 or 24; 0 for the reserved value.
    static uint32_t GetBits(BitsPerSample_e bits)
    {
        return bits == BITS_PER_SAMPLE_RESERVED ? 0 : 16 + 4 * static_cast<uint32_t>(bits);
    }

    // Sample frames (one sample of every channel) that both the header announces and the bytes
    // hold: a unit shorter than its header says yields only what it holds. 0 without a header
    // or for the reserved bit depth.
    uint64_t GetSampleCount() const;

    // The codec information of the stream the unit belongs to: SMPTE 302M, 48 kHz, the channel
    // layout of its channel count and its sample size.
    AudioCodecInfo_t GetCodecInfo() const;

private:
    uint8_t Byte(uint64_t index) const
    {
        return index < GetSize() ? GetData()[index] : 0;
    }
};

// PES fragments of a SMPTE 302M stream to Smpte302Au units, one per PES packet, with the PES
// time stamps. A unit is handed on as soon as its header and the bytes it announces are in
// (bytes after them in the PES packet are ignored); one that is still short when the next PES
// packet starts, or when data was lost, is dropped. A unit that lies inside one fragment is a
// view of the fragment's bytes; one split across fragments is joined.
class Smpte302Defragmenter : public AudioDefragmenter
{
public:
    void PutFragment(const Fragment& fragment) override;
    void Reset() override;

    // Units dropped because they did not come whole.
    uint64_t GetDroppedUnits() const
    {
        return m_Dropped;
    }

private:
    void Emit(const Zu::CSlice<unsigned char>& data);

    bool m_Active = false; // inside a PES packet whose unit is not complete yet
    Pcr m_Pts;
    Pcr m_Dts;
    std::vector<unsigned char> m_Partial;
    uint64_t m_Dropped = 0;
};

// Takes audio access units of one kind and hands on audio units with their codec information,
// and the codec information itself to its information subscribers. One thread calls PutAu;
// subscription changes are serialised against it by the owner.
class AudioDataExtractor
{
public:
    typedef Zu::CFunctor<void(const AudioAccessUnit&)> UnitFunctor_t;
    typedef Zu::CFunctor<void(const AudioCodecInfo_t&)> InfoFunctor_t;

    AudioDataExtractor() = default;
    virtual ~AudioDataExtractor() = default;
    AudioDataExtractor(const AudioDataExtractor&) = delete;
    AudioDataExtractor& operator=(const AudioDataExtractor&) = delete;

    void Subscribe(const UnitFunctor_t& functor)
    {
        m_UnitDelegate.Subscribe(functor);
    }

    void Unsubscribe(const UnitFunctor_t& functor)
    {
        m_UnitDelegate.Unsubscribe(functor);
    }

    void SubscribeInfo(const InfoFunctor_t& functor)
    {
        m_InfoDelegate.Subscribe(functor);
    }

    void UnsubscribeInfo(const InfoFunctor_t& functor)
    {
        m_InfoDelegate.Unsubscribe(functor);
    }

    virtual void PutAu(const AccessUnit& unit) = 0;

protected:
    Zu::CDelegate<void(const AudioAccessUnit&)> m_UnitDelegate;
    Zu::CDelegate<void(const AudioCodecInfo_t&)> m_InfoDelegate;
};

// SMPTE 302M units to AudioAccessUnits carrying Smpte302Au::GetCodecInfo (sample rate as the
// unit's number); the information subscribers hear it on the first unit and whenever it
// changes. Units without a header are dropped.
class Smpte302DataExtractor : public AudioDataExtractor
{
public:
    void PutAu(const AccessUnit& unit) override;

private:
    AudioCodecInfo_t m_Info;
    bool m_HasInfo = false;
};

// Decoders of coded audio to Sound. Sound goes to the subscribers on the decoder's own thread;
// the list is locked while it is called, so after Unsubscribe returns the removed subscriber is
// not running (a subscriber may unsubscribe itself).
class AudioDecoder
{
public:
    typedef Zu::CFunctor<void(const Sound&)> SoundFunctor_t;
    typedef Zu::CFunctor<void(AudioCodecInfo_t::Codec_e)> CodecFunctor_t;
    typedef Zu::CFunctor<void(bool)> ResetFunctor_t;

    AudioDecoder() = default;
    virtual ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // Queues or decodes one unit.
    virtual void PutAu(const AudioAccessUnit& unit) = 0;
    virtual void Subscribe(const SoundFunctor_t& functor);
    virtual void Unsubscribe(const SoundFunctor_t& functor);
    // The codec the decoder takes.
    virtual void SubscribeDecodedCodec(const CodecFunctor_t& functor) = 0;
    virtual void UnsubscribeDecodedCodec(const CodecFunctor_t& functor) = 0;
    // Returns once every unit accepted so far has been decoded and its sound delivered.
    virtual void Drain() = 0;
    // Told when the decoder wants its input restarted at a unit boundary; nothing by default.
    virtual void SubscribeResetDefragmenter(const ResetFunctor_t& functor)
    {
        (void)functor;
    }
    virtual void UnsubscribeResetDefragmenter(const ResetFunctor_t& functor)
    {
        (void)functor;
    }

protected:
    // Calls every sound subscriber, oldest first.
    void NotifySound(const Sound& sound);

private:
    std::recursive_mutex m_SoundLock;
    Zu::CDelegate<void(const Sound&)> m_SoundDelegate;
};

class Smpte302Decoder : public AudioDecoder
{
public:
    typedef Zu::CFunctor<void(const AudioCodecInfo_t::AudioBitsPerSample_e&)> BitDepthFunctor_t;
    typedef Zu::CFunctor<void(const AudioAccessUnit&)> PassThruFunctor_t;

    virtual void SubscribeBitDepth(const BitDepthFunctor_t& functor) = 0;
    virtual void UnsubscribeBitDepth(const BitDepthFunctor_t& functor) = 0;
    virtual void SubscribePassThru(const PassThruFunctor_t& functor) = 0;
    virtual void UnsubscribePassThru(const PassThruFunctor_t& functor) = 0;
};
} // namespace Qor

#endif
