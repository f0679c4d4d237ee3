#ifndef FF_CODEC_H
#define FF_CODEC_H

// Conversions between the media library's codec descriptions and the framework's records, and
// the byte forms of H.264/H.265 and AAC that the two sides use.

#include "QorCodecInfo.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecParameters;
struct AVStream;

namespace FfCodec
{
// Video codec information of a stream (codec 3 when it is neither H.264 nor H.265).
Qor::VideoCodecInfo_t VideoInfo(const AVStream* stream);

// Audio codec information of an AAC stream (codec 12 when it is not AAC).
Qor::AudioCodecInfo_t AudioInfo(const AVCodecParameters* parameters);

// The NAL units of an access unit in canonical Annex B form (four-byte start codes). A unit in
// length-prefixed form (four-byte lengths) is converted. False when no NAL unit is found.
bool ToAnnexB(const unsigned char* data, size_t size, std::vector<unsigned char>& out);

// True when the Annex B unit carries a full set of parameter sets (H.264: SPS and PPS;
// H.265: VPS, SPS and PPS).
bool HasParameterSets(const unsigned char* data, size_t size, bool hevc);

// The parameter-set NAL units of an Annex B unit, in canonical form (empty when none).
std::vector<unsigned char> ParameterSets(const unsigned char* data, size_t size, bool hevc);

// The 2-byte AudioSpecificConfig of an ADTS header (7 bytes at `adts`).
std::vector<unsigned char> AudioSpecificConfig(const unsigned char* adts);
} // namespace FfCodec

#endif
