#ifndef TS_ANALYZER_MANAGER_H
#define TS_ANALYZER_MANAGER_H

// The analysers of the server, one TsAnalyzerDb per id of "TsAnalyzerStream": created by the
// first record of an id, updated by every later one, stopped and dropped by a delete.
//
// A batch keeps the last event of each id (a delete that comes last deletes) and applies the
// ids in ascending order.
//
// Observers (TsAnalyzerAttachment) learn of every analyser as it is created and as it is
// deleted. m_Mutex (not recursive) is held while they are told, so an observer's lock comes
// after this one, and an observer must not call back into this manager from those calls.
//
// The stream reader has no way to unregister: the owner stops it before destroying this object.

#include "TsAnalyzerDb.h"

#include "Logger.h"
#include "RedisStreamPub.h"

#include "ZuSchedule.h"

#include "ts-analyzer-event.pb.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RedisAccess;

class TsAnalyzerObserver
{
public:
    virtual ~TsAnalyzerObserver() = default;
    // A new analyser, before its first record is applied.
    virtual void TsAnalyzerAdded(const std::shared_ptr<TsAnalyzerDb>& analyzer) = 0;
    // An analyser that is going: the observer detaches it from every packet source now.
    virtual void TsAnalyzerRemoved(const std::shared_ptr<TsAnalyzerDb>& analyzer) = 0;
};

class TsAnalyzerManager
{
public:
    typedef std::map<std::string, std::shared_ptr<TsAnalyzerDb>> TsAnalyzerDbs_t;

    TsAnalyzerManager(RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule);
    ~TsAnalyzerManager();

    TsAnalyzerManager(const TsAnalyzerManager&) = delete;
    TsAnalyzerManager& operator=(const TsAnalyzerManager&) = delete;

    void TsAnalyzerEvent(const std::string& stream, const RedisStreamPub::ItemStream& items);
    void SetTsAnalyzer(const QorProto::TsAnalyzerEvent& event);
    void DeleteTsAnalyzer(const std::string& id);

    // True once more than four analysers exist. Attaching analysers does not wait for it.
    bool Ready();
    // The analysers, shared with the caller. Takes m_Mutex: not for observer calls.
    TsAnalyzerDbs_t GetTsAnalyzerDbs();

    // AddObserver tells the new observer of every analyser that exists already; RemoveObserver
    // tells it of their removal, so the observer lets go of all of them. The observer must
    // outlive its registration.
    void AddObserver(TsAnalyzerObserver* observer);
    void RemoveObserver(TsAnalyzerObserver* observer);

private:
    RedisAccess& m_Redis;
    RedisStreamPub& m_StreamPub;
    Zu::CSchedule& m_Schedule;
    TsAnalyzerDbs_t m_TsAnalyzerDbs;
    std::vector<TsAnalyzerObserver*> m_Observers;
    std::mutex m_Mutex;
    Logger m_Logger;
};

#endif
