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
    static constexpr const char* STREAM = "MpegIpSourceStream";
    static constexpr const char* LOGGER_NAME = "mpegipreceive.manager";

    explicit MpegIpReceiveManager(ServerContext& context)
        : EndpointManager(MpegIpReceiveDb::KIND, STREAM, LOGGER_NAME, context)
    {
    }

    void SetMpegIp(const QorProto::MpegIpSourceEvent& event)
    {
        SetEndpoint(event);
    }
    void DeleteMpegIp(const std::string& id)
    {
        DeleteEndpoint(id);
    }
};

#endif
