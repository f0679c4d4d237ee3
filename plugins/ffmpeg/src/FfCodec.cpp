/*
 * Translates the media library's stream descriptions into the framework's video and audio codec
 * records, and reshapes H.264/H.265 and AAC bytes between the forms the two sides use. VideoInfo
 * and AudioInfo each return a default record for codecs they do not handle. ToAnnexB,
 * HasParameterSets and ParameterSets all start from Qor::AnnexB::FindNals, so they agree on where
 * NAL units begin. IsParameterSet is the single test of which NAL types count as parameter sets.
 * AudioSpecificConfig repacks ADTS header fields into the two-byte config.
 */
#include "FfCodec.h"

#include "QorAnnexB.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
}

namespace FfCodec
{
namespace
{
// Full-range (J) variants share the layout of their limited-range counterparts, so both map to one
// framework format. Any format not listed, including big-endian 10-bit ones, becomes UNKNOWN.
Qor::PictureInfo_t::PixelFormat_e PixelFormat(int format)
{
    switch (format)
    {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        return Qor::PictureInfo_t::PIXEL_FORMAT_YUV420P;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        return Qor::PictureInfo_t::PIXEL_FORMAT_YUV422P;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
        return Qor::PictureInfo_t::PIXEL_FORMAT_YUV444P;
    case AV_PIX_FMT_NV12:
        return Qor::PictureInfo_t::PIXEL_FORMAT_NV12;
    case AV_PIX_FMT_UYVY422:
        return Qor::PictureInfo_t::PIXEL_FORMAT_UYVY;
    case AV_PIX_FMT_YUV420P10LE:
        return Qor::PictureInfo_t::PIXEL_FORMAT_YUV420P10;
    case AV_PIX_FMT_YUV422P10LE:
        return Qor::PictureInfo_t::PIXEL_FORMAT_YUV422P10;
    case AV_PIX_FMT_YUV444P10LE:
        return Qor::PictureInfo_t::PIXEL_FORMAT_YUV444P10;
    case AV_PIX_FMT_P010LE:
        return Qor::PictureInfo_t::PIXEL_FORMAT_P010;
    default:
        return Qor::PictureInfo_t::PIXEL_FORMAT_UNKNOWN;
    }
}

// For H.265 the three consecutive types starting at VPS count. For H.264 the SPS type and the one
// after it count. HasParameterSets relies on these runs being contiguous to turn a type into a bit
// index.
bool IsParameterSet(uint8_t header, bool hevc)
{
    if (hevc)
    {
        const uint8_t type = Qor::AnnexB::HevcNalType(header);
        return type >= Qor::AnnexB::HEVC_NAL_VPS && type <= Qor::AnnexB::HEVC_NAL_VPS + 2;
    }
    const uint8_t type = Qor::AnnexB::AvcNalType(header);
    return type == Qor::AnnexB::AVC_NAL_SPS || type == Qor::AnnexB::AVC_NAL_SPS + 1;
}
} // namespace

Qor::VideoCodecInfo_t VideoInfo(const AVStream* stream)
{
    Qor::VideoCodecInfo_t info;
    const AVCodecParameters* parameters = stream->codecpar;
    if (parameters->codec_id == AV_CODEC_ID_H264)
    {
        info.codec = Qor::VideoCodecInfo_t::CODEC_H264;
    }
    else if (parameters->codec_id == AV_CODEC_ID_HEVC)
    {
        info.codec = Qor::VideoCodecInfo_t::CODEC_H265;
    }
    else
    {
        return info;
    }
    info.picture.width = parameters->width > 0 ? static_cast<uint32_t>(parameters->width) : 0;
    info.picture.height = parameters->height > 0 ? static_cast<uint32_t>(parameters->height) : 0;
    // The average rate is preferred and the base rate is the fallback. When neither has a positive
    // numerator and denominator, the record keeps its default rate.
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0)
    {
        rate = stream->r_frame_rate;
    }
    if (rate.num > 0 && rate.den > 0)
    {
        info.picture.frameRateNumerator = static_cast<uint64_t>(rate.num);
        info.picture.frameRateDenominator = static_cast<uint64_t>(rate.den);
    }
    info.picture.pixelFormat = PixelFormat(parameters->format);
    info.picture.chromaFormat = Qor::GetPictureChroma(info.picture.pixelFormat);
    info.picture.bitDepth = Qor::GetPictureBitDepth(info.picture.pixelFormat);
    // Only a known field order changes the scan structure; unknown or unset orders leave the
    // record's defaults.
    switch (parameters->field_order)
    {
    case AV_FIELD_PROGRESSIVE:
        info.picture.scanStructure = Qor::PictureInfo_t::SCAN_PROGRESSIVE;
        break;
    case AV_FIELD_TT:
    case AV_FIELD_BB:
    case AV_FIELD_TB:
    case AV_FIELD_BT:
        info.picture.scanStructure = Qor::PictureInfo_t::SCAN_INTERLACED;
        info.interlace = 1;
        break;
    default:
        break;
    }
    return info;
}

Qor::AudioCodecInfo_t AudioInfo(const AVCodecParameters* parameters)
{
    Qor::AudioCodecInfo_t info;
    if (parameters->codec_id != AV_CODEC_ID_AAC)
    {
        return info;
    }
    // Either the profile or the object type in the top five bits of the extradata selects the
    // codec. The checks run Main, HE v2, HE in that order, so the first match wins and anything
    // else counts as LC.
    int objectType = 0;
    if (parameters->extradata != nullptr && parameters->extradata_size >= 2)
    {
        objectType = parameters->extradata[0] >> 3;
    }
    if (parameters->profile == FF_PROFILE_AAC_MAIN || objectType == 1)
    {
        info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_MAIN;
    }
    else if (parameters->profile == FF_PROFILE_AAC_HE_V2 || objectType == 29)
    {
        info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_HE_V2;
    }
    else if (parameters->profile == FF_PROFILE_AAC_HE || objectType == 5)
    {
        info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_HE;
    }
    else
    {
        info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
    }
    info.sampleRate = parameters->sample_rate > 0 ? static_cast<uint32_t>(parameters->sample_rate) : 0;
    const int channels = parameters->ch_layout.nb_channels;
    // Channel counts as MPEG-4 channel configurations (8 channels is configuration 7).
    const uint32_t configuration = channels == 8 ? 7 : (channels >= 1 && channels <= 6 ? static_cast<uint32_t>(channels) : 0);
    // For example, 2 channels give configuration 2 and 8 give 7, while 7, or more than 8, give 0.
    info.channel = Qor::AudioCodecInfo_t::ChannelLayoutFromConfiguration(configuration);
    info.bitsPerSample = Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16;
    return info;
}

// Whenever FindNals reports any NAL unit, the Annex B path is taken and WriteCanonical makes every
// start code four bytes. Only otherwise is the input read as length-prefixed.
bool ToAnnexB(const unsigned char* data, size_t size, std::vector<unsigned char>& out)
{
    out.clear();
    std::vector<Qor::AnnexB::Nal_t> nals;
    Qor::AnnexB::FindNals(data, size, nals);
    if (!nals.empty())
    {
        out.resize(Qor::AnnexB::CanonicalSize(nals));
        Qor::AnnexB::WriteCanonical(data, nals, out.data());
        return true;
    }
    // Four-byte lengths in front of each NAL unit.
    size_t pos = 0;
    // Worked case: 00 00 00 05 followed by five bytes yields 00 00 00 01 and the same five bytes,
    // nine in and nine out. A zero length, or one running past the end, fails and empties out.
    while (pos + 4 <= size)
    {
        const size_t length = (static_cast<size_t>(data[pos]) << 24) | (static_cast<size_t>(data[pos + 1]) << 16) |
                              (static_cast<size_t>(data[pos + 2]) << 8) | data[pos + 3];
        pos += 4;
        if (length == 0 || length > size - pos)
        {
            out.clear();
            return false;
        }
        static const unsigned char START[4] = {0, 0, 0, 1};
        out.insert(out.end(), START, START + 4);
        out.insert(out.end(), data + pos, data + pos + length);
        pos += length;
    }
    // Success also needs the prefixes to cover every byte: fewer than four leftover bytes end the
    // loop with pos short of size and give false.
    return !out.empty() && pos == size;
}

bool HasParameterSets(const unsigned char* data, size_t size, bool hevc)
{
    std::vector<Qor::AnnexB::Nal_t> nals;
    Qor::AnnexB::FindNals(data, size, nals);
    unsigned found = 0;
    for (const Qor::AnnexB::Nal_t& nal : nals)
    {
        if (nal.size == 0)
        {
            continue;
        }
        const uint8_t header = data[nal.offset];
        if (!IsParameterSet(header, hevc))
        {
            continue;
        }
        // Each parameter-set type becomes a bit: H.264 SPS is bit 0 and PPS bit 1; H.265 VPS, SPS
        // and PPS are bits 0 to 2. An SPS plus a PPS give 3 and satisfy H.264, while two SPS units
        // give only 1.
        const unsigned index = hevc ? Qor::AnnexB::HevcNalType(header) - Qor::AnnexB::HEVC_NAL_VPS
                                    : Qor::AnnexB::AvcNalType(header) - Qor::AnnexB::AVC_NAL_SPS;
        found |= 1u << index;
    }
    return found == (hevc ? 7u : 3u);
}

std::vector<unsigned char> ParameterSets(const unsigned char* data, size_t size, bool hevc)
{
    std::vector<Qor::AnnexB::Nal_t> nals;
    Qor::AnnexB::FindNals(data, size, nals);
    std::vector<Qor::AnnexB::Nal_t> sets;
    for (const Qor::AnnexB::Nal_t& nal : nals)
    {
        if (nal.size != 0 && IsParameterSet(data[nal.offset], hevc))
        {
            sets.push_back(nal);
        }
    }
    std::vector<unsigned char> out(Qor::AnnexB::CanonicalSize(sets));
    if (!out.empty())
    {
        Qor::AnnexB::WriteCanonical(data, sets, out.data());
    }
    return out;
}

std::vector<unsigned char> AudioSpecificConfig(const unsigned char* adts)
{
    // The ADTS profile field is the object type minus one, and the channel configuration straddles
    // bytes 2 and 3. Example: profile bits 01, frequency index 4 and 2 channels give object type
    // 2. The output bytes are then (2<<3)|(4>>1)=0x12 and ((4&1)<<7)|(2<<3)=0x10.
    const unsigned objectType = static_cast<unsigned>(adts[2] >> 6) + 1;
    const unsigned frequencyIndex = (adts[2] >> 2) & 0x0F;
    const unsigned channels = static_cast<unsigned>(((adts[2] & 0x01) << 2) | (adts[3] >> 6));
    return {static_cast<unsigned char>((objectType << 3) | (frequencyIndex >> 1)),
            static_cast<unsigned char>(((frequencyIndex & 1) << 7) | (channels << 3))};
}
} // namespace FfCodec
