#ifndef TS_ANALYZER_DB_H
#define TS_ANALYZER_DB_H

// One TR 101 290 analyser of the server: its record from "TsAnalyzerStream", its analyser core,
// and its status on "TsAnalyzerStatusStream".
//
// The analyser does not connect itself to what it analyses: it names the source or destination
// by uid and tells its analysed-uid subscribers when that changes; TsAnalyzerAttachment hands it
// the packets (SendPacket for a source's own packets, SendPacketTs for a route's output).
//
// Status: published once at creation (all zero), then by the check that runs every
// STATUS_PERIOD_MS on the schedule whenever the error set or the no-input state changed, and at
// the first check after every reset. While active, a check period without any packet counts as
// one period of TS sync loss, added to the first slot.
//
// Threads:
//  - Set, ResetErrors and the analysed-uid list run on the stream reader's thread, under the
//    analyser manager's lock (which also serialises SubscribeAnalyzedUid and
//    UnsubscribeAnalyzedUid against the calls of that list);
//  - SendPacket / SendPacketTs, and UpdateErrors which the core calls from inside them, run on
//    the thread that delivers the packets; they take no lock but the error copy's, and only
//    when the core reports;
//  - the status check runs on the schedule's thread.
// Stop() ends the analyser for good: it stops taking packets and publishing, and waits for a
// status check in progress. The owner detaches it from every packet source before.

#include "TrConfig.h"
#include "TrCore.h"
#include "TrErrors.h"

#include "Logger.h"

#include "QorTsPacket.h"
#include "ZuDelegate.h"
#include "ZuFunctor.h"
#include "ZuSchedule.h"

#include "ts-analyzer-event.pb.h"
#include "ts-analyzer-status-event.pb.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

class RedisAccess;
class RedisStreamPub;

class TsAnalyzerDb
{
public:
    static constexpr unsigned int STATUS_PERIOD_MS = 2000;
    // The largest number a 32-bit GraphQL field carries.
    static constexpr uint64_t GRAPHQL_MAX_UINT = 2147483647ULL;

    typedef Zu::CFunctor<void(const std::string&, const std::string&)> AnalyzedUidFunctor_t;

    TsAnalyzerDb(const std::string& id, RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule);
    ~TsAnalyzerDb();

    TsAnalyzerDb(const TsAnalyzerDb&) = delete;
    TsAnalyzerDb& operator=(const TsAnalyzerDb&) = delete;

    const std::string& GetId() const
    {
        return m_Id;
    }

    // Applies a record (stream reader's thread).
    void Set(const QorProto::TsAnalyzer& record);
    // The field work of Set; true when the core must take new switches.
    bool SetTsAnalyzerVar(const QorProto::TsAnalyzer& record);

    // Packet entry points: a source's packets, and a route's output (its time is not used).
    void SendPacket(const Qor::TsPacket& packet);
    void SendPacketTs(const Qor::TsPacket& packet, unsigned long time);

    // "<kind>-<id>" of the analysed source or destination; "-" while no record named one.
    std::string GetAnalyzedUid() const;
    // Told (analyser id, new uid) whenever a record changes the analysed endpoint.
    void SubscribeAnalyzedUid(const AnalyzedUidFunctor_t& functor);
    void UnsubscribeAnalyzedUid(const AnalyzedUidFunctor_t& functor);

    // The core's subscriber: keeps the latest error set.
    void UpdateErrors(const Tr::TrErrors::Errors_t& errors);
    Tr::TrErrors::Errors_t GetErrors();
    // Zeroes the error set and the no-input record, and asks for a status at the next check.
    void ResetErrors();

    void UpdateTsAnalyzerError(QorProto::TsAnalyzerError* record, const Tr::TrErrors::Error_t& slot);
    void UpdateTsAnalyzerStatusStream(const Tr::TrErrors::Errors_t& errors);
    // The status check.
    void UpdateTsAnalyzerStatus();
    void StatusEvent();
    void Init();

    // See the class comment. Idempotent; the destructor calls it.
    void Stop();

private:
    RedisAccess& m_Redis;
    RedisStreamPub& m_StreamPub;
    Zu::CSchedule& m_Schedule;
    // Guards m_AnalyzedId and m_AnalyzedType, which other threads may read.
    mutable std::mutex m_UidMutex;
    std::string m_AnalyzedId;
    std::string m_AnalyzedType;
    std::string m_Id;
    uint64_t m_LastPacketCount;
    std::atomic<uint64_t> m_PacketCount;
    std::atomic<bool> m_NoInput;
    std::atomic<uint64_t> m_NoInputCount;
    std::atomic<int64_t> m_NoInputTime;
    std::atomic<bool> m_PublishPending;
    Tr::TrCore m_TrCore;
    Tr::Tr290Config_t m_Config;
    std::mutex m_ErrorsMutex;
    Tr::TrErrors::Errors_t m_PublishedErrors;
    Tr::TrErrors::Errors_t m_LatestErrors;
    std::atomic<bool> m_ErrorsUpdated;
    std::atomic<bool> m_Active;
    std::atomic<bool> m_Stopped;
    Zu::CSchedule::CEvent m_StatusEvent;
    Zu::CDelegate<void(const std::string&, const std::string&)> m_AnalyzedUidDelegate;
    QorProto::TsAnalyzer m_TsAnalyzer;
    Logger m_Logger;
};

#endif
