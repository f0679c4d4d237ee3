// How many library contexts a RIST destination makes, over the real plug-in: a sender context
// holds over 11 MB, so one is made per configuration the record applies, and none while no link
// of the destination can be built. And that deleting a source never waits for its context to go.

#include "EndpointTestSupport.h"
#include "RistLibrary.h"
#include "RistReceiveDb.h"
#include "RistTransmitDb.h"
#include "VideoLanRistModule.h"
#include "VideoLanRistSocketBase.h"
#include "VideoLanRistWorkerSync.h"

#include "TestSupport/EndsWithin.h"
#include "TestSupport/TestNet.h"
#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace
{
class RistContextsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        m_pParts.reset(new EndpointTest::ServerParts());
        m_pParts->m_Context.ristModule = std::make_shared<VideoLanRistModule>();
        m_pParts->SetInterface("if-lo", "lo", "127.0.0.1", 8, true);
        m_Port = static_cast<unsigned short>(TestSupport::FreePort(SOCK_DGRAM) & ~1u);
    }
    void TearDown() override
    {
        m_pParts->StopStreamReader();
        m_pParts.reset();
    }

    // An enabled destination with one link towards a receiver that never answers.
    QorProto::RistDestination Destination(const std::string& networkInterface, uint32_t latency = 400)
    {
        QorProto::RistDestination record;
        record.set_label("dst");
        record.set_active(true);
        record.set_routeactive(true);
        record.set_groupactive(true);
        record.set_profilemode(QorProto::RIST_PROFILE_MODE_MAIN);
        record.set_latency(latency);
        QorProto::RistDestinationLink* link = record.add_links();
        link->set_networkinterfaceid(networkInterface);
        link->set_destinationhost("127.0.0.1");
        link->set_destinationport(m_Port);
        return record;
    }

    // An enabled source listening on `address`:`port` through `networkInterface`.
    static QorProto::RistSource Source(const std::string& networkInterface, const std::string& address, uint16_t port)
    {
        QorProto::RistSource record;
        record.set_label("src");
        record.set_active(true);
        record.set_routeactive(true);
        record.set_groupactive(true);
        record.set_profilemode(QorProto::RIST_PROFILE_MODE_MAIN);
        record.set_latency(400);
        QorProto::RistSourceLink* link = record.add_links();
        link->set_networkinterfaceid(networkInterface);
        link->set_destinationaddress(address);
        link->set_destinationport(port);
        link->set_streammode(QorProto::IP_STREAM_MODE_UNICAST);
        return record;
    }

    static bool Listening(uint16_t port)
    {
        const std::vector<unsigned short> ports = TestSupport::BoundUdpPorts("127.0.0.1");
        return std::find(ports.begin(), ports.end(), port) != ports.end();
    }

    // Contexts made by the record's configurations so far (the configurations run on its
    // transport work, and the output's own thread makes none while its peer is only silent).
    static uint64_t Made(RistTransmitDb& db, uint64_t since)
    {
        db.GetWorker().WaitForTransport();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return VideoLanRistSocketBase::ContextsMade() - since;
    }

    // Short connect and recreate pauses: a context made at each would show many times over.
    VideoLanRistTimingScope m_Timing{VideoLanRistTiming_t::All(30)};
    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
    unsigned short m_Port = 0;
};

TEST_F(RistContextsTest, OneContextPerAppliedConfiguration)
{
    std::unique_ptr<RistTransmitDb> db(new RistTransmitDb("dst", m_pParts->m_Context, "Route"));
    const uint64_t start = VideoLanRistSocketBase::ContextsMade();
    struct Step_t
    {
        const char* what;
        QorProto::RistDestination record;
        uint64_t contexts; // made by this step
    };
    QorProto::RistDestination disabled = Destination("if-lo", 500);
    disabled.set_active(false);
    QorProto::RistDestination relabelled = Destination("if-lo", 500);
    relabelled.set_label("another label");
    const Step_t steps[] = {
        {"a new destination, enabled with its links", Destination("if-lo"), 1},
        {"the same record again", Destination("if-lo"), 0},
        {"another latency", Destination("if-lo", 500), 1},
        {"another label only", relabelled, 0},
        {"disabled", disabled, 0},
        {"enabled again, with another latency", Destination("if-lo", 600), 1},
    };
    uint64_t total = 0;
    for (const Step_t& step : steps)
    {
        SCOPED_TRACE(step.what);
        db->Set(step.record);
        total += step.contexts;
        EXPECT_EQ(total, Made(*db, start));
    }
}

// A destination whose only link names an interface the server has no records of: no context, the
// status says connecting and the connection alarm is raised, as for a receiver that does not
// answer. When the interface's records come, one context is made.
TEST_F(RistContextsTest, NoContextUntilTheLinksInterfaceAppears)
{
    std::unique_ptr<RistTransmitDb> db(new RistTransmitDb("dst", m_pParts->m_Context, "Route"));
    const uint64_t start = VideoLanRistSocketBase::ContextsMade();
    db->Set(Destination("if-late"));
    EXPECT_EQ(0u, Made(*db, start));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0u, Made(*db, start));
    db->GetWorker().UpdateRistStatus();
    const std::vector<QorProto::RistDestinationStatus> statuses =
        m_pParts->Payloads<QorProto::RistDestinationStatusEvent>("RistDestinationStatusStream", "dst");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_CONNECTING, statuses.back().connectionstate());
    EXPECT_EQ(std::vector<int>{2}, m_pParts->AlarmTransitions("RIST Transmit Connection", "dst"));

    m_pParts->SetInterface("if-late", "lo", "127.0.0.1", 8, true);
    EXPECT_EQ(1u, Made(*db, start));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(1u, Made(*db, start));
}

// The configuration path deletes a source while the process's library contexts are held (as when
// many go at once, each in its turn): the delete may not wait for that work. The deleted source's
// context goes on the pool once the hold ends; its socket stays open until then, so the delete
// returned before its context went, whatever the machine's load. (Resets and status reads under
// such a hold: the plug-in's own tests.)
TEST_F(RistContextsTest, ADeleteNeverWaitsForItsContextToGo)
{
    std::unique_ptr<RistReceiveDb> deleted(new RistReceiveDb("deleted", m_pParts->m_Context, "Route"));
    deleted->Set(Source("if-lo", "127.0.0.1", m_Port));
    ASSERT_TRUE(EndpointTest::WaitFor([&] { return Listening(m_Port); }, 20000)) << "the source never listened";
    {
        RistLib::ContextWorkHold hold;
        TestSupport::EndsWithin("a delete waited for its library context to go", [&] { deleted.reset(); },
                                std::chrono::seconds(20));
        EXPECT_TRUE(Listening(m_Port)) << "the deleted source's context went while every context was held";
    }
    EXPECT_TRUE(EndpointTest::WaitFor([&] { return !Listening(m_Port); }, 20000))
        << "the deleted source's context never went";
}
} // namespace
