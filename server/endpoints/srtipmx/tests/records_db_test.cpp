// The four SRT records (SRT and SRT-IPMX, source and destination) on the endpoint pattern, with
// a stand-in SRT module on the test's private Redis: what tells the kinds apart (texts, streams,
// managers), the shared status streams, the links a record hands its worker or refuses, the
// packets per message of a destination without a mode, and what the SRT-IPMX records publish.

#include "EndpointTestSupport.h"
#include "SrtFakes.h"
#include "SrtIpmxReceiveDb.h"
#include "SrtIpmxTransmitDb.h"
#include "SrtReceiveDb.h"
#include "SrtTransmitDb.h"

#include "srt-destination-status-event.pb.h"
#include "srt-source-status-event.pb.h"
#include "stream-status-event.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
using EndpointTest::Entry;
using EndpointTest::SetEvent;

template<class Record>
Record Enabled(const std::string& label)
{
    Record record;
    record.set_label(label);
    record.set_active(true);
    record.set_routeactive(true);
    record.set_groupactive(true);
    return record;
}

// A record of the kind, enabled, calling three remote hosts: one that does not resolve, a text
// that is no host name, an address; applied twice (the second time with another latency).
template<class Db, class Record>
std::shared_ptr<void> MakeCallingHosts(ServerContext& context, const std::string& id)
{
    auto db = std::make_shared<Db>(id, context, "route");
    Record record = Enabled<Record>(id);
    record.set_callmode(QorProto::SRT_CALL_MODE_CALLER);
    for (const char* host : {"no-such-host.invalid", "bad host!", "127.0.0.1"})
    {
        QorProto::SrtLink* link = record.add_links();
        link->set_networkinterfaceid("if1");
        link->set_remotehost(host);
        link->set_remoteport(9000);
    }
    db->Set(record);
    record.set_latency(200);
    db->Set(record);
    return db;
}

class SrtRecords : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        m_pParts.reset(new EndpointTest::ServerParts());
        m_pParts->m_Context.srtModule = m_Module;
        m_pParts->SetInterface("if1", "eth-srt", "10.9.1.1", 24, true);
    }
    void TearDown() override
    {
        m_pParts->StopStreamReader();
    }

    ServerContext& Context()
    {
        return m_pParts->m_Context;
    }
    // The line with the message and the location, on the captured output.
    static bool HasLine(const std::string& text, const std::string& message, const std::string& kind,
                        const std::string& id)
    {
        const std::string location = "\"locationType\":\"" + kind + "\",\"locationId\":\"" + id + "\"";
        size_t at = 0;
        while ((at = text.find(message, at)) != std::string::npos)
        {
            const size_t end = text.find('\n', at);
            if (text.substr(at, end - at).find(location) != std::string::npos)
            {
                return true;
            }
            ++at;
        }
        return false;
    }
    template<class Event>
    size_t Count(const std::string& stream, const std::string& id)
    {
        size_t count = 0;
        for (const Event& event : m_pParts->template Read<Event>(stream))
        {
            count += event.id() == id ? 1 : 0;
        }
        return count;
    }

    template<class Event>
    auto Payloads(const std::string& stream, const std::string& id)
    {
        std::vector<typename std::decay<decltype(std::declval<Event>().payload())>::type> payloads;
        for (const Event& event : m_pParts->template Read<Event>(stream))
        {
            if (event.id() == id)
            {
                payloads.push_back(event.payload());
            }
        }
        return payloads;
    }

    std::shared_ptr<SrtFake::Module> m_Module = std::make_shared<SrtFake::Module>();
    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
};
} // namespace

// What tells the four kinds apart: the location type of their lines, the texts when made and
// deleted, and the streams their status and statistics go to. What they say of their remote
// hosts is the same for the four (and not what the media kinds say): the resolvers' success
// line, and once per host an error for one that does not resolve or is no host name.
TEST_F(SrtRecords, KindTable)
{
    struct Kind
    {
        const char* id;
        std::function<std::shared_ptr<void>(ServerContext&)> make;
        const char* kind;
        const char* created;
        const char* deleted;
        const char* statusStream;
        bool source;
    };
    const Kind kinds[] = {
        {"k1", [](ServerContext& c) { return MakeCallingHosts<SrtReceiveDb, QorProto::SrtSource>(c, "k1"); },
         "SrtSource", "The SRT source is created successfully.", "The SRT source is deleted successfully.",
         "SrtSourceStatusStream", true},
        {"k2",
         [](ServerContext& c) { return MakeCallingHosts<SrtTransmitDb, QorProto::SrtDestination>(c, "k2"); },
         "SrtDestination", "The SRT destination is created successfully.",
         "The SRT destination is deleted successfully.", "SrtDestinationStatusStream", false},
        {"k3",
         [](ServerContext& c) { return MakeCallingHosts<SrtIpmxReceiveDb, QorProto::SrtIpmxSource>(c, "k3"); },
         "SrtIpmxSource", "The SRT IPMX source is created successfully.",
         "The SRT IPMX source is deleted successfully.", "SrtSourceStatusStream", true},
        {"k4",
         [](ServerContext& c) {
             return MakeCallingHosts<SrtIpmxTransmitDb, QorProto::SrtIpmxDestination>(c, "k4");
         },
         "SrtDestination", "The SRT IPMX destination is created successfully.",
         "The SRT IPMX destination is deleted successfully.", "SrtDestinationStatusStream", false},
    };
    const char* const hostLines[] = {
        ("The remote host no-such-host.invalid of link 1 does not resolve; the link is left out until it does "
         "(looked up again at least once a minute, and when name servers change)."),
        "The remote host bad host! of link 2 is not a host name; the link is left out.",
        "Get host:127.0.0.1 from default name server success, got ip: 127.0.0.1.",
    };
    for (const Kind& k : kinds)
    {
        SCOPED_TRACE(k.id);
        EndpointTest::StdoutCapture capture;
        std::shared_ptr<void> record = k.make(Context());
        // A host that does not resolve is said when its look-up gives up, off the configuration path.
        EXPECT_TRUE(EndpointTest::WaitFor([&] { return HasLine(capture.Text(), hostLines[0], k.kind, k.id); }, 10000));
        record.reset();
        const std::string text = capture.Text();
        EXPECT_TRUE(HasLine(text, k.created, k.kind, k.id)) << text;
        EXPECT_TRUE(HasLine(text, k.deleted, k.kind, k.id)) << text;
        const size_t published = k.source ? Count<QorProto::SrtSourceStatusEvent>(k.statusStream, k.id)
                                          : Count<QorProto::SrtDestinationStatusEvent>(k.statusStream, k.id);
        EXPECT_GE(published, 1u);
        for (const char* line : hostLines)
        {
            EXPECT_TRUE(HasLine(text, line, k.kind, k.id)) << line << "\n" << text;
        }
        // Said once, though the records were applied twice.
        EXPECT_EQ(text.find(hostLines[0]), text.rfind(hostLines[0])) << text;
        EXPECT_EQ(text.find(hostLines[1]), text.rfind(hostLines[1])) << text;
        EXPECT_EQ(std::string::npos, text.find("Update remote host(")) << text;
        EXPECT_EQ(std::string::npos, text.find("fail, DEFAULT_ADDRESS")) << text;
    }
    // The transport-stream status belongs to the TS kinds only.
    EXPECT_EQ(0u, Count<QorProto::TsStatusEvent>("SrtDestinationTsStatusStream", "k4"));
    EXPECT_EQ(0u, Count<QorProto::TsStatusEvent>("SrtSourceTsStatusStream", "k3"));
}

// An SRT and an SRT-IPMX record of one direction with the same id share the status streams
// (readers rely on them): the second says so.
TEST_F(SrtRecords, SharedIdIsWarnedAbout)
{
    EndpointTest::StdoutCapture capture;
    {
        SrtTransmitDb srt("same", Context(), "route");
        SrtIpmxTransmitDb ipmx("same", Context(), "route");
        SrtReceiveDb srtSource("twin", Context(), "route");
        SrtIpmxReceiveDb ipmxSource("twin", Context(), "route");
    }
    // Once the first went, the id is free again.
    SrtIpmxTransmitDb alone("same", Context(), "route");
    const std::string text = capture.Text();
    EXPECT_TRUE(HasLine(text, "The ID(same) is also that of an SrtDestination: both publish their status under it "
                              "on SrtDestinationStatusStream.",
                        "SrtDestination", "same"))
        << text;
    EXPECT_TRUE(HasLine(text, "The ID(twin) is also that of an SrtSource", "SrtIpmxSource", "twin")) << text;
    size_t warnings = 0;
    for (size_t at = text.find("The ID(same) is also"); at != std::string::npos;
         at = text.find("The ID(same) is also", at + 1))
    {
        ++warnings;
    }
    EXPECT_EQ(1u, warnings);
}

// The managers of the four kinds read their own streams and write their own lines; the SRT-IPMX
// destination's manager speaks as the SRT destinations' does.
TEST_F(SrtRecords, ManagerTable)
{
    SrtReceiveManager srtSources(Context());
    SrtTransmitManager srtDestinations(Context());
    SrtIpmxReceiveManager ipmxSources(Context());
    SrtIpmxTransmitManager ipmxDestinations(Context());
    struct Row
    {
        std::function<void()> apply;
        const char* line;
        const char* logger;
    };
    const Row rows[] = {
        {[&] {
             srtSources.HandleStreamEvent("SrtSourceStream",
                                          {Entry("1-0", {SetEvent<QorProto::SrtSourceEvent>(
                                                            "m", Enabled<QorProto::SrtSource>("m"))})});
         },
         "Set SrtSource event.", "srtreceive.manager"},
        {[&] {
             srtDestinations.HandleStreamEvent("SrtDestinationStream",
                                               {Entry("1-0", {SetEvent<QorProto::SrtDestinationEvent>(
                                                                 "m", Enabled<QorProto::SrtDestination>("m"))})});
         },
         "Set SrtDestination event.", "srttransmit.manager"},
        {[&] {
             ipmxSources.HandleStreamEvent("SrtIpmxSourceStream",
                                           {Entry("1-0", {SetEvent<QorProto::SrtIpmxSourceEvent>(
                                                             "m", Enabled<QorProto::SrtIpmxSource>("m"))})});
         },
         "Set SrtIpmxSource event.", "srtipmxreceive.manager"},
        {[&] {
             ipmxDestinations.HandleStreamEvent("SrtIpmxDestinationStream",
                                                {Entry("1-0", {SetEvent<QorProto::SrtIpmxDestinationEvent>(
                                                                  "m", Enabled<QorProto::SrtIpmxDestination>("m"))})});
         },
         "Set SrtDestination event.", "srttransmit.manager"},
    };
    for (const Row& row : rows)
    {
        EndpointTest::StdoutCapture capture;
        row.apply();
        const std::string text = capture.Text();
        EXPECT_NE(std::string::npos, text.find(row.line)) << text;
        EXPECT_NE(std::string::npos, text.find(std::string("\"locationType\":\"") + row.logger + "\"")) << text;
    }
    // Each keeps its own records: the same id in both destination managers is two records.
    std::shared_ptr<SrtTransmitDb> srt = srtDestinations.Add("m", "route");
    std::shared_ptr<SrtIpmxTransmitDb> ipmx = ipmxDestinations.Add("m", "route");
    EXPECT_TRUE(srt->GetRecord().active());
    EXPECT_TRUE(ipmx->GetRecord().active());
    ipmx.reset();
    srt.reset();
    ipmxDestinations.Remove("m");
    srtDestinations.Remove("m");
}

// The links a record hands its worker: by place in the list (ids 1, 2, ...), a link whose ports,
// weight or interface cannot be used left out with a line and its id free; the same links again
// reconfigure nothing, a new reset time of one link resets that link's statistics alone.
TEST_F(SrtRecords, LinksHandedToTheWorker)
{
    struct Case
    {
        const char* what;
        std::function<void(QorProto::SrtLink&)> edit;
        bool handed;
        const char* line;
    };
    const Case cases[] = {
        {"a usable link", [](QorProto::SrtLink&) {}, true, ""},
        {"remote port above 65535", [](QorProto::SrtLink& l) { l.set_remoteport(70000); }, false,
         "The remote port 70000 of link 1 is above 65535; the link is left out."},
        {"weight above 65535", [](QorProto::SrtLink& l) { l.set_priority(65536); }, false,
         "The weight 65536 of link 1 is above 65535; the link is left out."},
        {"no remote port for a caller", [](QorProto::SrtLink& l) { l.set_remoteport(0); }, false,
         "The remote port of link 1 is 0: there is nothing to call; the link is left out."},
        {"an unknown interface", [](QorProto::SrtLink& l) { l.set_networkinterfaceid("nowhere"); }, false,
         "Failed to find"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EndpointTest::StdoutCapture capture;
        SrtIpmxReceiveDb record("links", Context(), "route");
        QorProto::SrtIpmxSource source = Enabled<QorProto::SrtIpmxSource>("links");
        source.set_callmode(QorProto::SRT_CALL_MODE_CALLER);
        QorProto::SrtLink* first = source.add_links();
        first->set_networkinterfaceid("if1");
        first->set_remotehost("10.9.1.2");
        first->set_remoteport(9000);
        c.edit(*first);
        QorProto::SrtLink* second = source.add_links();
        second->set_networkinterfaceid("if1");
        second->set_remotehost("10.9.1.3");
        second->set_remoteport(9001);
        second->set_priority(7);
        record.Set(source);
        const Qor::SrtInputConfig_t& config = record.GetWorker().GetConfig();
        EXPECT_EQ(c.handed, config.links.count(1) == 1);
        ASSERT_EQ(1u, config.links.count(2));
        EXPECT_EQ(9001, config.links.at(2).remotePort);
        EXPECT_EQ(7, config.links.at(2).weight);
        if (*c.line != '\0')
        {
            EXPECT_NE(std::string::npos, capture.Text().find(c.line)) << capture.Text();
        }
        if (c.handed)
        {
            EXPECT_EQ(9000, config.links.at(1).remotePort);
            EXPECT_EQ(Zu::CIpAddress("10.9.1.1"), config.links.at(1).localIp);
            // The same record again changes nothing; the worker is not made dirty.
            record.GetWorker().UpdateInput(false);
            record.Set(source);
            EXPECT_FALSE(record.GetWorker().IsDirty());
        }
    }
}

// A destination whose record leaves the packets-per-message mode unset follows the route: its
// output never gets a count of 0, and its TS status shows only what leaves (nothing while not
// connected, whatever the route sends).
TEST_F(SrtRecords, DestinationWithoutModeFollowsTheRouteAndReportsWhatLeaves)
{
    SrtTransmitDb record("ppm", Context(), "route");
    QorProto::SrtDestination destination = Enabled<QorProto::SrtDestination>("ppm");
    destination.set_callmode(QorProto::SRT_CALL_MODE_CALLER);
    QorProto::SrtLink* link = destination.add_links();
    link->set_networkinterfaceid("if1");
    link->set_remotehost("10.9.1.2");
    link->set_remoteport(9000);
    record.Set(destination);
    EXPECT_EQ(7u, record.GetWorker().GetTsPacketsInForce());
    EXPECT_EQ(7u, record.GetTsPacketsPerFrame());
    record.SetPacketsPerFrame(0);
    EXPECT_EQ(7u, record.GetWorker().GetTsPacketsInForce());
    record.SetPacketsPerFrame(4);
    EXPECT_EQ(4u, record.GetWorker().GetTsPacketsInForce());
    // Not connected: packets are not forwarded and the TS status reports no bitrate.
    EXPECT_FALSE(record.IsForwarding());
    for (uint32_t i = 0; i < 2000; ++i)
    {
        record.SendPacketTs(SrtFake::Packet(i), i * 1000);
    }
    record.UpdateSrtStatus();
    record.UpdateSrtStatus();
    for (const QorProto::TsStatus& status : Payloads<QorProto::TsStatusEvent>("SrtDestinationTsStatusStream", "ppm"))
    {
        EXPECT_EQ(0u, status.bitrate());
        EXPECT_FALSE(status.sync());
    }
}

// An SRT-IPMX source publishes its bitrate on its own stream, and 0 when disabled; rendezvous
// is refused with the line and the connection alarm stays raised while enabled.
TEST_F(SrtRecords, IpmxSourceBitrateAndRendezvous)
{
    EndpointTest::StdoutCapture capture;
    SrtIpmxReceiveDb record("ip", Context(), "route");
    QorProto::SrtIpmxSource source = Enabled<QorProto::SrtIpmxSource>("ip");
    source.set_callmode(QorProto::SRT_CALL_MODE_RENDEZVOUS);
    QorProto::SrtLink* link = source.add_links();
    link->set_networkinterfaceid("if1");
    link->set_remotehost("10.9.1.2");
    link->set_remoteport(9000);
    link->set_localportmode(QorProto::MODE_AUTO_MANUAL_MANUAL);
    link->set_localport(9000);
    record.Set(source);
    EXPECT_NE(std::string::npos, capture.Text().find("SRT IPMX receive invalid call mode"));
    EXPECT_EQ(0u, m_Module->Created());
    record.UpdateSrtInputStatus(Qor::SrtInputStatus_t());
    EXPECT_EQ((std::vector<int>{2}), m_pParts->AlarmTransitions("SRT IPMX Receive Connection", "ip"));
    source.set_active(false);
    record.Set(source);
    EXPECT_EQ((std::vector<int>{2, 1}), m_pParts->AlarmTransitions("SRT IPMX Receive Connection", "ip"));
    const auto bitrates = Payloads<QorProto::StreamStatusEvent>("SrtIpmxSourceStreamStatusStream", "ip");
    ASSERT_FALSE(bitrates.empty());
    EXPECT_EQ(0u, bitrates.back().bitrate());
}
