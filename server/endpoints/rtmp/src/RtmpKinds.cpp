// The RTMP destinations of the server.

#include "EndpointKinds.h"
#include "RtmpTransmitDb.h"

QOR_ENDPOINT_KINDS(rtmp, kinds)
{
    kinds.AddDestination<RtmpTransmitManager>(RtmpTransmitDb::KIND, MEDIA_FORM_AU);
    kinds.UsePlugin(RtmpTransmit::PLUGIN_KEY);
}
