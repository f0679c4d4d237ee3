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
    static constexpr const char* STREAM = "SeamlessRtpSourceStream";
    static constexpr const char* LOGGER_NAME = "seamlessrtpreceive.manager";

    explicit SeamlessRtpReceiveManager(ServerContext& context)
        : EndpointManager(SeamlessRtpReceiveDb::KIND, STREAM, LOGGER_NAME, context)
    {
    }

    void SetSeamlessRtp(const QorProto::SeamlessRtpSourceEvent& event)
    {
        SetEndpoint(event);
    }
};

#endif
