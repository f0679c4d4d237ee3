#ifndef QOR_DATA_EXTRACTOR_H
#define QOR_DATA_EXTRACTOR_H

// What a coded video stream says about its pictures, read from its parameter sets.
//
// AvcDataExtractor reads the sequence parameter set of H.264 units (ITU-T H.264 7.3.2.1),
// HevcDataExtractor the video and sequence parameter sets of H.265 units (ITU-T H.265 7.3.2.1
// and 7.3.2.2): picture size after cropping, chroma format, luma bit depth with the pixel
// format they make, scan structure, and the frame rate of the timing information (H.264 VUI,
// H.265 VPS). What a stream does not carry keeps its default (frame rate 0/1 without timing
// information). The subscribers hear the information from within PutAu on the first unit with
// a parameter set and whenever it changes; units without one are only looked through.
//
// Parameter sets are read defensively: a truncated or malformed one changes nothing.
// One thread calls PutAu; subscription changes are serialised against it by the owner.

#include "QorAccessUnit.h"
#include "QorAnnexB.h"
#include "QorCodecInfo.h"

#include "ZuDelegate.h"
#include "ZuFunctor.h"

#include <cstdint>
#include <vector>

namespace Qor
{
class VideoDataExtractor
{
public:
    typedef Zu::CFunctor<void(const VideoCodecInfo_t&)> InfoFunctor_t;

    virtual ~VideoDataExtractor() = default;
    VideoDataExtractor(const VideoDataExtractor&) = delete;
    VideoDataExtractor& operator=(const VideoDataExtractor&) = delete;

    void SubscribeInfo(const InfoFunctor_t& functor)
    {
        m_Delegate.Subscribe(functor);
    }

    void UnsubscribeInfo(const InfoFunctor_t& functor)
    {
        m_Delegate.Unsubscribe(functor);
    }

    void PutAu(const AccessUnit& unit);

    // The information read so far (the codec alone before the first parameter set).
    const VideoCodecInfo_t& GetInfo() const
    {
        return m_Info;
    }

    // The pixel format of a chroma format (chroma_format_idc) and luma bit depth; unknown for
    // combinations without one.
    static PictureInfo_t::PixelFormat_e PixelFormatOf(uint32_t chromaFormat, uint32_t bitDepth);

protected:
    explicit VideoDataExtractor(bool hevc);

    // Reads one parameter set NAL unit (header included, emulation prevention still in) into
    // `info`; false when it is not one this extractor reads or cannot be read.
    virtual bool ReadNal(const unsigned char* nal, uint64_t size, VideoCodecInfo_t& info) = 0;

private:
    Zu::CDelegate<void(const VideoCodecInfo_t&)> m_Delegate;
    bool m_Hevc;
    bool m_HasInfo = false;
    VideoCodecInfo_t m_Info;
    std::vector<AnnexB::Nal_t> m_Nals;
};

class AvcDataExtractor : public VideoDataExtractor
{
public:
    AvcDataExtractor()
        : VideoDataExtractor(false)
    {
    }

    // Reads an H.264 sequence parameter set (NAL header byte first) into the picture fields and
    // the interlace indicator of `info`; false when it cannot be read.
    static bool ReadSps(const unsigned char* nal, uint64_t size, VideoCodecInfo_t& info);

protected:
    bool ReadNal(const unsigned char* nal, uint64_t size, VideoCodecInfo_t& info) override;
};

class HevcDataExtractor : public VideoDataExtractor
{
public:
    HevcDataExtractor()
        : VideoDataExtractor(true)
    {
    }

    // The H.265 sequence parameter set (size, chroma, depth, scan) and the video parameter set
    // (frame rate), NAL header first; false when it cannot be read.
    static bool ReadSps(const unsigned char* nal, uint64_t size, VideoCodecInfo_t& info);
    static bool ReadVps(const unsigned char* nal, uint64_t size, VideoCodecInfo_t& info);

protected:
    bool ReadNal(const unsigned char* nal, uint64_t size, VideoCodecInfo_t& info) override;
};
} // namespace Qor

#endif
