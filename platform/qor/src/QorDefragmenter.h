#ifndef QOR_DEFRAGMENTER_H
#define QOR_DEFRAGMENTER_H

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"

namespace Qor
{
// PES fragments of one stream to whole access units (video) or single ADTS frames (audio),
// each with its presentation time, delivered synchronously from PutFragment.
//
// The reassembly is not built yet: PutFragment accepts every fragment and emits no unit.
class Defragmenter
{
public:
    typedef Zu::CFunctor<void(const AccessUnit&)> AuFunctor_t;

    Defragmenter() = default;
    virtual ~Defragmenter() = default;
    Defragmenter(const Defragmenter&) = delete;
    Defragmenter& operator=(const Defragmenter&) = delete;

    void Subscribe(const AuFunctor_t& functor)
    {
        m_Delegate.Subscribe(functor);
    }

    void Unsubscribe(const AuFunctor_t& functor)
    {
        m_Delegate.Unsubscribe(functor);
    }

    virtual void PutFragment(const Fragment& fragment)
    {
        (void)fragment;
    }

protected:
    Zu::CDelegate<void(const AccessUnit&)> m_Delegate;
};

class VideoDefragmenter : public Defragmenter
{
};

class AvcDefragmenter : public VideoDefragmenter
{
};

class HevcDefragmenter : public VideoDefragmenter
{
};

class AudioDefragmenter : public Defragmenter
{
};

// Emits AdtsFrame units.
class AdtsDefragmenter : public AudioDefragmenter
{
};

// Reads the audio codec information out of ADTS units: the sample rate, the channel layout
// (AudioCodecInfo_t codes) and the sample size of the decoded audio (16 bits), with the codec
// value of the profile (0 main gives 4, 1 LC gives 1). The subscribers hear the information
// from within PutAu on the first unit and whenever it changes; units without an ADTS header
// are ignored.
class AdtsDataExtractor
{
public:
    typedef Zu::CFunctor<void(const AudioCodecInfo_t&)> InfoFunctor_t;

    AdtsDataExtractor() = default;
    virtual ~AdtsDataExtractor() = default;
    AdtsDataExtractor(const AdtsDataExtractor&) = delete;
    AdtsDataExtractor& operator=(const AdtsDataExtractor&) = delete;

    void SubscribeInfo(const InfoFunctor_t& functor)
    {
        m_Delegate.Subscribe(functor);
    }

    void UnsubscribeInfo(const InfoFunctor_t& functor)
    {
        m_Delegate.Unsubscribe(functor);
    }

    void PutAu(const AccessUnit& unit);

    const AudioCodecInfo_t& GetInfo() const
    {
        return m_Info;
    }

private:
    Zu::CDelegate<void(const AudioCodecInfo_t&)> m_Delegate;
    AudioCodecInfo_t m_Info;
    bool m_HasInfo = false;
};
} // namespace Qor

#endif
