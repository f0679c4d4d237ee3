// The SRT kinds of the server.

#include "EndpointKinds.h"
#include "SrtReceiveDb.h"
#include "SrtTransmitDb.h"

QOR_ENDPOINT_KINDS(srt, kinds)
{
    kinds.AddSource<SrtReceiveManager>(SrtReceiveDb::KIND, MEDIA_FORM_TS);
    kinds.AddDestination<SrtTransmitManager>(SrtTransmitDb::KIND, MEDIA_FORM_TS);
}
