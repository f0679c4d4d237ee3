// The RTSP sources of the server.

#include "EndpointKinds.h"
#include "RtspReceiveDb.h"

QOR_ENDPOINT_KINDS(rtsp, kinds)
{
    kinds.AddSource<RtspReceiveManager>(RtspReceiveDb::KIND, MEDIA_FORM_AU);
    kinds.UsePlugin(RtspReceive::PLUGIN_KEY);
}
