#ifndef MPEG_IP_TRANSMIT_MANAGER_H
#define MPEG_IP_TRANSMIT_MANAGER_H

// The manager of the MPEG/IP destinations: reads "MpegIpDestinationStream" and hands
// MpegIpTransmitDb records to routes (the endpoint pattern of EndpointManager). It passes the
// server's map of per-interface outputs to every record it creates.

#include "EndpointManager.h"
#include "MpegIpTransmitDb.h"
#include "NetworkAdapterOutput.h"

#include "mpegip-destination-event.pb.h"

class MpegIpTransmitManager
    : public EndpointManager<MpegIpTransmitManager, MpegIpTransmitDb, QorProto::MpegIpDestinationEvent>
{
public:
    static const char* const STREAM;
    static const char* const LOGGER_NAME;

    MpegIpTransmitManager(RedisAccess& redis, RedisStreamPub& streamPub, Zu::CSchedule& schedule,
                          NetworkManager& networkManager, NetworkAdapterOutputMap& outputs);
    ~MpegIpTransmitManager();

    void MpegIpEvent(const std::string& stream, const RedisStreamPub::ItemStream& items)
    {
        HandleStreamEvent(stream, items);
    }
    void SetMpegIp(const QorProto::MpegIpDestinationEvent& event)
    {
        SetEndpoint(event);
    }
    void DeleteMpegIp(const std::string& id)
    {
        DeleteEndpoint(id);
    }

    std::shared_ptr<MpegIpTransmitDb> CreateEndpoint(const std::string& id, const std::string& locationLabel);

private:
    NetworkAdapterOutputMap& m_Outputs;
};

#endif
