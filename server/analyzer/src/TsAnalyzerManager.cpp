/*
 * Keeps one analyser per id named on the analyser stream and tells every registered observer when
 * one is created or deleted. Batches reach TsAnalyzerEvent through the callback registered in the
 * constructor; it reduces each batch to the last event per id, then creates or updates that
 * analyser, or deletes it. m_Mutex guards the analyser map and the observer list, and it stays
 * held while observers are called, so those calls arrive under it. On deletion and on destruction,
 * observers hear TsAnalyzerRemoved before the analyser is stopped.
 */
#include "TsAnalyzerManager.h"

#include "QorEnvelope.h"
#include "QorStreams.h"

#include <algorithm>

TsAnalyzerManager::TsAnalyzerManager(RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule)
    : m_Redis(redis)
    , m_StreamPub(streamPub)
    , m_Schedule(schedule)
    , m_TsAnalyzerDbs()
    , m_Observers()
    , m_Mutex()
    , m_Logger("tsanalyzer.manager", redis)
{
    m_StreamPub.RegisterSubscriberCallback(
        QorWire::TS_ANALYZER_STREAM,
        [this](const std::string& stream, const RedisStreamPub::ItemStream& items) { TsAnalyzerEvent(stream, items); });
}

TsAnalyzerManager::~TsAnalyzerManager()
{
    // Held for the whole teardown, so no observer can be added or removed while analysers are
    // detached and stopped.
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& entry : m_TsAnalyzerDbs)
    {
        for (TsAnalyzerObserver* observer : m_Observers)
        {
            observer->TsAnalyzerRemoved(entry.second);
        }
        // Its status check may be running on the schedule's thread; Stop waits for it.
        entry.second->Stop();
    }
    m_TsAnalyzerDbs.clear();
}

void TsAnalyzerManager::TsAnalyzerEvent(const std::string&, const RedisStreamPub::ItemStream& items)
{
    const QorWire::Envelope& envelope = QorWire::Envelope::Of<QorProto::TsAnalyzerEvent>();
    if (!envelope.HasKey())
    {
        return;
    }

    // The last event of each id counts, whether it sets or deletes.
    std::map<std::string, QorProto::TsAnalyzerEvent> events;
    for (const auto& item : items)
    {
        // Items without fields are skipped.
        if (!item.second)
        {
            continue;
        }
        for (const auto& field : *item.second)
        {
            QorProto::TsAnalyzerEvent event;
            std::string id;
            const QorWire::EventAction action = envelope.Read(field.second, event, &id);
            if (action != QorWire::EventAction::Set && action != QorWire::EventAction::Delete)
            {
                continue;
            }
            events[id] = std::move(event);
        }
    }

    for (const auto& entry : events)
    {
        // The payload decides, not the action read. Example: a set followed by a delete for the
        // same id in one batch keeps only the delete, which has no payload, so the analyser is
        // deleted.
        if (envelope.HasPayload(entry.second))
        {
            m_Logger.Debug("Set TsAnalyzer event.", "", "", Logger::SEVERITY_DEBUG, "");
            SetTsAnalyzer(entry.second);
        }
        else
        {
            m_Logger.Debug("Delete TsAnalyzer event.", "", "", Logger::SEVERITY_DEBUG, "");
            DeleteTsAnalyzer(entry.first);
        }
    }
}

void TsAnalyzerManager::SetTsAnalyzer(const QorProto::TsAnalyzerEvent& event)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // operator[] inserts an empty pointer for an unknown id, and the branch below fills it.
    std::shared_ptr<TsAnalyzerDb>& analyzer = m_TsAnalyzerDbs[event.id()];
    if (!analyzer)
    {
        analyzer = std::make_shared<TsAnalyzerDb>(event.id(), m_Redis, m_StreamPub, m_Schedule);
        // Observers are told before the first Set, so an observer that subscribes to analysed-uid
        // changes in TsAnalyzerAdded also hears the first record's endpoint.
        for (TsAnalyzerObserver* observer : m_Observers)
        {
            observer->TsAnalyzerAdded(analyzer);
        }
    }
    analyzer->Set(event.payload());
}

void TsAnalyzerManager::DeleteTsAnalyzer(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_TsAnalyzerDbs.find(id);
    // An unknown id is ignored, so a repeated delete does nothing.
    if (found == m_TsAnalyzerDbs.end())
    {
        return;
    }
    // The copy keeps the analyser alive after the erase until the observers and Stop are done with
    // it.
    const std::shared_ptr<TsAnalyzerDb> analyzer = found->second;
    m_TsAnalyzerDbs.erase(found);
    // Detached first: after this no packet reaches it, so stopping it is final.
    for (TsAnalyzerObserver* observer : m_Observers)
    {
        observer->TsAnalyzerRemoved(analyzer);
    }
    analyzer->Stop();
}

bool TsAnalyzerManager::Ready()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_TsAnalyzerDbs.size() > 4;
}

TsAnalyzerManager::TsAnalyzerDbs_t TsAnalyzerManager::GetTsAnalyzerDbs()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Returns a copy of the map; its shared pointers keep analysers alive even after they are
    // deleted here.
    return m_TsAnalyzerDbs;
}

void TsAnalyzerManager::AddObserver(TsAnalyzerObserver* observer)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Registering the same observer twice does nothing.
    if (std::find(m_Observers.begin(), m_Observers.end(), observer) != m_Observers.end())
    {
        return;
    }
    m_Observers.push_back(observer);
    // Replays the existing analysers, so an observer added late still sees every one.
    for (const auto& entry : m_TsAnalyzerDbs)
    {
        observer->TsAnalyzerAdded(entry.second);
    }
}

void TsAnalyzerManager::RemoveObserver(TsAnalyzerObserver* observer)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = std::find(m_Observers.begin(), m_Observers.end(), observer);
    if (found == m_Observers.end())
    {
        return;
    }
    m_Observers.erase(found);
    // The observer being removed is told that every analyser is removed, so it lets go of all of
    // them.
    for (const auto& entry : m_TsAnalyzerDbs)
    {
        observer->TsAnalyzerRemoved(entry.second);
    }
}
