// The IPMX kinds of the server.

#include "EndpointKinds.h"
#include "IpmxReceiveDb.h"
#include "IpmxTransmitDb.h"

// Registers IPMX receive as an access-unit source and IPMX transmit as an access-unit destination,
// with the plug-in each uses.
QOR_ENDPOINT_KINDS(ipmx, kinds)
{
    kinds.AddSource<IpmxReceiveManager>(IpmxReceiveDb::KIND, MEDIA_FORM_AU);
    kinds.AddDestination<IpmxTransmitManager>(IpmxTransmitDb::KIND, MEDIA_FORM_AU);
    kinds.UsePlugin(IpmxReceive::PLUGIN_KEY);
    kinds.UsePlugin(IpmxTransmit::PLUGIN_KEY);
}
