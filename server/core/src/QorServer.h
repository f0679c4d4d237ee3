#ifndef QOR_SERVER_H
#define QOR_SERVER_H

// The server: owns every long-lived component and starts them in a fixed order (the stream
// reader before the per-interface outputs, which wait for interface records arriving through
// it; the scheduler thread last, so no timer fires while the server is being built), and tears
// them down in reverse, with the stream reader stopped before any component it delivers to.
//
// Start-up asks `quitRequested` between its steps and while it waits (for Redis, for a network
// interface): once it answers true the constructor returns early and IsStarted() is false; the
// destructor copes with a server built only part of the way.

#include "DeviceManager.h"
#include "EndpointKinds.h"
#include "GatewayManager.h"
#include "InterfaceOutputs.h"
#include "NetworkAdapterOutput.h"
#include "NetworkManager.h"
#include "ServerContext.h"
#include "TsAnalyzerManager.h"

#include "Logger.h"
#include "Network.h"
#include "RedisAccess.h"
#include "RedisStreamPub.h"

#include "ZuSchedule.h"
#include "ZuSemaphore.h"
#include "ZuThread.h"

#include "cpu-config-event.pb.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The endpoint kinds the server is built with (RegisterEndpointKinds), made once. Throws
// std::logic_error, naming the kind, when a kind's registration does not match its records.
const EndpointKinds& ServerEndpointKinds();

class QorServer
{
public:
    static const std::string MEDIA_FILE_PATH;
    static const std::string HLS_PUSH_BUFFER_PATH;
    // Names another media directory than MEDIA_FILE_PATH (tests run the server on their own).
    static constexpr const char* MEDIA_PATH_VARIABLE = "QOR_MEDIA_PATH";

    static constexpr unsigned int INTERFACE_CHECK_PERIOD_MS = 3000;
    // The longest start-up waits for interface records without looking again; a record change
    // ends the wait at once.
    static constexpr unsigned int INTERFACE_WAIT_MS = 5000;

    explicit QorServer(std::function<bool()> quitRequested = std::function<bool()>(),
                       unsigned int interfaceWaitMs = INTERFACE_WAIT_MS);
    ~QorServer();

    QorServer(const QorServer&) = delete;
    QorServer& operator=(const QorServer&) = delete;

    // True when start-up ran to its end.
    bool IsStarted() const
    {
        return m_Started;
    }

    // "/.hls" below the media directory: QOR_MEDIA_PATH when set, else MEDIA_FILE_PATH.
    static std::string HlsPushBufferPath();

    // Makes that one directory unless it exists (no parents), owned by the web server's group
    // (QOR_HLS_PUSH_GROUP, else www-data) with the push buffer's mode, and empties it of what an
    // earlier run left; something else at the path stays as it is (false, with a line).
    static bool PrepareHlsPushBuffer(const std::string& path);

    // Device network-interface id to operating-system interface name.
    std::map<std::string, std::string> GetAdapters();
    // Waits until an interface is known, tunes the machine, creates the outputs and schedules the
    // interface check. False when start-up was asked to quit first.
    bool CreateNetworkOutputs();
    // Every 3000 ms: the outputs follow the machine's interfaces (one that appeared is opened),
    // then each output's drop check.
    void CheckInterface();

    void CpuConfigStreamEvent(const std::string& stream, const RedisStreamPub::ItemStream& items);
    // Applies one CPU record, when it fits the ranges published in the layout.
    void ConfigCpu(const QorProto::CpuConfigEvent& event);
    void SendCPUConfigStatusStream(const Network::CoreConfig_t& config);
    // True when the record's thread count is one of the layout's thread counts, its core start
    // lies in the layout's range and its core step is 1 to the layout's largest; else `reason`
    // says what does not fit.
    static bool CpuConfigFits(const Network::CoreConfig_t& layout, const QorProto::CpuConfig& config,
                              std::string& reason);

    NetworkAdapterOutputMap& GetOutputs()
    {
        return m_Outputs;
    }

private:
    bool QuitRequested() const;
    // Waits until the records name an interface (their list in `adapters`); false when start-up
    // was asked to quit first.
    bool WaitForInterfaces(std::map<std::string, std::string>& adapters);
    // A device-interface, status or configuration record changed (the stream reader's thread).
    void OnInterfaceRecord(const std::string& interfaceId);
    // Sleeps up to `milliseconds`; false when start-up was asked to quit meanwhile.
    bool WaitOrQuit(unsigned int milliseconds) const;
    bool WaitForRedis();
    // Under m_CpuMutex.
    void ApplyCpuConfig(unsigned int threadCount, unsigned int coreStart, unsigned int coreStep);

    std::function<bool()> m_QuitRequested;
    bool m_Started;
    unsigned int m_InterfaceWaitMs;
    // Signalled at every interface record change while start-up waits for an interface.
    Zu::CSemaphore m_InterfaceRecordChange;

    Zu::CSchedule m_Schedule;
    Zu::CThread m_SchedulerThread;
    RedisAccess m_Redis;
    Logger m_Log;
    std::unique_ptr<RedisStreamPub> m_pStreamPub;
    Zu::CSchedule::CEvent m_InterfaceCheck;
    std::unique_ptr<NetworkManager> m_pNetworkManager;
    std::unique_ptr<DeviceManager> m_pDeviceManager;
    NetworkAdapterOutputMap m_Outputs;
    std::unique_ptr<InterfaceOutputs> m_pInterfaceOutputs;
    // What every endpoint manager is built with; made once the parts it names exist.
    std::unique_ptr<ServerContext> m_pContext;
    // Shared: the route manager keeps its own reference, so the analysers it attaches to routes
    // outlive the routes whatever order the two are released in.
    std::shared_ptr<TsAnalyzerManager> m_pTsAnalyzerManager;
    std::unique_ptr<GatewayManager> m_pGatewayManager;

    // CPU settings: the layout published at start (none before the outputs exist) and the last
    // record applied or waiting for the layout.
    std::mutex m_CpuMutex;
    std::optional<Network::CoreConfig_t> m_CpuLayout;
    std::optional<QorProto::CpuConfigEvent> m_CpuChoice;
};

#endif
