// How many library contexts a RIST destination makes, over the real plug-in: a sender context
// holds over 11 MB, so one is made per configuration the record applies, and none while no link
// of the destination can be built.

#include "EndpointTestSupport.h"
#include "RistTransmitDb.h"
#include "VideoLanRistModule.h"
#include "VideoLanRistSocketBase.h"
#include "VideoLanRistWorkerSync.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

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
} // namespace
