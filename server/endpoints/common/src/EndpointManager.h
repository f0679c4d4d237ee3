#ifndef ENDPOINT_MANAGER_H
#define ENDPOINT_MANAGER_H

// The manager of one endpoint kind, written once for every kind (CRTP: the derived manager is
// the first argument, EndpointManager<Derived, Db, Event>).
//
// It reads the kind's configuration stream, keeps the last record per id (the cache) and the live
// endpoint records per id, and hands endpoints to routes with Add and takes them back with
// Remove. The endpoint record `Db` is built as `Db(id, context, locationLabel)` (a derived class
// with other needs supplies its own `CreateEndpoint(id, locationLabel)`) and offers
// `void Set(const Record&)` and `Record GetRecord() const`, where Record is the event's payload
// type (every record has `active`). A kind whose manager adds nothing to the pattern takes
// KindManager (below), which reads its names off the record:
//
//   typedef KindManager<MpegIpReceiveDb, QorProto::MpegIpSourceEvent> MpegIpReceiveManager;
//
// Routes share endpoints. The route side (EndpointManagers) counts the routes that obtained an
// endpoint and calls Remove once, when the last of them gives it back; Remove then drops the
// manager's reference, and the record goes when the last holder lets go.
//
// A delete event forgets the cached record and stops a live endpoint at once (its `active`
// is cleared); the endpoint stays known while routes hold it, so a record set again for the id
// is applied to it and starts it again.
//
// Batches follow the server's one rule (StreamEventBatch): the last event per id counts, ids in
// ascending byte-wise order.
//
// Threads: the stream handler runs on the stream reader's thread; Add and Remove on the
// route's configuration thread. One mutex guards both maps; a record's Set runs under it.
// Records are destroyed outside it.

#include "Logger.h"
#include "RedisStreamPub.h"
#include "ServerContext.h"
#include "StreamEventBatch.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

template<class Derived, class Db, class Event>
class EndpointManager
{
public:
    typedef typename std::decay<decltype(std::declval<const Event&>().payload())>::type Record_t;
    typedef std::shared_ptr<Db> DbPtr_t;

    EndpointManager(const EndpointManager&) = delete;
    EndpointManager& operator=(const EndpointManager&) = delete;

    // The stream handler: every event of the batch, the last per id, in id order.
    void HandleStreamEvent(const std::string& stream, const RedisStreamPub::ItemStream& items)
    {
        typedef StreamEventBatch<Event> Batch_t;
        const typename Batch_t::Events_t events = Batch_t::Collect(items, stream, m_Logger);
        for (const auto& entry : events)
        {
            if (Batch_t::HasPayload(entry.second))
            {
                Log("Set " + m_Kind + " event.");
                SetEndpoint(entry.second);
            }
            else
            {
                Log("Delete " + m_Kind + " event.");
                DeleteEndpoint(entry.first);
            }
        }
    }

    // Caches the record and applies it to the live endpoint of its id.
    void SetEndpoint(const Event& event)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Record_t& cached = m_Records[event.id()];
        cached.CopyFrom(event.payload());
        auto found = m_Endpoints.find(event.id());
        if (found == m_Endpoints.end())
        {
            Log("Set " + m_Kind + " with ID(" + event.id() + ") does not exist .");
            return;
        }
        found->second->Set(cached);
    }

    // Forgets the cached record; a live endpoint stops but stays with the routes that hold it.
    void DeleteEndpoint(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Records.erase(id);
        auto found = m_Endpoints.find(id);
        if (found == m_Endpoints.end())
        {
            return;
        }
        Record_t stopped = found->second->GetRecord();
        if (stopped.active())
        {
            Log(m_Kind + " with ID(" + id + ") is deleted while in use; it stops.");
            stopped.set_active(false);
            found->second->Set(stopped);
        }
    }

    // The live endpoint of the id, created with the last cached record when there is none.
    DbPtr_t Add(const std::string& id, const std::string& locationLabel)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto found = m_Endpoints.find(id);
        if (found != m_Endpoints.end())
        {
            Log(m_Kind + " with ID(" + id + ") already exists.");
            return found->second;
        }
        DbPtr_t endpoint = static_cast<Derived*>(this)->CreateEndpoint(id, locationLabel);
        if (!endpoint)
        {
            return endpoint;
        }
        m_Endpoints.emplace(id, endpoint);
        auto cached = m_Records.find(id);
        if (cached != m_Records.end())
        {
            endpoint->Set(cached->second);
        }
        return endpoint;
    }

    // Drops the manager's reference; the cached record stays for a later Add.
    void Remove(const std::string& id)
    {
        DbPtr_t released;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            auto found = m_Endpoints.find(id);
            if (found == m_Endpoints.end())
            {
                return;
            }
            released = std::move(found->second);
            m_Endpoints.erase(found);
        }
        // The record stops and unsubscribes when its last holder lets go; when that is this
        // manager it happens here, outside the lock.
        released.reset();
    }

    // For status readers and tests.
    DbPtr_t FindEndpoint(const std::string& id) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto found = m_Endpoints.find(id);
        return found != m_Endpoints.end() ? found->second : DbPtr_t();
    }

    bool GetCachedRecord(const std::string& id, Record_t& record) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto found = m_Records.find(id);
        if (found == m_Records.end())
        {
            return false;
        }
        record.CopyFrom(found->second);
        return true;
    }

    size_t GetEndpointCount() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Endpoints.size();
    }

    const std::string& GetKind() const
    {
        return m_Kind;
    }

    // The record of a new endpoint.
    DbPtr_t CreateEndpoint(const std::string& id, const std::string& locationLabel)
    {
        return std::make_shared<Db>(id, m_Context, locationLabel);
    }

protected:
    // Subscribes to the kind's stream at once: the first batch may arrive while the derived
    // constructor still runs, so the handler uses only this base until a route calls Add.
    EndpointManager(const std::string& kind, const std::string& stream, const std::string& loggerName,
                    ServerContext& context)
        : m_Context(context)
        , m_Kind(kind)
        , m_Logger(loggerName, context.redis)
    {
        m_Context.streamPub.RegisterSubscriberCallback(
            stream, [this](const std::string& name, const RedisStreamPub::ItemStream& items) {
                HandleStreamEvent(name, items);
            });
    }

    // The stream reader cannot unsubscribe: the owner stops it before destroying a manager.
    ~EndpointManager()
    {
        std::map<std::string, DbPtr_t> endpoints;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            endpoints.swap(m_Endpoints);
        }
    }

    void Log(const std::string& message)
    {
        m_Logger.Debug(message, "", "", Logger::SEVERITY_DEBUG, "");
    }

    ServerContext& m_Context;

private:
    const std::string m_Kind;
    std::map<std::string, DbPtr_t> m_Endpoints;
    std::map<std::string, Record_t> m_Records;
    mutable std::mutex m_Mutex;
    Logger m_Logger;
};

// The manager of a kind that adds nothing to the pattern: the record names the kind (KIND), the
// configuration stream (STREAM) and the manager's logger (MANAGER_LOGGER).
template<class Db, class Event>
class KindManager : public EndpointManager<KindManager<Db, Event>, Db, Event>
{
public:
    explicit KindManager(ServerContext& context)
        : EndpointManager<KindManager<Db, Event>, Db, Event>(Db::KIND, Db::STREAM, Db::MANAGER_LOGGER, context)
    {
    }
};

#endif
