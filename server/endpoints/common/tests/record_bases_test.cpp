// The record bases every kind stands on: Set applies the kind's field diff, runs the worker's
// apply step only when a setting changed, and stops the record's status when it leaves it
// disabled; the access-unit source hands its worker's units to exactly the routes subscribed;
// a kind is reached through KindManager and the catalogue like any other. The kind here is a
// probe with an access-unit record and one alarm.

#include "EndpointKinds.h"
#include "EndpointManager.h"
#include "EndpointTestSupport.h"
#include "MediaRecords.h"
#include "TsSourceRecord.h"

#include "ndi-source-event.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace
{
using EndpointTest::ServerParts;

class ProbeSource : public EndpointRecord<QorProto::NdiSource, AuSourceBase>
{
public:
    static constexpr const char* KIND = "ProbeSource";
    static constexpr const char* STREAM = "ProbeSourceStream";
    static constexpr const char* MANAGER_LOGGER = "probe.manager";

    ProbeSource(const std::string& id, ServerContext& context, const std::string& locationLabel)
        : EndpointRecord(KIND, "probe.rxdb", id, context, locationLabel, {"Probe Alarm"})
    {
    }
    ~ProbeSource() override
    {
        StopRecord();
    }

    // What a worker would report.
    void Unit(const Qor::AccessUnit& unit)
    {
        m_VideoUnits(unit);
    }
    void Raise()
    {
        RaiseAlarm(0);
    }

    int m_Applied = 0;
    int m_Stopped = 0;

private:
    bool ApplyRecord(const QorProto::NdiSource& record) override
    {
        bool changed = StoreEnabled(record);
        changed |= ApplyChanged(m_Record.name(), record.name(), [](const std::string&) {});
        m_Record.CopyFrom(record);
        return changed;
    }
    void ApplyWorker() override
    {
        ++m_Applied;
    }
    void StopWorker() override
    {
        ++m_Stopped;
    }
};

typedef KindManager<ProbeSource, QorProto::NdiSourceEvent> ProbeManager;

// A transport-stream source whose worker reports packets per frame, and the bitrate reports
// that end each period of the count.
class TsProbeSource : public TsSourceRecord<QorProto::NdiSource>
{
public:
    TsProbeSource(const std::string& id, ServerContext& context)
        : TsSourceRecord(KIND, "probe.tsdb", id, context, "", {"TS Sync Loss"}, "ProbeTsStatusStream")
    {
        InitTsStatus();
    }
    ~TsProbeSource() override
    {
        StopRecord();
    }
    static constexpr const char* KIND = "TsProbeSource";
    void Message(uint64_t packets)
    {
        ReportPacketsPerFrame(packets);
    }
    void Datagram(uint64_t packets)
    {
        ReportDatagramPackets(packets);
    }
    void Report()
    {
        ReportTsBitrate(1000000);
    }

private:
    bool ApplyRecord(const QorProto::NdiSource& record) override
    {
        const bool changed = StoreEnabled(record);
        m_Record.CopyFrom(record);
        return changed;
    }
    void ApplyWorker() override
    {
    }
    void StopWorker() override
    {
    }
};

struct CountListener
{
    std::vector<unsigned long> counts;
    void OnCount(unsigned long count)
    {
        counts.push_back(count);
    }
};

struct UnitCounter
{
    size_t units = 0;
    void OnUnit(const Qor::AccessUnit&)
    {
        ++units;
    }
};

QorProto::NdiSource Record(const std::string& name, bool active, const std::string& label = "")
{
    QorProto::NdiSource record;
    record.set_active(active);
    record.set_routeactive(true);
    record.set_groupactive(true);
    record.set_name(name);
    record.set_label(label);
    return record;
}

class RecordBasesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        m_pParts.reset(new ServerParts());
    }
    void TearDown() override
    {
        m_pParts->StopStreamReader();
    }

    std::unique_ptr<ServerParts> m_pParts;
};

TEST_F(RecordBasesTest, SetAppliesTheWorkerOnlyOnAChangeAndStopsWhatADisabledRecordRaised)
{
    ProbeSource source("p", m_pParts->m_Context, "Route");
    struct Step
    {
        const char* name;
        QorProto::NdiSource record;
        bool raiseFirst;
        int applied;     // apply steps so far
        bool enabled;
        size_t clears;   // alarm clears written so far
    };
    const Step steps[] = {
        {"enabled", Record("a", true), false, 1, true, 0},
        {"same again", Record("a", true), false, 1, true, 0},
        {"label only", Record("a", true, "device"), false, 1, true, 0},
        {"name changed", Record("b", true, "device"), false, 2, true, 0},
        {"disabled, alarm raised", Record("b", false, "device"), true, 3, false, 1},
        {"still disabled, other name", Record("c", false, "device"), false, 4, false, 1},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        if (step.raiseFirst)
        {
            source.Raise();
        }
        source.Set(step.record);
        EXPECT_EQ(step.applied, source.m_Applied);
        EXPECT_EQ(step.enabled, source.IsEnabled());
        EXPECT_EQ(step.record.name(), source.GetRecord().name());
        std::vector<int> transitions = m_pParts->AlarmTransitions("Probe Alarm", "p");
        EXPECT_EQ(step.clears, static_cast<size_t>(std::count(transitions.begin(), transitions.end(), 1)));
    }
    EXPECT_FALSE(source.IsAlarmRaised(0));
}

TEST_F(RecordBasesTest, AnAccessUnitSourceDeliversToTheRoutesSubscribedOnly)
{
    ProbeManager manager(m_pParts->m_Context);
    std::shared_ptr<ProbeSource> source = manager.Add("p", "Route");
    ASSERT_NE(nullptr, source);
    UnitCounter first;
    UnitCounter second;
    const auto firstFunctor = Zu::MakeFunctor<&UnitCounter::OnUnit>(&first);
    source->SubscribeVideoAccessUnit(firstFunctor);
    source->SubscribeVideoAccessUnit(Zu::MakeFunctor<&UnitCounter::OnUnit>(&second));
    const Qor::AccessUnit unit(Zu::CSlice<unsigned char>(4), Qor::Pcr());
    source->Unit(unit);
    source->UnsubscribeVideoAccessUnit(firstFunctor);
    source->Unit(unit);
    EXPECT_EQ(1u, first.units);
    EXPECT_EQ(2u, second.units);
    source->UnsubscribeVideoAccessUnit(Zu::MakeFunctor<&UnitCounter::OnUnit>(&second));

    // Registered through the catalogue, the kind is an access-unit source for the routes.
    EndpointKinds kinds;
    kinds.AddSource<ProbeManager>(ProbeSource::KIND, MEDIA_FORM_AU);
    EndpointManagers registry;
    std::unique_ptr<EndpointKindManager> live = kinds.Get().front().create(m_pParts->m_Context);
    live->RegisterWith(registry);
    EXPECT_EQ(MEDIA_FORM_AU, registry.GetForm(ProbeSource::KIND));
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<AuReceive>(registry.AddReceive(ProbeSource::KIND, "q", "Route")));
    registry.Release(ProbeSource::KIND, "q");
}

// Packets per frame as the routes hear them: the largest of a period, at once when it rises and
// at a bitrate report when a whole period stayed below it. A worker that reports on change
// (per message) keeps its last count through a quiet period; one that reports per datagram
// says nothing then, and the count stays.
TEST_F(RecordBasesTest, PacketsPerFrameFollowTheLargestOfAPeriod)
{
    struct Step
    {
        const char* name;
        std::vector<uint64_t> messages;  // reported on change
        std::vector<uint64_t> datagrams; // reported per datagram
        std::vector<unsigned long> heard; // what the route heard so far, after the report
    };
    const Step steps[] = {
        {"first count", {7}, {}, {0, 7}},
        {"messages cut at frames", {3, 7, 5, 7, 6, 7, 4}, {}, {0, 7}},
        {"the count drops for a whole period", {4}, {}, {0, 7, 4}},
        {"a quiet period keeps the last count", {}, {}, {0, 7, 4}},
        {"it rises at once", {6, 2}, {}, {0, 7, 4, 6}},
        {"the last count held through the period", {}, {}, {0, 7, 4, 6, 2}},
        {"datagrams: the largest again", {}, {7, 3, 7}, {0, 7, 4, 6, 2, 7}},
    };
    TsProbeSource source("p", m_pParts->m_Context);
    CountListener route;
    source.SubscribePacketsPerFrame(Zu::MakeFunctor<&CountListener::OnCount>(&route));
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        for (uint64_t count : step.messages)
        {
            source.Message(count);
        }
        for (uint64_t count : step.datagrams)
        {
            source.Datagram(count);
        }
        source.Report();
        EXPECT_EQ(step.heard, route.counts);
    }
    source.UnsubscribePacketsPerFrame(Zu::MakeFunctor<&CountListener::OnCount>(&route));
}
} // namespace
