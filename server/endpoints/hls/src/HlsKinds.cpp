// The HLS sources of the server.

#include "EndpointKinds.h"
#include "HlsReceiveDb.h"

QOR_ENDPOINT_KINDS(hls, kinds)
{
    kinds.AddSource<HlsReceiveManager>(HlsReceiveDb::KIND, MEDIA_FORM_TS);
    kinds.UsePlugin(HlsReceive::PLUGIN_KEY);
}
