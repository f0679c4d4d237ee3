/*
 * Discovers the NDI senders visible to the server and writes their list to a Redis status stream
 * whenever the list changes. NdiSource wraps an optional finder that is configured once.
 * NdiSourceDb owns a thread, and each pass of it polls the finder in short queries until the list
 * differs from the last one written or the wait time is used up. The pass then writes on a
 * difference, counts itself and pauses. A mutex and a condition variable shared with the
 * destructor let the pause and the query loop end once m_Quit is set.
 */
#include "NdiSourceManager.h"

#include "RedisAccess.h"

#include "QorModules.h"
#include "QorStreams.h"

#include "ndi-source-event.pb.h"

#include <chrono>

NdiSource::NdiSource(const std::shared_ptr<Qor::NdiModule>& module, unsigned int queryWaitMs)
{
    // A missing module or finder leaves m_pFinder null; GetNdiSources then returns an empty list
    // and HasFinder returns false.
    if (!module)
    {
        return;
    }
    m_pFinder = module->CreateNdiFinder();
    if (!m_pFinder)
    {
        return;
    }
    Qor::NdiFinderConfig_t config;
    // Each finder query waits queryWaitMs, which is the short query step of NdiSourceDb's pass.
    config.waitTime = queryWaitMs;
    config.showLocalSources = false;
    config.groups = "public";
    config.extraIps = "";
    m_pFinder->Configure(config);
}

Qor::NdiFinder::SourceList_t NdiSource::GetNdiSources() const
{
    if (!m_pFinder)
    {
        return Qor::NdiFinder::SourceList_t();
    }
    std::shared_ptr<Qor::NdiFinder::SourceList_t> sources = m_pFinder->GetNdiSources();
    // A null list from the finder is treated as no senders.
    return sources ? *sources : Qor::NdiFinder::SourceList_t();
}

namespace
{
// Compares in order, so the same senders in another order count as a change and cause a write.
bool SameSources(const Qor::NdiFinder::SourceList_t& a, const Qor::NdiFinder::SourceList_t& b)
{
    if (a.size() != b.size())
    {
        return false;
    }
    // The sizes are equal at this point, so other stays within b while a is walked.
    auto other = b.begin();
    for (const Qor::NdiSource_t& source : a)
    {
        if (source.name != other->name || source.url != other->url)
        {
            return false;
        }
        ++other;
    }
    return true;
}
} // namespace

NdiSourceDb::NdiSourceDb(RedisAccess& redis, const std::shared_ptr<Qor::NdiModule>& module,
                         const Settings_t& settings)
    : m_Redis(redis)
    , m_Settings(settings)
    , m_Source(module, settings.queryMs)
    , m_Logger("ndiSource.ndiSourcedb", redis)
    , m_Written(false)
    , m_Quit(false)
    , m_Passes(0)
    , m_Entries(0)
    , m_Thread(Zu::MakeFunctor<&NdiSourceDb::RunQueryNdiSource>(this), "NdiSources", Zu::CThread::GetPriority())
{
    // The thread still runs without a finder, and its first pass writes an empty list.
    if (!m_Source.HasFinder())
    {
        m_Logger.Debug("No NDI finder could be made: the list of NDI senders stays empty.", "ndiSource",
                       QorWire::NDI_SOURCE_INFO_STATUS_ID, Logger::SEVERITY_ERROR, "");
    }
    // The thread is started last, after every member it reads has been initialised.
    m_Thread.Run();
}

NdiSourceDb::~NdiSourceDb()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // m_Quit is set under the mutex, so the predicate in Pause cannot miss the notification
        // that follows.
        m_Quit = true;
    }
    m_Wake.notify_all();
    m_Thread.Cancel();
}

bool NdiSourceDb::IsQuitting() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Quit;
}

bool NdiSourceDb::Pause(unsigned int milliseconds)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    return !m_Wake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_Quit; });
}

bool NdiSourceDb::RunQueryNdiSource()
{
    Qor::NdiFinder::SourceList_t sources;
    // Up to the wait time for a change, one short query after the other.
    for (unsigned int waited = 0;;)
    {
        sources = m_Source.GetNdiSources();
        // At least 1 ms is counted per query, so a queryMs of 0 still lets waited reach waitMs.
        // With 3000 and 250, an unchanged list ends the loop after 12 queries.
        waited += std::max(m_Settings.queryMs, 1u);
        if (IsQuitting())
        {
            return false;
        }
        // The first pass leaves at once, because nothing has been written yet.
        if (!m_Written || !SameSources(sources, m_LastWritten) || waited >= m_Settings.waitMs)
        {
            break;
        }
    }
    // Checked again because the loop also ends on timeout with an unchanged list, and that case
    // writes nothing.
    if (!m_Written || !SameSources(sources, m_LastWritten))
    {
        SendNdiStatusStream(sources);
        m_LastWritten = sources;
        m_Written = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Passes;
    }
    // The pass returns Pause's result, which is false when the destructor interrupted the pause.
    return Pause(m_Settings.pauseMs);
}

void NdiSourceDb::SendNdiStatusStream(const Qor::NdiFinder::SourceList_t& sources)
{
    QorProto::NdiSourceInfoStatusEvent event;
    event.set_id(QorWire::NDI_SOURCE_INFO_STATUS_ID);
    // "No sender" is an empty list, not an empty entry.
    QorProto::NdiSourceInfoStatus* status = event.mutable_payload();
    for (const Qor::NdiSource_t& source : sources)
    {
        QorProto::NdiSourceInfo* info = status->add_ndisourcesinfo();
        info->set_name(source.name);
        info->set_url(source.url);
    }
    m_Redis.AddStatusEventToStream(QorWire::NDI_SOURCE_INFO_STATUS_STREAM, event.SerializeAsString(), true);
    // The entry is counted only after the append call has returned.
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_Entries;
}

uint64_t NdiSourceDb::GetPasses() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Passes;
}

uint64_t NdiSourceDb::GetEntriesWritten() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Entries;
}

NdiSourceManager::NdiSourceManager(ServerContext& context, const NdiSourceDb::Settings_t& settings)
    : m_Db(context.redis, context.ndiModule, settings)
{
}
