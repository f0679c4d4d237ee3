/*
 * Gives the manager its stream and logger names and builds each seamless RTP source record from
 * the manager's shared Redis access, stream publisher, scheduler and network manager, together
 * with the location label the caller passes in.
 */
#include "SeamlessRtpReceiveManager.h"

const char* const SeamlessRtpReceiveManager::STREAM = "SeamlessRtpSourceStream";
const char* const SeamlessRtpReceiveManager::LOGGER_NAME = "seamlessrtpreceive.manager";

SeamlessRtpReceiveManager::SeamlessRtpReceiveManager(RedisAccess& redis, RedisStreamPub& streamPub,
                                                     Zu::CSchedule& schedule, NetworkManager& networkManager)
    : EndpointManager(SeamlessRtpReceiveDb::KIND, STREAM, LOGGER_NAME, redis, streamPub, schedule, networkManager)
{
}

SeamlessRtpReceiveManager::~SeamlessRtpReceiveManager() = default;

std::shared_ptr<SeamlessRtpReceiveDb> SeamlessRtpReceiveManager::CreateEndpoint(const std::string& id,
                                                                                const std::string& locationLabel)
{
    // Each call makes a new record held by a shared pointer, so the manager and the routes that
    // use it can share one record.
    return std::make_shared<SeamlessRtpReceiveDb>(id, m_Redis, m_StreamPub, m_Schedule, m_NetworkManager,
                                                  locationLabel);
}
