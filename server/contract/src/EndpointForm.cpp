/*
 * Turns an endpoint's direction and media form into a short phrase for log and error lines,
 * choosing by form first and then by direction.
 */
#include "EndpointForm.h"

const char* DescribeEndpoint(EndpointDirection_e direction, MediaForm_e form)
{
    const bool source = direction == ENDPOINT_DIRECTION_SOURCE;
    const bool destination = direction == ENDPOINT_DIRECTION_DESTINATION;
    switch (form)
    {
    case MEDIA_FORM_TS:
        return source ? "transport-stream source" : destination ? "transport-stream destination" : "transport-stream endpoint";
    case MEDIA_FORM_AU:
        return source ? "access-unit source" : destination ? "access-unit destination" : "access-unit endpoint";
    case MEDIA_FORM_MEDIA_RTP:
        return source ? "media RTP source" : destination ? "media RTP destination" : "media RTP endpoint";
    // MEDIA_FORM_NONE and any other unlisted form land here; with ENDPOINT_DIRECTION_NONE as well,
    // the phrase describes a record that implements no route-facing interface.
    default:
        return source ? "source without a media interface"
               : destination ? "destination without a media interface"
                             : "record without a route-facing interface";
    }
}
