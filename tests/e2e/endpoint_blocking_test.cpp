// What no endpoint kind may hold up: the stream reader applies every record of every kind, and
// "Scheduler" runs every failover check, so a kind's slow connect or close must happen off both.
// One table over every kind, two cases each:
//  - a black-holed peer: endpoints whose peers never answer (an address whose namespace drops
//    every packet), made, left to connect, then deleted;
//  - churn: 50 records of the kind, with their routes, created and deleted in one burst.
// In each, an MPEG/IP record written right after is applied within 1 s, and an MPEG/IP route of
// the same server whose primary stops fails over to its backup within its usual time.

#include "E2eSupport.h"
#include "EndpointKindTable.h"

#include "mpegip-source-event.pb.h"
#include "route-event.pb.h"

#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
const uint16_t PRIMARY_PID = 0x101;
const uint16_t BACKUP_PID = 0x102;
// The route fails over this long after the primary's sync loss is detected; the loss is seen
// at the first bitrate report (every second) covering a period without packets, about 2 s
// after the last one.
const unsigned int SWITCHOVER_MS = 500;
const long FAILOVER_BOUND_MS = 2000 + 1000 + SWITCHOVER_MS + 2500;
// What "applied at once" means for a record written while a kind works.
const long APPLY_BOUND_MS = 1000;

enum Case_e
{
    CASE_BLACK_HOLE,
    CASE_CHURN,
};

struct Param_t
{
    std::string kind;
    Case_e what;
};

std::string Name(const ::testing::TestParamInfo<Param_t>& info)
{
    std::string name = info.param.kind + (info.param.what == CASE_BLACK_HOLE ? "_black_hole" : "_churn");
    for (char& c : name)
    {
        c = c == '-' ? '_' : c;
    }
    return name;
}

class EndpointBlocking : public E2e::LinkedRouteTest, public ::testing::WithParamInterface<Param_t>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        // NDI senders and receivers of this server meet in a folder of their own.
        char folder[] = "/tmp/qor-blocking-ndi-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        m_NdiDir = folder;
        setenv("NDI_STANDIN_DIR", m_NdiDir.c_str(), 1);
        SetUpLinks("10.87.1", "10.88.1");
        // The output link's far side drops whatever reaches it: a peer there never answers.
        ASSERT_EQ(0, m_pOut->Exec({"nft", "add", "table", "inet", "hole"}));
        ASSERT_EQ(0, m_pOut->Exec({"nft", "add", "chain", "inet", "hole", "in",
                                   "{ type filter hook input priority 0 ; policy drop ; }"}));

        m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.7.1", 5000, PRIMARY_PID));
        m_pBackup.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.7.2", 5000, BACKUP_PID));
        m_pPrimary->Start();
        m_pBackup->Start();
        WriteMpegIpSource("prim", "if-in", "239.10.7.1", 5000);
        WriteMpegIpSource("back", "if-in", "239.10.7.2", 5000);
        WriteMpegIpDestination("dst", "if-out", "239.20.7.1", 6000);
        WriteFailoverRoute("fo", "prim", "back", "dst", SWITCHOVER_MS);
        ASSERT_TRUE(ServerTest::WaitFor([&] {
            return ActiveSource("fo") == "MpegIpSource-prim" && InSync("MpegIpSourceTsStatusStream", "prim") &&
                   InSync("MpegIpSourceTsStatusStream", "back");
        })) << m_Gateway.Out();
    }

    RedisClient& Client()
    {
        return *m_pRedis->GetConnection();
    }

    const EndpointKinds::Kind_t& Kind()
    {
        if (m_Kinds.empty())
        {
            m_Kinds = EndpointKinds::Kinds(m_pOut->RemoteAddress(), m_pOut->LocalAddress(), "if-out");
        }
        for (const EndpointKinds::Kind_t& kind : m_Kinds)
        {
            if (kind.name == GetParam().kind)
            {
                return kind;
            }
        }
        ADD_FAILURE() << "no kind " << GetParam().kind;
        return m_Kinds.front();
    }

    void WriteRoute(const EndpointKinds::Kind_t& kind, const std::string& id, bool remove)
    {
        EndpointKinds::WriteRoute(Client(), kind.recordKind, kind.source, id, remove);
    }

    // The primary stops: the route must carry the backup within its usual time. Then the
    // primary comes back and the route returns to it.
    void ExpectFailover()
    {
        const auto start = std::chrono::steady_clock::now();
        m_pPrimary->Stop();
        ASSERT_TRUE(ServerTest::WaitFor([&] { return ActiveSource("fo") == "MpegIpSource-back"; }, 30000)) << m_Gateway.Out();
        const long took = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        EXPECT_LT(took, FAILOVER_BOUND_MS) << "the failover took " << took << " ms";
        m_pPrimary->Start();
        ASSERT_TRUE(ServerTest::WaitFor([&] { return ActiveSource("fo") == "MpegIpSource-prim"; }, 30000)) << m_Gateway.Out();
    }

    void TearDown() override
    {
        E2e::LinkedRouteTest::TearDown();
        TestSupport::Run({"rm", "-rf", m_NdiDir});
    }

    std::vector<EndpointKinds::Kind_t> m_Kinds;
    std::string m_NdiDir;
};

TEST_P(EndpointBlocking, OtherRecordsAndFailoverGoOn)
{
    const EndpointKinds::Kind_t& kind = Kind();
    if (GetParam().what == CASE_BLACK_HOLE)
    {
        const int count = 4;
        for (int i = 0; i < count; ++i)
        {
            kind.write(Client(), "bh-" + std::to_string(i), i);
            WriteRoute(kind, "bh-" + std::to_string(i), false);
        }
        // Each is now trying its peer (connects in progress, pauses between tries).
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const long made = TimeToApply();
        EXPECT_LT(made, APPLY_BOUND_MS) << "while connecting";
        // A changed record reconfigures them, a delete takes them down: neither may hold the
        // configuration.
        for (int i = 0; i < count; ++i)
        {
            kind.write(Client(), "bh-" + std::to_string(i), i + 20);
        }
        const long changed = TimeToApply();
        EXPECT_LT(changed, APPLY_BOUND_MS) << "after a reconfiguration";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; i < count; ++i)
        {
            WriteRoute(kind, "bh-" + std::to_string(i), true);
            kind.remove(Client(), "bh-" + std::to_string(i));
        }
        const long deleted = TimeToApply();
        EXPECT_LT(deleted, APPLY_BOUND_MS) << "after the deletes";
    }
    else
    {
        const int count = 50;
        // Made and deleted, routes and all, in one burst: the records reach the server together.
        EndpointKinds::Batch batch;
        for (int i = 0; i < count; ++i)
        {
            kind.write(Client(), "ch-" + std::to_string(i), i);
            WriteRoute(kind, "ch-" + std::to_string(i), false);
        }
        for (int i = 0; i < count; ++i)
        {
            WriteRoute(kind, "ch-" + std::to_string(i), true);
            kind.remove(Client(), "ch-" + std::to_string(i));
        }
        ASSERT_TRUE(batch.Send(Client()));
        const long applied = TimeToApply();
        EXPECT_LT(applied, APPLY_BOUND_MS) << "after the churn";
    }
    ExpectFailover();
    EXPECT_EQ(nullptr, strstr(m_Gateway.Err().c_str(), "AddressSanitizer"));
}

std::vector<Param_t> Params()
{
    std::vector<Param_t> params;
    for (const EndpointKinds::Kind_t& kind : EndpointKinds::Kinds("0.0.0.0", "0.0.0.0", "if"))
    {
        params.push_back({kind.name, CASE_BLACK_HOLE});
        params.push_back({kind.name, CASE_CHURN});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, EndpointBlocking, ::testing::ValuesIn(Params()), Name);
} // namespace
