// The seamless RTP kind of the server.

#include "EndpointKinds.h"
#include "SeamlessRtpReceiveDb.h"

QOR_ENDPOINT_KINDS(seamless, kinds)
{
    kinds.AddSource<SeamlessRtpReceiveManager>(SeamlessRtpReceiveDb::KIND, MEDIA_FORM_TS);
}
