/*
 * Finds an event type's key and record fields once, from field numbers 1 and 2 alone, and then
 * reads them from each event through reflection. The constructor picks the layout and stores the
 * two descriptors. Id, HasPayload and Payload read fields through those stored descriptors. Read
 * parses the bytes and turns them into one EventAction.
 */
#include "QorEnvelope.h"

#include <cassert>

namespace QorWire {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

Envelope::Envelope(const Descriptor* eventType) : m_Type(eventType)
{
    assert(eventType != nullptr);
    // Only numbers 1 and 2 decide the layout. A singular message at 1 means the envelope has no
    // key and the record is field 1, which is how the certificate event with a user at 2 is read.
    const FieldDescriptor* first = eventType->FindFieldByNumber(1);
    const auto isRecord = [](const FieldDescriptor* f) {
        return f != nullptr && !f->is_repeated() && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    };
    if (isRecord(first)) {
        // Keyless envelope: the record is field 1.
        m_Payload = first;
        return;
    }
    // Otherwise field 1 becomes the key only if it is a singular string or integer. A string id at
    // 1 and a message at 2 gives key 1 and payload 2. A bool at 1 leaves the envelope keyless, but
    // a payload at 2 is still looked for.
    if (first != nullptr && !first->is_repeated()) {
        switch (first->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
        case FieldDescriptor::CPPTYPE_INT32:
        case FieldDescriptor::CPPTYPE_INT64:
        case FieldDescriptor::CPPTYPE_UINT32:
        case FieldDescriptor::CPPTYPE_UINT64:
            m_Key = first;
            break;
        default:
            break;
        }
    }
    const FieldDescriptor* second = eventType->FindFieldByNumber(2);
    if (isRecord(second)) {
        m_Payload = second;
    }
}

std::string Envelope::Id(const Message& event) const
{
    // A numeric key yields an empty string when HasField is false, which for a scalar without
    // explicit presence means its value is zero. A string key is returned as stored, so an unset
    // one is also empty.
    if (m_Key == nullptr) {
        return std::string();
    }
    const auto* reflection = event.GetReflection();
    switch (m_Key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
        return reflection->GetString(event, m_Key);
    case FieldDescriptor::CPPTYPE_INT32:
        return reflection->HasField(event, m_Key) ? std::to_string(reflection->GetInt32(event, m_Key)) : std::string();
    case FieldDescriptor::CPPTYPE_INT64:
        return reflection->HasField(event, m_Key) ? std::to_string(reflection->GetInt64(event, m_Key)) : std::string();
    case FieldDescriptor::CPPTYPE_UINT32:
        return reflection->HasField(event, m_Key) ? std::to_string(reflection->GetUInt32(event, m_Key)) : std::string();
    case FieldDescriptor::CPPTYPE_UINT64:
        return reflection->HasField(event, m_Key) ? std::to_string(reflection->GetUInt64(event, m_Key)) : std::string();
    default:
        return std::string();
    }
}

bool Envelope::HasPayload(const Message& event) const
{
    return m_Payload != nullptr && event.GetReflection()->HasField(event, m_Payload);
}

const Message* Envelope::Payload(const Message& event) const
{
    if (!HasPayload(event)) {
        return nullptr;
    }
    return &event.GetReflection()->GetMessage(event, m_Payload);
}

EventAction Envelope::Read(const std::string& value, Message& event, std::string* id) const
{
    assert(event.GetDescriptor() == m_Type);
    // Unparsable bytes give Invalid. A keyed type with an empty id gives MissingId even when a
    // payload is present. Otherwise a present payload means Set and an absent one means Delete.
    // The id is handed out before the MissingId check, so callers get it in every parsed case.
    if (!event.ParseFromString(value)) {
        return EventAction::Invalid;
    }
    std::string key = Id(event);
    const bool emptyKey = key.empty();
    if (id != nullptr) {
        *id = std::move(key);
    }
    if (m_Key != nullptr && emptyKey) {
        return EventAction::MissingId;
    }
    return HasPayload(event) ? EventAction::Set : EventAction::Delete;
}

} // namespace QorWire
