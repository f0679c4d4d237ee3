#ifndef SRT_STATUS_RECORDS_H
#define SRT_STATUS_RECORDS_H

// The status records of the SRT plug-in as the SRT workers hand them on, and as the SRT
// records publish them: a worker without a connection reports an all-zero record that still
// lists every configured link (so a subscriber sees each link go back to its default once),
// and the records turn the plug-in's records into the schema's status and statistics with the
// published numbers clamped (never wrapped).

#include "QorSrt.h"

#include "srt-destination-status-event.pb.h"
#include "srt-source-status-event.pb.h"

namespace Srt
{
// An all-zero status with a default entry for every link of the configuration.
template<class Status, class Config>
Status DefaultStatus(const Config& config)
{
    Status status;
    for (const auto& link : config.links)
    {
        status.links[link.first];
    }
    return status;
}

QorProto::SrtSourceStatus MakeSourceStatus(const Qor::SrtInputStatus_t& status);
QorProto::SrtSourceStats MakeSourceStats(const Qor::SrtInputStatus_t& status);
QorProto::SrtDestinationStatus MakeDestinationStatus(const Qor::SrtOutputStatus_t& status);
QorProto::SrtDestinationStats MakeDestinationStats(const Qor::SrtOutputStatus_t& status);

// The round-trip time in microseconds as published: the low 32 bits of the truncated value,
// then clamped.
uint32_t PublishedRoundTripTime(double milliseconds);
} // namespace Srt

#endif
