#ifndef IPMX_DESTINATION_KINDS_H
#define IPMX_DESTINATION_KINDS_H

// The destination kinds that send IPMX as the gateway's tables drive them: the IPMX plug-in's
// output (its frames kept) and a route packetizing units for an SRT-IPMX destination's
// connections. Codec information and units in; each essence's packets, RTP and sender reports,
// out in the order they left; reports stamped on the clock given.

#include "RouteProcess.h"

#include "ConversionTestSupport.h"
#include "DravaneIpmxAuOutput.h"
#include "IpmxTestSupport.h"
#include "ManualMediaClock.h"

#include <functional>
#include <memory>
#include <vector>

namespace IpmxKinds
{
typedef std::vector<unsigned char> Bytes;

// What one essence of a sending kind put on the wire, in order: RTP packets and reports.
struct Wire_t
{
    std::vector<Bytes> m_Packets;
};

// A kind of destination as the table drives it: codec information and units in, each
// essence's packets out, its reports stamped on the clock given.
class DestinationKind
{
public:
    virtual ~DestinationKind() = default;
    virtual void VideoInfo(const Qor::VideoCodecInfo_t& info) = 0;
    virtual void AudioInfo(const Qor::AudioCodecInfo_t& info) = 0;
    virtual void VideoUnit(const Qor::AccessUnit& unit) = 0;
    virtual void AudioUnit(const Qor::AccessUnit& unit) = 0;
    virtual Wire_t Video() = 0;
    virtual Wire_t Audio() = 0;

    // Waits until the last packet of this many units of each essence went out.
    bool Wait(size_t pictures, size_t frames)
    {
        return ConversionTest::WaitUntil([&] { return Ends(Video()) >= pictures && Ends(Audio()) >= frames; },
                                         20000);
    }

private:
    // RTP packets with the marker bit: the last of a unit.
    static size_t Ends(const Wire_t& wire)
    {
        size_t ends = 0;
        for (const Bytes& packet : wire.m_Packets)
        {
            ends += packet.size() >= 12 && packet[1] != 200 && (packet[1] & 0x80) != 0 ? 1 : 0;
        }
        return ends;
    }
};

// An IPMX destination: the plug-in's output, its frames kept.
class IpmxDestinationKind : public DestinationKind
{
public:
    explicit IpmxDestinationKind(QorTest::ManualMediaClock& clock)
        : m_Video(std::make_shared<IpmxTest::CaptureOutput>())
        , m_Audio(std::make_shared<IpmxTest::CaptureOutput>())
    {
        m_Output.SetClock(clock);
        m_Output.SetVideoNetOutputIf(m_Video);
        m_Output.SetAudioNetOutputIf(m_Audio);
        m_Output.SetVideoSource(Zu::CMacAddress("02:00:00:00:00:01"), Zu::CIpAddress("10.0.0.1"));
        m_Output.SetAudioSource(Zu::CMacAddress("02:00:00:00:00:01"), Zu::CIpAddress("10.0.0.1"));
        Qor::IpmxCommonConfig_t config;
        config.m_Video.m_IpAddress = Zu::CIpAddress("239.1.2.3");
        config.m_Video.m_Port = 5004;
        config.m_Audio.m_IpAddress = Zu::CIpAddress("239.1.2.4");
        config.m_Audio.m_Port = 5010;
        m_Output.Configure(config);
        // The pause between video packets only slows a test down.
        m_Output.SetVideoPacketInterval(0);
    }
    void VideoInfo(const Qor::VideoCodecInfo_t& info) override
    {
        m_Output.PutVideoInfo(info);
    }
    void AudioInfo(const Qor::AudioCodecInfo_t& info) override
    {
        m_Output.PutAudioInfo(info);
    }
    // The output's queues are bounded (121 pictures, 256 audio units): a test that hands over
    // many units waits for room rather than lose some.
    void VideoUnit(const Qor::AccessUnit& unit) override
    {
        ConversionTest::WaitUntil([&] { return m_Output.GetVideoQueueLength() < 100; }, 20000);
        m_Output.PutVideoAccessUnit(Qor::AvcAu(unit.GetData(), unit.GetPts(), unit.GetDts()));
    }
    void AudioUnit(const Qor::AccessUnit& unit) override
    {
        ConversionTest::WaitUntil([&] { return m_Output.GetAudioQueueLength() < 200; }, 20000);
        m_Output.PutAudioAccessUnit(unit);
    }
    Wire_t Video() override
    {
        return WireOf(*m_Video);
    }
    Wire_t Audio() override
    {
        return WireOf(*m_Audio);
    }

private:
    static Wire_t WireOf(IpmxTest::CaptureOutput& output)
    {
        Wire_t wire;
        for (const IpmxTest::Frame_t& frame : output.Frames())
        {
            wire.m_Packets.push_back(frame.m_Payload);
        }
        return wire;
    }

    std::shared_ptr<IpmxTest::CaptureOutput> m_Video;
    std::shared_ptr<IpmxTest::CaptureOutput> m_Audio;
    Qor::DravaneIpmxAuOutput m_Output;
};

// An SRT-IPMX destination: what a route of access units packetizes for its four connections.
class SrtIpmxDestinationKind : public DestinationKind
{
public:
    explicit SrtIpmxDestinationKind(QorTest::ManualMediaClock& clock)
        : m_Route(m_Schedule.Get())
    {
        m_Route.SetMediaClock(clock);
        m_Route.SetReceiveType(RouteProcess::ROUTE_PROCESS_TYPE_AU);
        m_Route.SubscribeVideoRtpPacket(Zu::MakeFunctor<&SrtIpmxDestinationKind::OnVideoRtp>(this));
        m_Route.SubscribeVideoRtcpPacket(Zu::MakeFunctor<&SrtIpmxDestinationKind::OnVideoRtcp>(this));
        m_Route.SubscribeAudioRtpPacket(Zu::MakeFunctor<&SrtIpmxDestinationKind::OnAudioRtp>(this));
        m_Route.SubscribeAudioRtcpPacket(Zu::MakeFunctor<&SrtIpmxDestinationKind::OnAudioRtcp>(this));
    }
    ~SrtIpmxDestinationKind() override
    {
        m_Route.UnsubscribeVideoRtpPacket(Zu::MakeFunctor<&SrtIpmxDestinationKind::OnVideoRtp>(this));
        m_Route.UnsubscribeVideoRtcpPacket(Zu::MakeFunctor<&SrtIpmxDestinationKind::OnVideoRtcp>(this));
        m_Route.UnsubscribeAudioRtpPacket(Zu::MakeFunctor<&SrtIpmxDestinationKind::OnAudioRtp>(this));
        m_Route.UnsubscribeAudioRtcpPacket(Zu::MakeFunctor<&SrtIpmxDestinationKind::OnAudioRtcp>(this));
    }
    void VideoInfo(const Qor::VideoCodecInfo_t& info) override
    {
        m_Route.PutVideoInfo(info);
    }
    void AudioInfo(const Qor::AudioCodecInfo_t& info) override
    {
        m_Route.PutAudioInfo(info);
    }
    void VideoUnit(const Qor::AccessUnit& unit) override
    {
        m_Route.PutVideoAccessUnit(unit);
    }
    void AudioUnit(const Qor::AccessUnit& unit) override
    {
        m_Route.PutAudioAccessUnit(unit);
    }
    Wire_t Video() override
    {
        return m_VideoWire;
    }
    Wire_t Audio() override
    {
        return m_AudioWire;
    }

private:
    static Bytes BytesOf(const Zu::CSlice<unsigned char>& data)
    {
        return Bytes(data.GetData(), data.GetData() + data.GetSize());
    }
    void OnVideoRtp(const Qor::RtpPacket& packet)
    {
        m_VideoWire.m_Packets.push_back(BytesOf(packet.GetData()));
    }
    void OnVideoRtcp(const Qor::RtcpPacket& packet)
    {
        m_VideoWire.m_Packets.push_back(BytesOf(packet.GetData()));
    }
    void OnAudioRtp(const Qor::RtpPacket& packet)
    {
        m_AudioWire.m_Packets.push_back(BytesOf(packet.GetData()));
    }
    void OnAudioRtcp(const Qor::RtcpPacket& packet)
    {
        m_AudioWire.m_Packets.push_back(BytesOf(packet.GetData()));
    }

    ConversionTest::ScheduleThread m_Schedule;
    RouteProcess m_Route;
    // Delivered on the calling thread, before each call returns.
    Wire_t m_VideoWire;
    Wire_t m_AudioWire;
};

struct DestinationKindEntry
{
    const char* m_Name;
    std::function<std::unique_ptr<DestinationKind>(QorTest::ManualMediaClock&)> m_Make;
};

const DestinationKindEntry DESTINATION_KINDS[] = {
    {"IPMX destination",
     [](QorTest::ManualMediaClock& clock) { return std::unique_ptr<DestinationKind>(new IpmxDestinationKind(clock)); }},
    {"SRT-IPMX destination",
     [](QorTest::ManualMediaClock& clock) { return std::unique_ptr<DestinationKind>(new SrtIpmxDestinationKind(clock)); }},
};
} // namespace IpmxKinds

#endif
