#ifndef DRAVANE_SMPTE302_TO_PCM_CONVERTER_H
#define DRAVANE_SMPTE302_TO_PCM_CONVERTER_H

// SMPTE 302M PES fragments to access units of big-endian linear PCM interleaved by channel:
// 16-bit samples in 2 bytes, 20-bit samples packed two in 5 bytes, 24-bit samples in 3 bytes
// (the layouts of L16, L20 and L24). Fragments go through the framework's defragmenter and data
// extractor; each unit's frames are converted in stream order, so the output keeps the input's
// channel order, and carries the unit's PTS and DTS. The codec information the extractor
// reports (SMPTE 302M, 48 kHz, channel layout, sample size) is passed on unchanged: a user that
// sends the units as PCM describes them as PCM itself.
//
// Everything runs on the thread that calls PutFragment; one thread at a time.

#include "DravaneEdgeLog.h"

#include "QorAudio.h"

#include "ZuDelegate.h"
#include "ZuFunctor.h"

namespace Qor
{
class DravaneSmpte302ToPcmConverter
{
public:
    DravaneSmpte302ToPcmConverter();
    ~DravaneSmpte302ToPcmConverter();
    DravaneSmpte302ToPcmConverter(const DravaneSmpte302ToPcmConverter&) = delete;
    DravaneSmpte302ToPcmConverter& operator=(const DravaneSmpte302ToPcmConverter&) = delete;

    void PutFragment(const Fragment& fragment);

    void Subscribe(const Zu::CFunctor<void(const AccessUnit&)>& functor);
    void Unsubscribe(const Zu::CFunctor<void(const AccessUnit&)>& functor);
    void SubscribeInfo(const Zu::CFunctor<void(const AudioCodecInfo_t&)>& functor);
    void UnsubscribeInfo(const Zu::CFunctor<void(const AudioCodecInfo_t&)>& functor);

    // The extractor's callbacks.
    void ReceiveCodecInfo(const AudioCodecInfo_t& info);
    void ConvertToPcmAccessUnit(const AudioAccessUnit& unit);

    // Writes the PCM of the unit's sample frames into the slice's buffer (as long as the unit's
    // data at least) and cuts the slice to the bytes written.
    void ConvertAuToPcmData(const Smpte302Au& unit, Zu::CSlice<unsigned char>& slice);

private:
    Smpte302Defragmenter m_Defragmenter;
    Smpte302DataExtractor m_Extractor;
    Zu::CDelegate<void(const AccessUnit&)> m_Delegate;
    Zu::CDelegate<void(const AudioCodecInfo_t&)> m_InfoDelegate;
    Dravane::EdgeLog m_DepthLog;
};
} // namespace Qor

#endif
