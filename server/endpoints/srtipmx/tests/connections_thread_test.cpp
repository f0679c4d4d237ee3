// The SRT-IPMX workers' connection rules against a stand-in module: the state the four
// connections add up to; the order in which the connections are made; what binds, what is sent
// and what is dropped; giving up and making anew; stopping without waiting out a wait; the
// settings that cannot carry four streams; a peer naming a stream that does not exist.

#include "SrtFakes.h"
#include "SrtIpmxReceive.h"
#include "SrtIpmxTransmit.h"
#include "TransportWork.h"

#include "TestSupport/WaitUntil.h"

#include "ZuSchedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using SrtIpmx::StreamState_t;
using TestSupport::WaitUntil;

namespace
{
const Qor::SrtConnectionState_e NONE = Qor::SRT_CONNECTION_STATE_INVALID;
const Qor::SrtConnectionState_e CONNECTING = Qor::SRT_CONNECTION_STATE_CONNECTING;
const Qor::SrtConnectionState_e CONNECTED = Qor::SRT_CONNECTION_STATE_CONNECTED;

struct Notices
{
    void Take(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(text);
    }
    bool Has(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& text : texts)
        {
            if (text.find(part) != std::string::npos)
            {
                return true;
            }
        }
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

struct Packets
{
    void Rtp(const Qor::RtpPacket&)
    {
        ++rtp;
    }
    void Rtcp(const Qor::RtcpPacket&)
    {
        ++rtcp;
    }
    std::atomic<int> rtp{0};
    std::atomic<int> rtcp{0};
};

template<class Status>
struct LastStatus
{
    void Take(const Status& status)
    {
        std::lock_guard<std::mutex> lock(mutex);
        last = status;
        ++count;
    }
    std::mutex mutex;
    Status last;
    int count = 0;
};

Qor::RtpPacket RtpOf(size_t size)
{
    Zu::CSlice<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i)
    {
        data[i] = static_cast<unsigned char>(i);
    }
    data[0] = 0x80;
    return Qor::RtpPacket(data);
}

class SrtIpmxConnections : public ::testing::Test
{
protected:
    Zu::CSchedule m_Schedule;
    std::shared_ptr<SrtFake::Module> m_Module = std::make_shared<SrtFake::Module>();
    // Quick waits: the rules, not the default waits, are under test.
    const SrtIpmx::Timing_t m_Quick{5, 100, 20};
};
} // namespace

TEST(SrtIpmxState, AggregateTable)
{
    struct Case
    {
        const char* what;
        std::array<StreamState_t, 4> streams;
        Qor::SrtConnectionState_e expected;
    };
    const StreamState_t up{true, CONNECTED};
    const StreamState_t missing{false, NONE};
    const StreamState_t connecting{true, CONNECTING};
    const StreamState_t broken{true, NONE};
    const Case cases[] = {
        {"all four connected", {up, up, up, up}, CONNECTED},
        {"nothing yet", {missing, missing, missing, missing}, NONE},
        {"audio missing", {up, up, missing, up}, NONE},
        {"audio connecting", {up, up, connecting, up}, CONNECTING},
        {"video connecting, audio missing: the first stream decides", {connecting, up, missing, up}, CONNECTING},
        {"audio rtcp missing, video rtcp connecting", {up, connecting, up, missing}, CONNECTING},
        {"a present but broken stream", {up, up, up, broken}, NONE},
        {"a missing stream is never outweighed by later connected ones", {up, missing, up, up}, NONE},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.expected, SrtIpmx::AggregateState(c.streams)) << c.what;
    }
    EXPECT_EQ(SrtIpmx::STREAM_VIDEO, SrtIpmx::StreamOf("video"));
    EXPECT_EQ(SrtIpmx::STREAM_AUDIO_RTCP, SrtIpmx::StreamOf("audio-rtcp"));
    EXPECT_EQ(SrtIpmx::STREAM_COUNT, SrtIpmx::StreamOf("Video"));
    EXPECT_EQ(SrtIpmx::STREAM_COUNT, SrtIpmx::StreamOf(""));
}

// Every input is made with its stream id and the RTP payload size, bound to its own list once
// connected; disabling unbinds (stops) and drops all four, and nothing reaches the lists after.
TEST_F(SrtIpmxConnections, ReceiveBindsEachStreamToItsOwnList)
{
    m_Module->inputStatus.connectionState = CONNECTED;
    SrtIpmxReceive worker(m_Schedule, m_Module, m_Quick);
    Packets video;
    Packets audio;
    worker.SubscribeVideoRtpPacket(Zu::MakeFunctor<&Packets::Rtp>(&video));
    worker.SubscribeAudioRtpPacket(Zu::MakeFunctor<&Packets::Rtp>(&audio));
    worker.SetCallMode(Qor::SRT_CALL_MODE_LISTENER);
    worker.SetReceiveState(Common::ENABLE_ENABLED);
    worker.UpdateInput(false);
    ASSERT_TRUE(WaitUntil([&] { return worker.IsBound(SrtIpmx::STREAM_AUDIO_RTCP); }));
    const char* ids[] = {"video", "video-rtcp", "audio", "audio-rtcp"};
    for (size_t i = 0; i < 4; ++i)
    {
        SrtFake::JournalPtr journal = m_Module->Journal(i);
        std::lock_guard<std::mutex> lock(journal->mutex);
        EXPECT_EQ(ids[i], journal->inputConfig.streamId);
        EXPECT_EQ(SrtIpmx::PAYLOAD_SIZE, journal->inputConfig.maxPayloadSize);
        EXPECT_EQ(Qor::SRT_CALL_MODE_LISTENER, journal->inputConfig.callMode);
        EXPECT_EQ(1, journal->starts);
    }
    EXPECT_EQ(CONNECTED, worker.GetStatus().connectionState);

    std::vector<SrtFake::RtpInput*> inputs = m_Module->RtpInputs();
    ASSERT_EQ(4u, inputs.size());
    inputs[SrtIpmx::STREAM_VIDEO]->Deliver(RtpOf(100));
    inputs[SrtIpmx::STREAM_AUDIO]->Deliver(RtpOf(100));
    inputs[SrtIpmx::STREAM_AUDIO]->Deliver(RtpOf(100));
    EXPECT_EQ(1, video.rtp.load());
    EXPECT_EQ(2, audio.rtp.load());

    worker.SetReceiveState(Common::ENABLE_DISABLED);
    worker.UpdateInput(false);
    // The connections that go are deleted on the transport work.
    TransportWork::WaitAll();
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_TRUE(m_Module->Journal(i)->deleted.load()) << ids[i];
        EXPECT_GE(m_Module->Journal(i)->stops, 1) << ids[i];
        EXPECT_FALSE(worker.IsBound(static_cast<SrtIpmx::Stream_e>(i)));
    }
    EXPECT_EQ(NONE, worker.GetStatus().connectionState);
}

// A stream that does not connect is given up and made anew; the streams after it are still
// made, and the aggregate shows the first stream that is not up.
TEST_F(SrtIpmxConnections, ReceiveGivesUpAStreamAndMakesItAnew)
{
    m_Module->inputStatus.connectionState = CONNECTED;
    SrtIpmxReceive worker(m_Schedule, m_Module, m_Quick);
    worker.SetReceiveState(Common::ENABLE_ENABLED);
    worker.UpdateInput(false);
    ASSERT_TRUE(WaitUntil([&] { return worker.IsBound(SrtIpmx::STREAM_AUDIO_RTCP); }));
    // The audio connection breaks: it is dropped at its check and made again; until the new
    // one connects the source is not connected.
    m_Module->SetStates(CONNECTING, NONE);
    {
        SrtFake::JournalPtr audio = m_Module->Journal(SrtIpmx::STREAM_AUDIO);
        std::lock_guard<std::mutex> lock(audio->mutex);
        audio->inputStatus.connectionState = CONNECTING;
    }
    ASSERT_TRUE(WaitUntil([&] { return m_Module->Journal(SrtIpmx::STREAM_AUDIO)->deleted.load(); }));
    EXPECT_FALSE(worker.IsBound(SrtIpmx::STREAM_AUDIO));
    EXPECT_TRUE(worker.IsBound(SrtIpmx::STREAM_VIDEO));
    ASSERT_TRUE(WaitUntil([&] { return m_Module->Created() >= 6; }));
    EXPECT_NE(CONNECTED, worker.GetStatus().connectionState);
    m_Module->SetStates(CONNECTED, NONE);
    for (size_t i = 4; i < m_Module->Created(); ++i)
    {
        SrtFake::JournalPtr journal = m_Module->Journal(i);
        std::lock_guard<std::mutex> lock(journal->mutex);
        journal->inputStatus.connectionState = CONNECTED;
    }
    ASSERT_TRUE(WaitUntil([&] { return worker.IsBound(SrtIpmx::STREAM_AUDIO); }));
    EXPECT_TRUE(WaitUntil([&] { return worker.GetStatus().connectionState == CONNECTED; }));
}

// Stopping ends the thread's waits at once: a worker waiting on a connection that never comes,
// with waits of a minute, stops within the time of one status read.
TEST_F(SrtIpmxConnections, StopDoesNotWaitOutTheWaits)
{
    m_Module->inputStatus.connectionState = CONNECTING;
    m_Module->outputStatus.connectionState = CONNECTING;
    const SrtIpmx::Timing_t slow{60000, 60000, 60000};
    SrtIpmxReceive receive(m_Schedule, m_Module, slow);
    SrtIpmxTransmit transmit(m_Schedule, m_Module, slow);
    receive.SetReceiveState(Common::ENABLE_ENABLED);
    receive.UpdateInput(false);
    transmit.SetTransmitState(Common::ENABLE_ENABLED);
    transmit.ResetOutput(false);
    ASSERT_TRUE(WaitUntil([&] {
        return m_Module->Created() == 2 && m_Module->Journal(0)->statusReads.load() > 0 && m_Module->Journal(1)->statusReads.load() > 0;
    }));
    const auto start = std::chrono::steady_clock::now();
    receive.SetReceiveState(Common::ENABLE_DISABLED);
    receive.UpdateInput(false);
    transmit.SetTransmitState(Common::ENABLE_DISABLED);
    transmit.ResetOutput(false);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    TransportWork::WaitAll();
    EXPECT_TRUE(m_Module->Journal(0)->deleted.load());
    EXPECT_TRUE(m_Module->Journal(1)->deleted.load());
    EXPECT_FALSE(receive.IsRunning());
    EXPECT_FALSE(transmit.IsRunning());
}

// Settings that cannot carry four streams are refused with a line in both directions: nothing
// is made, and the status lists every configured link at its default, not connected.
// Rendezvous makes one connection a port; a bonded listener keeps its port listening for its
// group's later members, so the next stream could not listen there. A bonded caller is made.
TEST_F(SrtIpmxConnections, SettingsThatCannotCarryFourStreamsAreRefused)
{
    struct Case
    {
        const char* what;
        Qor::SrtCallMode_e callMode;
        Qor::SrtBondingMode_e bondingMode;
        const char* line; // after "SRT IPMX receive" / "SRT IPMX transmit"; none: made
    };
    const Case cases[] = {
        {"rendezvous", Qor::SRT_CALL_MODE_RENDEZVOUS, Qor::SRT_BONDING_MODE_NONE, " invalid call mode"},
        {"broadcast listener", Qor::SRT_CALL_MODE_LISTENER, Qor::SRT_BONDING_MODE_BROADCAST,
         ": a bonded listener cannot take the four streams on one port"},
        {"backup listener", Qor::SRT_CALL_MODE_LISTENER, Qor::SRT_BONDING_MODE_BACKUP,
         ": a bonded listener cannot take the four streams on one port"},
        {"broadcast caller", Qor::SRT_CALL_MODE_CALLER, Qor::SRT_BONDING_MODE_BROADCAST, nullptr},
        {"single listener", Qor::SRT_CALL_MODE_LISTENER, Qor::SRT_BONDING_MODE_NONE, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        m_Module = std::make_shared<SrtFake::Module>();
        SrtIpmxReceive receive(m_Schedule, m_Module, m_Quick);
        SrtIpmxTransmit transmit(m_Schedule, m_Module, m_Quick);
        Notices notices;
        receive.SubscribeNotice(Zu::MakeFunctor<&Notices::Take>(&notices));
        transmit.SubscribeNotice(Zu::MakeFunctor<&Notices::Take>(&notices));
        LastStatus<Qor::SrtInputStatus_t> status;
        receive.SubscribeSrtStatus(Zu::MakeFunctor<&LastStatus<Qor::SrtInputStatus_t>::Take>(&status));
        for (unsigned long link : {1ul, 2ul})
        {
            receive.AddLink(link);
            transmit.AddLink(link);
        }
        receive.SetCallMode(c.callMode);
        transmit.SetCallMode(c.callMode);
        receive.SetBondingMode(c.bondingMode);
        transmit.SetBondingMode(c.bondingMode);
        receive.SetReceiveState(Common::ENABLE_ENABLED);
        receive.UpdateInput(false);
        transmit.SetTransmitState(Common::ENABLE_ENABLED);
        transmit.ResetOutput(false);
        if (c.line == nullptr)
        {
            // Each direction makes its first connection.
            EXPECT_TRUE(WaitUntil([&] { return m_Module->Created() >= 2; }));
            EXPECT_FALSE(notices.Has("SRT IPMX"));
            continue;
        }
        EXPECT_TRUE(notices.Has(std::string("SRT IPMX receive") + c.line));
        EXPECT_TRUE(notices.Has(std::string("SRT IPMX transmit") + c.line));
        EXPECT_EQ(0u, m_Module->Created());
        receive.UpdateSrtStatus();
        std::lock_guard<std::mutex> lock(status.mutex);
        EXPECT_EQ(NONE, status.last.connectionState);
        EXPECT_EQ(2u, status.last.links.size());
    }
}

// A destination makes each output only once the one before has connected, sends a stream's
// packets only through its connected output (RTCP as one message, whole), and reports the
// state of all four.
TEST_F(SrtIpmxConnections, TransmitConnectsInOrderAndSendsOnlyWhenConnected)
{
    m_Module->outputStatus.connectionState = CONNECTING;
    SrtIpmxTransmit worker(m_Schedule, m_Module, m_Quick);
    worker.SetCallMode(Qor::SRT_CALL_MODE_CALLER);
    worker.SetTransmitState(Common::ENABLE_ENABLED);
    worker.ResetOutput(false);
    ASSERT_TRUE(WaitUntil([&] { return m_Module->Created() == 1 && m_Module->Journal(0)->statusReads.load() >= 5; }));
    EXPECT_EQ(1u, m_Module->Created()) << "the next output waits for the video connection";
    EXPECT_FALSE(worker.SendVideoRtpPacket(RtpOf(200)));

    auto connect = [&](size_t index) {
        SrtFake::JournalPtr journal = m_Module->Journal(index);
        std::lock_guard<std::mutex> lock(journal->mutex);
        journal->outputStatus.connectionState = CONNECTED;
    };
    connect(0);
    ASSERT_TRUE(WaitUntil([&] { return m_Module->Created() == 2; }));
    EXPECT_TRUE(worker.SendVideoRtpPacket(RtpOf(200)));
    EXPECT_FALSE(worker.SendAudioRtpPacket(RtpOf(200)));
    EXPECT_EQ(NONE, worker.GetStatus().connectionState) << "video rtcp has no output yet";
    connect(1);
    ASSERT_TRUE(WaitUntil([&] { return m_Module->Created() == 3; }));
    connect(2);
    ASSERT_TRUE(WaitUntil([&] { return m_Module->Created() == 4; }));
    EXPECT_EQ(NONE, worker.GetStatus().connectionState);
    connect(3);
    ASSERT_TRUE(WaitUntil([&] { return worker.HasOutput(SrtIpmx::STREAM_AUDIO_RTCP); }));
    EXPECT_EQ(CONNECTED, worker.GetStatus().connectionState);

    Zu::CSlice<unsigned char> report(28);
    for (size_t i = 0; i < 28; ++i)
    {
        report[i] = static_cast<unsigned char>(i);
    }
    report[0] = 0x80;
    report[1] = 200;
    EXPECT_TRUE(worker.SendAudioRtcpPacket(Qor::RtcpPacket(report)));
    {
        SrtFake::JournalPtr journal = m_Module->Journal(3);
        std::lock_guard<std::mutex> lock(journal->mutex);
        ASSERT_EQ(1u, journal->sent.size());
        EXPECT_EQ(std::vector<unsigned char>(report.GetData(), report.GetData() + 28), journal->sent[0]);
        EXPECT_EQ("audio-rtcp", journal->outputConfig.streamId);
        EXPECT_EQ(SrtIpmx::PAYLOAD_SIZE, journal->outputConfig.maxPayloadSize);
    }
    {
        SrtFake::JournalPtr journal = m_Module->Journal(0);
        std::lock_guard<std::mutex> lock(journal->mutex);
        EXPECT_EQ(1u, journal->sent.size());
    }
    // One connection wavers: the aggregate shows it.
    {
        SrtFake::JournalPtr journal = m_Module->Journal(2);
        std::lock_guard<std::mutex> lock(journal->mutex);
        journal->outputStatus.connectionState = CONNECTING;
    }
    EXPECT_EQ(CONNECTING, worker.GetStatus().connectionState);
}

// A peer that names none of the four streams is refused and its connection is not used, in
// both directions; the line says so when it starts, not at every pass that meets it again (one
// every 2-3 s while an endpoint waits), and once more when the streams connect with valid ids.
TEST_F(SrtIpmxConnections, UnknownStreamIdIsRefusedAndSaidOnItsEdges)
{
    struct Kind
    {
        const char* name;
        std::function<void(Notices&)> run; // makes the worker, lets it meet "subtitles", then "video"
    };
    const auto count = [](Notices& notices, const std::string& text) {
        std::lock_guard<std::mutex> lock(notices.mutex);
        return std::count(notices.texts.begin(), notices.texts.end(), text);
    };
    const auto meet = [&](Notices& notices, const std::function<bool()>& videoInUse) {
        // Passes go on making and dropping the video connection: the line stays one.
        ASSERT_TRUE(WaitUntil([&] { return m_Module->Created() >= 6; }));
        EXPECT_EQ(1, count(notices, "SrtConnection Invalid stream id subtitles."));
        EXPECT_FALSE(videoInUse());
        m_Module->SetStreamIds("video");
        ASSERT_TRUE(WaitUntil([&] { return count(notices, "SrtConnection stream ids valid again (was subtitles).") != 0; }));
        EXPECT_TRUE(WaitUntil(videoInUse));
        EXPECT_EQ(1, count(notices, "SrtConnection Invalid stream id subtitles."));
        EXPECT_EQ(1, count(notices, "SrtConnection stream ids valid again (was subtitles)."));
    };
    const Kind kinds[] = {
        {"destination",
         [&](Notices& notices) {
             SrtIpmxTransmit worker(m_Schedule, m_Module, m_Quick);
             worker.SubscribeNotice(Zu::MakeFunctor<&Notices::Take>(&notices));
             worker.SetTransmitState(Common::ENABLE_ENABLED);
             worker.ResetOutput(false);
             meet(notices, [&] { return worker.HasOutput(SrtIpmx::STREAM_VIDEO); });
             EXPECT_TRUE(worker.SendVideoRtpPacket(RtpOf(100)));
             worker.SetTransmitState(Common::ENABLE_DISABLED);
             worker.ResetOutput(false);
         }},
        {"source",
         [&](Notices& notices) {
             SrtIpmxReceive worker(m_Schedule, m_Module, m_Quick);
             worker.SubscribeNotice(Zu::MakeFunctor<&Notices::Take>(&notices));
             worker.SetReceiveState(Common::ENABLE_ENABLED);
             worker.UpdateInput(false);
             meet(notices, [&] { return worker.IsBound(SrtIpmx::STREAM_VIDEO); });
             worker.SetReceiveState(Common::ENABLE_DISABLED);
             worker.UpdateInput(false);
         }},
    };
    for (const Kind& kind : kinds)
    {
        SCOPED_TRACE(kind.name);
        m_Module = std::make_shared<SrtFake::Module>();
        m_Module->SetStates(CONNECTED, CONNECTED);
        m_Module->SetStreamIds("subtitles");
        Notices notices;
        kind.run(notices);
    }
}
