// A value of a Redis stream entry is outside input: read it as each event type of the schema
// the way every stream handler does. The first byte picks the event type, the rest is the value.
// What one reading decides must survive a round trip: the event written back out and read
// again gives the same action and id.
#include "QorEnvelope.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;

// Every event type of the schema linked into this program ("...Event" messages).
const std::vector<const Descriptor*>& EventTypes()
{
    static const std::vector<const Descriptor*> types = [] {
        // libprotobuf's line for every value that does not parse would drown the fuzzer's output.
        google::protobuf::SetLogHandler(nullptr);
        std::vector<const Descriptor*> found;
        std::vector<std::string> files;
        DescriptorPool::internal_generated_database()->FindAllFileNames(&files);
        for (const std::string& name : files)
        {
            const auto* file = DescriptorPool::generated_pool()->FindFileByName(name);
            for (int i = 0; file != nullptr && i < file->message_type_count(); ++i)
            {
                const Descriptor* type = file->message_type(i);
                const std::string& typeName = type->name();
                if (typeName.size() > 5 && typeName.compare(typeName.size() - 5, 5, "Event") == 0)
                {
                    found.push_back(type);
                }
            }
        }
        return found;
    }();
    return types;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto& types = EventTypes();
    if (size == 0 || types.empty())
    {
        return 0;
    }
    const Descriptor* type = types[data[0] % types.size()];
    const std::string value(reinterpret_cast<const char*>(data) + 1, size - 1);
    const QorWire::Envelope envelope(type);
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    std::unique_ptr<google::protobuf::Message> event(prototype->New());
    std::string id;
    const QorWire::EventAction action = envelope.Read(value, *event, &id);
    if (action != QorWire::EventAction::Set && action != QorWire::EventAction::Delete)
    {
        return 0;
    }
    if (envelope.Id(*event) != id || (action == QorWire::EventAction::Set) != envelope.HasPayload(*event) ||
        (envelope.Payload(*event) != nullptr) != envelope.HasPayload(*event))
    {
        std::abort();
    }
    std::unique_ptr<google::protobuf::Message> again(prototype->New());
    std::string againId;
    if (envelope.Read(event->SerializeAsString(), *again, &againId) != action || againId != id)
    {
        std::abort();
    }
    return 0;
}
