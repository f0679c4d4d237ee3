/*
 * Turns route access units into NDI frame records. VideoToNdiFrame scans each H.264 or HEVC unit
 * for parameter sets, keeps the newest of each kind as extra data and reads picture details from a
 * changed SPS. AudioToNdiFrame wraps each AAC unit with a two-byte AudioSpecificConfig. Both take
 * times either from the unit's own clocks or as 90 kHz ticks, convert them to 100 ns units and
 * build one header. Each new record goes through Publish, which frees it when nobody subscribes;
 * video units that arrive before codec information are dropped.
 */
#include "NdiConverter.h"

#include "NdiSdk.h"

#include "ZuPrintf.h"

#include <algorithm>
#include <climits>

namespace Qor
{
namespace
{
// Room behind the payload of a new frame, as decoders like it.
const uint64_t PAYLOAD_PADDING = 192;
// Every AAC frame is declared to hold this many samples; the converter never counts them.
const uint32_t AAC_SAMPLES_PER_FRAME = 1024;

// Saturates rather than wraps: 5,000,000,000 becomes INT32_MAX, while 30000 stays 30000.
int32_t ClampToInt(uint64_t value)
{
    return static_cast<int32_t>(std::min<uint64_t>(value, INT32_MAX));
}

// An invalid time becomes 0; a valid one has its base read as 90 kHz ticks.
int64_t To100ns(const Pcr& time)
{
    return time.IsValid() ? static_cast<int64_t>(VideoToNdiFrame::ConvertRtpTimestampTo100nsUnits(time.GetBase())) : 0;
}

// Hands the frame on; without a subscriber nobody would free it.
void Publish(Zu::CDelegate<void(const NdiFrame_t&)>& delegate, const NdiFrame_t& frame)
{
    if (delegate.GetCount() == 0)
    {
        DestroyNdiFrameRecord(frame);
        return;
    }
    delegate(frame);
}
} // namespace

VideoToNdiFrame::VideoToNdiFrame()
    : m_HasSequence(false)
    , m_Refused(false)
{
}

VideoToNdiFrame::~VideoToNdiFrame() = default;

// Scales by 10,000,000 / 90,000, so 90,000 ticks (one second) give 10,000,000 units; multiplying
// before dividing keeps the fraction of a tick that dividing first would lose.
uint64_t VideoToNdiFrame::ConvertRtpTimestampTo100nsUnits(uint64_t ticks)
{
    return ticks * 10000000ull / 90000ull;
}

int64_t VideoToNdiFrame::TicksTo100ns(int64_t ticks)
{
    // The same ratio reduced to 1000/9 for signed ticks: 9 ticks give 1000 units and -90 give
    // -10000.
    return ticks * 1000 / 9;
}

void VideoToNdiFrame::ReceiveAccessUnit(const AccessUnit& unit)
{
    // Times from the unit's own clocks.
    Convert(unit, To100ns(unit.GetPts()), To100ns(unit.GetDecodingTime()));
}

void VideoToNdiFrame::ReceiveAccessUnit(const AccessUnit& unit, int64_t pts, int64_t dts)
{
    Convert(unit, TicksTo100ns(pts), TicksTo100ns(dts));
}

void VideoToNdiFrame::ReceiveCodecInfo(const VideoCodecInfo_t& info)
{
    m_Info = info;
}

void VideoToNdiFrame::Subscribe(const FrameFunctor_t& functor)
{
    m_Delegate.Subscribe(functor);
}

void VideoToNdiFrame::Unsubscribe(const FrameFunctor_t& functor)
{
    m_Delegate.Unsubscribe(functor);
}

void VideoToNdiFrame::Convert(const AccessUnit& unit, int64_t pts, int64_t dts)
{
    // Without codec information the unit is dropped; m_Refused lets the message appear once per
    // run of such units and is cleared by the next unit that passes.
    if (!m_Info.HasCodec())
    {
        if (!m_Refused)
        {
            m_Refused = true;
            Zu::MyPrintf("Access unit not AVC or HEVC.");
        }
        return;
    }
    m_Refused = false;
    // Any codec other than H.265 is parsed as H.264.
    const bool hevc = m_Info.codec == VideoCodecInfo_t::CODEC_H265;
    const unsigned char* data = unit.GetData().GetData();
    const uint64_t size = unit.GetSize();
    // The size fields are 32-bit, so a unit whose buffer (payload, current extra data and padding)
    // would not fit is dropped without a message.
    if (size + m_ExtraData.size() + PAYLOAD_PADDING > UINT32_MAX)
    {
        return;
    }
    AnnexB::FindNals(data, size, m_Nals);
    // Emptied for each unit so that only this unit's sets count as new.
    for (std::vector<unsigned char>& set : m_Sets)
    {
        set.clear();
    }
    static const unsigned char START[4] = {0, 0, 0, 1};
    const unsigned char* sps = nullptr;
    uint64_t spsSize = 0;
    for (const AnnexB::Nal_t& nal : m_Nals)
    {
        const unsigned char* bytes = data + nal.offset;
        const uint8_t type = hevc ? AnnexB::HevcNalType(bytes[0]) : AnnexB::AvcNalType(bytes[0]);
        // Slots follow VPS, SPS, PPS: HEVC types 32, 33 and 34 go to 0, 1 and 2, while AVC type 7
        // goes to 1 and 8 to 2, so slot 0 stays empty for AVC; other NAL types are skipped.
        int slot = -1;
        if (hevc)
        {
            slot = type >= 32 && type <= 34 ? type - 32 : -1;
        }
        else
        {
            slot = type == 7 ? 1 : (type == 8 ? 2 : -1);
        }
        if (slot < 0)
        {
            continue;
        }
        // Only the unit's first SPS is parsed, but every set is kept.
        if (slot == 1 && sps == nullptr)
        {
            sps = bytes;
            spsSize = nal.size;
        }
        // Sets of one kind are appended, each behind a start code, so a unit with two PPS stores
        // both.
        m_Sets[slot].insert(m_Sets[slot].end(), START, START + 4);
        m_Sets[slot].insert(m_Sets[slot].end(), bytes, bytes + nal.size);
    }
    // Parsed only when the bytes differ from the last SPS seen; m_LastSps is updated even when
    // parsing fails, so a bad SPS is not retried until it changes, and the earlier sequence stays
    // in use.
    if (sps != nullptr && !std::equal(sps, sps + spsSize, m_LastSps.begin(), m_LastSps.end()))
    {
        m_LastSps.assign(sps, sps + spsSize);
        SequenceInfo_t sequence;
        if (hevc ? ReadHevcSps(sps, spsSize, sequence) : ReadAvcSps(sps, spsSize, sequence))
        {
            m_Sequence = sequence;
            m_HasSequence = true;
        }
    }
    // New parameter sets go with the very unit that brings them, so a receiver can start
    // decoding at the first key frame; a kind the unit does not bring stays as it was.
    bool changed = false;
    for (size_t kind = 0; kind < 3; ++kind)
    {
        if (!m_Sets[kind].empty())
        {
            // Swapped instead of copied; the old bytes left in m_Sets are cleared at the start of
            // the next unit.
            m_Stored[kind].swap(m_Sets[kind]);
            changed = true;
        }
    }
    if (changed)
    {
        // Rebuilt only on change and in slot order, so the extra data reads VPS, SPS, PPS.
        m_ExtraData.clear();
        for (const std::vector<unsigned char>& set : m_Stored)
        {
            m_ExtraData.insert(m_ExtraData.end(), set.begin(), set.end());
        }
    }

    const PictureInfo_t& picture = m_HasSequence ? m_Sequence.picture : m_Info.picture;
    VideoFrame_t view{};
    view.format = hevc ? VIDEO_FORMAT_HEVC : VIDEO_FORMAT_H264;
    view.fourcc = VideoToNdiVideoConvert(view.format);
    view.width = picture.width;
    view.height = picture.height;
    view.frameRateNumerator = ClampToInt(picture.frameRateNumerator);
    // A zero numerator forces a zero denominator, so an unknown rate reads 0/0 rather than 0/n.
    view.frameRateDenominator = ClampToInt(picture.frameRateNumerator != 0 ? picture.frameRateDenominator : 0);
    switch (picture.scanStructure)
    {
    case PictureInfo_t::SCAN_PROGRESSIVE:
        view.frameFormatType = NDI_SDK_FRAME_FORMAT_PROGRESSIVE;
        break;
    case PictureInfo_t::SCAN_INTERLACED:
        view.frameFormatType = NDI_SDK_FRAME_FORMAT_INTERLEAVED;
        break;
    default:
        view.frameFormatType = static_cast<int32_t>(NDI_NO_FOURCC);
        break;
    }
    // With no parsed SPS and a zero width or height, the ratio stays at the 0 set by value
    // initialization.
    if (m_HasSequence)
    {
        view.pictureAspectRatio = m_Sequence.GetDisplayAspectRatio();
    }
    else if (picture.width != 0 && picture.height != 0)
    {
        view.pictureAspectRatio = static_cast<float>(picture.width) / static_cast<float>(picture.height);
    }
    view.presentationTime = pts;
    view.decodingTime = dts;
    // Flag 1 marks a random access unit.
    view.flags = AnnexB::IsRandomAccess(data, size, hevc) ? 1 : 0;
    // The view only borrows the unit's bytes; CloneVideoFrame copies payload and extra data into a
    // new record that the subscriber owns.
    view.planes[0] = const_cast<unsigned char*>(data);
    view.compressedSize = static_cast<uint32_t>(size);
    view.dataSize = static_cast<uint32_t>(size + m_ExtraData.size() + PAYLOAD_PADDING);
    view.extraData = m_ExtraData.empty() ? nullptr : m_ExtraData.data();
    view.extraDataSize = static_cast<uint32_t>(m_ExtraData.size());
    // A clone that fails, for instance over the buffer limit, is dropped.
    VideoFrame_t* frame = CloneVideoFrame(view);
    if (frame != nullptr)
    {
        Publish(m_Delegate, NdiFrame_t{NDI_FRAME_VIDEO, frame});
    }
}

AudioToNdiFrame::AudioToNdiFrame()
    : m_ExtraData{0, 0}
{
}

AudioToNdiFrame::~AudioToNdiFrame() = default;

void AudioToNdiFrame::ReceiveCodecInfo(const AudioCodecInfo_t& info)
{
    m_Info = info;
}

void AudioToNdiFrame::Subscribe(const FrameFunctor_t& functor)
{
    m_Delegate.Subscribe(functor);
}

void AudioToNdiFrame::Unsubscribe(const FrameFunctor_t& functor)
{
    m_Delegate.Unsubscribe(functor);
}

void AudioToNdiFrame::MakeAudioSpecificConfig(const AudioCodecInfo_t& info, unsigned char config[2])
{
    const uint32_t objectType = info.codec == AudioCodecInfo_t::CODEC_AAC_MAIN ? 1 : 2;
    int index = AdtsFrame::GetSamplingFrequencyIndex(info.sampleRate);
    if (index < 0)
    {
        index = 3; // 48 kHz
    }
    uint32_t configuration = 2;
    // Configuration 2 remains when no configuration from 1 to 7 maps to the layout.
    for (uint32_t c = 1; c <= 7; ++c)
    {
        if (AudioCodecInfo_t::ChannelLayoutFromConfiguration(c) == info.channel)
        {
            configuration = c;
            break;
        }
    }
    const uint32_t frequency = static_cast<uint32_t>(index);
    // Five bits of object type, four of frequency index split over both bytes, then four of
    // channel configuration; low complexity (2), index 3 and configuration 2 give 0x11, 0x90.
    config[0] = static_cast<unsigned char>((objectType << 3) | (frequency >> 1));
    config[1] = static_cast<unsigned char>(((frequency & 1) << 7) | (configuration << 3));
}

void AudioToNdiFrame::ReceiveAccessUnit(const AccessUnit& unit)
{
    Convert(unit, To100ns(unit.GetPts()), To100ns(unit.GetDecodingTime()));
}

void AudioToNdiFrame::ReceiveAccessUnit(const AccessUnit& unit, int64_t pts, int64_t dts)
{
    Convert(unit, VideoToNdiFrame::TicksTo100ns(pts), VideoToNdiFrame::TicksTo100ns(dts));
}

void AudioToNdiFrame::Convert(const AccessUnit& unit, int64_t pts, int64_t dts)
{
    // An AudioAccessUnit replaces the stored codec information, so later plain units reuse it.
    const AudioAccessUnit* audio = dynamic_cast<const AudioAccessUnit*>(&unit);
    if (audio != nullptr)
    {
        m_Info = audio->GetCodecInfo();
    }
    // Non-AAC units and units too large for the 32-bit size fields are dropped silently.
    if (!m_Info.IsAac() || unit.GetSize() > INT32_MAX)
    {
        return;
    }
    // Rebuilt for each unit because m_Info may change with every unit.
    MakeAudioSpecificConfig(m_Info, m_ExtraData);
    AudioFrame_t* frame = new AudioFrame_t();
    frame->format = AUDIO_FORMAT_COMPRESSED;
    frame->fourcc = NDI_COMPRESSED_AUDIO_FOURCC;
    // Falls back to the configuration bits of the config: with 0x90, (0x90 >> 3) & 0x0F gives 2.
    frame->channelCount = m_Info.GetChannelCount() != 0 ? m_Info.GetChannelCount() : (m_ExtraData[1] >> 3) & 0x0F;
    frame->samples = AAC_SAMPLES_PER_FRAME;
    frame->sampleRate = m_Info.sampleRate;
    frame->presentationTime = pts;
    frame->decodingTime = dts;
    // Every AAC frame carries flag 1, the bit video uses for random access units.
    frame->flags = 1;
    frame->compressedSize = static_cast<uint32_t>(unit.GetSize());
    frame->dataSize = frame->compressedSize;
    // An empty unit leaves channels[0] null, which DestroyAudioFrame accepts.
    if (frame->compressedSize != 0)
    {
        frame->channels[0] = new unsigned char[frame->compressedSize];
        std::copy(unit.GetData().GetData(), unit.GetData().GetData() + frame->compressedSize, frame->channels[0]);
    }
    // The record gets its own copy of the config, freed by DestroyAudioFrame with the rest.
    frame->extraData = new unsigned char[sizeof(m_ExtraData)];
    std::copy(m_ExtraData, m_ExtraData + sizeof(m_ExtraData), frame->extraData);
    frame->extraDataSize = sizeof(m_ExtraData);
    Publish(m_Delegate, NdiFrame_t{NDI_FRAME_AUDIO, frame});
}
} // namespace Qor
