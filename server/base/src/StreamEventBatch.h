#ifndef STREAM_EVENT_BATCH_H
#define STREAM_EVENT_BATCH_H

// The one rule by which every stream handler of the server applies a batch of entries: every
// value of every entry is parsed as one event (values that do not parse, and events without
// id, are skipped, each with a line naming the stream and the entry); the last event of each id in the batch is the one that counts, whether it
// sets (payload present) or deletes (payload absent); the ids are then applied in ascending
// byte-wise order. So a set followed by a delete of one id deletes, and a delete followed by a
// set sets.

#include "Logger.h"
#include "QorEnvelope.h"
#include "RedisStreamPub.h"

#include <map>
#include <string>

template<class Event>
class StreamEventBatch
{
public:
    typedef std::map<std::string, Event> Events_t;

    // The last event per id of the batch, ordered by id; each value skipped is said on `log`.
    static Events_t Collect(const RedisStreamPub::ItemStream& items, const std::string& stream, Logger& log)
    {
        Events_t events;
        const QorWire::Envelope& envelope = QorWire::Envelope::Of<Event>();
        if (!envelope.HasKey())
        {
            return events;
        }
        for (const auto& item : items)
        {
            if (!item.second)
            {
                continue;
            }
            for (const auto& field : *item.second)
            {
                Event event;
                std::string id;
                const QorWire::EventAction action = envelope.Read(field.second, event, &id);
                if (action == QorWire::EventAction::Invalid || action == QorWire::EventAction::MissingId)
                {
                    log.Debug("The entry " + item.first + " of " + stream +
                                  (action == QorWire::EventAction::Invalid ? " is not a " : " is a ") +
                                  Event::descriptor()->full_name() +
                                  (action == QorWire::EventAction::Invalid ? "" : " without id") + ": skipped.",
                              "", "", Logger::SEVERITY_ERROR, "");
                    continue;
                }
                if (action != QorWire::EventAction::Set && action != QorWire::EventAction::Delete)
                {
                    continue;
                }
                events[id] = std::move(event);
            }
        }
        return events;
    }

    static bool HasPayload(const Event& event)
    {
        return QorWire::Envelope::Of<Event>().HasPayload(event);
    }
};

#endif
