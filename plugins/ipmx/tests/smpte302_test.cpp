// SMPTE 302M: an ffmpeg-made stream decodes to the sine it was made of, frames made by hand at
// 16, 20 and 24 bits decode to their samples (status bits ignored), the channel layouts, a unit
// shorter than its header says, the reserved bit depth, the decoder's queue and drain, and the
// PCM converter's output.

#include "DravaneSmpte302.h"
#include "DravaneSmpte302Decoder.h"
#include "DravaneSmpte302ToPcmConverter.h"

#include "IpmxTestSupport.h"
#include "TestSupport/StdoutCapture.h"

#include "QorProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

using IpmxTest::Bytes;

namespace
{
// S names the access-unit type whose BitsPerSample_e values the helpers below take.
typedef Qor::Smpte302Au S;

// The argument is cut to its low byte before it is reversed, so callers can pass a sample shifted
// down and keep just the byte they need.
uint8_t R(uint32_t x)
{
    return Dravane::Reverse(static_cast<uint8_t>(x));
}

// One pair frame as a SMPTE 302M encoder lays it out: each sample's bits least significant
// first across the bytes, every byte bit-reversed, with the validity, user, channel-status and
// parity bits (`status`, four bits) in the places the samples leave free. Samples are 32-bit
// values with the sample in the top bits.
Bytes EncodePair(S::BitsPerSample_e bits, uint32_t a, uint32_t b, uint8_t status)
{
    // For status 0x1, R gives 0x80 and shifting it right by 4 gives 0x08, so vucp is 0x88.
    const uint8_t vucp = R(status & 0x0F) >> 4 | R(status & 0x0F); // in both nibbles; each use masks one
    // A pair frame is 5 bytes at 16 bits, 6 at 20 and 7 at 24, which are the frame sizes
    // LayoutsAndSampleCounts checks.
    switch (bits)
    {
    case S::BITS_PER_SAMPLE_16:
        // The mask 0xF0 keeps the four lowest sample bits of b from bits 16 to 19. Reversed, they
        // fill the low nibble of byte 2, and the status takes the high nibble.
        return {R(a >> 16), R(a >> 24), static_cast<uint8_t>(R((b >> 12) & 0xF0) | (vucp & 0xF0)), R(b >> 20),
                static_cast<uint8_t>(R(b >> 28) | (vucp & 0x0F))};
    case S::BITS_PER_SAMPLE_20:
        return {R(a >> 12), R(a >> 20), static_cast<uint8_t>(R(a >> 28) | (vucp & 0x0F)),
                R(b >> 12), R(b >> 20), static_cast<uint8_t>(R(b >> 28) | (vucp & 0x0F))};
    default:
        return {R(a >> 8), R(a >> 16), R(a >> 24), static_cast<uint8_t>(R((b >> 4) & 0xF0) | (vucp & 0xF0)),
                R(b >> 12), R(b >> 20), static_cast<uint8_t>(R(b >> 28) | (vucp & 0x0F))};
    }
}

// A unit: the header for `pairs` pairs at the depth announcing `announced` bytes, then `frames`.
Bytes Unit(S::BitsPerSample_e bits, uint32_t pairs, uint32_t announced, const Bytes& frames)
{
    // Bytes 0 and 1 give the announced payload size big-endian. The top two bits of byte 2 give
    // the pair count minus one, so 1 to 4 pairs fit. The top nibble of byte 3 gives the bit-depth
    // code.
    Bytes unit = {static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced),
                  static_cast<uint8_t>((pairs - 1) << 6), static_cast<uint8_t>(static_cast<uint32_t>(bits) << 4)};
    unit.insert(unit.end(), frames.begin(), frames.end());
    return unit;
}

// The unit is wrapped with default codec info and a rate of 48000; only `pts` varies between
// callers.
Qor::AudioAccessUnit Audio(const Bytes& bytes, uint64_t pts = 0)
{
    return Qor::AudioAccessUnit(Qor::AccessUnit(IpmxTest::Slice(bytes), Qor::Pcr::FromTimestamp(pts)),
                                Qor::AudioCodecInfo_t(), 48000);
}

// Sounds as the decoder hands them on; optionally held in the callback until released.
struct SoundSink
{
    // The mutex and condition variable guard every field below. On can park the decoder's own
    // callback until Release, which lets a test hold the decoding thread while it fills the queue.
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Qor::Sound> m_Sounds;
    bool m_Hold = false;
    bool m_Holding = false;

    void On(const Qor::Sound& sound)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Sounds.push_back(sound);
        // Set under the lock before the notification, so WaitHolding sees it no later than its
        // wake-up.
        m_Holding = m_Hold;
        m_Changed.notify_all();
        // Waiting releases the mutex, so Release, Count and WaitHolding can run while the callback
        // is parked.
        m_Changed.wait(lock, [this] { return !m_Hold; });
        m_Holding = false;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Hold = false;
        m_Changed.notify_all();
    }
    bool WaitHolding()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // Bounded at 20 seconds, so a decoder that never calls back fails the test instead of
        // hanging it.
        return m_Changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_Holding; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sounds.size();
    }
};

struct PcmSink
{
    std::vector<Qor::AccessUnit> m_Units;
    std::vector<Qor::AudioCodecInfo_t> m_Info;
    void OnUnit(const Qor::AccessUnit& unit)
    {
        m_Units.push_back(unit);
    }
    void OnInfo(const Qor::AudioCodecInfo_t& info)
    {
        m_Info.push_back(info);
    }
    // Attach and Detach must pass the same member functors, so each subscription is removed from
    // the converter it was made on.
    void Attach(Qor::DravaneSmpte302ToPcmConverter& converter)
    {
        converter.Subscribe(Zu::MakeFunctor<&PcmSink::OnUnit>(this));
        converter.SubscribeInfo(Zu::MakeFunctor<&PcmSink::OnInfo>(this));
    }
    void Detach(Qor::DravaneSmpte302ToPcmConverter& converter)
    {
        converter.Unsubscribe(Zu::MakeFunctor<&PcmSink::OnUnit>(this));
        converter.UnsubscribeInfo(Zu::MakeFunctor<&PcmSink::OnInfo>(this));
    }
};

// Only this fragment carries FLAG_UNIT_START and a DTS. ConverterUnits adds a second fragment
// without either to continue the unit.
Qor::Fragment Whole(const Bytes& unit, uint64_t pts, uint64_t dts)
{
    Qor::Fragment fragment(IpmxTest::Slice(unit), Qor::Pcr::FromTimestamp(pts), Qor::Fragment::FLAG_UNIT_START);
    fragment.SetDts(Qor::Pcr::FromTimestamp(dts));
    return fragment;
}

// Reads `bytes` bytes big-endian, moves them to the top of 32 bits and shifts back to sign-extend.
// For 0x80 0x00 with 2 bytes this gives 0x80000000 >> 16 = -32768. Callers pass 2 or 3.
int32_t BigEndian(const unsigned char* p, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
    {
        value = value << 8 | p[i];
    }
    return static_cast<int32_t>(value << (32 - 8 * bytes)) >> (32 - 8 * bytes);
}
} // namespace

// ffmpeg -f lavfi -i "aevalsrc=0.125*sin(2*PI*1000*t)|0.25*sin(2*PI*500*t):s=48000:d=0.1"
//   -sample_fmt s16 -c:a s302m -strict -2 -f mpegts: five units, 4800 sample frames.
TEST(Smpte302, FfmpegStreamDecodesToItsSine)
{
    // Fragments of the SMPTE 302M stream are read out of the transport-stream fixture.
    const std::vector<Qor::Fragment> fragments =
        IpmxTest::Fragments(IpmxTest::FixturePath("s302m_16bit.ts"), Qor::Program::STREAM_KIND_SMPTE302M);
    ASSERT_FALSE(fragments.empty());

    // The converter and the decoder chain receive the same fragments side by side, so unit u of
    // one is compared against sound u of the other.
    Qor::DravaneSmpte302ToPcmConverter converter;
    PcmSink pcm;
    pcm.Attach(converter);
    DravaneSmpte302Decoder decoder;
    SoundSink sounds;
    decoder.Subscribe(Zu::MakeFunctor<&SoundSink::On>(&sounds));
    // The decoder is fed as a route would: defragmenter and extractor of the framework.
    Qor::Smpte302Defragmenter defragmenter;
    Qor::Smpte302DataExtractor extractor;
    // The functor names AudioDataExtractor::PutAu, so the extractor is passed as a pointer to that
    // base.
    defragmenter.Subscribe(Zu::MakeFunctor<&Qor::AudioDataExtractor::PutAu>(
        static_cast<Qor::AudioDataExtractor*>(&extractor)));
    extractor.Subscribe(Zu::MakeFunctor<&DravaneSmpte302Decoder::PutAu>(&decoder));
    for (const Qor::Fragment& fragment : fragments)
    {
        converter.PutFragment(fragment);
        defragmenter.PutFragment(fragment);
    }
    // Drain returns once the queued units have been handed on, so the counts below are final.
    decoder.Drain();

    ASSERT_EQ(pcm.m_Info.size(), 1u);
    EXPECT_EQ(pcm.m_Info[0].codec, Qor::AudioCodecInfo_t::CODEC_SMPTE302M);
    EXPECT_EQ(pcm.m_Info[0].sampleRate, 48000u);
    EXPECT_EQ(pcm.m_Info[0].channel, Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO);
    EXPECT_EQ(pcm.m_Info[0].bitsPerSample, Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16);
    ASSERT_EQ(pcm.m_Units.size(), 5u);
    ASSERT_EQ(sounds.Count(), 5u);

    // The amplitudes 0.125 and 0.25 of the ffmpeg command scale to 4096 and 8192 out of 32768 at
    // 16 bits.
    auto expected = [](uint64_t n, int channel) {
        return channel == 0 ? std::lround(4096 * std::sin(2 * M_PI * 1000 * n / 48000.0))
                            : std::lround(8192 * std::sin(2 * M_PI * 500 * n / 48000.0));
    };
    uint64_t n = 0;
    for (size_t u = 0; u < pcm.m_Units.size(); ++u)
    {
        const Qor::AccessUnit& unit = pcm.m_Units[u];
        const Qor::Sound& sound = sounds.m_Sounds[u];
        EXPECT_EQ(unit.GetPts().GetBase(), 126000u + 1920u * u);
        EXPECT_EQ(sound.GetPts().GetBase(), 126000u + 1920u * u);
        // Converter output has four bytes per sample frame: two channels of two big-endian bytes
        // each.
        ASSERT_EQ(unit.GetSize(), sound.GetSampleCount() * 4);
        EXPECT_EQ(sound.GetInfo().channelLayout, Qor::SoundInfo_t::SOUND_LAYOUT_STEREO);
        EXPECT_EQ(sound.GetInfo().sampleRate, 48000u);
        for (uint64_t j = 0; j < sound.GetSampleCount(); ++j, ++n)
        {
            for (int channel = 0; channel < 2; ++channel)
            {
                const long want = expected(n, channel);
                ASSERT_EQ(BigEndian(unit.GetData().GetData() + 4 * j + 2 * channel, 2), want) << "frame " << n;
                // Floats are full scale at 1.0, so multiplying by 32768 returns the 16-bit value.
                ASSERT_EQ(std::lround(sound.GetChannel(channel)[j] * 32768.0f), want) << "frame " << n;
            }
        }
    }
    // 4800 sample frames is 0.1 seconds at 48 kHz, the d=0.1 of the ffmpeg command.
    EXPECT_EQ(n, 4800u);
    decoder.Unsubscribe(Zu::MakeFunctor<&SoundSink::On>(&sounds));
    pcm.Detach(converter);
}

TEST(Smpte302, HandMadeFramesDecodeToTheirSamples)
{
    struct Case
    {
        S::BitsPerSample_e m_Bits;
        int m_Width;
        std::vector<std::pair<int32_t, int32_t>> m_Samples; // sample values at the depth
    };
    // Each case covers zero, the positive and negative extremes, -1 and 1, an asymmetric pattern,
    // and alternating bit patterns.
    const Case cases[] = {
        {S::BITS_PER_SAMPLE_16, 16, {{0, 0}, {32767, -32768}, {-1, 1}, {0x1234, -0x1234}, {-21846, 21845}}},
        {S::BITS_PER_SAMPLE_20, 20, {{0, 0}, {524287, -524288}, {-1, 1}, {0x12345, -0x54321}, {-349526, 349525}}},
        {S::BITS_PER_SAMPLE_24, 24,
         {{0, 0}, {8388607, -8388608}, {-1, 1}, {0x123456, -0x654321}, {-5592406, 5592405}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Width);
        // Every frame twice: once without and once with all status bits set.
        Bytes frames;
        // The same samples are encoded once with status 0x0 and once with 0xF. Identical decoding
        // of both halves shows the status bits are ignored.
        for (uint8_t status : {0x0, 0xF})
        {
            for (const auto& s : c.m_Samples)
            {
                // The value moves into the top bits of 32: at 16 bits, -1 becomes 0xFFFF0000.
                const Bytes pair = EncodePair(c.m_Bits, static_cast<uint32_t>(s.first) << (32 - c.m_Width),
                                              static_cast<uint32_t>(s.second) << (32 - c.m_Width), status);
                frames.insert(frames.end(), pair.begin(), pair.end());
            }
        }
        const Bytes bytes = Unit(c.m_Bits, 1, static_cast<uint32_t>(frames.size()), frames);
        // Five samples encoded twice give 10 sample frames.
        const size_t count = 2 * c.m_Samples.size();

        DravaneSmpte302Decoder decoder;
        const Qor::Sound sound = decoder.ConvertAuToSound(S(Audio(bytes)));
        ASSERT_EQ(sound.GetSampleCount(), count);
        Qor::DravaneSmpte302ToPcmConverter converter;
        // Sized to the whole unit as room enough; its size after the call is checked as the output
        // length.
        Zu::CSlice<unsigned char> pcm(bytes.size());
        converter.ConvertAuToPcmData(S(Audio(bytes)), pcm);
        // Bytes per sample frame: 4 at 16 bits, 6 at 24, and 5 at 20, where the two 20-bit samples
        // are packed into 40 bits.
        const int outBytes = c.m_Width == 20 ? 5 : c.m_Width / 4;
        ASSERT_EQ(pcm.GetSize(), count * outBytes);
        for (size_t j = 0; j < count; ++j)
        {
            const auto& s = c.m_Samples[j % c.m_Samples.size()];
            // 2 to the power width minus 1, for example 32768 at 16 bits. Every test value divided
            // by it is exact in a float.
            const double scale = std::ldexp(1.0, c.m_Width - 1);
            EXPECT_EQ(sound.GetChannel(0)[j], static_cast<float>(s.first / scale)) << j;
            EXPECT_EQ(sound.GetChannel(1)[j], static_cast<float>(s.second / scale)) << j;
            const unsigned char* p = pcm.GetData() + j * outBytes;
            if (c.m_Width == 20)
            {
                const uint64_t packed = static_cast<uint64_t>(p[0]) << 32 | static_cast<uint64_t>(p[1]) << 24 |
                                        static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 8 | p[4];
                // The first sample is the top 20 of the 40 bits and the second the low 20. Each is
                // sign-extended by shifting up 12 and back down.
                EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(packed >> 20) << 12) >> 12, s.first) << j;
                EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(packed & 0xFFFFF) << 12) >> 12, s.second) << j;
            }
            else
            {
                EXPECT_EQ(BigEndian(p, outBytes / 2), s.first) << j;
                EXPECT_EQ(BigEndian(p + outBytes / 2, outBytes / 2), s.second) << j;
            }
        }
        // Full scale: -1.0 is reached, +1.0 is not.
        EXPECT_EQ(sound.GetChannel(1)[1], -1.0f);
        EXPECT_LT(sound.GetChannel(0)[1], 1.0f);

        // As the IPMX output sends them: 20-bit samples widened to 24 bits, bits unchanged.
        const int wideBytes = c.m_Width == 16 ? 2 : 3;
        Bytes wide(bytes.size());
        ASSERT_EQ(Dravane::WritePcm(S(Audio(bytes)), true, wide.data(), wide.size()), count * 2 * wideBytes);
        for (size_t j = 0; j < count; ++j)
        {
            const auto& s = c.m_Samples[j % c.m_Samples.size()];
            const int shift = c.m_Width == 20 ? 4 : 0;
            EXPECT_EQ(BigEndian(wide.data() + j * 2 * wideBytes, wideBytes), s.first * (1 << shift)) << j;
            EXPECT_EQ(BigEndian(wide.data() + j * 2 * wideBytes + wideBytes, wideBytes), s.second * (1 << shift)) << j;
        }
        // A buffer one byte short of the full output makes WritePcm write nothing and return 0.
        EXPECT_EQ(Dravane::WritePcm(S(Audio(bytes)), true, wide.data(), count * 2 * wideBytes - 1), 0u)
            << "no room, nothing written";
    }
}

TEST(Smpte302, LayoutsAndSampleCounts)
{
    struct Case
    {
        S::BitsPerSample_e m_Bits;
        uint32_t m_Pairs;
        uint32_t m_Frame;
        uint32_t m_Samples;
        uint32_t m_Layout;
    };
    // The layout follows the pair count: 1 is stereo, 2 quad, 3 5.1 and 4 7.1. Sample counts vary
    // with it.
    const Case cases[] = {
        {S::BITS_PER_SAMPLE_16, 1, 5, 480, Qor::SoundInfo_t::SOUND_LAYOUT_STEREO},
        {S::BITS_PER_SAMPLE_20, 2, 6, 200, Qor::SoundInfo_t::SOUND_LAYOUT_QUAD},
        {S::BITS_PER_SAMPLE_16, 3, 5, 160, Qor::SoundInfo_t::SOUND_LAYOUT_5_1},
        {S::BITS_PER_SAMPLE_24, 4, 7, 100, Qor::SoundInfo_t::SOUND_LAYOUT_7_1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Pairs);
        // Pair i carries the sample values i+1 and -(i+1) throughout.
        Bytes frames;
        for (uint32_t j = 0; j < c.m_Samples; ++j)
        {
            for (uint32_t i = 0; i < c.m_Pairs; ++i)
            {
                // A value of i+1 in the top byte decodes as (i+1) times 2 to the power 24, divided
                // by 2 to the power 31, which is (i+1)/128. For i = 0, 0xFF000000 gives -1/128.
                const Bytes pair = EncodePair(c.m_Bits, (i + 1) << 24, static_cast<uint32_t>(-(int32_t(i) + 1)) << 24, 0);
                frames.insert(frames.end(), pair.begin(), pair.end());
            }
        }
        // For example, 24 bits with 4 pairs and 100 frames give 7 times 4 times 100 = 2800 bytes.
        ASSERT_EQ(frames.size(), c.m_Frame * c.m_Pairs * c.m_Samples);
        const Bytes bytes = Unit(c.m_Bits, c.m_Pairs, static_cast<uint32_t>(frames.size()), frames);
        DravaneSmpte302Decoder decoder;
        const Qor::Sound sound = decoder.ConvertAuToSound(S(Audio(bytes)));
        EXPECT_EQ(sound.GetSampleCount(), c.m_Samples);
        EXPECT_EQ(sound.GetChannelCount(), 2 * c.m_Pairs);
        EXPECT_EQ(sound.GetInfo().channelLayout, c.m_Layout);
        EXPECT_EQ(sound.GetInfo().sampleRate, 48000u);
        for (uint32_t i = 0; i < c.m_Pairs; ++i)
        {
            EXPECT_EQ(sound.GetChannel(2 * i)[c.m_Samples - 1], (i + 1) / 128.0f);
            EXPECT_EQ(sound.GetChannel(2 * i + 1)[c.m_Samples - 1], -(i + 1.0f) / 128.0f);
        }
    }
}

// The bytes bound what is read: a unit shorter than its header says yields only the frames it
// holds (its buffer is exactly its size, so AddressSanitizer sees any read beyond).
TEST(Smpte302, UnitShorterThanItsHeaderSays)
{
    // 100 whole 16-bit frames are 500 bytes. Two stray bytes follow, while the header announces
    // 480 frames (2400 bytes).
    Bytes frames;
    for (int j = 0; j < 100; ++j)
    {
        const Bytes pair = EncodePair(S::BITS_PER_SAMPLE_16, 0x10000000, 0x20000000, 0);
        frames.insert(frames.end(), pair.begin(), pair.end());
    }
    frames.push_back(0xFF); // part of a frame
    frames.push_back(0xFF);
    const Bytes bytes = Unit(S::BITS_PER_SAMPLE_16, 1, 5 * 480, frames);
    DravaneSmpte302Decoder decoder;
    const Qor::Sound sound = decoder.ConvertAuToSound(S(Audio(bytes)));
    // Only the whole frames count. The second sample, 0x20000000 over 2 to the power 31, decodes
    // to 0.25, and the converter gives 100 times 4 = 400 bytes.
    EXPECT_EQ(sound.GetSampleCount(), 100u);
    EXPECT_EQ(sound.GetChannel(1)[99], 0.25f);
    Qor::DravaneSmpte302ToPcmConverter converter;
    Zu::CSlice<unsigned char> pcm(bytes.size());
    converter.ConvertAuToPcmData(S(Audio(bytes)), pcm);
    EXPECT_EQ(pcm.GetSize(), 400u);
    // Shorter than a header, and an announced size of 0.
    for (const Bytes& tiny : {Bytes{0x09}, Bytes{0x00, 0x05, 0x00}, Unit(S::BITS_PER_SAMPLE_24, 4, 0, Bytes(56, 1))})
    {
        EXPECT_EQ(decoder.ConvertAuToSound(S(Audio(tiny))).GetSampleCount(), 0u);
        Zu::CSlice<unsigned char> out(tiny.size());
        converter.ConvertAuToPcmData(S(Audio(tiny)), out);
        EXPECT_EQ(out.GetSize(), 0u);
    }
}

// Two units at the reserved depth print the failure once and hand on no sound. The converter still
// emits one unit, with no data.
TEST(Smpte302, ReservedBitDepthGivesNothing)
{
    TestSupport::StdoutCapture capture;
    const Bytes bytes = Unit(S::BITS_PER_SAMPLE_RESERVED, 1, 40, Bytes(40, 0x55));
    DravaneSmpte302Decoder decoder;
    SoundSink sounds;
    decoder.Subscribe(Zu::MakeFunctor<&SoundSink::On>(&sounds));
    decoder.PutAu(Audio(bytes));
    decoder.PutAu(Audio(bytes));
    decoder.Drain();
    EXPECT_EQ(sounds.Count(), 0u);
    EXPECT_EQ(capture.Count("Smpte302DataExtractor: catastrophic failure"), 1u);

    Qor::DravaneSmpte302ToPcmConverter converter;
    PcmSink pcm;
    pcm.Attach(converter);
    converter.PutFragment(Whole(bytes, 900, 800));
    ASSERT_EQ(pcm.m_Units.size(), 1u);
    EXPECT_EQ(pcm.m_Units[0].GetSize(), 0u) << "an access unit with no data";
    pcm.Detach(converter);
    decoder.Unsubscribe(Zu::MakeFunctor<&SoundSink::On>(&sounds));
}

// The queue is given a 100 ms wait for room. Subscribing to the decoded codec calls back at once,
// exactly once.
TEST(Smpte302, FullQueueDropsAfterTheTimeout)
{
    TestSupport::StdoutCapture capture;
    DravaneSmpte302Decoder decoder;
    const unsigned long timeoutMs = 100;
    decoder.SetQueueTimeout(timeoutMs);
    int codec = 0;
    struct CodecSink
    {
        int* m_Codec;
        int m_Calls = 0;
        void On(Qor::AudioCodecInfo_t::Codec_e value)
        {
            *m_Codec = value;
            ++m_Calls;
        }
    } codecSink{&codec};
    decoder.SubscribeDecodedCodec(Zu::MakeFunctor<&CodecSink::On>(&codecSink));
    EXPECT_EQ(codec, 6);
    EXPECT_EQ(codecSink.m_Calls, 1);
    decoder.Drain(); // returns at once with nothing queued

    SoundSink sounds;
    sounds.m_Hold = true;
    decoder.Subscribe(Zu::MakeFunctor<&SoundSink::On>(&sounds));
    // 10 announced bytes make two 5-byte frames of 0x42. Each unit is told apart only by its PTS.
    const Bytes bytes = Unit(S::BITS_PER_SAMPLE_16, 1, 10, Bytes(10, 0x42));
    decoder.PutAu(Audio(bytes, 0)); // taken by the thread, which is then held
    ASSERT_TRUE(sounds.WaitHolding());
    // While the thread is parked on unit 0, units 1 to 90 are accepted with no failure.
    for (int i = 1; i <= 90; ++i)
    {
        decoder.PutAu(Audio(bytes, i));
    }
    EXPECT_EQ(capture.Count("Failed to queue"), 0u);
    const auto start = std::chrono::steady_clock::now();
    // This 92nd unit finds no room. PutAu waits out the 100 ms timeout, prints the failure and
    // drops the unit.
    decoder.PutAu(Audio(bytes, 91));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(timeoutMs));
    EXPECT_EQ(capture.Count("DravaneSmpte302Decoder:: Failed to queue frame"), 1u);
    sounds.Release();
    decoder.Drain();
    // Unit 0 plus the 90 queued units, handed on in PTS order 0 to 90.
    ASSERT_EQ(sounds.Count(), 91u);
    for (size_t i = 0; i < sounds.m_Sounds.size(); ++i)
    {
        EXPECT_EQ(sounds.m_Sounds[i].GetPts().GetBase(), i) << "in order; the 92nd unit is lost";
    }
    decoder.Unsubscribe(Zu::MakeFunctor<&SoundSink::On>(&sounds));
}

TEST(Smpte302, ConverterUnits)
{
    struct Case
    {
        const char* m_Name;
        S::BitsPerSample_e m_Bits;
        uint32_t m_Frames;
        uint32_t m_Trailing;
        size_t m_Out;
    };
    // Output sizes are frames times bytes per frame: 3 times 4, 4 times 5, and 2 times 6. Five
    // trailing bytes are fewer than a 7-byte frame and produce nothing.
    const Case cases[] = {
        {"16 bits, three frames", S::BITS_PER_SAMPLE_16, 3, 0, 12},
        {"20 bits, packed", S::BITS_PER_SAMPLE_20, 4, 0, 20},
        {"24 bits", S::BITS_PER_SAMPLE_24, 2, 0, 12},
        {"trailing bytes ignored", S::BITS_PER_SAMPLE_24, 2, 5, 12},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        Bytes frames;
        for (uint32_t j = 0; j < c.m_Frames; ++j)
        {
            // When j = 0 the samples are the negative full scale and nearly the positive one.
            // Status 0xA is set to show it does not reach the output.
            const Bytes pair = EncodePair(c.m_Bits, 0x80000000u >> j, 0x7FFFFF00u >> j, 0xA);
            frames.insert(frames.end(), pair.begin(), pair.end());
        }
        frames.insert(frames.end(), c.m_Trailing, 0x77);
        const Bytes bytes = Unit(c.m_Bits, 1, static_cast<uint32_t>(frames.size()), frames);
        Qor::DravaneSmpte302ToPcmConverter converter;
        PcmSink pcm;
        pcm.Attach(converter);
        // The unit split over two fragments of one PES packet.
        const size_t half = bytes.size() / 2;
        converter.PutFragment(Whole(Bytes(bytes.begin(), bytes.begin() + half), 3003, 1501));
        converter.PutFragment(Qor::Fragment(IpmxTest::Slice(Bytes(bytes.begin() + half, bytes.end())),
                                            Qor::Pcr::FromTimestamp(3003)));
        ASSERT_EQ(pcm.m_Units.size(), 1u);
        EXPECT_EQ(pcm.m_Units[0].GetSize(), c.m_Out);
        EXPECT_EQ(pcm.m_Units[0].GetPts().GetBase(), 3003u);
        EXPECT_EQ(pcm.m_Units[0].GetDts().GetBase(), 1501u);
        ASSERT_EQ(pcm.m_Info.size(), 1u);
        EXPECT_EQ(pcm.m_Info[0].codec, Qor::AudioCodecInfo_t::CODEC_SMPTE302M) << "passed on as the extractor said";
        const unsigned char* p = pcm.m_Units[0].GetData().GetData();
        if (c.m_Bits == S::BITS_PER_SAMPLE_20)
        {
            // 0x80000 then 0x7FFFF: bits back to back.
            EXPECT_EQ(Bytes(p, p + 5), (Bytes{0x80, 0x00, 0x07, 0xFF, 0xFF}));
        }
        else if (c.m_Bits == S::BITS_PER_SAMPLE_16)
        {
            // 0x8000 and 0x7FFF are the 16-bit forms of the first frame's two samples.
            EXPECT_EQ(Bytes(p, p + 4), (Bytes{0x80, 0x00, 0x7F, 0xFF}));
        }
        else
        {
            EXPECT_EQ(Bytes(p, p + 6), (Bytes{0x80, 0x00, 0x00, 0x7F, 0xFF, 0xFF}));
        }
        pcm.Detach(converter);
    }
    // A PES packet without data yields nothing.
    Qor::DravaneSmpte302ToPcmConverter converter;
    PcmSink pcm;
    pcm.Attach(converter);
    // A default AudioAccessUnit carries no data, so no unit is passed on.
    converter.ConvertToPcmAccessUnit(Qor::AudioAccessUnit());
    EXPECT_TRUE(pcm.m_Units.empty());
    pcm.Detach(converter);
}
