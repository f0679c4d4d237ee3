// The NDI kinds of the server (the source manager also runs the discovery of NDI senders).

#include "EndpointKinds.h"
#include "NdiReceiveDb.h"
#include "NdiTransmitDb.h"

QOR_ENDPOINT_KINDS(ndi, kinds)
{
    kinds.AddSource<NdiReceiveManager>(NdiReceiveDb::KIND, MEDIA_FORM_AU);
    kinds.AddDestination<NdiTransmitManager>(NdiTransmitDb::KIND, MEDIA_FORM_AU);
}
