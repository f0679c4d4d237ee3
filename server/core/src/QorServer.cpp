#include "QorServer.h"

#include "StreamEventBatch.h"
#include "TransportWork.h"

#include "HlsPushBuffer.h"

#include "QorModules.h"
#include "QorPlugin.h"
#include "QorPluginFactory.h"
#include "QorServerConstants.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

const std::string QorServer::MEDIA_FILE_PATH = "/mnt/media";
const std::string QorServer::HLS_PUSH_BUFFER_PATH = QorServer::MEDIA_FILE_PATH + "/.hls";

namespace
{
const char* const SRT_PLUGIN_KEY = "haivision";
const char* const RIST_PLUGIN_KEY = "videolan";
const char* const NDI_PLUGIN_KEY = "ndi";

// A new module of the plug-in registered under the key, or empty (after "No plugin found for
// <key>") when there is none. The module is deleted through its virtual destructor.
template<class Module>
std::shared_ptr<Module> CreateModule(const char* key)
{
    Qor::Plugin::Instance().Initialize(key);
    return std::shared_ptr<Module>(Qor::PluginFactory<Module>::Instance().Create(key));
}

unsigned int ToUnsigned(int value)
{
    return value > 0 ? static_cast<unsigned int>(value) : 0u;
}
} // namespace

const EndpointKinds& ServerEndpointKinds()
{
    static const EndpointKinds kinds = [] {
        EndpointKinds built;
        RegisterEndpointKinds(built);
        return built;
    }();
    return kinds;
}

QorServer::QorServer(std::function<bool()> quitRequested, unsigned int interfaceWaitMs)
    : m_QuitRequested(std::move(quitRequested))
    , m_Started(false)
    , m_InterfaceWaitMs(std::max(interfaceWaitMs, 1u))
    , m_InterfaceRecordChange(0)
    , m_SchedulerThread(Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&m_Schedule), "Scheduler",
                        Zu::CThread::GetPriority())
    , m_Redis("qor-server-" + Network::GetSystemHostname())
    , m_Log("qorserver", m_Redis)
{
    // Registering with the stream reader writes to Redis; wait here, where a quit is heard.
    if (!WaitForRedis())
    {
        return;
    }
    m_pStreamPub.reset(new RedisStreamPub(m_Redis, QorWire::QOR_SERVER_REDIS_STREAM_PUB));
    if (QuitRequested())
    {
        return;
    }
    m_pNetworkManager.reset(new NetworkManager(m_Redis, *m_pStreamPub, m_Schedule));
    if (QuitRequested())
    {
        return;
    }
    m_pDeviceManager.reset(new DeviceManager(m_Redis, *m_pStreamPub, m_Schedule));
    if (QuitRequested())
    {
        return;
    }
    m_pStreamPub->RegisterSubscriberCallback(
        QorWire::CPU_CONFIG_STREAM, [this](const std::string& stream, const RedisStreamPub::ItemStream& items) {
            CpuConfigStreamEvent(stream, items);
        });
    if (QuitRequested())
    {
        return;
    }
    // From here the reader's thread delivers each stream's history, then new entries, while
    // start-up goes on.
    m_pStreamPub->Start();

    if (!CreateNetworkOutputs())
    {
        return;
    }
    const std::string hlsPushBufferPath = HlsPushBufferPath();
    PrepareHlsPushBuffer(hlsPushBufferPath);
    // The kinds' plug-ins now, not when a record first needs one: the records are applied on
    // the stream reader, which would wait meanwhile.
    for (const std::string& key : ServerEndpointKinds().Plugins())
    {
        Qor::Plugin::Instance().Initialize(key);
    }

    m_pContext.reset(new ServerContext{m_Redis, *m_pStreamPub, m_Schedule, *m_pNetworkManager, *m_pDeviceManager,
                                       m_Outputs, CreateModule<Qor::SrtModule>(SRT_PLUGIN_KEY),
                                       CreateModule<Qor::RistModule>(RIST_PLUGIN_KEY),
                                       CreateModule<Qor::NdiModule>(NDI_PLUGIN_KEY), hlsPushBufferPath});

    // The analysers come before the routes: the route manager attaches them to route packets.
    m_pTsAnalyzerManager = std::make_shared<TsAnalyzerManager>(m_Redis, *m_pStreamPub, m_Schedule);
    // Last of all components: the routes need everything above.
    m_pGatewayManager.reset(new GatewayManager(*m_pContext, ServerEndpointKinds(), m_pTsAnalyzerManager));

    // Last: every timer added above fires from now on.
    m_SchedulerThread.Run();
    m_Started = true;
    m_Log.Debug("The server is started.", "", "", Logger::SEVERITY_INFO, "");
}

QorServer::~QorServer()
{
    m_InterfaceCheck.Cancel();
    m_SchedulerThread.Cancel();
    // The stream reader goes first: it calls the handlers of the components below on its own
    // thread and offers no way to unregister them, so it must stop before any of them goes.
    m_pStreamPub.reset();
    // The routes go first: they detach the analysers and give their endpoints back while the
    // outputs still exist.
    m_pGatewayManager.reset();
    // The endpoints' transports still being configured or closed end before their plug-ins'
    // modules do.
    TransportWork::WaitAll();
    m_pTsAnalyzerManager.reset();
    m_pContext.reset();
    m_pInterfaceOutputs.reset();
    m_Outputs.Clear();
    m_pDeviceManager.reset();
    m_pNetworkManager.reset();
}

std::string QorServer::HlsPushBufferPath()
{
    const char* media = getenv(MEDIA_PATH_VARIABLE);
    return media != nullptr && media[0] != '\0' ? std::string(media) + "/.hls" : HLS_PUSH_BUFFER_PATH;
}

bool QorServer::PrepareHlsPushBuffer(const std::string& path)
{
    return HlsPushBuffer::PrepareRoot(path, HlsPushBuffer::GroupFromEnvironment());
}

bool QorServer::QuitRequested() const
{
    return m_QuitRequested && m_QuitRequested();
}

bool QorServer::WaitOrQuit(unsigned int milliseconds) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;)
    {
        if (QuitRequested())
        {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
        {
            return true;
        }
        // A quit during start-up cuts the sleep short (the quit watch wakes this thread).
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        Zu::CThread::Sleep(static_cast<unsigned int>(std::max<long long>(left, 1)));
    }
}

bool QorServer::WaitForRedis()
{
    for (unsigned int attempt = 1;; attempt = std::min(attempt + 1, 40u))
    {
        if (QuitRequested())
        {
            return false;
        }
        try
        {
            m_Redis.GetConnection()->XLen(QorWire::QOR_SERVER_REDIS_STREAM_PUB);
            m_Redis.ClearError();
            return true;
        }
        catch (const RedisError& error)
        {
            m_Redis.SetError(error);
        }
        if (!WaitOrQuit(attempt * 50))
        {
            return false;
        }
    }
}

std::map<std::string, std::string> QorServer::GetAdapters()
{
    if (!m_pNetworkManager)
    {
        return std::map<std::string, std::string>();
    }
    return InterfaceOutputs::GetAdapters(*m_pNetworkManager);
}

void QorServer::OnInterfaceRecord(const std::string&)
{
    m_InterfaceRecordChange.Signal();
}

bool QorServer::WaitForInterfaces(std::map<std::string, std::string>& adapters)
{
    // The stream reader delivers the records' history after the first look: every change of a
    // record the interface list is made from ends the wait, so start-up goes on as soon as an
    // interface is known rather than at the end of a pause. Subscribed before the first look,
    // so no change falls between a look and the wait after it.
    const NetworkManager::Callback_t wake = Zu::MakeFunctor<&QorServer::OnInterfaceRecord>(this);
    m_pNetworkManager->SubscribeDeviceNetworkInterface(wake);
    m_pNetworkManager->SubscribeNetworkInterfaceStatus(wake);
    m_pNetworkManager->SubscribeNetworkInterface(wake);
    bool found = false;
    bool say = true;
    for (unsigned int attempt = 1; !QuitRequested(); ++attempt)
    {
        adapters = GetAdapters();
        if (!adapters.empty())
        {
            found = true;
            break;
        }
        // Said at the first look and once per wait that no record change ended, not at every
        // record of the history.
        if (say)
        {
            m_Log.Debug("No available network interface found. The number of attempts is " + std::to_string(attempt),
                        "", "", Logger::SEVERITY_DEBUG, "");
        }
        // Ends early on a record change, and on the quit watch's wake-up signal.
        say = !m_InterfaceRecordChange.Wait(m_InterfaceWaitMs);
        while (m_InterfaceRecordChange.TryWait())
        {
        }
    }
    m_pNetworkManager->UnsubscribeDeviceNetworkInterface(wake);
    m_pNetworkManager->UnsubscribeNetworkInterfaceStatus(wake);
    m_pNetworkManager->UnsubscribeNetworkInterface(wake);
    return found;
}

bool QorServer::CreateNetworkOutputs()
{
    std::map<std::string, std::string> adapters;
    if (!WaitForInterfaces(adapters))
    {
        return false;
    }
    m_Log.Debug("The number of available network interfaces is " + std::to_string(adapters.size()), "", "",
                Logger::SEVERITY_DEBUG, "");

    const Network::CoreConfig_t layout = Network::ConfigureSystemForOptimalPerformance();
    SendCPUConfigStatusStream(layout);
    if (QuitRequested())
    {
        return false;
    }

    // The outputs follow the records from here on: interfaces named later get theirs, those whose
    // records go lose theirs, and the periodic check opens those the system creates later.
    m_pInterfaceOutputs.reset(new InterfaceOutputs(m_Redis, *m_pNetworkManager, m_Outputs));
    m_pInterfaceOutputs->Sync();
    m_pInterfaceOutputs->Follow();

    m_InterfaceCheck =
        m_Schedule.AddEvent(Zu::MakeFunctor<&QorServer::CheckInterface>(this), INTERFACE_CHECK_PERIOD_MS, true);

    // The outputs exist now: they start with the published layout, unless a CPU choice that
    // came with the stream's history fits it.
    std::lock_guard<std::mutex> lock(m_CpuMutex);
    m_CpuLayout = layout;
    if (!m_CpuChoice)
    {
        ApplyCpuConfig(ToUnsigned(layout.threadCount), ToUnsigned(layout.coreStart), ToUnsigned(layout.coreStep));
    }
    else
    {
        const QorProto::CpuConfigEvent choice = *m_CpuChoice;
        m_CpuChoice.reset();
        std::string reason;
        if (CpuConfigFits(*m_CpuLayout, choice.payload(), reason))
        {
            m_CpuChoice = choice;
            ApplyCpuConfig(choice.payload().threadcount(), choice.payload().corestart(), choice.payload().corestep());
        }
        else
        {
            m_Log.Debug("CpuConfigEvent event: " + choice.id() + " rejected, " + reason, "", "",
                        Logger::SEVERITY_ERROR, "");
            ApplyCpuConfig(ToUnsigned(layout.threadCount), ToUnsigned(layout.coreStart), ToUnsigned(layout.coreStep));
        }
    }
    return true;
}

void QorServer::CheckInterface()
{
    if (m_pInterfaceOutputs)
    {
        m_pInterfaceOutputs->Sync();
    }
    for (const auto& output : m_Outputs.GetSnapshot())
    {
        output.second->CheckInterface();
    }
}

void QorServer::CpuConfigStreamEvent(const std::string& stream, const RedisStreamPub::ItemStream& items)
{
    // The reader hands an empty stream's history over again at each of its wake-ups.
    if (items.empty())
    {
        return;
    }
    typedef StreamEventBatch<QorProto::CpuConfigEvent> Batch_t;
    const Batch_t::Events_t events = Batch_t::Collect(items, stream, m_Log);
    m_Log.Debug("CpuConfigEvent triggered " + std::to_string(items.size()) + "-" + std::to_string(events.size()) +
                    " " + stream,
                "", "", Logger::SEVERITY_ERROR, "");
    for (const auto& entry : events)
    {
        ConfigCpu(entry.second);
    }
}

void QorServer::ConfigCpu(const QorProto::CpuConfigEvent& event)
{
    std::lock_guard<std::mutex> lock(m_CpuMutex);
    if (!StreamEventBatch<QorProto::CpuConfigEvent>::HasPayload(event))
    {
        // Removing the record removes the operator's choice: the computed layout applies again,
        // as it would after a restart. Never zeros.
        if (!m_CpuChoice || m_CpuChoice->id() != event.id())
        {
            m_Log.Debug("CpuConfigEvent event: " + event.id() + " removed, nothing to change", "", "",
                        Logger::SEVERITY_ERROR, "");
            return;
        }
        m_CpuChoice.reset();
        if (!m_CpuLayout)
        {
            m_Log.Debug("CpuConfigEvent event: " + event.id() + " removed", "", "", Logger::SEVERITY_ERROR, "");
            return;
        }
        m_Log.Debug("CpuConfigEvent event: " + event.id() + " removed, back to threadcount: " +
                        std::to_string(m_CpuLayout->threadCount) +
                        ", corestart: " + std::to_string(m_CpuLayout->coreStart) +
                        ", corestep: " + std::to_string(m_CpuLayout->coreStep),
                    "", "", Logger::SEVERITY_ERROR, "");
        ApplyCpuConfig(ToUnsigned(m_CpuLayout->threadCount), ToUnsigned(m_CpuLayout->coreStart),
                       ToUnsigned(m_CpuLayout->coreStep));
        return;
    }

    const QorProto::CpuConfig& config = event.payload();
    m_Log.Debug("CpuConfigEvent event: " + event.id() + ", threadcount: " + std::to_string(config.threadcount()) +
                    ", corestart: " + std::to_string(config.corestart()) +
                    ", corestep: " + std::to_string(config.corestep()),
                "", "", Logger::SEVERITY_ERROR, "");
    if (!m_CpuLayout)
    {
        // The ranges are known once the outputs exist; the choice is checked and applied then.
        m_CpuChoice = event;
        return;
    }
    std::string reason;
    if (!CpuConfigFits(*m_CpuLayout, config, reason))
    {
        m_Log.Debug("CpuConfigEvent event: " + event.id() + " rejected, " + reason, "", "", Logger::SEVERITY_ERROR,
                    "");
        return;
    }
    m_CpuChoice = event;
    ApplyCpuConfig(config.threadcount(), config.corestart(), config.corestep());
}

bool QorServer::CpuConfigFits(const Network::CoreConfig_t& layout, const QorProto::CpuConfig& config,
                              std::string& reason)
{
    const bool countFits = std::any_of(layout.threadCounts.begin(), layout.threadCounts.end(), [&config](int count) {
        return count > 0 && static_cast<unsigned int>(count) == config.threadcount();
    });
    if (!countFits)
    {
        reason = "threadcount " + std::to_string(config.threadcount()) + " is not one of the published thread counts";
        return false;
    }
    if (config.corestart() < ToUnsigned(layout.coreStartMin) || config.corestart() > ToUnsigned(layout.coreStartMax))
    {
        reason = "corestart " + std::to_string(config.corestart()) + " is outside " +
                 std::to_string(layout.coreStartMin) + " to " + std::to_string(layout.coreStartMax);
        return false;
    }
    if (config.corestep() < 1 || config.corestep() > ToUnsigned(layout.maxCoreStep))
    {
        reason = "corestep " + std::to_string(config.corestep()) + " is outside 1 to " +
                 std::to_string(layout.maxCoreStep);
        return false;
    }
    return true;
}

void QorServer::ApplyCpuConfig(unsigned int threadCount, unsigned int coreStart, unsigned int coreStep)
{
    // Class-wide settings: every output applies the same values.
    unsigned int applied = 0;
    for (const auto& entry : m_Outputs.GetSnapshot())
    {
        std::shared_ptr<Qor::NetOutputIf> output = entry.second->GetOutput();
        if (output)
        {
            output->SetTransmitThreadCount(threadCount);
            output->SetTransmitCore(coreStart, coreStep);
            ++applied;
        }
    }
    m_Log.Debug("Transmit threads set, threadcount: " + std::to_string(threadCount) + ", corestart: " +
                    std::to_string(coreStart) + ", corestep: " + std::to_string(coreStep) + ", outputs: " +
                    std::to_string(applied),
                "", "", Logger::SEVERITY_DEBUG, "");
}

void QorServer::SendCPUConfigStatusStream(const Network::CoreConfig_t& config)
{
    QorProto::CpuConfigStatusEvent event;
    event.set_id(QorWire::CPU_CONFIG_STATUS_ID);
    QorProto::CpuConfigStatus* status = event.mutable_payload();
    status->set_threadcount(ToUnsigned(config.threadCount));
    status->set_corestart(ToUnsigned(config.coreStart));
    status->set_corestep(ToUnsigned(config.coreStep));
    status->set_rxcores(ToUnsigned(config.rxCores));
    status->set_txcores(ToUnsigned(config.txCores));
    for (int count : config.threadCounts)
    {
        status->add_threadcounts(ToUnsigned(count));
    }
    status->set_corestartmin(ToUnsigned(config.coreStartMin));
    status->set_corestartmax(ToUnsigned(config.coreStartMax));
    status->set_maxcorestep(ToUnsigned(config.maxCoreStep));
    m_Redis.AddStatusEventToStream(QorWire::CPU_CONFIG_STATUS_STREAM, event.SerializeAsString(), true);
}
