/*
 * Maps pixel formats to a chroma format code and bits per component, and converts audio
 * channel-layout and sample-size codes to and from plain numbers. The lookup switches fall to a
 * default for any value they do not list: chroma 1, depth 8, or 0 and unknown for audio.
 * ChannelLayoutFromCount instead puts every count on a known layout.
 */
#include "QorCodecInfo.h"

namespace Qor
{
uint8_t GetPictureChroma(int32_t pixelFormat)
{
    switch (pixelFormat)
    {
    case PictureInfo_t::PIXEL_FORMAT_GRAY8:
        // Luma only has chroma code 0.
        return 0;
    case PictureInfo_t::PIXEL_FORMAT_YUV422P:
    case PictureInfo_t::PIXEL_FORMAT_UYVY:
    case PictureInfo_t::PIXEL_FORMAT_YUV422P10:
    case PictureInfo_t::PIXEL_FORMAT_V210:
    case PictureInfo_t::PIXEL_FORMAT_YUV422P12:
    // UYVA's alpha does not change its chroma code, so it stays 4:2:2.
    case PictureInfo_t::PIXEL_FORMAT_UYVA:
        return 2;
    case PictureInfo_t::PIXEL_FORMAT_YUV444P:
    case PictureInfo_t::PIXEL_FORMAT_YUV444P10:
    // The RGB formats report 3, since every component is at full resolution.
    case PictureInfo_t::PIXEL_FORMAT_RGB24:
    case PictureInfo_t::PIXEL_FORMAT_RGBA:
        return 3;
    default: // the 4:2:0 formats and unknown ones
        return 1;
    }
}

uint16_t GetPictureBitDepth(int32_t pixelFormat)
{
    switch (pixelFormat)
    {
    case PictureInfo_t::PIXEL_FORMAT_YUV420P10:
    case PictureInfo_t::PIXEL_FORMAT_YUV422P10:
    case PictureInfo_t::PIXEL_FORMAT_YUV444P10:
    case PictureInfo_t::PIXEL_FORMAT_P010:
    case PictureInfo_t::PIXEL_FORMAT_V210:
        return 10;
    case PictureInfo_t::PIXEL_FORMAT_YUV422P12:
        return 12;
    default:
        // Every other format gets 8, RGBA, GRAY8 and unknown ones included.
        return 8;
    }
}

uint32_t AudioCodecInfo_t::GetChannelCount() const
{
    // channel holds a layout code, not a count, so STEREO, code 3, gives 2.
    switch (channel)
    {
    case CHANNEL_LAYOUT_MONO:
        return 1;
    case CHANNEL_LAYOUT_STEREO:
        return 2;
    case CHANNEL_LAYOUT_3_0:
        return 3;
    case CHANNEL_LAYOUT_4_0:
        return 4;
    case CHANNEL_LAYOUT_5_0:
        return 5;
    case CHANNEL_LAYOUT_5_1:
        return 6;
    case CHANNEL_LAYOUT_7_1:
        return 8;
    default:
        return 0;
    }
}

uint32_t AudioCodecInfo_t::GetBitsPerSample() const
{
    switch (bitsPerSample)
    {
    case BITS_PER_SAMPLE_16:
        return 16;
    case BITS_PER_SAMPLE_20:
        return 20;
    case BITS_PER_SAMPLE_24:
        return 24;
    case BITS_PER_SAMPLE_32:
        return 32;
    default:
        return 0;
    }
}

uint32_t AudioCodecInfo_t::ChannelLayoutFromConfiguration(uint32_t configuration)
{
    // The result is a code, not the configuration number: configuration 6 gives 12 (5.1), and 7
    // gives 13 (7.1, eight channels).
    switch (configuration)
    {
    case 1:
        return CHANNEL_LAYOUT_MONO;
    case 2:
        return CHANNEL_LAYOUT_STEREO;
    case 3:
        return CHANNEL_LAYOUT_3_0;
    case 4:
        return CHANNEL_LAYOUT_4_0;
    case 5:
        return CHANNEL_LAYOUT_5_0;
    case 6:
        return CHANNEL_LAYOUT_5_1;
    case 7:
        return CHANNEL_LAYOUT_7_1;
    default:
        return CHANNEL_LAYOUT_UNKNOWN;
    }
}
uint32_t AudioCodecInfo_t::ChannelLayoutFromCount(uint32_t channels)
{
    // A count without a layout of its own goes down to the next smaller one, and 0 goes up to
    // mono: 3 gives stereo, 5 gives 4.0, 7 gives 5.1, and 9 or more gives 7.1.
    if (channels <= 1)
    {
        return CHANNEL_LAYOUT_MONO;
    }
    if (channels <= 3)
    {
        return CHANNEL_LAYOUT_STEREO;
    }
    if (channels <= 5)
    {
        return CHANNEL_LAYOUT_4_0;
    }
    if (channels <= 7)
    {
        return CHANNEL_LAYOUT_5_1;
    }
    return CHANNEL_LAYOUT_7_1;
}

AudioCodecInfo_t::AudioBitsPerSample_e AudioCodecInfo_t::BitsPerSampleFromBits(uint32_t bits)
{
    switch (bits)
    {
    case 16:
        return BITS_PER_SAMPLE_16;
    case 20:
        return BITS_PER_SAMPLE_20;
    case 24:
        return BITS_PER_SAMPLE_24;
    case 32:
        return BITS_PER_SAMPLE_32;
    // Any other bit count, 8 included, is unknown.
    default:
        return BITS_PER_SAMPLE_UNKNOWN;
    }
}
} // namespace Qor
