// The RIST kinds of the server.

#include "EndpointKinds.h"
#include "RistReceiveDb.h"
#include "RistTransmitDb.h"

QOR_ENDPOINT_KINDS(rist, kinds)
{
    kinds.AddSource<RistReceiveManager>(RistReceiveDb::KIND, MEDIA_FORM_TS);
    kinds.AddDestination<RistTransmitManager>(RistTransmitDb::KIND, MEDIA_FORM_TS);
}
