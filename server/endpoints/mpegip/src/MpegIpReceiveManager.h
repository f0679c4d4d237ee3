#ifndef MPEG_IP_RECEIVE_MANAGER_H
#define MPEG_IP_RECEIVE_MANAGER_H

// The manager of the MPEG/IP sources: reads "MpegIpSourceStream" and hands MpegIpReceiveDb
// records to routes (the endpoint pattern of EndpointManager).

#include "EndpointManager.h"
#include "MpegIpReceiveDb.h"

#include "mpegip-source-event.pb.h"

class MpegIpReceiveManager
    : public EndpointManager<MpegIpReceiveManager, MpegIpReceiveDb, QorProto::MpegIpSourceEvent>
{
public:
    static const char* const STREAM;
    static const char* const LOGGER_NAME;

    MpegIpReceiveManager(RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule,
                         NetworkManager& networkManager);
    ~MpegIpReceiveManager();

    void MpegIpEvent(const std::string& stream, const RedisStreamPub::ItemStream& items)
    {
        HandleStreamEvent(stream, items);
    }
    void SetMpegIp(const QorProto::MpegIpSourceEvent& event)
    {
        SetEndpoint(event);
    }
    void DeleteMpegIp(const std::string& id)
    {
        DeleteEndpoint(id);
    }

    std::shared_ptr<MpegIpReceiveDb> CreateEndpoint(const std::string& id, const std::string& locationLabel);
};

#endif
