/*
 * Implements layout channel counts, zero-filled Sound buffers, reading of SMPTE 302M units, their
 * reassembly from PES fragments, and the decoders' locked subscriber list. Fragments go into
 * Smpte302Defragmenter::PutFragment, which hands whole Smpte302Au units to its delegate.
 * Smpte302DataExtractor::PutAu reads each unit's header into codec information and passes the unit
 * on. Subscribe, Unsubscribe, NotifySound and the destructor of AudioDecoder all hold one
 * recursive mutex.
 */
#include "QorAudio.h"

#include <algorithm>
#include <cstring>

namespace Qor
{
// ---- SoundInfo_t / Sound ---------------------------------------------------------------------
uint32_t SoundInfo_t::GetChannelCount(uint32_t layout)
{
    switch (layout)
    {
    case SOUND_LAYOUT_STEREO:
        return 2;
    case SOUND_LAYOUT_QUAD:
        return 4;
    case SOUND_LAYOUT_5_1:
        return 6;
    case SOUND_LAYOUT_7_1:
        return 8;
    default:
        return 0;
    }
}

Sound::Sound(uint64_t samples, const SoundInfo_t& info, const Pcr& pts)
    : m_Samples(samples)
    , m_Channels(SoundInfo_t::GetChannelCount(info.channelLayout))
    , m_Info(info)
    , m_Pts(pts)
{
    // An unknown layout gives 0 channels: no buffer is allocated and the sample count is zeroed so
    // GetChannel and GetSampleCount agree on an empty sound.
    const uint64_t total = m_Samples * m_Channels;
    if (total != 0)
    {
        m_Data = Zu::CSlice<float>(total);
        std::fill(m_Data.begin(), m_Data.end(), 0.0f);
    }
    else
    {
        m_Samples = 0;
    }
}

// ---- Smpte302Au ------------------------------------------------------------------------------
uint64_t Smpte302Au::GetSampleCount() const
{
    // Two pairs at 24 bits give a stride of 14 bytes; a header announcing 1400 bytes over 1400
    // held gives 100 frames, but with only 700 bytes held it gives 50. The reserved depth makes
    // the stride 0.
    const uint64_t stride = static_cast<uint64_t>(GetPairCount()) * GetInFrameSize();
    if (!HasHeader() || stride == 0)
    {
        return 0;
    }
    const uint64_t held = GetSize() - HEADER_SIZE;
    return std::min<uint64_t>(GetAudioPacketSize(), held) / stride;
}

AudioCodecInfo_t Smpte302Au::GetCodecInfo() const
{
    AudioCodecInfo_t info;
    info.codec = AudioCodecInfo_t::CODEC_SMPTE302M;
    info.sampleRate = SAMPLE_RATE;
    info.channel = AudioCodecInfo_t::ChannelLayoutFromCount(GetNumChannels());
    info.bitsPerSample = AudioCodecInfo_t::BitsPerSampleFromBits(GetBits(GetBitsPerSample()));
    return info;
}

// ---- Smpte302Defragmenter --------------------------------------------------------------------
void Smpte302Defragmenter::Reset()
{
    m_Active = false;
    m_Partial.clear();
}

void Smpte302Defragmenter::Emit(const Zu::CSlice<unsigned char>& data)
{
    Smpte302Au unit(AccessUnit(data, m_Pts, m_Dts));
    // The unit already holds its bytes (a view or a copy of m_Partial), so clearing here is safe;
    // doing it before the delegate leaves a fresh state should the delegate call back in.
    Reset();
    m_Delegate(unit);
}

void Smpte302Defragmenter::PutFragment(const Fragment& fragment)
{
    // A new PES packet or lost data ends any unit in progress, and a unit still incomplete is
    // counted as dropped.
    if ((fragment.GetFlags() & Fragment::FLAG_DISCONTINUITY) != 0 || fragment.IsUnitStart())
    {
        if (m_Active)
        {
            ++m_Dropped;
        }
        Reset();
        if (!fragment.IsUnitStart())
        {
            return; // the rest of a damaged PES packet
        }
        m_Active = true;
        m_Pts = fragment.GetPts();
        m_Dts = fragment.GetDts();
    }
    // After Emit m_Active is false, so the rest of that PES packet is ignored.
    if (!m_Active || fragment.GetSize() == 0)
    {
        return;
    }
    const Zu::CSlice<unsigned char>& data = fragment.GetData();
    if (m_Partial.empty() && data.GetSize() >= Smpte302Au::HEADER_SIZE)
    {
        // Header bytes 0x05 0x78 announce 1400 bytes, so the whole unit is 1404 bytes.
        const uint64_t whole = Smpte302Au::HEADER_SIZE + ((static_cast<uint64_t>(data[0]) << 8) | data[1]);
        if (data.GetSize() >= whole)
        {
            Emit(data.Head(whole));
            return;
        }
    }
    // The header itself may straddle fragments, so bytes are gathered until at least four are in.
    m_Partial.insert(m_Partial.end(), data.begin(), data.end());
    if (m_Partial.size() < Smpte302Au::HEADER_SIZE)
    {
        return;
    }
    const uint64_t whole = Smpte302Au::HEADER_SIZE + ((static_cast<uint64_t>(m_Partial[0]) << 8) | m_Partial[1]);
    if (m_Partial.size() >= whole)
    {
        Emit(Zu::CSlice<unsigned char>::CopyOf(m_Partial.data(), whole));
    }
}

// ---- Smpte302DataExtractor -------------------------------------------------------------------
void Smpte302DataExtractor::PutAu(const AccessUnit& unit)
{
    const Smpte302Au au(unit);
    if (!au.HasHeader())
    {
        return;
    }
    const AudioCodecInfo_t info = au.GetCodecInfo();
    // Subscribers hear new information before the unit that carries it.
    if (!m_HasInfo || info != m_Info)
    {
        m_HasInfo = true;
        m_Info = info;
        m_InfoDelegate(m_Info);
    }
    m_UnitDelegate(AudioAccessUnit(unit, m_Info, m_Info.sampleRate));
}

// ---- AudioDecoder ----------------------------------------------------------------------------
AudioDecoder::~AudioDecoder()
{
    // Waits for any NotifySound in progress, then clears, so no subscriber is called after
    // destruction; the mutex is recursive so a subscriber may unsubscribe from inside NotifySound
    // on the same thread.
    std::lock_guard<std::recursive_mutex> lock(m_SoundLock);
    m_SoundDelegate.Clear();
}

void AudioDecoder::Subscribe(const SoundFunctor_t& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_SoundLock);
    m_SoundDelegate.Subscribe(functor);
}

void AudioDecoder::Unsubscribe(const SoundFunctor_t& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_SoundLock);
    m_SoundDelegate.Unsubscribe(functor);
}

void AudioDecoder::NotifySound(const Sound& sound)
{
    std::lock_guard<std::recursive_mutex> lock(m_SoundLock);
    m_SoundDelegate(sound);
}
} // namespace Qor
