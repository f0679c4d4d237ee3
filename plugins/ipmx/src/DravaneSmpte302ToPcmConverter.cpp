#include "DravaneSmpte302ToPcmConverter.h"

#include "DravaneSmpte302.h"

#include <algorithm>

namespace Qor
{
namespace
{
void PutBigEndian(unsigned char*& out, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
    {
        *out++ = static_cast<unsigned char>(value >> (8 * i));
    }
}
} // namespace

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
    Zu::CSlice<unsigned char> slice(unit.GetSize());
    ConvertAuToPcmData(au, slice);
    m_Delegate(AccessUnit(slice, unit.GetPts(), unit.GetDts()));
}

void DravaneSmpte302ToPcmConverter::ConvertAuToPcmData(const Smpte302Au& unit, Zu::CSlice<unsigned char>& slice)
{
    const Smpte302Au::BitsPerSample_e bits = unit.GetBitsPerSample();
    if (!unit.HasHeader() || bits == Smpte302Au::BITS_PER_SAMPLE_RESERVED)
    {
        if (unit.HasHeader())
        {
            m_DepthLog.Hit("Smpte302DataExtractor: catastrophic failure");
        }
        slice = slice.Head(0);
        return;
    }
    m_DepthLog.Clear();
    const uint64_t frame = unit.GetInFrameSize();
    // Whole pair frames of what the header announces and the unit holds.
    const uint64_t frames = unit.GetSampleCount() * unit.GetPairCount();
    const uint64_t written = frames * (frame - 1);
    if (slice.GetSize() < written)
    {
        slice = slice.Head(0);
        return;
    }
    const unsigned char* in = unit.GetData().GetData() + Smpte302Au::HEADER_SIZE;
    unsigned char* out = slice.GetData();
    for (uint64_t k = 0; k < frames; ++k, in += frame)
    {
        int32_t first = 0;
        int32_t second = 0;
        Dravane::UnpackPair(bits, in, first, second);
        const uint32_t a = static_cast<uint32_t>(first);
        const uint32_t b = static_cast<uint32_t>(second);
        switch (bits)
        {
        case Smpte302Au::BITS_PER_SAMPLE_16:
            PutBigEndian(out, a >> 16, 2);
            PutBigEndian(out, b >> 16, 2);
            break;
        case Smpte302Au::BITS_PER_SAMPLE_20:
            // Two 20-bit values back to back in 40 bits.
            PutBigEndian(out, a >> 24, 1);
            PutBigEndian(out, (a >> 12) << 20 | b >> 12, 4);
            break;
        default:
            PutBigEndian(out, a >> 8, 3);
            PutBigEndian(out, b >> 8, 3);
            break;
        }
    }
    slice = slice.Head(written);
}
} // namespace Qor
