#pragma once
// Reading the envelope of a stream event: its record key (field 1) and its record (field 2),
// found by field number so that one handler shape serves every event type, including those
// whose key field has another name (DeviceStatusEvent.uuid) or whose record sits in field 1
// (CertificateEvent and the template-profile events, which carry no key at all).

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

namespace QorWire {

// What one stream value asks of its handler.
enum class EventAction {
    Invalid,   // the bytes are not a valid encoding of the event type: skip the value
    MissingId, // the event type has a key and this event's key is empty: skip the value
    Set,       // the record is present (possibly with every field at its default): create or replace
    Delete,    // the record is absent: delete the record with this key (keyless events: no change)
};

class Envelope {
public:
    // The envelope layout of one event type. Prefer Of<Event>(), which is built once per type.
    explicit Envelope(const google::protobuf::Descriptor* eventType);

    template <class Event>
    static const Envelope& Of()
    {
        static const Envelope envelope(Event::descriptor());
        return envelope;
    }

    // False for the keyless envelopes (record in field 1).
    bool HasKey() const { return m_Key != nullptr; }
    const google::protobuf::FieldDescriptor* KeyField() const { return m_Key; }
    const google::protobuf::FieldDescriptor* PayloadField() const { return m_Payload; }

    // The key as text: the string of field 1, or an integer field 1 in decimal. Empty when the
    // event type has no key or the key is not set.
    std::string Id(const google::protobuf::Message& event) const;

    bool HasPayload(const google::protobuf::Message& event) const;

    // The record, or nullptr when it is absent (or the type has no record field).
    const google::protobuf::Message* Payload(const google::protobuf::Message& event) const;

    // Parses value into event (which must be of this envelope's type; it is replaced whole) and
    // tells what the value asks for. *id receives the key text (empty for keyless types).
    EventAction Read(const std::string& value, google::protobuf::Message& event, std::string* id) const;

private:
    const google::protobuf::Descriptor* m_Type;
    const google::protobuf::FieldDescriptor* m_Key = nullptr;
    const google::protobuf::FieldDescriptor* m_Payload = nullptr;
};

} // namespace QorWire
