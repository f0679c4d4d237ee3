// The record bases every kind stands on: Set applies the kind's field diff, runs the worker's
// apply step only when a setting changed, and stops the record's status when it leaves it
// disabled; the access-unit source hands its worker's units to exactly the routes subscribed;
// a kind is reached through KindManager and the catalogue like any other. The kind here is a
// probe with an access-unit record and one alarm.

#include "EndpointKinds.h"
#include "EndpointManager.h"
#include "EndpointTestSupport.h"
#include "MediaRecords.h"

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
} // namespace
