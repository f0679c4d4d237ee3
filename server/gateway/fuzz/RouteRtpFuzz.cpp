// What an RTP source hands a route, as received from the network: video and audio RTP packets
// and their RTCP (IPMX sender reports among them), through the route's depacketizing, its
// reading of the sender reports and the access-unit outputs.
//
// Input: records of [kind byte][length byte][length x 4 bytes]; kind % 4 picks video RTP, audio
// RTP, video RTCP or audio RTCP.
#include "RouteProcess.h"

#include "ZuSchedule.h"

#include <cstddef>
#include <cstdint>

namespace
{
struct Sink
{
    uint64_t units = 0;
    uint64_t bytes = 0;
    void OnUnit(const Qor::AccessUnit& unit)
    {
        ++units;
        bytes += unit.GetData().GetSize();
    }
    void OnRtcp(const Qor::RtcpPacket& packet) { bytes += packet.GetData().GetSize(); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Zu::CSchedule schedule;
    Sink sink;
    RouteProcess route(schedule);
    route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_MEDIA_RTP);
    route.SubscribeVideoAccessUnit(Zu::MakeFunctor<&Sink::OnUnit>(&sink));
    route.SubscribeAudioAccessUnit(Zu::MakeFunctor<&Sink::OnUnit>(&sink));
    route.SubscribeVideoRtcpPacket(Zu::MakeFunctor<&Sink::OnRtcp>(&sink));
    route.SubscribeAudioRtcpPacket(Zu::MakeFunctor<&Sink::OnRtcp>(&sink));
    size_t at = 0;
    while (at + 2 <= size)
    {
        const uint8_t kind = data[at];
        size_t length = data[at + 1] * 4u;
        at += 2;
        if (length > size - at)
        {
            length = size - at;
        }
        const Zu::CSlice<unsigned char> bytes = Zu::CSlice<unsigned char>::CopyOf(data + at, length);
        at += length;
        switch (kind % 4)
        {
        case 0:
            route.PutVideoRtpPacket(Qor::RtpPacket(bytes));
            break;
        case 1:
            route.PutAudioRtpPacket(Qor::RtpPacket(bytes));
            break;
        case 2:
            route.PutVideoRtcpPacket(Qor::RtcpPacket(bytes));
            break;
        default:
            route.PutAudioRtcpPacket(Qor::RtcpPacket(bytes));
            break;
        }
    }
    route.UnsubscribeVideoAccessUnit(Zu::MakeFunctor<&Sink::OnUnit>(&sink));
    route.UnsubscribeAudioAccessUnit(Zu::MakeFunctor<&Sink::OnUnit>(&sink));
    route.UnsubscribeVideoRtcpPacket(Zu::MakeFunctor<&Sink::OnRtcp>(&sink));
    route.UnsubscribeAudioRtcpPacket(Zu::MakeFunctor<&Sink::OnRtcp>(&sink));
    return sink.bytes == UINT64_MAX ? 1 : 0;
}
