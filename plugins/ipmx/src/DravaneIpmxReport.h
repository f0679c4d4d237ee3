#ifndef DRAVANE_IPMX_REPORT_H
#define DRAVANE_IPMX_REPORT_H

// The IPMX information blocks of RTCP sender reports as this plug-in writes and reads them.
// Positions count from the first byte of the RTCP packet; values are big-endian.
//
//   video: 133 flags (0x40 interlaced, 0x20 with it: segmented frame), 134 chroma format,
//          135 bit depth, 184-185 width, 186-187 height, 188-191 frame rate (numerator in the
//          upper 22 bits, denominator in the lower 10)
//   audio: 113 codec type (2 PCM, 4 AAC), 116-119 sample rate, 120 bits per sample,
//          121 channel count, 151 profile (upper four bits) and codec (lower four bits)
//
// The readers take only a sender report (type 200) that holds at least as many bytes as it
// declares, and read nothing beyond the smaller of the two: a report too short to reach the
// block's last position (192 bytes of video, 152 of audio) is left unread.

#include "QorCodecInfo.h"
#include "QorRtcp.h"

#include <cstdint>

namespace Dravane
{
constexpr uint32_t VIDEO_INFO_BLOCK_SIZE = 92;
constexpr uint32_t AUDIO_INFO_BLOCK_SIZE = 40;
constexpr uint32_t VIDEO_REPORT_MIN_SIZE = 192;
constexpr uint32_t AUDIO_REPORT_MIN_SIZE = 152;
// The packet-time value the audio block carries, µs; the PCM packetizer sends packets of it.
constexpr uint16_t AUDIO_PACKET_TIME = 125;

// 23 < numerator / denominator <= 60, the denominator not 0.
bool IsValidFrameRate(const Qor::VideoCodecInfo_t& info);

// Fills the video block from stored information (a frame rate outside the valid range goes
// out as 60/1).
void WriteVideoReport(const Qor::VideoCodecInfo_t& info, Qor::IpmxVideoSrPacket& report);

// Adds the audio block; the media fields only when the sample rate is known.
void WriteAudioReport(const Qor::AudioCodecInfo_t& info, Qor::IpmxAudioSrPacket& report);

// The bytes of a sender report that may be read: 0 when the packet is not a report this
// reader takes.
uint32_t ReadableSize(const Qor::RtcpPacket& packet);

// Reads a video report into the picture fields of `info` (the codec is left as it is). False,
// and nothing changed, when the report is not read.
bool ReadVideoReport(const Qor::RtcpPacket& packet, Qor::VideoCodecInfo_t& info);

// What an audio report said that this system cannot describe.
struct AudioReportIssues_t
{
    bool m_UnsupportedCodec = false;
    uint8_t m_Type = 0;
    uint8_t m_Profile = 0;
    uint8_t m_Codec = 0;
    bool m_UnsupportedBits = false;
    uint8_t m_Bits = 0;
};

// Reads an audio report into the codec, sample rate, channel layout and sample size of `info`.
// False, and nothing changed, when the report is not read.
bool ReadAudioReport(const Qor::RtcpPacket& packet, Qor::AudioCodecInfo_t& info, AudioReportIssues_t& issues);
} // namespace Dravane

#endif
