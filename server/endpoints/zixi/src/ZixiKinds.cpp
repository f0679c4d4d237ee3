// The Zixi kinds of the server.

#include "EndpointKinds.h"
#include "ZixiReceiveDb.h"
#include "ZixiTransmitDb.h"

QOR_ENDPOINT_KINDS(zixi, kinds)
{
    // Both kinds carry MEDIA_FORM_TS: Zixi receive as a source and Zixi transmit as a destination,
    // each with its own manager type.
    kinds.AddSource<ZixiReceiveManager>(ZixiReceiveDb::KIND, MEDIA_FORM_TS);
    kinds.AddDestination<ZixiTransmitManager>(ZixiTransmitDb::KIND, MEDIA_FORM_TS);
    kinds.UsePlugin(ZixiReceive::PLUGIN_KEY);
    kinds.UsePlugin(ZixiTransmit::PLUGIN_KEY);
}
