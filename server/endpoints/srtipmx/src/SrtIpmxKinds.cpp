// The SRT-IPMX kinds of the server: IPMX video and audio RTP with their RTCP over four SRT
// connections, in both directions.

#include "EndpointKinds.h"
#include "SrtIpmxReceiveDb.h"
#include "SrtIpmxTransmitDb.h"

QOR_ENDPOINT_KINDS(srtipmx, kinds)
{
    kinds.AddSource<SrtIpmxReceiveManager>(SrtIpmxReceiveDb::KIND, MEDIA_FORM_MEDIA_RTP);
    kinds.AddDestination<SrtIpmxTransmitManager>(SrtIpmxTransmitDb::ROUTE_KIND, MEDIA_FORM_MEDIA_RTP);
}
