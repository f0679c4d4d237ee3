// What travels in one SRT message: N transport-stream packets per message on output, raw or
// RTP-wrapped transport stream on input, RTP pass-through, and RTP/RTCP over SRT.

#include "SrtTestSupport.h"

#include "QorRtcp.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

using namespace SrtTest;

namespace
{
struct Link
{
    Link()
    {
        input.SetTimings(FastTimings());
        output.SetTimings(FastTimings());
        collector.Attach(input);
        const uint16_t port = FreeUdpPort();
        input.Configure(ListenerInput(port));
        input.Start();
        output.Configure(CallerOutput(port));
        connected = WaitFor([this] {
            return input.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED &&
                   output.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED;
        });
    }

    // SRT messages the input has received so far.
    int64_t Messages()
    {
        Qor::SrtInputStatus_t status;
        input.GetStatus(status);
        return status.receivedPackets;
    }

    void Send(uint32_t first, uint32_t count)
    {
        for (uint32_t i = first; i < first + count; ++i)
        {
            output.SendPacket(Qor::TsPacket(MakeTsPacket(0x100, static_cast<uint8_t>(i), i)));
        }
    }

    // The same packets handed over in runs of the sizes given (repeated until all are sent).
    void SendRuns(uint32_t first, uint32_t count, const std::vector<uint32_t>& sizes)
    {
        std::vector<Qor::TsPacket> packets;
        for (uint32_t i = first; i < first + count; ++i)
        {
            packets.emplace_back(MakeTsPacket(0x100, static_cast<uint8_t>(i), i));
        }
        size_t next = 0;
        for (size_t sent = 0; sent < packets.size(); next = (next + 1) % sizes.size())
        {
            const size_t size = std::min<size_t>(sizes[next], packets.size() - sent);
            output.SendPackets(Qor::TsPacketSpan(packets.data() + sent, size));
            sent += size;
        }
    }

    Collector collector;
    HaivisionSrtTsInput input;
    HaivisionSrtTsOutput output;
    bool connected = false;
};

struct PerMessage
{
    unsigned long count;
    unsigned long inForce; // the count the output uses afterwards
    size_t messages;       // for 28 packets
    const char* line;      // said once, whatever the traffic
};

TEST(SrtPayload, PacketsPerMessage)
{
    const std::vector<PerMessage> cases = {
        {1, 1, 28, nullptr},
        {4, 4, 7, nullptr},
        {7, 7, 4, nullptr},
        {8, 7, 4, "8 packets per message refused (1 to 7); 7 kept"},
        {0, 0, 0, "0 packets per message: nothing is sent"},
    };
    for (const PerMessage& c : cases)
    {
        SCOPED_TRACE(c.count);
        Link link;
        ASSERT_TRUE(link.connected);
        TestSupport::StdoutCapture capture;
        link.output.SetTpPerPacket(c.count);
        link.output.SetTpPerPacket(c.count);
        EXPECT_EQ(c.inForce, link.output.GetTpPerPacket());
        link.Send(0, 28);
        link.Send(28, 28);
        const size_t packets = c.messages == 0 ? 0 : 56;
        if (packets != 0)
        {
            ASSERT_TRUE(WaitFor([&] { return link.collector.Packets() == packets; })) << link.collector.Packets();
            EXPECT_EQ(TsRun(0, 56), link.collector.GetBytes());
            EXPECT_EQ(std::vector<unsigned long>{c.inForce}, link.collector.TpPerSrt());
            // Run subscribers get the same stream, one call per message.
            ASSERT_TRUE(WaitFor([&] { return link.collector.RunSizes().size() == 2 * c.messages; }));
            EXPECT_EQ(TsRun(0, 56), link.collector.RunBytes());
            EXPECT_EQ(std::vector<size_t>(2 * c.messages, c.inForce), link.collector.RunSizes());
        }
        else
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(0u, link.collector.Packets());
        }
        EXPECT_EQ(static_cast<int64_t>(2 * c.messages), link.Messages());
        if (c.line != nullptr)
        {
            EXPECT_EQ(1u, capture.Count(c.line)) << capture.Text();
        }
        // Nothing empty or failed was ever written.
        EXPECT_EQ(0u, capture.Count("SRT_ERROR")) << capture.Text();
        EXPECT_EQ(0u, capture.Count("bytes written")) << capture.Text();
    }
}

// A run handed to the output is framed exactly as its packets one by one: the same messages
// with the same bytes, whatever the runs' sizes against the count per message.
TEST(SrtPayload, RunsAreFramedAsPacketsOneByOne)
{
    struct Case
    {
        const char* what;
        unsigned long perMessage;
        std::vector<uint32_t> runs; // empty: one by one
    };
    const std::vector<Case> cases = {
        {"one by one, 7 per message", 7, {}},
        {"runs of 7, 7 per message", 7, {7}},
        {"runs of 3, 7 per message", 7, {3}},
        {"runs of 10 and 1, 7 per message", 7, {10, 1}},
        {"runs of 7, 4 per message", 4, {7}},
        {"runs of 5 and 2, 1 per message", 1, {5, 2}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Link link;
        ASSERT_TRUE(link.connected);
        link.output.SetTpPerPacket(c.perMessage);
        if (c.runs.empty())
        {
            link.Send(0, 56);
        }
        else
        {
            link.SendRuns(0, 56, c.runs);
        }
        ASSERT_TRUE(WaitFor([&] { return link.collector.Packets() == 56; })) << link.collector.Packets();
        EXPECT_EQ(TsRun(0, 56), link.collector.GetBytes());
        EXPECT_EQ(static_cast<int64_t>(56 / c.perMessage), link.Messages());
        EXPECT_EQ(std::vector<size_t>(56 / c.perMessage, c.perMessage), link.collector.RunSizes());
    }
}

TEST(SrtPayload, ChangingTheCountDropsWhatWasCollected)
{
    Link link;
    ASSERT_TRUE(link.connected);
    TestSupport::StdoutCapture capture;
    link.Send(0, 3);
    link.output.SetTpPerPacket(4);
    EXPECT_EQ(1u, capture.Count("HaivisionSrtTsOutput::SendBuffer: Dropping 3 packets to change from 7 to 4"))
        << capture.Text();
    link.Send(3, 4);
    ASSERT_TRUE(WaitFor([&] { return link.collector.Packets() == 4; }));
    EXPECT_EQ(TsRun(3, 4), link.collector.GetBytes());
    EXPECT_EQ(std::vector<unsigned long>{4}, link.collector.TpPerSrt());
    // Nothing collected: a new count sends nothing, not even an empty message.
    link.output.SetTpPerPacket(2);
    // Five collected, then a raw payload of three that does not fit: the five are dropped.
    link.output.SetTpPerPacket(7);
    link.Send(100, 5);
    const Bytes three = TsRun(200, 3);
    link.output.SendMediaPayload(Zu::CSlice<unsigned char>::CopyOf(three.data(), three.size()));
    EXPECT_EQ(1u, capture.Count("Dropping 5 packets to change from 7 to 7")) << capture.Text();
    link.Send(203, 4);
    ASSERT_TRUE(WaitFor([&] { return link.collector.Packets() == 11; }));
    EXPECT_EQ(2, link.Messages());
    EXPECT_EQ(0u, capture.Count("SRT_ERROR")) << capture.Text();
}

Bytes RtpOf(uint8_t payloadType, const Bytes& payload, uint16_t sequence = 1)
{
    Bytes out(12 + payload.size());
    Qor::RtpPacket packet(Zu::CSlice<unsigned char>::CopyOf(out.data(), out.size()));
    packet.WriteHeader(payloadType, false, sequence, 90000, 0x1234);
    std::memcpy(packet.GetData().GetData() + 12, payload.data(), payload.size());
    return Bytes(packet.GetData().begin(), packet.GetData().end());
}

Zu::CSlice<unsigned char> SliceOf(const Bytes& bytes)
{
    return Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size());
}

TEST(SrtPayload, RtpWrappedTransportStreamIsUnwrapped)
{
    Link link;
    ASSERT_TRUE(link.connected);
    TestSupport::StdoutCapture capture;
    // An MP2T RTP packet is sent whole and unwrapped by the input.
    link.output.SendMediaPayload(SliceOf(RtpOf(33, TsRun(0, 7))));
    ASSERT_TRUE(WaitFor([&] { return link.collector.Packets() == 7; }));
    EXPECT_EQ(TsRun(0, 7), link.collector.GetBytes());
    Qor::SrtInputStatus_t in;
    Qor::SrtOutputStatus_t out;
    link.input.GetStatus(in);
    link.output.GetStatus(out);
    EXPECT_TRUE(in.common.rtpHeaderPresent);
    EXPECT_TRUE(out.common.rtpHeaderPresent);
    // Other RTP (or anything else) is not sent by the output.
    link.output.SendMediaPayload(SliceOf(RtpOf(96, TsRun(7, 2))));
    // A raw payload clears the flag on both sides.
    link.output.SendMediaPayload(SliceOf(TsRun(7, 7)));
    ASSERT_TRUE(WaitFor([&] { return link.collector.Packets() == 14; }));
    link.input.GetStatus(in);
    link.output.GetStatus(out);
    EXPECT_FALSE(in.common.rtpHeaderPresent);
    EXPECT_FALSE(out.common.rtpHeaderPresent);
    EXPECT_EQ(2, link.Messages());
}

// Without pass-through, what is neither raw transport stream nor MP2T RTP is purged, and a peer
// that sends it all the time is reported once; with pass-through, RTP goes on whole.
TEST(SrtPayload, PurgeAndPassThrough)
{
    Collector collector;
    HaivisionSrtTsInput input;
    input.SetTimings(FastTimings());
    collector.Attach(input);
    HaivisionSrtRtpOutput sender;
    sender.SetTimings(FastTimings());
    const uint16_t port = FreeUdpPort();
    input.Configure(ListenerInput(port));
    input.Start();
    sender.Configure(CallerOutput(port));
    ASSERT_TRUE(WaitFor([&] {
        return input.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED &&
               sender.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED;
    }));
    TestSupport::StdoutCapture capture;
    for (uint16_t i = 0; i < 20; ++i)
    {
        sender.SendPacket(Qor::RtpPacket(SliceOf(RtpOf(96, Bytes(100, 0x11), i))));
    }
    // Delivered after the latency; the last one marks the end.
    sender.SendPacket(Qor::RtpPacket(SliceOf(TsRun(0, 1))));
    ASSERT_TRUE(WaitFor([&] { return collector.Packets() == 1; }));
    EXPECT_EQ(1u, capture.Count("ProcessData(): Purge srt packet bytes 112")) << capture.Text();
    EXPECT_EQ(1u, capture.Count("ProcessData(): Purged 20 srt packets in all")) << capture.Text();
    EXPECT_TRUE(collector.Rtp().empty());

    Qor::SrtInputConfig_t config = ListenerInput(port);
    config.rtpPassthrough = Qor::SRT_RTP_PASSTHROUGH_ENABLED;
    input.Configure(config);
    sender.Configure(CallerOutput(port));
    ASSERT_TRUE(WaitFor([&] {
        return input.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED &&
               sender.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED;
    }));
    const Bytes rtp = RtpOf(96, Bytes(100, 0x22), 7);
    sender.SendPacket(Qor::RtpPacket(SliceOf(rtp)));
    // Raw transport stream still goes to the packets.
    sender.SendPacket(Qor::RtpPacket(SliceOf(TsRun(0, 7))));
    ASSERT_TRUE(WaitFor([&] { return collector.Rtp().size() == 1 && collector.Packets() == 8; }));
    EXPECT_EQ(rtp, collector.Rtp()[0]);
}

struct RtpSink
{
    void OnRtp(const Qor::RtpPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Rtp.push_back(Bytes(packet.GetData().begin(), packet.GetData().end()));
        m_Kept.push_back(packet);
    }
    void OnRtcp(const Qor::RtcpPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Rtcp.push_back(Bytes(packet.GetData().begin(), packet.GetData().end()));
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Rtp.size() + m_Rtcp.size();
    }
    std::mutex m_Lock;
    std::vector<Bytes> m_Rtp;
    std::vector<Bytes> m_Rtcp;
    // The packets themselves, views of what the input handed on (as a depacketizer keeps the
    // pieces of a picture until its last packet).
    std::vector<Qor::RtpPacket> m_Kept;
};

// One RTP or RTCP packet per message, whole; a packet a subscriber keeps is not overwritten by
// the messages after it.
TEST(SrtPayload, RtpAndRtcpTravelOnePacketPerMessage)
{
    RtpSink sink;
    HaivisionSrtRtpInput input;
    HaivisionSrtRtpOutput output;
    input.SetTimings(FastTimings());
    output.SetTimings(FastTimings());
    input.Subscribe(Zu::MakeFunctor<&RtpSink::OnRtp>(&sink));
    input.SubscribeRtcp(Zu::MakeFunctor<&RtpSink::OnRtcp>(&sink));
    const uint16_t port = FreeUdpPort();
    Qor::SrtInputConfig_t in = ListenerInput(port);
    in.streamId = "video";
    input.Configure(in);
    input.Start();
    Qor::SrtOutputConfig_t out = CallerOutput(port);
    out.streamId = "video";
    output.Configure(out);
    ASSERT_TRUE(WaitFor([&] {
        return input.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED &&
               output.GetConnectionState() == Qor::SRT_CONNECTION_STATE_CONNECTED;
    }));
    const Bytes video = RtpOf(96, Bytes(1300, 0x33), 9);
    Bytes report(28, 0);
    report[0] = 0x80;
    report[1] = Qor::RtcpPacket::TYPE_SENDER_REPORT;
    report[3] = 6;
    output.SendPacket(Qor::RtpPacket(SliceOf(video)));
    output.SendPacket(Qor::RtpPacket(SliceOf(report)));
    // Not RTP at all: dropped by the input.
    output.SendPacket(Qor::RtpPacket(SliceOf(Bytes(50, 0x00))));
    // Packets a subscriber keeps keep their bytes while later ones arrive.
    std::vector<Bytes> more;
    for (uint16_t i = 0; i < 5; ++i)
    {
        more.push_back(RtpOf(96, Bytes(200 + i, static_cast<unsigned char>(0x40 + i)), static_cast<uint16_t>(10 + i)));
        output.SendPacket(Qor::RtpPacket(SliceOf(more.back())));
    }
    ASSERT_TRUE(WaitFor([&] { return sink.Count() == 7; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(6u, sink.m_Rtp.size());
    EXPECT_EQ(video, sink.m_Rtp[0]);
    more.insert(more.begin(), video);
    for (size_t i = 0; i < more.size(); ++i)
    {
        const Zu::CSlice<unsigned char>& kept = sink.m_Kept[i].GetData();
        EXPECT_EQ(more[i], Bytes(kept.begin(), kept.end())) << "kept packet " << i;
    }
    ASSERT_EQ(1u, sink.m_Rtcp.size());
    EXPECT_EQ(report, sink.m_Rtcp[0]);
    Qor::SrtInputStatus_t status;
    input.GetStatus(status);
    EXPECT_EQ("video", status.streamId);
    input.Unsubscribe(Zu::MakeFunctor<&RtpSink::OnRtp>(&sink));
    input.UnsubscribeRtcp(Zu::MakeFunctor<&RtpSink::OnRtcp>(&sink));
}
} // namespace
