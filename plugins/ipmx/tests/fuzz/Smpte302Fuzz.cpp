// SMPTE 302M units from anywhere: the decoder's and the converter's conversions on units of
// exactly the size received, and the defragmenter on the same bytes cut into two fragments.

#include "DravaneSmpte302Decoder.h"
#include "DravaneSmpte302ToPcmConverter.h"

#include "FuzzQuiet.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IpmxFuzz::Quiet();
    static DravaneSmpte302Decoder* decoder = new DravaneSmpte302Decoder();
    static Qor::DravaneSmpte302ToPcmConverter* converter = new Qor::DravaneSmpte302ToPcmConverter();
    const Zu::CSlice<unsigned char> bytes = Zu::CSlice<unsigned char>::CopyOf(data, size);
    const Qor::Smpte302Au unit(Qor::AccessUnit(bytes, Qor::Pcr::FromTimestamp(0)));
    const Qor::Sound sound = decoder->ConvertAuToSound(unit);
    for (uint32_t channel = 0; channel < sound.GetChannelCount(); ++channel)
    {
        volatile float sink = sound.GetSampleCount() != 0 ? sound.GetChannel(channel)[sound.GetSampleCount() - 1] : 0;
        (void)sink;
    }
    Zu::CSlice<unsigned char> pcm(size);
    converter->ConvertAuToPcmData(unit, pcm);
    const size_t cut = size != 0 ? data[0] % (size + 1) : 0;
    converter->PutFragment(Qor::Fragment(bytes.Head(cut), Qor::Pcr::FromTimestamp(0), Qor::Fragment::FLAG_UNIT_START));
    converter->PutFragment(Qor::Fragment(bytes.SubSlice(cut, size - cut), Qor::Pcr::FromTimestamp(0)));
    return 0;
}
