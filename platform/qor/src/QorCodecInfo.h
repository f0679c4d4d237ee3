#ifndef QOR_CODEC_INFO_H
#define QOR_CODEC_INFO_H

#include <cstdint>

namespace Qor
{
// What a picture looks like. Defaults: unknown pixel format, size 0 x 0, frame rate 0/1,
// chroma format 0, bit depth 1, scan structure 0 (unknown).
struct PictureInfo_t
{
    // Pixel formats of decoded pictures; the chroma and depth of each are given by
    // GetPictureChroma and GetPictureBitDepth.
    enum PixelFormat_e : int32_t
    {
        PIXEL_FORMAT_UNKNOWN = -1,
        PIXEL_FORMAT_YUV420P = 0,   // planar 4:2:0, 8 bits
        PIXEL_FORMAT_YUV422P = 1,   // planar 4:2:2, 8 bits
        PIXEL_FORMAT_YUV444P = 2,   // planar 4:4:4, 8 bits
        PIXEL_FORMAT_NV12 = 3,      // semi-planar 4:2:0, 8 bits
        PIXEL_FORMAT_UYVY = 4,      // packed 4:2:2, 8 bits
        PIXEL_FORMAT_YUV420P10 = 5, // planar 4:2:0, 10 bits
        PIXEL_FORMAT_YUV422P10 = 6, // planar 4:2:2, 10 bits
        PIXEL_FORMAT_YUV444P10 = 7, // planar 4:4:4, 10 bits
        PIXEL_FORMAT_P010 = 8,      // semi-planar 4:2:0, 10 bits
        PIXEL_FORMAT_V210 = 9,      // packed 4:2:2, 10 bits
        PIXEL_FORMAT_YUV422P12 = 10,// planar 4:2:2, 12 bits
        PIXEL_FORMAT_GRAY8 = 11,    // luma only, 8 bits
        PIXEL_FORMAT_RGB24 = 12,    // packed RGB 4:4:4, 8 bits
        PIXEL_FORMAT_RGBA = 13,     // packed RGB with alpha, 8 bits
        PIXEL_FORMAT_UYVA = 14      // packed 4:2:2 with alpha plane, 8 bits
    };

    // Scan structure values.
    enum ScanStructure_e : uint32_t
    {
        SCAN_UNKNOWN = 0,
        SCAN_PROGRESSIVE = 1,
        SCAN_SEGMENTED_FRAME = 2,
        SCAN_INTERLACED = 3
    };

    PixelFormat_e pixelFormat = PIXEL_FORMAT_UNKNOWN;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t frameRateNumerator = 0;
    uint64_t frameRateDenominator = 1;
    uint32_t chromaFormat = 0;
    uint32_t bitDepth = 1;
    uint32_t scanStructure = SCAN_UNKNOWN;

    bool operator==(const PictureInfo_t& other) const
    {
        return pixelFormat == other.pixelFormat && width == other.width && height == other.height &&
               frameRateNumerator == other.frameRateNumerator && frameRateDenominator == other.frameRateDenominator &&
               chromaFormat == other.chromaFormat && bitDepth == other.bitDepth && scanStructure == other.scanStructure;
    }
    bool operator!=(const PictureInfo_t& other) const
    {
        return !(*this == other);
    }
};

// Chroma format of a pixel format, coded as chroma_format_idc of the video coding standards:
// 0 luma only, 1 4:2:0, 2 4:2:2, 3 4:4:4. An unknown format gives 1 (4:2:0), the format of
// almost every coded stream this system carries.
uint8_t GetPictureChroma(int32_t pixelFormat);

// Bits per component of a pixel format; an unknown format gives 8.
uint16_t GetPictureBitDepth(int32_t pixelFormat);

// What a video stream carries. Default: no codec (3), progressive or unknown (interlace 0).
struct VideoCodecInfo_t
{
    enum Codec_e : int32_t
    {
        CODEC_UNKNOWN = 0, // treated as none
        CODEC_H264 = 1,
        CODEC_H265 = 2,
        CODEC_NONE = 3
    };

    Codec_e codec = CODEC_NONE;
    int32_t interlace = 0; // 1: interlaced
    PictureInfo_t picture;

    bool HasCodec() const
    {
        return codec == CODEC_H264 || codec == CODEC_H265;
    }

    bool operator==(const VideoCodecInfo_t& other) const
    {
        return codec == other.codec && interlace == other.interlace && picture == other.picture;
    }
    bool operator!=(const VideoCodecInfo_t& other) const
    {
        return !(*this == other);
    }
};

// What an audio stream carries. Default: no codec (12), sample rate 0, unknown channel layout
// and sample size (0).
//
// The channel layout is a code, not a count: 2 mono, 3 stereo, 4 three channels (3.0),
// 7 four (4.0), 8 five (5.0), 12 six (5.1), 13 eight (7.1); GetChannelCount turns it into the
// count (0 for an unknown code). The sample size is a code too (AudioBitsPerSample_e);
// GetBitsPerSample gives the bits.
struct AudioCodecInfo_t
{
    enum Codec_e : int32_t
    {
        CODEC_AAC_LC = 1,
        CODEC_AAC_HE = 2,
        CODEC_AAC_HE_V2 = 3,
        CODEC_AAC_MAIN = 4,
        CODEC_SMPTE302M = 6,
        CODEC_PCM = 11,
        CODEC_NONE = 12
    };

    enum ChannelLayout_e : uint32_t
    {
        CHANNEL_LAYOUT_UNKNOWN = 0,
        CHANNEL_LAYOUT_MONO = 2,
        CHANNEL_LAYOUT_STEREO = 3,
        CHANNEL_LAYOUT_3_0 = 4,
        CHANNEL_LAYOUT_4_0 = 7,
        CHANNEL_LAYOUT_5_0 = 8,
        CHANNEL_LAYOUT_5_1 = 12,
        CHANNEL_LAYOUT_7_1 = 13
    };

    enum AudioBitsPerSample_e : uint32_t
    {
        BITS_PER_SAMPLE_UNKNOWN = 0,
        BITS_PER_SAMPLE_16 = 1,
        BITS_PER_SAMPLE_20 = 2,
        BITS_PER_SAMPLE_24 = 3,
        BITS_PER_SAMPLE_32 = 4
    };

    Codec_e codec = CODEC_NONE;
    uint32_t sampleRate = 0; // Hz
    uint32_t channel = CHANNEL_LAYOUT_UNKNOWN;
    AudioBitsPerSample_e bitsPerSample = BITS_PER_SAMPLE_UNKNOWN;

    bool IsAac() const
    {
        return codec >= CODEC_AAC_LC && codec <= CODEC_AAC_MAIN;
    }

    // Channels of the layout code (0 when unknown).
    uint32_t GetChannelCount() const;

    // Bits per sample: 16, 20, 24, 32, or 0 when unknown.
    uint32_t GetBitsPerSample() const;

    // The layout code of an MPEG-4 channel configuration (ADTS channel_configuration 1 to 7);
    // 0 for any other.
    static uint32_t ChannelLayoutFromConfiguration(uint32_t configuration);

    // The layout code of a channel count: 0 or 1 channels mono, 2 or 3 stereo, 4 or 5 4.0,
    // 6 or 7 5.1, 8 and more 7.1.
    static uint32_t ChannelLayoutFromCount(uint32_t channels);

    // The sample-size code of a bit count (16, 20, 24, 32); unknown for any other.
    static AudioBitsPerSample_e BitsPerSampleFromBits(uint32_t bits);

    bool operator==(const AudioCodecInfo_t& other) const
    {
        return codec == other.codec && sampleRate == other.sampleRate && channel == other.channel &&
               bitsPerSample == other.bitsPerSample;
    }
    bool operator!=(const AudioCodecInfo_t& other) const
    {
        return !(*this == other);
    }
};
} // namespace Qor

#endif
