// Wire-level behaviour that handlers and management programs rely on: packed lists, presence of
// an empty record, UTF-8 checking, open enums, and the schema conventions of every file.

#include "QorEnvelope.h"
#include "WireBytes.h"

#include "certificate.pb.h"
#include "cpu-config-event.pb.h"
#include "device-status-event.pb.h"
#include "hls-source-event.pb.h"
#include "network-interface-event.pb.h"
#include "network-interface-status-event.pb.h"
#include "ndi-source-event.pb.h"
#include "rist-destination-event.pb.h"
#include "rist-link-status.pb.h"
#include "route-event.pb.h"
#include "rtsp-source-event.pb.h"
#include "srt-source-event.pb.h"
#include "template-profile-apply-event.pb.h"
#include "ts-analyzer-status-event.pb.h"
#include "zixi-source-event.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using QorWire::Envelope;
using QorWire::EventAction;
using WireBytes::Writer;

namespace {

// Creates an empty message of a type given by its full name, using the compiled generated classes.
// An unknown name records a test failure and returns null, so callers ASSERT on the result before
// using it.
std::unique_ptr<Message> NewMessage(const std::string& fullName)
{
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
    EXPECT_NE(d, nullptr) << fullName;
    if (d == nullptr) {
        return nullptr;
    }
    // New() on the generated prototype yields a fresh, caller-owned message of the same concrete
    // type, with every field at its default.
    return std::unique_ptr<Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Returns the bare names of the *.proto files in QORWIRE_PROTO_DIR, sorted. The schema tests pass
// these bare names straight to FindFileByName. An unreadable directory records a failure and
// yields an empty list.
std::vector<std::string> SchemaFiles()
{
    std::vector<std::string> names;
    DIR* dir = opendir(QORWIRE_PROTO_DIR);
    EXPECT_NE(dir, nullptr) << QORWIRE_PROTO_DIR;
    if (dir == nullptr) {
        return names;
    }
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // Requiring more than six characters excludes a name that is only ".proto". readdir order
        // is unspecified, so the list is sorted for stable failure messages.
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".proto") == 0) {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Visits d first, then each nested message type recursively, depth first in declaration order.
void ForEachMessage(const Descriptor* d, const std::function<void(const Descriptor*)>& fn)
{
    fn(d);
    for (int i = 0; i < d->nested_type_count(); ++i) {
        ForEachMessage(d->nested_type(i), fn);
    }
}

} // namespace

// --- threadCounts: packed on the wire, unpacked accepted --------------------------------------

TEST(Wire, ThreadCountsIsPackedAndAlsoReadUnpacked)
{
    QorProto::CpuConfigStatus status;
    status.add_threadcounts(1);
    status.add_threadcounts(2);
    status.add_threadcounts(4);
    // 0x32 is field 6 with wire type 2 (6*8+2 = 50). It is followed by length 3 and the three
    // one-byte varints, so a packed run is the expected output form.
    EXPECT_EQ(WireBytes::Hex(status.SerializeAsString()), "32 03 01 02 04 ");

    struct Case {
        const char* name;
        std::string bytes;
    };
    // 0x30 is field 6 with wire type 0, one varint per element. The mixed cases show that runs and
    // single elements are concatenated in the order read, always giving 1, 2, 4.
    const Case cases[] = {
        {"packed", std::string("\x32\x03\x01\x02\x04", 5)},
        {"unpacked", std::string("\x30\x01\x30\x02\x30\x04", 6)},
        {"packed then unpacked", std::string("\x32\x02\x01\x02\x30\x04", 6)},
        {"two packed runs", std::string("\x32\x01\x01\x32\x02\x02\x04", 7)},
    };
    for (const Case& c : cases) {
        QorProto::CpuConfigStatus parsed;
        ASSERT_TRUE(parsed.ParseFromString(c.bytes)) << c.name;
        EXPECT_EQ(std::vector<uint32_t>(parsed.threadcounts().begin(), parsed.threadcounts().end()),
                  (std::vector<uint32_t>{1, 2, 4}))
            << c.name;
        // Whatever the form read, it is written back packed.
        EXPECT_EQ(parsed.SerializeAsString(), status.SerializeAsString()) << c.name;
    }
}

// --- an empty record present is a set; an absent one a delete --------------------------------

TEST(Wire, EmptyPayloadIsSetAbsentPayloadIsDelete)
{
    struct Case {
        const char* type;
        std::string bytes;
        EventAction action;
        const char* id;
    };
    // idA sets field 1 to "a". empty2 puts field 2 on the wire with length 0, which makes the
    // payload present but empty.
    const std::string idA = Writer().S(1, "a").Bytes();
    const std::string empty2 = Writer().S(2, "").Bytes(); // field 2, length 0
    const std::string empty1 = Writer().S(1, "").Bytes(); // field 1, length 0
    // With an id and field 2 present the result is Set; with an id and no field 2, Delete; with no
    // id at all, MissingId. The SrtSourceEvent case shows that other fields do not turn an absent
    // payload into a set. CertificateEvent and TemplateProfileApplyEvent carry the record in field
    // 1, and their reads leave the id empty.
    const Case cases[] = {
        {"QorProto.RouteEvent", idA + empty2, EventAction::Set, "a"},
        {"QorProto.RouteEvent", idA, EventAction::Delete, "a"},
        {"QorProto.RouteEvent", empty2, EventAction::MissingId, ""},
        {"QorProto.CpuConfigEvent", idA + empty2, EventAction::Set, "a"},
        {"QorProto.CpuConfigEvent", idA, EventAction::Delete, "a"},
        {"SystemProto.NetworkInterfaceEvent", idA + empty2, EventAction::Set, "a"},
        {"QorProto.DeviceNetworkInterfaceEvent", idA + empty2, EventAction::Set, "a"},
        {"QorProto.DeviceStatusEvent", idA + empty2, EventAction::Set, "a"},
        {"QorProto.DeviceStatusEvent", idA, EventAction::Delete, "a"},
        {"QorProto.SrtSourceEvent", idA + empty2, EventAction::Set, "a"},
        {"QorProto.SrtSourceEvent", idA + Writer().S(3, "bob").Bytes(), EventAction::Delete, "a"},
        {"QorProto.RistDestinationEvent", idA + empty2, EventAction::Set, "a"},
        {"QorProto.TsAnalyzerEvent", idA + empty2, EventAction::Set, "a"},
        {"QorProto.CertificateEvent", empty1, EventAction::Set, ""},
        {"QorProto.CertificateEvent", Writer().S(2, "bob").Bytes(), EventAction::Delete, ""},
        {"QorProto.CertificateEvent", "", EventAction::Delete, ""},
        {"SystemProto.TemplateProfileApplyEvent", empty1, EventAction::Set, ""},
        // An empty value has no id. (The server's discovery list never writes one: with no
        // sender found it writes id "1" and a payload whose list is empty.)
        {"QorProto.NdiSourceInfoStatusEvent", "", EventAction::MissingId, ""},
    };
    for (const Case& c : cases) {
        auto event = NewMessage(c.type);
        ASSERT_NE(event, nullptr);
        Envelope envelope(event->GetDescriptor());
        // Primed with a non-empty value so the check proves Read overwrites the id on every
        // outcome, including MissingId.
        std::string id = "stale";
        EXPECT_EQ(envelope.Read(c.bytes, *event, &id), c.action) << c.type << " " << WireBytes::Hex(c.bytes);
        EXPECT_EQ(id, c.id) << c.type;
        if (c.action == EventAction::Set) {
            // Every field of the record reads as its default.
            const Message* payload = envelope.Payload(*event);
            ASSERT_NE(payload, nullptr);
            // A serialized size of 0 means no field of the payload holds a non-default value.
            EXPECT_EQ(payload->ByteSizeLong(), 0u) << c.type;
        }
    }
}

TEST(Wire, AllDefaultRecordKeepsPresenceThroughSerialization)
{
    QorProto::CpuConfigEvent event;
    event.set_id("cpu");
    // Calling mutable_payload makes the sub-message present. It is then written as field 2 with
    // length 0 even though all of its fields are default.
    event.mutable_payload(); // threadCount, coreStart, coreStep all 0
    const std::string bytes = event.SerializeAsString();
    EXPECT_EQ(bytes, Writer().S(1, "cpu").S(2, "").Bytes());

    SystemProto::TemplateProfileApplyEvent profile;
    profile.mutable_payload();
    // 0a 00 is field 1, wire type 2, length 0. After clear_payload the field is absent, so nothing
    // at all is written.
    EXPECT_EQ(WireBytes::Hex(profile.SerializeAsString()), "0a 00 ");
    profile.clear_payload();
    EXPECT_EQ(profile.SerializeAsString(), "");
}

// --- invalid UTF-8 fails the parse; the rest of a batch is still read -------------------------

TEST(Wire, InvalidUtf8FailsTheParseAndIsSkipped)
{
    const std::string bad = "\xc3\x28"; // a lead byte followed by a non-continuation byte
    struct Case {
        const char* type;
        std::string bytes;
    };
    // The bad bytes sit in a string at different depths: the id, a payload field, a field beside
    // the payload, and records nested two or three levels down. Read must report Invalid in every
    // case.
    const Case cases[] = {
        {"QorProto.RouteEvent", Writer().S(1, bad).Bytes()},
        {"QorProto.RouteEvent", Writer().S(1, "r").M(2, Writer().S(1, bad)).Bytes()},
        {"QorProto.RouteEvent", Writer().S(1, "r").S(3, bad).Bytes()},
        {"QorProto.RouteEvent", Writer().S(1, "r").M(2, Writer().M(8, Writer().S(2, bad))).Bytes()},
        {"QorProto.SrtSourceEvent", Writer().S(1, "s").M(2, Writer().S(5, bad)).Bytes()},
        {"QorProto.SrtSourceEvent", Writer().S(1, "s").M(2, Writer().M(12, Writer().S(2, bad))).Bytes()},
        {"QorProto.CertificateEvent", Writer().M(1, Writer().S(2, bad)).Bytes()},
        {"QorProto.DeviceStatusEvent", Writer().S(1, "d").M(2, Writer().M(2, Writer().S(1, bad))).Bytes()},
        {"SystemProto.NetworkInterfaceEvent", Writer().S(1, "n").M(2, Writer().M(4, Writer().S(2, bad))).Bytes()},
        {"QorProto.ZixiDestinationEvent", Writer().S(1, "z").M(2, Writer().M(16, Writer().S(1, bad))).Bytes()},
        {"DiscoveryProto.NmosConnectEvent", Writer().S(1, "n").M(2, Writer().S(2, bad)).Bytes()},
        {"LogProto.LogEvent", Writer().S(1, "l").M(2, Writer().S(9, bad)).Bytes()},
    };
    for (const Case& c : cases) {
        auto event = NewMessage(c.type);
        ASSERT_NE(event, nullptr);
        std::string id;
        EXPECT_EQ(Envelope(event->GetDescriptor()).Read(c.bytes, *event, &id), EventAction::Invalid)
            << c.type << " " << WireBytes::Hex(c.bytes);
    }

    // A batch as a handler sees it: the bad value is dropped, its neighbours are applied.
    const std::vector<std::string> batch = {
        Writer().S(1, "r1").M(2, Writer().S(1, "one")).Bytes(),
        Writer().S(1, "r2").M(2, Writer().S(1, bad)).Bytes(),
        Writer().S(1, "r3").M(2, Writer().S(1, "three")).Bytes(),
    };
    // Of<T>() hands back an Envelope reference for the generated type, so one envelope serves the
    // whole batch.
    const Envelope& envelope = Envelope::Of<QorProto::RouteEvent>();
    std::vector<std::string> applied;
    for (const std::string& value : batch) {
        // A fresh event for each value keeps a failed parse from leaving partial contents that the
        // next value would build on.
        QorProto::RouteEvent event;
        std::string id;
        // Only Set results are applied. r2 reads as Invalid and is dropped without stopping the
        // loop.
        if (envelope.Read(value, event, &id) == EventAction::Set) {
            applied.push_back(id + "=" + event.payload().label());
        }
    }
    EXPECT_EQ(applied, (std::vector<std::string>{"r1=one", "r3=three"}));
}

// --- open enums --------------------------------------------------------------------------------

TEST(Wire, UnknownEnumNumbersSurviveARoundTrip)
{
    struct Case {
        const char* type;
        std::string bytes;
        const char* path; // enum field, through nested message fields
        int number;
    };
    const Case cases[] = {
        {"QorProto.NetworkInterfaceLink", Writer().U(3, 7).Bytes(), "status", 7},
        {"QorProto.RtspSource", Writer().U(8, 7).Bytes(), "transportMode", 7},
        {"QorProto.RistDestination", Writer().U(11, 7).Bytes(), "tunnelingMode", 7},
        {"QorProto.RistLinkStatus", Writer().U(1, 9).Bytes(), "connectionState", 9},
        {"QorProto.HlsSource", Writer().U(4, 7).U(7, 9).Bytes(), "mode", 7},
        {"QorProto.Route", Writer().U(4, 99).Bytes(), "switchOn", 99},
        {"QorProto.SrtSource", Writer().U(3, 1000000).Bytes(), "callMode", 1000000},
        {"QorProto.ZixiSource", Writer().I(8, -1).Bytes(), "cryptoMode", -1},
        {"LogProto.Log", Writer().U(1, 3).U(4, 6).U(5, 4).Bytes(), "severity", 6},
        {"SystemProto.TemplateProfileApplyStatus", Writer().U(1, 5).Bytes(), "status", 5},
    };
    for (const Case& c : cases) {
        auto msg = NewMessage(c.type);
        ASSERT_NE(msg, nullptr);
        ASSERT_TRUE(msg->ParseFromString(c.bytes)) << c.type;
        const FieldDescriptor* field = msg->GetDescriptor()->FindFieldByName(c.path);
        ASSERT_NE(field, nullptr) << c.path;
        // For an open enum, reflection returns the raw number as read rather than mapping it to a
        // declared value.
        EXPECT_EQ(msg->GetReflection()->GetEnumValue(*msg, field), c.number) << c.type;
        EXPECT_FALSE(field->enum_type()->FindValueByNumber(c.number)) << c.type;
        // The bytes come back identical because each case lists its fields in ascending number
        // order, which is the order serialization writes them.
        EXPECT_EQ(msg->SerializeAsString(), c.bytes) << c.type;
    }
    // A negative enum takes ten bytes after its tag.
    QorProto::ZixiSource zixi;
    // A negative enum is written as a 64-bit sign-extended varint, which takes ten bytes. With the
    // one-byte tag that makes 11.
    zixi.set_cryptomode(static_cast<QorProto::ZixiCryptoMode>(-1));
    EXPECT_EQ(zixi.SerializeAsString().size(), 11u);
}

TEST(Wire, UnknownFieldsAreKeptAndWrittenBack)
{
    // NmosConnectEvent has no field 3; a writer that adds a user as configuration events do gets it back.
    const std::string bytes = Writer().S(1, "n").M(2, Writer().U(3, 80)).S(3, "user").Bytes();
    auto event = NewMessage("DiscoveryProto.NmosConnectEvent");
    ASSERT_TRUE(event->ParseFromString(bytes));
    EXPECT_EQ(event->SerializeAsString(), bytes);

    // A record field that a newer schema may add travels through a copy untouched.
    const std::string future = Writer().S(1, "r").M(2, Writer().S(1, "l").U(40, 5)).Bytes();
    QorProto::RouteEvent route;
    ASSERT_TRUE(route.ParseFromString(future));
    EXPECT_EQ(route.payload().label(), "l");
    // The copy constructor carries the unknown field 40 inside the payload along with the known
    // label.
    QorProto::RouteEvent copy(route);
    EXPECT_EQ(copy.SerializeAsString(), future);
}

// --- value 0 of every enum is its UNKNOWN / default meaning -----------------------------------

TEST(Wire, ValueZeroOfEveryEnumIsTheUnknownValue)
{
    std::vector<const EnumDescriptor*> enums;
    // Gathers the enums declared inside one message. ForEachMessage applies it to every message,
    // nested ones included.
    std::function<void(const Descriptor*)> collect = [&](const Descriptor* d) {
        for (int i = 0; i < d->enum_type_count(); ++i) {
            enums.push_back(d->enum_type(i));
        }
    };
    int messages = 0;
    for (const std::string& name : SchemaFiles()) {
        const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
        ASSERT_NE(file, nullptr) << name << " is not compiled into libqorwire";
        for (int i = 0; i < file->enum_type_count(); ++i) {
            enums.push_back(file->enum_type(i));
        }
        for (int i = 0; i < file->message_type_count(); ++i) {
            ForEachMessage(file->message_type(i), collect);
            // A second walk over the same tree only counts messages, for the lower bound checked
            // at the end.
            ForEachMessage(file->message_type(i), [&](const Descriptor*) { ++messages; });
        }
    }
    // This is an exact count, so adding or removing any enum in the schema means updating it.
    ASSERT_EQ(enums.size(), 46u); // 27 top-level, 19 nested
    for (const EnumDescriptor* e : enums) {
        // At least two values: the UNKNOWN at 0 plus at least one real value.
        ASSERT_GT(e->value_count(), 1) << e->full_name();
        EXPECT_EQ(e->value(0)->number(), 0) << e->full_name();
        EXPECT_NE(e->value(0)->name().find("UNKNOWN"), std::string::npos) << e->full_name();
        // Numbers are dense from 0, and only value 0 is an UNKNOWN.
        for (int i = 0; i < e->value_count(); ++i) {
            // value(i) having number i means the values are declared in order 0..n-1 with no gaps
            // or repeats.
            EXPECT_EQ(e->value(i)->number(), i) << e->value(i)->full_name();
            if (i > 0) {
                EXPECT_EQ(e->value(i)->name().find("UNKNOWN"), std::string::npos) << e->value(i)->full_name();
            }
        }
    }

    // Every enum field of a record that has never been set reads as that UNKNOWN value.
    int enumFields = 0;
    for (const std::string& name : SchemaFiles()) {
        const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
        for (int i = 0; i < file->message_type_count(); ++i) {
            ForEachMessage(file->message_type(i), [&](const Descriptor* d) {
                const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
                for (int f = 0; f < d->field_count(); ++f) {
                    const FieldDescriptor* field = d->field(f);
                    // Repeated enum fields have no single default to read, so only singular ones
                    // are checked.
                    if (field->type() != FieldDescriptor::TYPE_ENUM || field->is_repeated()) {
                        continue;
                    }
                    ++enumFields;
                    // On a prototype nothing is set, so GetEnum returns the field's default value
                    // descriptor.
                    const auto* value = prototype->GetReflection()->GetEnum(*prototype, field);
                    EXPECT_EQ(value->number(), 0) << field->full_name();
                    EXPECT_NE(value->name().find("UNKNOWN"), std::string::npos) << field->full_name();
                }
            });
        }
    }
    // Lower bounds make the test fail if the walks found almost nothing, for example when the
    // directory listing came back empty.
    EXPECT_GT(enumFields, 60);
    EXPECT_GT(messages, 150);
}

// --- the conventions every schema file follows -------------------------------------------------

TEST(Wire, SchemaFilesFollowTheConventions)
{
    struct Expect {
        const char* file;
        const char* package;
    };
    // Files whose package differs from the default QorProto. global-id.proto declares no package
    // at all.
    const Expect special[] = {
        {"global-id.proto", ""},
        {"log-event.proto", "LogProto"},
        {"nmos-connect-event.proto", "DiscoveryProto"},
        {"nameserver.proto", "SystemProto"},
        {"network-interface-event.proto", "SystemProto"},
        {"operation-status.proto", "SystemProto"},
        {"template-profile-apply-event.proto", "SystemProto"},
        {"template-profile-apply-status-event.proto", "SystemProto"},
        {"template-profile-create-event.proto", "SystemProto"},
        {"template-profile-create-status-event.proto", "SystemProto"},
    };
    const std::vector<std::string> files = SchemaFiles();
    // An exact file count, so adding or removing a schema file means updating this number.
    EXPECT_EQ(files.size(), 89u);
    for (const std::string& name : files) {
        const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
        ASSERT_NE(file, nullptr) << name;
        std::string package = "QorProto";
        for (const Expect& e : special) {
            if (name == e.file) {
                package = e.package;
            }
        }
        EXPECT_EQ(file->package(), package) << name;
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << name;
        // A serialized size of 0 means no file option of any kind is set.
        EXPECT_EQ(file->options().ByteSizeLong(), 0u) << name;
        for (int i = 0; i < file->dependency_count(); ++i) {
            const std::string dep = file->dependency(i)->name();
            // Imports are limited to the well-known Timestamp file and sibling schema files named
            // without a directory.
            EXPECT_TRUE(dep == "google/protobuf/timestamp.proto" || dep.find('/') == std::string::npos)
                << name << " imports " << dep;
        }
        for (int i = 0; i < file->message_type_count(); ++i) {
            ForEachMessage(file->message_type(i), [&](const Descriptor* d) {
                EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->full_name();
                EXPECT_EQ(d->oneof_decl_count(), 0) << d->full_name();
                for (int f = 0; f < d->field_count(); ++f) {
                    const FieldDescriptor* field = d->field(f);
                    EXPECT_EQ(field->options().ByteSizeLong(), 0u) << field->full_name();
                    EXPECT_FALSE(field->is_map()) << field->full_name();
                    // Repeated and message fields are excluded. The check therefore targets
                    // singular scalar, string and enum fields declared with explicit presence.
                    EXPECT_FALSE(field->has_presence() && !field->is_repeated() &&
                                 field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
                        << field->full_name() << " has explicit presence";
                    // Any message type taken from a google/ file must be Timestamp.
                    if (field->type() == FieldDescriptor::TYPE_MESSAGE &&
                        field->message_type()->file()->name().rfind("google/", 0) == 0) {
                        EXPECT_EQ(field->message_type()->full_name(), "google.protobuf.Timestamp")
                            << field->full_name();
                    }
                }
            });
        }
    }
}

TEST(Wire, SameNameInTwoPackagesStaysTwoTypesWithOneWireForm)
{
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    for (const char* name : {"NetworkAddress", "NetworkNameserver"}) {
        const Descriptor* system = pool->FindMessageTypeByName(std::string("SystemProto.") + name);
        const Descriptor* qor = pool->FindMessageTypeByName(std::string("QorProto.") + name);
        ASSERT_NE(system, nullptr) << name;
        ASSERT_NE(qor, nullptr) << name;
        // Two distinct descriptors: the same short name in two packages stays two separate types
        // in the pool.
        EXPECT_NE(system, qor);
    }
    SystemProto::NetworkAddress system;
    system.set_address("10.1.2.3");
    system.set_prefixlength(24);
    system.set_mode(SystemProto::NetworkAddress_Mode_MODE_STATIC);
    QorProto::NetworkAddress qor;
    // Bytes written by the SystemProto type parse into the QorProto type with the same values, and
    // they re-serialize identically. The three fields share numbers and wire types.
    ASSERT_TRUE(qor.ParseFromString(system.SerializeAsString()));
    EXPECT_EQ(qor.address(), "10.1.2.3");
    EXPECT_EQ(qor.prefixlength(), 24u);
    EXPECT_EQ(qor.mode(), QorProto::NetworkAddress_Mode_MODE_STATIC);
    EXPECT_EQ(qor.SerializeAsString(), system.SerializeAsString());
}

TEST(Wire, FreshAnalyserStatusCarriesEveryIndicatorWithEmptyTimes)
{
    // What a new analyser publishes: all thirteen indicators present, each with present but
    // empty lastTime/firstTime and nothing else on the wire.
    QorProto::TsAnalyzerStatusEvent event;
    event.set_id("ana");
    auto* p1 = event.mutable_payload()->mutable_priorityone();
    auto* p2 = event.mutable_payload()->mutable_prioritytwo();
    for (auto* e : {p1->mutable_tssyncloss(), p1->mutable_syncbyteerror(), p1->mutable_paterror(),
                    p1->mutable_ccerror(), p1->mutable_pmterror(), p1->mutable_piderror(),
                    p2->mutable_transporterror(), p2->mutable_crcerror(), p2->mutable_pcrrepetitionerror(),
                    p2->mutable_pcrdiscontinuityerror(), p2->mutable_pcraccuracyerror(),
                    p2->mutable_ptserror(), p2->mutable_caterror()}) {
        // Calling mutable_ on each time makes it present with all fields default, so each is
        // written as an empty field.
        e->mutable_lasttime();
        e->mutable_firsttime();
    }
    // One indicator on the wire is just its two empty times, as fields 4 and 5.
    const Writer indicator = Writer().S(4, "").S(5, "");
    Writer one, two;
    // priorityOne holds six indicators in fields 1 to 6 and priorityTwo holds seven in fields 1 to
    // 7. Together they are the thirteen set above.
    for (uint32_t f = 1; f <= 6; ++f) {
        one.M(f, indicator);
    }
    for (uint32_t f = 1; f <= 7; ++f) {
        two.M(f, indicator);
    }
    // Both sides are hex-printed so that a mismatch shows up as readable bytes in the failure
    // message.
    EXPECT_EQ(WireBytes::Hex(event.SerializeAsString()),
              WireBytes::Hex(Writer().S(1, "ana").M(2, Writer().M(1, one).M(2, two)).Bytes()));
}
