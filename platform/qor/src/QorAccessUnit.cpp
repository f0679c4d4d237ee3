/*
 * Converts between sample rates and the ADTS sampling_frequency_index, and builds a 7-byte ADTS
 * header from AudioCodecInfo_t. WriteHeader maps the codec to a profile, halves HE-AAC rates to
 * their core rate, looks up the index and checks the 13-bit frame length before writing any byte.
 */
#include "QorAccessUnit.h"

#include "ZuPrintf.h"

namespace Qor
{
namespace
{
// Indexed by sampling_frequency_index; the last three entries are reserved and read as 0, so the
// reverse lookup scans only the first 13.
const uint32_t ADTS_RATES[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// channel_configuration of a layout code (0: not describable by a configuration).
uint32_t ChannelConfiguration(uint32_t layout)
{
    // Configurations are tried from 1 upward, so the first match wins; a layout that matches none
    // yields 0.
    for (uint32_t configuration = 1; configuration <= 7; ++configuration)
    {
        if (AudioCodecInfo_t::ChannelLayoutFromConfiguration(configuration) == layout)
        {
            return configuration;
        }
    }
    return 0;
}
} // namespace

uint32_t AdtsFrame::GetSampleRate() const noexcept
{
    return ADTS_RATES[GetSamplingFrequencyIndex()];
}

int AdtsFrame::GetSamplingFrequencyIndex(uint32_t sampleRate) noexcept
{
    for (int index = 0; index < 13; ++index)
    {
        if (ADTS_RATES[index] == sampleRate)
        {
            return index;
        }
    }
    return -1;
}

bool AdtsFrame::WriteHeader(unsigned char* header, const AudioCodecInfo_t& info, uint64_t payloadSize)
{
    uint32_t profile = 0;
    uint32_t rate = info.sampleRate;
    switch (info.codec)
    {
    case AudioCodecInfo_t::CODEC_AAC_MAIN:
        profile = 0;
        break;
    case AudioCodecInfo_t::CODEC_AAC_LC:
        profile = 1;
        break;
    case AudioCodecInfo_t::CODEC_AAC_HE:
    case AudioCodecInfo_t::CODEC_AAC_HE_V2:
        profile = 1;
        // Example: HE-AAC at 48000 Hz is written as LC at 24000 Hz, index 6.
        rate /= 2;
        break;
    default:
        return false;
    }
    const int index = GetSamplingFrequencyIndex(rate);
    if (index < 0)
    {
        return false;
    }
    // Example: a payload of 8184 bytes gives 8191 and fits, while 8185 gives 8192 and is refused.
    const uint64_t length = payloadSize + HEADER_SIZE;
    if (length > MAX_FRAME_LENGTH)
    {
        Zu::MyPrintf("AdtsFrame::WriteHeader: an AAC unit of %llu bytes does not fit in an ADTS frame, dropped.",
                     static_cast<unsigned long long>(payloadSize));
        return false;
    }
    const uint32_t channels = ChannelConfiguration(info.channel);
    header[0] = 0xFF;
    header[1] = 0xF1; // MPEG-4, layer 0, no CRC
    header[2] = static_cast<unsigned char>((profile << 6) | (static_cast<uint32_t>(index) << 2) | ((channels >> 2) & 0x01));
    // The 3-bit channel configuration and the 13-bit length each straddle byte boundaries; 0x1F
    // and 0xFC carry buffer fullness 0x7FF and one raw data block.
    header[3] = static_cast<unsigned char>(((channels & 0x03) << 6) | ((length >> 11) & 0x03));
    header[4] = static_cast<unsigned char>((length >> 3) & 0xFF);
    header[5] = static_cast<unsigned char>(((length & 0x07) << 5) | 0x1F);
    header[6] = 0xFC;
    return true;
}
} // namespace Qor
