#ifndef MPEG_IP_TRANSMIT_MANAGER_H
#define MPEG_IP_TRANSMIT_MANAGER_H

// The manager of the MPEG/IP destinations: reads "MpegIpDestinationStream" and hands
// MpegIpTransmitDb records to routes (the endpoint pattern of EndpointManager). Its records send
// through the server's per-interface outputs, which they find in the server context.

#include "EndpointManager.h"
#include "MpegIpTransmitDb.h"

#include "mpegip-destination-event.pb.h"

class MpegIpTransmitManager
    : public EndpointManager<MpegIpTransmitManager, MpegIpTransmitDb, QorProto::MpegIpDestinationEvent>
{
public:
    static constexpr const char* STREAM = "MpegIpDestinationStream";
    static constexpr const char* LOGGER_NAME = "mpegiptransmit.manager";

    explicit MpegIpTransmitManager(ServerContext& context)
        : EndpointManager(MpegIpTransmitDb::KIND, STREAM, LOGGER_NAME, context)
    {
    }
};

#endif
