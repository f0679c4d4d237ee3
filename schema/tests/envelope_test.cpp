// The envelope reader that every stream handler uses: key and record found by field number.

#include "QorEnvelope.h"
#include "QorStreams.h"
#include "WireBytes.h"

#include "certificate.pb.h"
#include "device-status-event.pb.h"
#include "log-event.pb.h"
#include "route-event.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;
using google::protobuf::Message;
using QorWire::Envelope;
using QorWire::EventAction;
using WireBytes::Writer;

// Each type is looked up by full name and checked for where the envelope finds its key and its
// record. Keyed types must have the key at field 1. The second loop applies the same check to
// every event type the stream table names.
TEST(Envelope, FindsKeyAndRecordByNumberForEveryEventType)
{
    // One expected layout per event type. The key and the record are compared by field name and
    // field number.
    struct Case {
        const char* type;
        const char* key;     // nullptr: keyless envelope
        const char* payload; // field name of the record
        // The record is 2 when a key takes field 1, and 1 for the keyless types.
        int payloadNumber;
    };
    const Case cases[] = {
        {"QorProto.RouteEvent", "id", "payload", 2},
        {"QorProto.RouteStatusEvent", "id", "payload", 2},
        {"QorProto.CpuConfigEvent", "id", "payload", 2},
        {"QorProto.DeviceStatusEvent", "uuid", "payload", 2},
        {"QorProto.DeviceNetworkInterfaceEvent", "id", "payload", 2},
        {"QorProto.NetworkInterfaceBitrateEvent", "id", "payload", 2},
        {"SystemProto.NetworkInterfaceEvent", "id", "payload", 2},
        {"LogProto.LogEvent", "id", "payload", 2},
        {"DiscoveryProto.NmosConnectEvent", "id", "payload", 2},
        {"QorProto.NdiReceiveStatusSourceEvent", "id", "payload", 2},
        {"QorProto.TemplateEvent", "id", "payload", 2},
        {"QorProto.CertificateEvent", nullptr, "payload", 1},
        {"SystemProto.TemplateProfileApplyEvent", nullptr, "payload", 1},
        {"SystemProto.TemplateProfileApplyStatusEvent", nullptr, "payload", 1},
        {"SystemProto.TemplateProfileCreateEvent", nullptr, "payload", 1},
        {"SystemProto.TemplateProfileCreateStatusEvent", nullptr, "payload", 1},
    };
    for (const Case& c : cases) {
        // Types are looked up in the generated pool by full name. A null result means the type is
        // not linked in, so ASSERT stops here before an Envelope is built from a null descriptor.
        const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(c.type);
        ASSERT_NE(d, nullptr) << c.type;
        // The envelope is built straight from the descriptor rather than through Of<T>, so any
        // type found by name can be checked.
        Envelope envelope(d);
        if (c.key == nullptr) {
            EXPECT_FALSE(envelope.HasKey()) << c.type;
        } else {
            // ASSERT rather than EXPECT, because the next two lines dereference KeyField().
            ASSERT_TRUE(envelope.HasKey()) << c.type;
            EXPECT_EQ(envelope.KeyField()->name(), c.key) << c.type;
            EXPECT_EQ(envelope.KeyField()->number(), 1) << c.type;
        }
        // ASSERT guards the dereferences of PayloadField() on the following lines.
        ASSERT_NE(envelope.PayloadField(), nullptr) << c.type;
        EXPECT_EQ(envelope.PayloadField()->name(), c.payload) << c.type;
        EXPECT_EQ(envelope.PayloadField()->number(), c.payloadNumber) << c.type;
    }

    // Every event of the stream table is readable the same way.
    for (const QorWire::StreamInfo& row : QorWire::STREAM_TABLE) {
        // Rows without an event type have nothing to look up by name, so they are skipped.
        if (row.eventType == nullptr) {
            continue;
        }
        const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(row.eventType);
        ASSERT_NE(d, nullptr) << row.eventType;
        Envelope envelope(d);
        EXPECT_NE(envelope.PayloadField(), nullptr) << row.name;
        // A key is expected for every row except CertificateEvent, so any other keyless type that
        // appears as a table row fails here.
        EXPECT_EQ(envelope.HasKey(), std::string(row.eventType) != "QorProto.CertificateEvent") << row.name;
    }
}

// Read classifies raw bytes. Set means a key and a record are present, Delete means a key with no
// record, MissingId means the bytes parse but give no usable key, and Invalid means they do not
// parse. The truncated case keeps the tag, the length byte 3 and only 'r', so the declared length
// runs past the end.
TEST(Envelope, ReadClassifiesEachValue)
{
    // Of<T> hands back a reference, which this test reads through for every case and for the reuse
    // check below.
    const Envelope& route = Envelope::Of<QorProto::RouteEvent>();
    struct Case {
        const char* name;
        std::string bytes;
        EventAction action;
        const char* id;
    };
    const Case cases[] = {
        {"set", Writer().S(1, "r-1").M(2, Writer().S(1, "News")).S(3, "ops").Bytes(), EventAction::Set, "r-1"},
        {"delete", Writer().S(1, "r-1").S(3, "ops").Bytes(), EventAction::Delete, "r-1"},
        {"no id with record", Writer().M(2, Writer().S(1, "News")).Bytes(), EventAction::MissingId, ""},
        {"empty value", "", EventAction::MissingId, ""},
        {"truncated", Writer().S(1, "r-1").Bytes().substr(0, 3), EventAction::Invalid, ""},
        {"id with the wrong wire type is no id", Writer().U(1, 5).Bytes(), EventAction::MissingId, ""},
        {"the sentinel's text", "Trigger", EventAction::Invalid, ""},
    };
    for (const Case& c : cases) {
        QorProto::RouteEvent event;
        std::string id;
        // Read fills the id through the pointer as well as parsing into the event.
        EXPECT_EQ(route.Read(c.bytes, event, &id), c.action) << c.name;
        // After an Invalid read the id is not checked, so these expectations leave its content
        // open in that case.
        if (c.action != EventAction::Invalid) {
            EXPECT_EQ(id, c.id) << c.name;
        }
    }

    // The same object is reused across a batch: nothing of a previous value leaks into the next.
    QorProto::RouteEvent event;
    // One message and one id string are reused for two reads, as a batch handler would reuse them.
    std::string id;
    ASSERT_EQ(route.Read(Writer().S(1, "a").M(2, Writer().S(1, "A")).Bytes(), event, &id), EventAction::Set);
    // The second value has only an id. It must come back Delete, so Read has to replace the
    // earlier contents of the message rather than merge into them.
    ASSERT_EQ(route.Read(Writer().S(1, "b").Bytes(), event, &id), EventAction::Delete);
    EXPECT_EQ(id, "b");
    // The record from the first read must be gone, and Payload must agree with HasPayload by
    // returning null.
    EXPECT_FALSE(route.HasPayload(event));
    EXPECT_EQ(route.Payload(event), nullptr);
}

// The key of DeviceStatusEvent is named uuid. It is still found because it sits at field 1.
TEST(Envelope, DeviceStatusKeyIsReadFromUuid)
{
    QorProto::DeviceStatusEvent event;
    event.set_uuid("dev-42");
    event.set_user("ops");
    event.mutable_payload()->set_hostname("gw1");
    std::string id;
    const Envelope& envelope = Envelope::Of<QorProto::DeviceStatusEvent>();
    QorProto::DeviceStatusEvent parsed;
    // Bytes from the generated serializer check the reader against the real encoder, not only
    // against Writer.
    ASSERT_EQ(envelope.Read(event.SerializeAsString(), parsed, &id), EventAction::Set);
    EXPECT_EQ(id, "dev-42");
    // Payload returns a base Message pointer. The dynamic_cast confirms it is the event's
    // DeviceStatus record.
    const auto* payload = dynamic_cast<const QorProto::DeviceStatus*>(envelope.Payload(parsed));
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->hostname(), "gw1");
}

TEST(Envelope, CertificateEventHasNoKeyAndItsRecordIsFieldOne)
{
    const Envelope& envelope = Envelope::Of<QorProto::CertificateEvent>();
    QorProto::CertificateEvent event;
    std::string id = "stale";

    // A record present: set, even with three empty names.
    ASSERT_EQ(envelope.Read(Writer().S(1, "").Bytes(), event, &id), EventAction::Set);
    // A keyless type reports an empty id even when the read succeeds.
    EXPECT_EQ(id, "");
    // Field 1 holds the record with three names, and field 2 lies outside the record.
    ASSERT_EQ(envelope.Read(Writer().M(1, Writer().S(1, "a.crt").S(2, "a.key").S(3, "peer.crt")).S(2, "u").Bytes(),
                            event, &id),
              EventAction::Set);
    // The second name of the record lands in localprivatekeyfile, so the nested fields are decoded
    // by number.
    EXPECT_EQ(event.payload().localprivatekeyfile(), "a.key");
    // No record: the handler leaves the certificate set alone.
    EXPECT_EQ(envelope.Read(Writer().S(2, "u").Bytes(), event, &id), EventAction::Delete);
    // Id on a keyless event is empty text.
    EXPECT_EQ(envelope.Id(event), "");
}

// The schema is built at runtime with int64, int32 and uint64 keys, and each must reach the caller
// as decimal text.
TEST(Envelope, IntegerKeyIsWrittenInDecimal)
{
    // No schema event has an integer key today; an outside schema with one must still work.
    FileDescriptorProto file;
    file.set_name("int-key.proto");
    file.set_package("Probe");
    file.set_syntax("proto3");
    // Rec is the record type, with one string field, shared by the three generated events.
    auto* record = file.add_message_type();
    record->set_name("Rec");
    auto* f = record->add_field();
    f->set_name("v");
    f->set_number(1);
    f->set_type(FieldDescriptorProto::TYPE_STRING);
    f->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
    struct KeyType {
        const char* name;
        FieldDescriptorProto::Type type;
    };
    const KeyType keys[] = {{"I64", FieldDescriptorProto::TYPE_INT64},
                            {"I32", FieldDescriptorProto::TYPE_INT32},
                            {"U64", FieldDescriptorProto::TYPE_UINT64}};
    // Each event gets an integer id at field 1 and a Rec payload at field 2.
    for (const KeyType& k : keys) {
        auto* event = file.add_message_type();
        event->set_name(std::string("Event") + k.name);
        auto* key = event->add_field();
        key->set_name("id");
        key->set_number(1);
        key->set_type(k.type);
        key->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
        auto* payload = event->add_field();
        payload->set_name("payload");
        payload->set_number(2);
        payload->set_type(FieldDescriptorProto::TYPE_MESSAGE);
        // The leading dot makes the type name fully qualified, so it resolves to Probe.Rec.
        payload->set_type_name(".Probe.Rec");
        payload->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
    }
    // A private pool keeps these types out of the generated pool. BuildFile returns null if the
    // file does not resolve.
    DescriptorPool pool;
    ASSERT_NE(pool.BuildFile(file), nullptr);
    // Messages come from this factory and are freed inside each loop pass, before the factory and
    // the pool go out of scope.
    google::protobuf::DynamicMessageFactory factory(&pool);

    struct Case {
        const char* type;
        std::string bytes;
        EventAction action;
        const char* id;
    };
    // The int32 minimum is written as a 64-bit varint and must read back as "-2147483648". The
    // uint64 maximum must print unsigned, as "18446744073709551615" and not as "-1".
    const Case cases[] = {
        {"Probe.EventI64", Writer().U(1, 1234567890123ULL).S(2, "").Bytes(), EventAction::Set, "1234567890123"},
        {"Probe.EventI64", Writer().I(1, -7).Bytes(), EventAction::Delete, "-7"},
        {"Probe.EventI64", Writer().S(2, "").Bytes(), EventAction::MissingId, ""},
        {"Probe.EventI32", Writer().I(1, -2147483648LL).S(2, "").Bytes(), EventAction::Set, "-2147483648"},
        {"Probe.EventU64", Writer().U(1, 18446744073709551615ULL).S(2, "").Bytes(), EventAction::Set,
         "18446744073709551615"},
    };
    for (const Case& c : cases) {
        const Descriptor* d = pool.FindMessageTypeByName(c.type);
        ASSERT_NE(d, nullptr);
        std::unique_ptr<Message> event(factory.GetPrototype(d)->New());
        Envelope envelope(d);
        ASSERT_TRUE(envelope.HasKey());
        std::string id;
        EXPECT_EQ(envelope.Read(c.bytes, *event, &id), c.action) << c.type << " " << c.id;
        // The id is checked for every case, including MissingId, where it must stay empty.
        EXPECT_EQ(id, c.id) << c.type;
    }
}

// A fully populated LogEvent is serialized by the generated class and read back through the
// envelope.
TEST(Envelope, LogEventRoundTripThroughTheReader)
{
    LogProto::LogEvent event;
    event.set_id("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
    auto* log = event.mutable_payload();
    log->set_type(LogProto::Log_Type_TYPE_ALARM);
    log->set_severity(LogProto::Log_Severity_SEVERITY_CRITICAL);
    log->set_transition(LogProto::Log_Transition_TRANSITION_WENT_BAD);
    log->set_message("TS Sync Loss");
    log->set_locationtype(QorWire::KIND_MPEG_IP_SOURCE);
    LogProto::LogEvent parsed;
    std::string id;
    ASSERT_EQ(Envelope::Of<LogProto::LogEvent>().Read(event.SerializeAsString(), parsed, &id), EventAction::Set);
    EXPECT_EQ(id, event.id());
    EXPECT_EQ(parsed.payload().message(), "TS Sync Loss");
    // Empty strings are absent on the wire: parameter and locationId were never set.
    EXPECT_EQ(parsed.payload().parameter(), "");
    // A message field that was never set stays absent after the round trip.
    EXPECT_FALSE(parsed.payload().has_createdat());
}
