#ifndef SRT_STATUS_IDS_H
#define SRT_STATUS_IDS_H

// The SRT and SRT-IPMX records of one direction publish their status on the same streams
// ("SrtSourceStatusStream", "SrtDestinationStatusStream", ...), told apart only by the record
// id, which readers rely on. Two kinds with the same id therefore write over each other's
// status: the records register their id per stream here, and a record that takes an id another
// kind already uses says so in a warning line.

#include <string>

namespace Srt
{
// Registers the id for the kind on the stream; the kind already using it, or empty.
std::string ClaimStatusId(const std::string& stream, const std::string& id, const std::string& kind);
void ReleaseStatusId(const std::string& stream, const std::string& id, const std::string& kind);
} // namespace Srt

#endif
