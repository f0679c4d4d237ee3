#pragma once
// RIST destinations made and deleted as a careless or hostile configuration would: records of
// random and extreme values on one destination, one after another, then a crowd of destinations
// with their routes made and deleted at once. A RIST destination's library context holds over
// 11 MB, made and freed on the server's pool threads, so this is where memory that does not come
// back after endpoints go shows. For the memory test and the idle benchmark.
//
// Every address written is a literal one of the test's own links (or multicast, or 0.0.0.0):
// nothing is looked up and nothing leaves for an address outside.

#include "EndpointKindTable.h"

#include "RedisClient.h"

#include "rist-destination-event.pb.h"
#include "route-event.pb.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace RistChurn
{
// What the records may name: interface ids (known and not), and hosts that never answer.
struct Targets_t
{
    std::vector<std::string> interfaces;
    std::vector<std::string> hosts;
};

// Resident memory of a process, in kB (0 when it is gone).
inline long RssKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 6, "VmRSS:") == 0)
        {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

inline void WriteRoute(RedisClient& client, const std::string& id, bool remove)
{
    EndpointKinds::WriteRoute(client, "RistDestination", false, id, remove);
}

// Record `n` of a seeded run: every field random, often at an extreme (0, the largest value,
// a value outside its enum, more links than allowed, ports past 65535, long passphrases).
inline QorProto::RistDestinationEvent HostileRecord(const std::string& id, std::mt19937& random,
                                                    const Targets_t& targets)
{
    const auto pick = [&random](size_t count) { return static_cast<size_t>(random() % count); };
    const auto extreme = [&](uint32_t largest, uint32_t low, uint32_t high) -> uint32_t {
        switch (pick(5))
        {
        case 0:
            return 0;
        case 1:
            return largest;
        case 2:
            return 1;
        default:
            return low + static_cast<uint32_t>(random() % (high - low + 1));
        }
    };
    QorProto::RistDestinationEvent event;
    event.set_id(id);
    QorProto::RistDestination& record = *event.mutable_payload();
    record.set_label(std::string(pick(3) == 0 ? 300 : 8, 'h'));
    record.set_active(pick(5) != 0);
    record.set_routeactive(pick(8) != 0);
    record.set_groupactive(true);
    record.set_profilemode(static_cast<QorProto::RistProfileMode>(pick(4)));
    record.set_latency(extreme(0xFFFFFFFFu, 20, 3000));
    record.set_cryptomode(static_cast<QorProto::RistCryptoMode>(pick(5)));
    record.set_passphrase(std::string(pick(3) == 0 ? 0 : (pick(2) == 0 ? 127 : 400), 'p'));
    record.set_seamlessmode(static_cast<QorProto::State>(pick(3)));
    record.set_bondingmode(static_cast<QorProto::State>(pick(3)));
    record.set_tunnelingmode(static_cast<QorProto::RistDestination_RistTunnelingMode>(pick(4)));
    record.set_ignoretlscerterror(static_cast<QorProto::IgnoreTlsError>(pick(3)));
    if (pick(3) == 0)
    {
        record.mutable_resetat()->set_seconds(static_cast<int64_t>(random()));
    }
    size_t links = pick(5);
    if (pick(8) == 0)
    {
        // The most the record may have, or one more (refused).
        links = 100 + pick(2);
    }
    for (size_t k = 0; k < links; ++k)
    {
        QorProto::RistDestinationLink* link = record.add_links();
        link->set_networkinterfaceid(targets.interfaces[pick(targets.interfaces.size())]);
        link->set_destinationhost(targets.hosts[pick(targets.hosts.size())]);
        link->set_destinationport(pick(20) == 0 ? 70000 : extreme(65535, 1024, 65000));
        link->set_sourceport(pick(20) == 0 ? 70000 : extreme(65535, 1024, 65000));
        link->set_bandwidthlimit(extreme(0xFFFFFFFFu, 1000000, 100000000));
        link->set_priority(static_cast<QorProto::Priority>(pick(4)));
        if (pick(4) == 0)
        {
            link->mutable_resetat()->set_nanos(static_cast<int32_t>(random() % 1000000000));
        }
    }
    return event;
}

// An ordinary record of destination `id`: one link to a receiver that never answers.
inline void WriteDestination(RedisClient& client, const std::string& id, int n, const std::string& networkInterface,
                             const std::string& host)
{
    EndpointKinds::Add<QorProto::RistDestinationEvent>(
        client, "RistDestinationStream",
        "id: '" + id + "' payload { label: '" + id + "' " + EndpointKinds::ACTIVE +
            "profileMode: RIST_PROFILE_MODE_MAIN latency: 400 links { networkInterfaceId: '" + networkInterface +
            "' destinationHost: '" + host + "' destinationPort: " + std::to_string(26000 + 2 * n) +
            " priority: PRIORITY_PRIMARY } }");
}

inline void RemoveDestination(RedisClient& client, const std::string& id)
{
    EndpointKinds::Add<QorProto::RistDestinationEvent>(client, "RistDestinationStream", "id: '" + id + "'");
}

// One round: `hostile` records written one after another on destination "h<round>" (in a route),
// which then goes; then `crowd` destinations "c<round>-<n>" with their routes written at once,
// and deleted at once as soon as the server has taken the routes (at most 2 s after).
// `routesTaken` tells how many routes the server has applied so far. Returns the number of route
// deletes written (AllWent counts them).
inline size_t Round(RedisClient& client, int round, int hostile, int crowd, const Targets_t& targets,
                    const std::function<size_t()>& routesTaken)
{
    std::mt19937 random(static_cast<uint32_t>(7919 * round));
    const std::string h = "h" + std::to_string(round);
    WriteRoute(client, h, false);
    for (int i = 0; i < hostile; ++i)
    {
        const QorProto::RistDestinationEvent event = HostileRecord(h, random, targets);
        client.XAdd("RistDestinationStream", {{"", event.SerializeAsString()}});
        // Apart, so that each is applied on its own rather than the last of a batch alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    WriteRoute(client, h, true);
    RemoveDestination(client, h);

    const std::string prefix = "c" + std::to_string(round) + "-";
    const size_t before = routesTaken();
    const auto start = std::chrono::steady_clock::now();
    {
        EndpointKinds::Batch batch;
        for (int n = 0; n < crowd; ++n)
        {
            WriteDestination(client, prefix + std::to_string(n), n, targets.interfaces.front(), targets.hosts.front());
            WriteRoute(client, prefix + std::to_string(n), false);
        }
        batch.Send(client);
    }
    while (routesTaken() < before + static_cast<size_t>(crowd) &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1800))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        EndpointKinds::Batch batch;
        for (int n = 0; n < crowd; ++n)
        {
            WriteRoute(client, prefix + std::to_string(n), true);
            RemoveDestination(client, prefix + std::to_string(n));
        }
        batch.Send(client);
    }
    return static_cast<size_t>(crowd) + 1;
}

// Whether the server has applied `routeDeletes` route deletes and every RIST destination it made
// is gone, from its log. A route's set and its delete read in one go leave the delete alone (the
// last record of an id is applied), so on a machine that came to the crowd's routes late some
// destinations are never made: the deletes are counted against those made, not those written.
inline bool AllWent(const std::string& log, size_t routeDeletes)
{
    const auto count = [&log](const std::string& line) {
        size_t found = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size()))
        {
            ++found;
        }
        return found;
    };
    return count("Delete Gateway event.") >= routeDeletes &&
           count("The RIST destination is deleted successfully.") ==
               count("The RIST destination is created successfully.");
}

// Waits until the process's resident memory stops moving (`steady` readings in a row each within
// 1 MB of the one 500 ms before), at most `seconds`; the last reading.
inline long SettledRssKb(pid_t pid, int seconds, int steady = 1)
{
    long last = RssKb(pid);
    int still = 0;
    for (int i = 0; i < seconds * 2; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long now = RssKb(pid);
        still = now - last < 1024 && last - now < 1024 ? still + 1 : 0;
        if (still >= steady)
        {
            return now;
        }
        last = now;
    }
    return last;
}
} // namespace RistChurn
