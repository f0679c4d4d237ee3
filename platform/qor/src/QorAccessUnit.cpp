#include "QorAccessUnit.h"

namespace Qor
{
uint32_t AdtsFrame::GetSampleRate() const noexcept
{
    static const uint32_t RATES[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                       16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    return RATES[GetSamplingFrequencyIndex()];
}
} // namespace Qor
