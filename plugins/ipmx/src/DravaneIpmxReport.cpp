/*
 * Converts between codec information and the IPMX blocks of RTCP sender reports. The writers fill
 * a report's block from stored information. The readers go through ReadableSize and Readable,
 * which give a byte pointer only when the report is long enough, and then pick fields at fixed
 * offsets. A write followed by a read does not give back every codec: AAC HE and HE v2 are written
 * with profile 1 and read back as AAC LC, and any codec that is not AAC is written as type 2 and
 * read back as PCM.
 */
#include "DravaneIpmxReport.h"

#include <algorithm>
#include <string>

namespace Dravane
{
bool IsValidFrameRate(const Qor::VideoCodecInfo_t& info)
{
    if (info.picture.frameRateDenominator == 0)
    {
        return false;
    }
    // The comparison is in double, so 24000/1001 (about 23.98) and 30000/1001 pass, exactly 23/1
    // fails, and 60/1 is the highest rate taken; the zero denominator was rejected above, before
    // the division.
    const double rate =
        static_cast<double>(info.picture.frameRateNumerator) / static_cast<double>(info.picture.frameRateDenominator);
    return rate > 23.0 && rate <= 60.0;
}

void WriteVideoReport(const Qor::VideoCodecInfo_t& info, Qor::IpmxVideoSrPacket& report)
{
    const bool valid = IsValidFrameRate(info);
    // An invalid rate is replaced whole, numerator and denominator together, so a 120/1 source
    // goes out as 60/1.
    const uint64_t numerator = valid ? info.picture.frameRateNumerator : 60;
    const uint64_t denominator = valid ? info.picture.frameRateDenominator : 1;
    report.InitIpmxInfoBlock(VIDEO_INFO_BLOCK_SIZE, 0);
    report.SetVideoInfo(Qor::GetPictureChroma(info.picture.pixelFormat),
                        Qor::GetPictureBitDepth(info.picture.pixelFormat), info.interlace == 1,
                        static_cast<uint16_t>(info.picture.width), static_cast<uint16_t>(info.picture.height),
                        static_cast<uint32_t>(numerator), static_cast<uint32_t>(denominator), 0);
}

void WriteAudioReport(const Qor::AudioCodecInfo_t& info, Qor::IpmxAudioSrPacket& report)
{
    report.InitIpmxInfoBlock(AUDIO_INFO_BLOCK_SIZE, 0);
    // With no sample rate the report still carries the 40-byte block, but without its media
    // fields.
    if (info.sampleRate == 0)
    {
        return;
    }
    // ReadAudioReport maps type 2 to PCM, and codec 2 with profile 0 or 1 to Main or LC, so these
    // defaults and the cases below are the combinations it can read back.
    uint8_t type = 2;
    uint8_t profile = 0;
    uint8_t codec = 1;
    switch (info.codec)
    {
    case Qor::AudioCodecInfo_t::CODEC_AAC_LC:
    case Qor::AudioCodecInfo_t::CODEC_AAC_HE:
    case Qor::AudioCodecInfo_t::CODEC_AAC_HE_V2:
        type = 4;
        profile = 1;
        codec = 2;
        break;
    case Qor::AudioCodecInfo_t::CODEC_AAC_MAIN:
        type = 4;
        profile = 0;
        codec = 2;
        break;
    default:
        break;
    }
    report.SetAudioInfo(type, info.sampleRate, static_cast<uint8_t>(info.GetBitsPerSample()),
                        static_cast<uint8_t>(info.GetChannelCount()), AUDIO_PACKET_TIME, info.sampleRate, 0,
                        std::string(), profile, codec);
}

uint32_t ReadableSize(const Qor::RtcpPacket& packet)
{
    if (packet.GetPacketType() != Qor::RtcpPacket::TYPE_SENDER_REPORT)
    {
        return 0;
    }
    const uint64_t held = packet.GetData().GetSize();
    const uint32_t declared = packet.GetLength();
    // A length of zero, or one larger than the bytes held, gives 0, so a report that declares 200
    // bytes in a 180-byte buffer is never read. Otherwise the declared length, not the held one,
    // bounds the reader: a 150-byte report in a 400-byte buffer fails the 152-byte audio minimum.
    if (declared == 0 || declared > held)
    {
        return 0;
    }
    return declared;
}

namespace
{
// The readable bytes of a report, at least `minimum` of them; null otherwise.
const unsigned char* Readable(const Qor::RtcpPacket& packet, uint32_t minimum)
{
    return ReadableSize(packet) >= minimum ? packet.GetData().GetData() : nullptr;
}
} // namespace

bool ReadVideoReport(const Qor::RtcpPacket& packet, Qor::VideoCodecInfo_t& info)
{
    const unsigned char* p = Readable(packet, VIDEO_REPORT_MIN_SIZE);
    if (p == nullptr)
    {
        return false;
    }
    Qor::PictureInfo_t& picture = info.picture;
    const uint8_t flags = p[133];
    // With 0x40 clear the 0x20 bit is ignored, so flags of 0x20 alone still read as progressive.
    if ((flags & 0x40) == 0)
    {
        picture.scanStructure = Qor::PictureInfo_t::SCAN_PROGRESSIVE;
    }
    else
    {
        picture.scanStructure = (flags & 0x20) != 0 ? Qor::PictureInfo_t::SCAN_SEGMENTED_FRAME
                                                    : Qor::PictureInfo_t::SCAN_INTERLACED;
    }
    picture.chromaFormat = p[134];
    picture.bitDepth = p[135];
    picture.width = (static_cast<uint32_t>(p[184]) << 8) | p[185];
    picture.height = (static_cast<uint32_t>(p[186]) << 8) | p[187];
    // Bytes 188 to 191 form one 32-bit value split into 22 and 10 bits. For 60/1 they are 00 00 F0
    // 01: 0xF0 >> 2 gives the numerator 60, and (0xF0 & 3) << 8 | 0x01 gives the denominator 1.
    picture.frameRateNumerator = (((static_cast<uint64_t>(p[188]) << 8) | p[189]) << 6) | (p[190] >> 2);
    picture.frameRateDenominator = ((static_cast<uint64_t>(p[190]) & 0x03) << 8) | p[191];
    return true;
}

bool ReadAudioReport(const Qor::RtcpPacket& packet, Qor::AudioCodecInfo_t& info, AudioReportIssues_t& issues)
{
    const unsigned char* p = Readable(packet, AUDIO_REPORT_MIN_SIZE);
    if (p == nullptr)
    {
        return false;
    }
    // Issues are reset only once the report is known to be readable, so a false return leaves the
    // caller's issues as they were.
    issues = AudioReportIssues_t();
    const uint8_t type = p[113];
    const uint8_t profile = static_cast<uint8_t>(p[151] >> 4);
    const uint8_t codec = static_cast<uint8_t>(p[151] & 0x0F);
    if (type == 2)
    {
        info.codec = Qor::AudioCodecInfo_t::CODEC_PCM;
    }
    else if (type == 4 && codec == 2 && profile == 0)
    {
        info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_MAIN;
    }
    else if (type == 4 && codec == 2 && profile == 1)
    {
        info.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
    }
    else
    {
        // An unknown codec still returns true, with the rate, channels and bits read, so only
        // m_UnsupportedCodec tells the caller that the codec was not understood.
        info.codec = Qor::AudioCodecInfo_t::CODEC_NONE;
        issues.m_UnsupportedCodec = true;
        issues.m_Type = type;
        issues.m_Profile = profile;
        issues.m_Codec = codec;
    }
    info.sampleRate = (static_cast<uint32_t>(p[116]) << 24) | (static_cast<uint32_t>(p[117]) << 16) |
                      (static_cast<uint32_t>(p[118]) << 8) | p[119];
    info.channel = Qor::AudioCodecInfo_t::ChannelLayoutFromCount(p[121]);
    info.bitsPerSample = Qor::AudioCodecInfo_t::BitsPerSampleFromBits(p[120]);
    // An unrecognised bit count is stored as unknown, and its raw byte is kept in issues.
    if (info.bitsPerSample == Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_UNKNOWN)
    {
        issues.m_UnsupportedBits = true;
        issues.m_Bits = p[120];
    }
    return true;
}
} // namespace Dravane
