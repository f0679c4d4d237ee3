#ifndef ENDPOINT_FORM_H
#define ENDPOINT_FORM_H

// The direction and media form of an endpoint kind, read off the route-facing interface its
// record implements (EndpointInterfaces.h), so that the interface is the one statement of them.
// The form numbers are the route types (1 transport stream, 2 access units, 3 media RTP).

#include "EndpointInterfaces.h"

#include <type_traits>

enum EndpointDirection_e
{
    ENDPOINT_DIRECTION_NONE = 0,
    ENDPOINT_DIRECTION_SOURCE = 1,
    ENDPOINT_DIRECTION_DESTINATION = 2,
};

enum MediaForm_e
{
    MEDIA_FORM_NONE = 0,
    MEDIA_FORM_TS = 1,
    MEDIA_FORM_AU = 2,
    MEDIA_FORM_MEDIA_RTP = 3,
};

// "transport-stream source", "access-unit destination", ...: for log and error lines.
const char* DescribeEndpoint(EndpointDirection_e direction, MediaForm_e form);

template<class Record>
constexpr EndpointDirection_e DirectionOf()
{
    static_assert(!(std::is_base_of<Receive, Record>::value && std::is_base_of<Transmit, Record>::value),
                  "an endpoint record is a source or a destination, not both");
    return std::is_base_of<Receive, Record>::value    ? ENDPOINT_DIRECTION_SOURCE
           : std::is_base_of<Transmit, Record>::value ? ENDPOINT_DIRECTION_DESTINATION
                                                      : ENDPOINT_DIRECTION_NONE;
}

// The form of the one media interface the record implements; MEDIA_FORM_NONE for none.
template<class Record>
constexpr MediaForm_e MediaFormOf()
{
    constexpr bool ts = std::is_base_of<TsReceive, Record>::value || std::is_base_of<TsTransmit, Record>::value;
    constexpr bool au = std::is_base_of<AuReceive, Record>::value || std::is_base_of<AuTransmit, Record>::value;
    constexpr bool rtp =
        std::is_base_of<MediaRtpReceive, Record>::value || std::is_base_of<MediaRtpTransmit, Record>::value;
    static_assert(int(ts) + int(au) + int(rtp) <= 1, "an endpoint record implements one media interface");
    return ts ? MEDIA_FORM_TS : au ? MEDIA_FORM_AU : rtp ? MEDIA_FORM_MEDIA_RTP : MEDIA_FORM_NONE;
}

#endif
