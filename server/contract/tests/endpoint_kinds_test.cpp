// The catalogue of endpoint kinds and the routes' registry: the media form a kind registers is
// checked against the interface its records implement, so a kind that would be left unwired
// stops the server at start-up; the registry hands routes the form of each registered kind.

#include "EndpointKinds.h"
#include "EndpointManagers.h"

#include "DeviceManager.h"
#include "NetworkAdapterOutput.h"
#include "NetworkManager.h"
#include "RedisAccess.h"
#include "RedisStreamPub.h"

#include "ZuSchedule.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace
{
// Records of each direction and form, and managers handing them out. The managers are never
// built here: the catalogue only reads their types.
class TsSource : public TsReceive
{
public:
    // The overrides do nothing; the record only has to be constructible so Manager::Add can make
    // it and the catalogue can read its interface.
    void SubscribePacketsPerFrame(const PacketsPerFrameFunctor_t&) override {}
    void UnsubscribePacketsPerFrame(const PacketsPerFrameFunctor_t&) override {}
    void SubscribeSendPacket(const PacketFunctor_t&) override {}
    void UnsubscribeSendPacket(const PacketFunctor_t&) override {}
    void SubscribeSendPackets(const PacketsFunctor_t&) override {}
    void UnsubscribeSendPackets(const PacketsFunctor_t&) override {}
    unsigned long GetTsBitrate() const override { return 0; }
    bool GetTsSync() const override { return false; }
    void SetLocationLabel(const std::string&) override {}
};

class AuDestination : public AuTransmit
{
public:
    // This is the access-unit destination record; like TsSource, its overrides are empty.
    void PutVideoAccessUnit(const Qor::AccessUnit&) override {}
    void PutVideoInfo(const Qor::VideoCodecInfo_t&) override {}
    void PutAudioAccessUnit(const Qor::AccessUnit&) override {}
    void PutAudioInfo(const Qor::AudioCodecInfo_t&) override {}
};

// Bare implements Receive but neither media interface, so registering it gives the "source without
// a media interface" refusal.
class Bare : public Receive
{
};

template<class Record>
class Manager
{
public:
    // The constructor takes the server context because kind.create(context) builds managers from
    // it. Add returns a fresh record on every call.
    explicit Manager(ServerContext&) {}
    std::shared_ptr<Record> Add(const std::string&, const std::string&) { return std::make_shared<Record>(); }
    void Remove(const std::string&) {}
};

typedef Manager<TsSource> TsSourceManager;
typedef Manager<AuDestination> AuDestinationManager;
typedef Manager<Bare> BareManager;

std::string Failure(const std::function<void(EndpointKinds&)>& add)
{
    EndpointKinds kinds;
    // TakenSource is registered before every case, so the "kind taken" case repeats an existing
    // name and is refused.
    kinds.AddSource<TsSourceManager>("TakenSource", MEDIA_FORM_TS);
    try
    {
        add(kinds);
    }
    catch (const std::logic_error& error)
    {
        // Only logic_error is caught; any other exception ends the test.
        return error.what();
    }
    // An empty string means the registration was accepted, which matches the empty `line` of the
    // accepted cases.
    return "";
}

TEST(EndpointKinds, ARegistrationThatDoesNotMatchItsRecordsIsRefusedWithItsReason)
{
    struct Case
    {
        const char* name;
        std::function<void(EndpointKinds&)> add;
        const char* line; // empty: accepted
    };
    const Case cases[] = {
        {"matching source", [](EndpointKinds& k) { k.AddSource<TsSourceManager>("TsKind", MEDIA_FORM_TS); }, ""},
        {"matching destination",
         [](EndpointKinds& k) { k.AddDestination<AuDestinationManager>("AuKind", MEDIA_FORM_AU); }, ""},
        {"wrong form",
         [](EndpointKinds& k) { k.AddSource<TsSourceManager>("NdiSource", MEDIA_FORM_AU); },
         "The endpoint kind NdiSource is registered as access-unit source but its record is a transport-stream "
         "source; the server does not start."},
        {"wrong direction",
         [](EndpointKinds& k) { k.AddDestination<TsSourceManager>("MpegIpDestination", MEDIA_FORM_TS); },
         "The endpoint kind MpegIpDestination is registered as transport-stream destination but its record is a "
         "transport-stream source; the server does not start."},
        {"record without a media interface",
         [](EndpointKinds& k) { k.AddSource<BareManager>("BareSource", MEDIA_FORM_TS); },
         "The endpoint kind BareSource is registered as transport-stream source but its record is a source without "
         "a media interface; the server does not start."},
        {"kind taken",
         [](EndpointKinds& k) { k.AddSource<TsSourceManager>("TakenSource", MEDIA_FORM_TS); },
         "The endpoint kind TakenSource is registered twice; the server does not start."},
    };
    for (const Case& item : cases)
    {
        // Names the failing case in the assertion output.
        SCOPED_TRACE(item.name);
        EXPECT_EQ(item.line, Failure(item.add));
    }
}

TEST(EndpointKinds, TheCatalogueKeepsOrderAndTheRegistryGivesEachKindItsForm)
{
    EndpointKinds kinds;
    kinds.AddSource<TsSourceManager>("TsKind", MEDIA_FORM_TS);
    kinds.AddDestination<AuDestinationManager>("AuKind", MEDIA_FORM_AU);
    // Get keeps registration order, with TsKind first and AuKind second. Find gives null for a
    // name never registered.
    ASSERT_EQ(2u, kinds.Get().size());
    EXPECT_EQ("TsKind", kinds.Get()[0].name);
    EXPECT_EQ(ENDPOINT_DIRECTION_DESTINATION, kinds.Find("AuKind")->direction);
    EXPECT_EQ(nullptr, kinds.Find("Other"));

    // Made from the server context alone and registered under their kinds.
    RedisAccess redis("kinds-test");
    RedisStreamPub streamPub(redis, "");
    Zu::CSchedule schedule;
    NetworkManager network(redis, streamPub, schedule);
    DeviceManager device(redis, streamPub, schedule);
    NetworkAdapterOutputMap outputs;
    // The three module pointers are null and the media path is empty; the test managers ignore the
    // context.
    ServerContext context{redis, streamPub, schedule, network, device, outputs, nullptr, nullptr, nullptr, ""};
    EndpointManagers registry;
    // Declared after the registry, the managers are destroyed before it, so the registry's
    // callbacks that refer to them are dropped by Clear first.
    std::vector<std::unique_ptr<EndpointKindManager>> managers;
    for (const EndpointKind_t& kind : kinds.Get())
    {
        // Each kind builds its manager from the context and registers it with the registry. The
        // expectations below check that each kind's form and direction came through.
        managers.push_back(kind.create(context));
        managers.back()->RegisterWith(registry);
    }
    EXPECT_EQ(MEDIA_FORM_TS, registry.GetForm("TsKind"));
    EXPECT_EQ(MEDIA_FORM_AU, registry.GetForm("AuKind"));
    EXPECT_EQ(MEDIA_FORM_NONE, registry.GetForm("Unknown"));
    EXPECT_TRUE(registry.HasReceiveKind("TsKind"));
    EXPECT_TRUE(registry.HasTransmitKind("AuKind"));
    // The test manager's Add always gives a record, so a registered receive kind yields a
    // non-empty endpoint. The use count this adds is dropped by Clear.
    EXPECT_NE(nullptr, registry.AddReceive("TsKind", "a", "label"));
    // AuKind was registered as transmit, so its receive callback is empty and AddReceive returns
    // empty without calling the manager.
    EXPECT_EQ(nullptr, registry.AddReceive("AuKind", "a", "label")) << "a destination kind gives no source";
    // Empties the registry before the managers it refers to are destroyed at the end of the scope.
    registry.Clear();
}
} // namespace
