#include "QorDefragmenter.h"

namespace Qor
{
void AdtsDataExtractor::PutAu(const AccessUnit& unit)
{
    const AdtsFrame frame(unit.GetData(), unit.GetPts(), unit.GetDts());
    if (unit.GetSize() < AdtsFrame::HEADER_SIZE || !frame.HasSyncWord())
    {
        return;
    }
    AudioCodecInfo_t info;
    switch (frame.GetProfile())
    {
    case 0:
        info.codec = AudioCodecInfo_t::CODEC_AAC_MAIN;
        break;
    case 1:
        info.codec = AudioCodecInfo_t::CODEC_AAC_LC;
        break;
    default:
        info.codec = AudioCodecInfo_t::CODEC_NONE;
        break;
    }
    info.sampleRate = frame.GetSampleRate();
    info.channel = AudioCodecInfo_t::ChannelLayoutFromConfiguration(frame.GetChannelConfiguration());
    info.bitsPerSample = AudioCodecInfo_t::BITS_PER_SAMPLE_16;
    if (!m_HasInfo || info != m_Info)
    {
        m_Info = info;
        m_HasInfo = true;
        m_Delegate(m_Info);
    }
}
} // namespace Qor
