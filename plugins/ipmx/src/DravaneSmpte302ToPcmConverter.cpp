/*
 * Turns SMPTE 302M PES fragments into access units of big-endian PCM. The constructor chains the
 * defragmenter to the extractor's PutAu, and the extractor to ConvertToPcmAccessUnit and
 * ReceiveCodecInfo; the destructor removes those links in reverse order. Each unit's PCM is
 * written into a buffer the size of the unit, then cut to the bytes written before it goes to the
 * subscribers.
 */
#include "DravaneSmpte302ToPcmConverter.h"

#include "DravaneSmpte302.h"

namespace Qor
{
DravaneSmpte302ToPcmConverter::DravaneSmpte302ToPcmConverter()
    : m_DepthLog("Smpte302DataExtractor: %llu units of a reserved bit depth")
{
    m_Extractor.SubscribeInfo(Zu::MakeFunctor<&DravaneSmpte302ToPcmConverter::ReceiveCodecInfo>(this));
    m_Extractor.Subscribe(Zu::MakeFunctor<&DravaneSmpte302ToPcmConverter::ConvertToPcmAccessUnit>(this));
    m_Defragmenter.Subscribe(Zu::MakeFunctor<&AudioDataExtractor::PutAu>(static_cast<AudioDataExtractor*>(&m_Extractor)));
}

DravaneSmpte302ToPcmConverter::~DravaneSmpte302ToPcmConverter()
{
    m_Defragmenter.Unsubscribe(
        Zu::MakeFunctor<&AudioDataExtractor::PutAu>(static_cast<AudioDataExtractor*>(&m_Extractor)));
    m_Extractor.Unsubscribe(Zu::MakeFunctor<&DravaneSmpte302ToPcmConverter::ConvertToPcmAccessUnit>(this));
    m_Extractor.UnsubscribeInfo(Zu::MakeFunctor<&DravaneSmpte302ToPcmConverter::ReceiveCodecInfo>(this));
}

void DravaneSmpte302ToPcmConverter::PutFragment(const Fragment& fragment)
{
    m_Defragmenter.PutFragment(fragment);
}

void DravaneSmpte302ToPcmConverter::Subscribe(const Zu::CFunctor<void(const AccessUnit&)>& functor)
{
    m_Delegate.Subscribe(functor);
}

void DravaneSmpte302ToPcmConverter::Unsubscribe(const Zu::CFunctor<void(const AccessUnit&)>& functor)
{
    m_Delegate.Unsubscribe(functor);
}

void DravaneSmpte302ToPcmConverter::SubscribeInfo(const Zu::CFunctor<void(const AudioCodecInfo_t&)>& functor)
{
    m_InfoDelegate.Subscribe(functor);
}

void DravaneSmpte302ToPcmConverter::UnsubscribeInfo(const Zu::CFunctor<void(const AudioCodecInfo_t&)>& functor)
{
    m_InfoDelegate.Unsubscribe(functor);
}

void DravaneSmpte302ToPcmConverter::ReceiveCodecInfo(const AudioCodecInfo_t& info)
{
    m_InfoDelegate(info);
}

void DravaneSmpte302ToPcmConverter::ConvertToPcmAccessUnit(const AudioAccessUnit& unit)
{
    if (unit.GetData().IsEmpty())
    {
        return;
    }
    const Smpte302Au au(unit);
    // The unit's size is always enough room, because a 5-, 6- or 7-byte pair frame becomes 4, 5 or
    // 6 bytes of PCM.
    Zu::CSlice<unsigned char> slice(unit.GetSize());
    ConvertAuToPcmData(au, slice);
    // A unit that yields no PCM is still sent, as an empty access unit with the unit's PTS and
    // DTS.
    m_Delegate(AccessUnit(slice, unit.GetPts(), unit.GetDts()));
}

void DravaneSmpte302ToPcmConverter::ConvertAuToPcmData(const Smpte302Au& unit, Zu::CSlice<unsigned char>& slice)
{
    if (unit.HasHeader() && unit.GetBitsPerSample() == Smpte302Au::BITS_PER_SAMPLE_RESERVED)
    {
        m_DepthLog.Hit("Smpte302DataExtractor: catastrophic failure");
        // Nothing is written for the reserved depth, so the slice is cut to zero bytes.
        slice = slice.Head(0);
        return;
    }
    if (unit.HasHeader())
    {
        m_DepthLog.Clear();
    }
    // With widen20 false, 20-bit samples stay packed two to 5 bytes. A unit without a header makes
    // WritePcm return 0, leaving an empty slice and the depth log untouched.
    slice = slice.Head(Dravane::WritePcm(unit, false, slice.GetData(), slice.GetSize()));
}
} // namespace Qor
