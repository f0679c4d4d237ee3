/*
 * Defines the MPEG/IP destination manager's stream and logger names, a constructor that passes
 * them with the shared services to EndpointManager and keeps the output map, and a factory for its
 * records.
 */
#include "MpegIpTransmitManager.h"

const char* const MpegIpTransmitManager::STREAM = "MpegIpDestinationStream";
const char* const MpegIpTransmitManager::LOGGER_NAME = "mpegiptransmit.manager";

MpegIpTransmitManager::MpegIpTransmitManager(RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule,
                                             NetworkManager& networkManager, NetworkAdapterOutputMap& outputs)
    : EndpointManager(MpegIpTransmitDb::KIND, STREAM, LOGGER_NAME, redis, streamPub, schedule, networkManager)
    , m_Outputs(outputs)
{
}

MpegIpTransmitManager::~MpegIpTransmitManager() = default;

std::shared_ptr<MpegIpTransmitDb> MpegIpTransmitManager::CreateEndpoint(const std::string& id,
                                                                        const std::string& locationLabel)
{
    // Each destination gets the manager's services and the same output map, so every record looks
    // outputs up in one place.
    return std::make_shared<MpegIpTransmitDb>(id, m_Redis, m_StreamPub, m_Schedule, m_NetworkManager, m_Outputs,
                                              locationLabel);
}
