#ifndef QOR_PARAMETER_SETS_H
#define QOR_PARAMETER_SETS_H

// What the sequence parameter set of an H.264 or H.265 stream says about its pictures: the
// displayed size (after cropping), the frame rate of the VUI timing information, the sample
// aspect ratio, chroma format, bit depth and whether the frames are progressive or interlaced.
//
// The readers take one NAL unit (its header first, no start code, emulation prevention bytes
// still in place) and never read outside it: a unit that ends early or holds impossible values
// gives false and leaves the result alone.

#include "QorCodecInfo.h"

#include <cstdint>

namespace Qor
{
struct SequenceInfo_t
{
    // width, height, frame rate (0/1 when the stream does not say), chroma format, bit depth and
    // scan structure (progressive or interlaced); the pixel format stays unknown.
    PictureInfo_t picture;
    // Sample (pixel) aspect ratio; 0:0 when the stream does not say.
    uint32_t sarWidth = 0;
    uint32_t sarHeight = 0;

    // Width over height of the displayed picture, pixel shape included; 0 when unknown.
    float GetDisplayAspectRatio() const;
};

bool ReadAvcSps(const unsigned char* nal, uint64_t size, SequenceInfo_t& info);
bool ReadHevcSps(const unsigned char* nal, uint64_t size, SequenceInfo_t& info);
} // namespace Qor

#endif
