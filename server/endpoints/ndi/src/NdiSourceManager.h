#ifndef NDI_SOURCE_MANAGER_H
#define NDI_SOURCE_MANAGER_H

// The list of NDI senders the server can see, for the programs that configure NDI sources:
// NdiSource owns the NDI finder (groups "public", senders of this process left out), NdiSourceDb
// runs the thread "NdiSources" that asks it for the current senders and writes the list to
// "NdiSourceInfoStatusStream", and NdiSourceManager holds it for the NDI source manager, which
// the server builds at start-up and destroys at shutdown.
//
// The stream's entry is a QorProto::NdiSourceInfoStatusEvent with id "1" whose payload lists
// every sender {name, URL} in the finder's order; with no sender the payload is there and
// empty. An entry is written only when the list differs from the one written before (the first
// pass always writes), and the stream is trimmed like every status stream.
//
// A pass waits up to the wait time for a change of the list, writes it when it changed, then
// pauses. The wait is made of short finder queries so that the thread ends promptly; without
// an NDI plug-in or finder the list is empty.

#include "Logger.h"
#include "ServerContext.h"

#include "NdiFinder.h"

#include "ZuThread.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class NdiSource
{
public:
    NdiSource(const std::shared_ptr<Qor::NdiModule>& module, unsigned int queryWaitMs);

    // The senders seen now, after waiting up to the query wait for a change; empty without a
    // finder.
    Qor::NdiFinder::SourceList_t GetNdiSources() const;
    bool HasFinder() const
    {
        return m_pFinder != nullptr;
    }

private:
    std::shared_ptr<Qor::NdiFinder> m_pFinder;
};

class NdiSourceDb
{
public:
    struct Settings_t
    {
        // How long a pass waits for the list to change, in queries of queryMs each.
        unsigned int waitMs = 3000;
        unsigned int queryMs = 250;
        // The pause after a pass.
        unsigned int pauseMs = 2000;
    };

    NdiSourceDb(RedisAccess& redis, const std::shared_ptr<Qor::NdiModule>& module, const Settings_t& settings);
    ~NdiSourceDb();

    NdiSourceDb(const NdiSourceDb&) = delete;
    NdiSourceDb& operator=(const NdiSourceDb&) = delete;

    // The body of "NdiSources": one pass.
    bool RunQueryNdiSource();
    // Appends the list as the stream's entry.
    void SendNdiStatusStream(const Qor::NdiFinder::SourceList_t& sources);

    uint64_t GetPasses() const;
    uint64_t GetEntriesWritten() const;

private:
    // Waits the time or until the object is being destroyed; false in the latter case.
    bool Pause(unsigned int milliseconds);
    bool IsQuitting() const;

    RedisAccess& m_Redis;
    const Settings_t m_Settings;
    NdiSource m_Source;
    Logger m_Logger;

    // "NdiSources" only.
    bool m_Written;
    Qor::NdiFinder::SourceList_t m_LastWritten;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Quit;
    uint64_t m_Passes;
    uint64_t m_Entries;

    Zu::CThread m_Thread;
};

class NdiSourceManager
{
public:
    explicit NdiSourceManager(ServerContext& context, const NdiSourceDb::Settings_t& settings = NdiSourceDb::Settings_t());

    NdiSourceDb& GetDb()
    {
        return m_Db;
    }

private:
    NdiSourceDb m_Db;
};

#endif
