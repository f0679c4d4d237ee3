// Sender reports from anywhere: the input's report reading, and its audio RTP path once a report
// chose a codec, on bytes of exactly the size received.

#include "DravaneIpmxAuInput.h"
#include "DravaneIpmxReport.h"

#include "FuzzQuiet.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IpmxFuzz::Quiet();
    static Qor::DravaneIpmxAuInput* input = new Qor::DravaneIpmxAuInput();
    const Zu::CSlice<unsigned char> bytes = Zu::CSlice<unsigned char>::CopyOf(data, size);
    const Qor::RtcpPacket packet(bytes);
    Qor::VideoCodecInfo_t video;
    Qor::AudioCodecInfo_t audio;
    Dravane::AudioReportIssues_t issues;
    Dravane::ReadVideoReport(packet, video);
    Dravane::ReadAudioReport(packet, audio, issues);
    input->HandleVideoRtcp(packet);
    input->HandleAudioRtcp(packet);
    // The same bytes as audio RTP, depacketized as the last report said (AAC, PCM or nothing).
    input->HandleAudioRtp(Qor::RtpPacket(bytes));
    return 0;
}
