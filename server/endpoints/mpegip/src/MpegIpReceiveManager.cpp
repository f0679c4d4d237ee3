/*
 * Builds the MPEG/IP source manager on the shared endpoint manager with its stream and logger
 * names, and makes an MpegIpReceiveDb through CreateEndpoint for each new id.
 */
#include "MpegIpReceiveManager.h"

const char* const MpegIpReceiveManager::STREAM = "MpegIpSourceStream";
const char* const MpegIpReceiveManager::LOGGER_NAME = "mpegipreceive.manager";

MpegIpReceiveManager::MpegIpReceiveManager(RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule,
                                           NetworkManager& networkManager)
    : EndpointManager(MpegIpReceiveDb::KIND, STREAM, LOGGER_NAME, redis, streamPub, schedule, networkManager)
{
}

MpegIpReceiveManager::~MpegIpReceiveManager() = default;

std::shared_ptr<MpegIpReceiveDb> MpegIpReceiveManager::CreateEndpoint(const std::string& id,
                                                                      const std::string& locationLabel)
{
    // Each endpoint gets the manager's Redis access, stream publisher, schedule and network
    // manager.
    return std::make_shared<MpegIpReceiveDb>(id, m_Redis, m_StreamPub, m_Schedule, m_NetworkManager, locationLabel);
}
