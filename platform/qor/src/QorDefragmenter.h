#ifndef QOR_DEFRAGMENTER_H
#define QOR_DEFRAGMENTER_H

#include "QorAccessUnit.h"
#include "QorAnnexB.h"
#include "QorCodecInfo.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <vector>

namespace Qor
{
// PES fragments of one stream (as TsContainer delivers them) to whole access units (video) or
// single ADTS frames (audio), each with its presentation time, delivered synchronously from
// PutFragment. A fragment flagged as a discontinuity drops whatever was being assembled.
//
// One thread feeds a defragmenter at a time; subscription changes are serialised against it by
// the owner (a call in progress keeps its snapshot of the subscribers).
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

    // Delivers a unit whose end has not been seen yet (a video unit ends only where the next
    // one starts), e.g. at the end of a recording. Nothing to do for most kinds.
    virtual void Flush()
    {
    }

    // Forgets a unit being assembled.
    virtual void Reset()
    {
    }

protected:
    Zu::CDelegate<void(const AccessUnit&)> m_Delegate;
};

// H.264 and H.265 access units in Annex B form. A unit starts with a PES packet that carries a
// presentation time or begins with an access unit delimiter; a PES packet without either
// continues the unit before it (large pictures split over several PES packets). A unit is
// complete when the next one starts. Units are handed on in the canonical byte-stream form
// (QorAnnexB.h: four-byte start codes, nothing before the first NAL unit), with the PES time
// stamps of their first PES packet, as AvcAu or HevcAu. A PES packet that holds no NAL unit
// yields nothing.
//
// Bytes are copied once per unit (the pieces of the PES payload are joined); a unit that came
// in one piece already in canonical form is handed on without a copy.
class VideoDefragmenter : public Defragmenter
{
public:
    void PutFragment(const Fragment& fragment) override;
    void Flush() override;
    void Reset() override;

protected:
    explicit VideoDefragmenter(bool hevc)
        : m_Hevc(hevc)
    {
    }

private:
    void Finish();

    bool m_Hevc;
    bool m_Active = false;
    Pcr m_Pts;
    Pcr m_Dts;
    std::vector<Zu::CSlice<unsigned char>> m_Pieces;
    uint64_t m_Size = 0;
    std::vector<unsigned char> m_Joined;
    std::vector<AnnexB::Nal_t> m_Nals;
};

class AvcDefragmenter : public VideoDefragmenter
{
public:
    AvcDefragmenter()
        : VideoDefragmenter(false)
    {
    }
};

class HevcDefragmenter : public VideoDefragmenter
{
public:
    HevcDefragmenter()
        : VideoDefragmenter(true)
    {
    }
};

class AudioDefragmenter : public Defragmenter
{
};

// Emits AdtsFrame units: one ADTS frame each, header included, found by its sync word and
// frame length. A frame that lies inside one fragment is a view of the fragment's bytes (no
// copy); one split across fragments is joined. A frame length shorter than its own header or a
// reserved sampling frequency marks a false sync word: the search moves on one byte, so no unit
// is ever shorter than its header.
//
// Times: the first frame that starts in a PES packet gets the packet's presentation time, each
// further frame the time after the samples before it (1024 per raw data block at the frame's
// sampling rate); without a PES time the count goes on from the frame before.
class AdtsDefragmenter : public AudioDefragmenter
{
public:
    void PutFragment(const Fragment& fragment) override;
    void Reset() override;

    // Bytes skipped while looking for a sync word.
    uint64_t GetSkippedBytes() const
    {
        return m_Skipped;
    }

private:
    // Frame length of a valid header at `p` (7 bytes there), or 0.
    static uint32_t ValidFrameLength(const unsigned char* p);
    void Emit(const Zu::CSlice<unsigned char>& frame);
    // Moves the time of the next frame on by the frame whose header (7 bytes) is given.
    void Advance(const unsigned char* header);

    std::vector<unsigned char> m_Partial; // the start of a frame split across fragments
    Pcr m_PesPts;      // time of the next frame to start, when known
    bool m_HaveTime = false;
    Pcr m_PartialPts;  // time of the frame in m_Partial
    bool m_PartialCounted = false; // its samples are already in m_PesPts
    uint64_t m_Skipped = 0;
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
