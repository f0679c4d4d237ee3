// What RIST endpoints leave behind and hold up in the server:
//  - memory: RIST destinations churned three times in one server (random and extreme records on
//    one destination, then a crowd of destinations with their routes made and deleted within
//    2 s); what is resident after the third churn must be close to what was after the first and
//    to the start. Each destination's library context is over 11 MB, made and freed on the pool
//    threads: memory the allocator kept per thread showed here as hundreds of MB for good.
//  - the configuration path and "Scheduler": RIST sources deleted while another RIST source
//    remakes its library context again and again (a link whose interface record names an address
//    the machine does not have) and has its counters reset: a record written after the deletes is
//    applied, every deleted source's socket closes, and an MPEG/IP source goes on reporting.
//    Making a context waits for every other being made or destroyed.

#include "E2eSupport.h"
#include "EndpointKindTable.h"
#include "RistChurn.h"

#include "TestSupport/TestNet.h"

#include "rist-source-event.pb.h"
#include "route-event.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
const long MB = 1024;

class RistResources : public E2e::LinkedRouteTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        SetUpLinks("10.93.1", "10.94.1");
        // The output link's far side drops whatever reaches it: a receiver there never answers.
        ASSERT_EQ(0, m_pOut->Exec({"nft", "add", "table", "inet", "hole"}));
        ASSERT_EQ(0, m_pOut->Exec({"nft", "add", "chain", "inet", "hole", "in",
                                   "{ type filter hook input priority 0 ; policy drop ; }"}));
    }

    RedisClient& Client()
    {
        return *m_pRedis->GetConnection();
    }

    size_t Lines(const std::string& line)
    {
        return ServerTest::CountOf(m_Gateway.Out(), line);
    }

    // Waits until the server has logged `line` `count` times.
    bool WaitForLines(const std::string& line, size_t count, int timeoutMs = 60000)
    {
        return ServerTest::WaitFor([&] { return Lines(line) >= count; }, timeoutMs);
    }
};

TEST_F(RistResources, MemoryComesBackAfterDestinationsChurn)
{
    const RistChurn::Targets_t targets{{"if-out", "if-in", "if-none"},
                                       {m_pOut->RemoteAddress(), "239.30.1.1", "0.0.0.0", "127.0.0.1"}};
    const pid_t pid = m_Gateway.Pid();
    const long start = RistChurn::SettledRssKb(pid, 5);
    std::vector<long> after;
    size_t routeDeletes = 0;
    for (int round = 1; round <= 3; ++round)
    {
        routeDeletes += RistChurn::Round(Client(), round, 40, 200, targets, [&] { return Lines("Set Gateway event."); });
        ASSERT_TRUE(ServerTest::WaitFor([&] { return RistChurn::AllWent(m_Gateway.Out(), routeDeletes); }, 60000))
            << "round " << round << ": not every destination went";
        printf("churn %d: %zu RIST destinations made so far\n", round,
               Lines("The RIST destination is created successfully."));
        // The delete lines come before the server's work pool has destroyed the transports (and
        // made those whose configuration was queued before their delete): on a loaded machine
        // that pool stands still for half a second now and then, so memory is read once it has
        // stood still for 1.5 s.
        after.push_back(RistChurn::SettledRssKb(pid, 20, 3));
        printf("after churn %d: resident %ld kB (%+ld kB from the start of %ld kB)\n", round, after.back(),
               after.back() - start, start);
    }
    EXPECT_LT(after[2] - after[0], 50 * MB) << "memory kept growing from churn to churn";
    EXPECT_LT(after[2] - start, 80 * MB) << "memory did not come back after the destinations went";
    EXPECT_EQ(std::string::npos, m_Gateway.Err().find("AddressSanitizer"));
}
// RIST sources whose only link cannot be made (its interface record gives an address the machine
// does not have): each input destroys and makes its context again and again. 50 other RIST
// sources, listening, are deleted at once while those have their counters reset among the
// deletes: the deleted sources' contexts are destroyed on the pool, and a remade context waits for
// them. Neither the configuration path nor "Scheduler" may wait with it.
//
// That the configuration path hands the deletes over rather than waiting for them cannot be told
// here from a busy machine: neither by a time (50 contexts go in 0.15-0.4 s, while a loaded
// machine takes over 2 s for the records around them) nor by an order (the pool destroys them
// about as fast as the path hands them over). It is shown where the library's context work can be
// held: endpoints_rist_contexts_db, RistContextsTest.ADeleteNeverWaitsForItsContextToGo.
TEST_F(RistResources, SourcesDeletedWhileAnotherRemakesItsContext)
{
    m_pPrimary.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.9.1", 5000, 0x101));
    m_pPrimary->Start();
    WriteMpegIpSource("mon", "if-in", "239.10.9.1", 5000);
    WriteRoute("r-mon", "MpegIpSource", "mon", "mdst");
    const std::string proto = "network-interface-status-event.proto";
    ServerTest::XAdd("DeviceNetworkInterfaceStream", "QorProto.DeviceNetworkInterfaceEvent", proto,
                     "id: 'if-bad' payload { addresses { address: '10.94.1.99' prefixLength: 24 } }");
    ServerTest::XAdd("NetworkInterfaceStatusStream", "QorProto.NetworkInterfaceStatusEvent", proto,
                     "id: 'if-bad' payload { name: '" + m_pOut->Local() + "' macAddress: '" + m_pOut->LocalMac() + "' }");
    ServerTest::XAdd("NetworkInterfaceLinkStream", "QorProto.NetworkInterfaceLinkEvent", proto,
                     "id: 'if-bad' payload { status: STATUS_UP }");
    // Five such sources, each reset again and again among the deletes.
    const int remaking = 5;
    const auto writeRemaking = [&](int n, int resetSeconds) {
        EndpointKinds::Add<QorProto::RistSourceEvent>(
            Client(), "RistSourceStream",
            "id: 're-" + std::to_string(n) + "' payload { label: 're' " + std::string(EndpointKinds::ACTIVE) +
                "profileMode: RIST_PROFILE_MODE_MAIN latency: 400 resetAt { seconds: " + std::to_string(resetSeconds) +
                " } links { networkInterfaceId: 'if-bad' destinationAddress: '10.94.1.99' destinationPort: " +
                std::to_string(25000 + 2 * n) + " streamMode: IP_STREAM_MODE_UNICAST priority: PRIORITY_PRIMARY } }");
    };
    for (int n = 0; n < remaking; ++n)
    {
        writeRemaking(n, 1);
        EndpointKinds::WriteRoute(Client(), "RistSource", true, "re-" + std::to_string(n), false);
    }
    const EndpointKinds::Kind_t source =
        EndpointKinds::Kinds(m_pOut->RemoteAddress(), m_pOut->LocalAddress(), "if-out")[2];
    ASSERT_EQ("rist-source", source.name);
    const int count = 50;
    for (int i = 0; i < count; ++i)
    {
        source.write(Client(), "s-" + std::to_string(i), i);
        EndpointKinds::WriteRoute(Client(), source.recordKind, true, "s-" + std::to_string(i), false);
    }
    ASSERT_TRUE(WaitForLines("Set Gateway event.", count + remaking + 1));
    ASSERT_TRUE(ServerTest::WaitFor([&] { return InSync("MpegIpSourceTsStatusStream", "mon"); }, 30000));
    // Every input is up, and "re" has gone round its remaking a few times.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    // The deleted sources' sockets, there until the pool has destroyed their contexts.
    const std::string local = m_pOut->LocalAddress();
    const auto contextsLeft = [&] {
        size_t left = 0;
        for (const unsigned short port : TestSupport::BoundUdpPorts(local))
        {
            left += port >= 24000 && port < 24000 + 2 * count && port % 2 == 0;
        }
        return left;
    };
    ASSERT_EQ(static_cast<size_t>(count), contextsLeft()) << "every source listens before the deletes";

    const long long start = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    {
        EndpointKinds::Batch batch;
        for (int i = 0; i < count; ++i)
        {
            EndpointKinds::WriteRoute(Client(), source.recordKind, true, "s-" + std::to_string(i), true);
            source.remove(Client(), "s-" + std::to_string(i));
            writeRemaking(i % remaking, 2 + i);
        }
        ASSERT_TRUE(batch.Send(Client()));
    }
    // A route record applied after every deleted route (records of a stream are applied in order,
    // and its id comes after theirs within one read): the configuration path goes on.
    EndpointKinds::Add<QorProto::RouteEvent>(Client(), "RouteStream", "id: 'z-after' payload { label: 'z-after' }");
    size_t leftWhenApplied = 0;
    ASSERT_TRUE(ServerTest::WaitFor(
        [&] {
            if (m_Gateway.Out().find("\"locationId\":\"z-after\"") == std::string::npos)
            {
                return false;
            }
            leftWhenApplied = contextsLeft();
            return true;
        },
        30000))
        << "the record after the deletes was never applied";
    printf("the record after the deletes applied %lld ms after they were written, with %zu of %d contexts left\n",
           std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
                   .count() -
               start,
           leftWhenApplied, count);
    ASSERT_TRUE(WaitForLines("The RIST source is deleted successfully.", count));
    EXPECT_TRUE(ServerTest::WaitFor([&] { return contextsLeft() == 0; }, 30000)) << "a deleted source still listens";
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));

    // The MPEG/IP source's reports around the deletes.
    std::vector<long long> times;
    for (const auto& item : Client().XRange("MpegIpSourceTsStatusStream"))
    {
        QorProto::TsStatusEvent event;
        if (item.second && !item.second->empty() && event.ParseFromString(item.second->front().second) &&
            event.id() == "mon")
        {
            times.push_back(std::atoll(item.first.c_str()));
        }
    }
    long long largest = 0;
    size_t around = 0;
    for (size_t i = 1; i < times.size(); ++i)
    {
        if (times[i] >= start - 1000)
        {
            largest = std::max(largest, times[i] - times[i - 1]);
            ++around;
        }
    }
    // How late a report may come is not bounded: a "Scheduler" held for the deletes would make one
    // 0.15-0.4 s late, while a loaded machine alone makes them over 1 s late (2.1 s seen with the
    // test on one busy processor). The plug-in's tests show that its status reads never wait for
    // context work; here, that the reports go on.
    printf("MPEG/IP source reports around the deletes: %zu, the longest gap %lld ms\n", around, largest);
    EXPECT_GE(around, 3u) << "\"Scheduler\" stopped";
}
} // namespace
