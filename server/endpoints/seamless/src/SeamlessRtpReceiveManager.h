#ifndef SEAMLESS_RTP_RECEIVE_MANAGER_H
#define SEAMLESS_RTP_RECEIVE_MANAGER_H

// The manager of the seamless RTP sources: reads "SeamlessRtpSourceStream" and hands
// SeamlessRtpReceiveDb records to routes (the endpoint pattern of EndpointManager).

#include "EndpointManager.h"
#include "SeamlessRtpReceiveDb.h"

#include "seamless-rtp-source-event.pb.h"

class SeamlessRtpReceiveManager
    : public EndpointManager<SeamlessRtpReceiveManager, SeamlessRtpReceiveDb, QorProto::SeamlessRtpSourceEvent>
{
public:
    static const char* const STREAM;
    static const char* const LOGGER_NAME;

    SeamlessRtpReceiveManager(RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule,
                              NetworkManager& networkManager);
    ~SeamlessRtpReceiveManager();

    void SeamlessRtpEvent(const std::string& stream, const RedisStreamPub::ItemStream& items)
    {
        HandleStreamEvent(stream, items);
    }
    void SetSeamlessRtp(const QorProto::SeamlessRtpSourceEvent& event)
    {
        SetEndpoint(event);
    }
    void DeleteSeamlessRtp(const std::string& id)
    {
        DeleteEndpoint(id);
    }

    std::shared_ptr<SeamlessRtpReceiveDb> CreateEndpoint(const std::string& id, const std::string& locationLabel);
};

#endif
