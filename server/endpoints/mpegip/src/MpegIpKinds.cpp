// The MPEG/IP kinds of the server.

#include "EndpointKinds.h"
#include "MpegIpReceiveDb.h"
#include "MpegIpTransmitDb.h"

QOR_ENDPOINT_KINDS(mpegip, kinds)
{
    kinds.AddSource<MpegIpReceiveManager>(MpegIpReceiveDb::KIND, MEDIA_FORM_TS);
    kinds.AddDestination<MpegIpTransmitManager>(MpegIpTransmitDb::KIND, MEDIA_FORM_TS);
}
