/*
 * Converts the plug-in's input and output status records into the published protobuf messages, one
 * status and one stats message per direction. Enum fields go through Translate, and numeric fields
 * through C32 or C53, which turn negatives into 0 and then pass the value to ConvertToGraphqlUInt
 * or ConvertToGraphqlBigInt. Each message gets one link row per entry of the record's links, in
 * that container's iteration order, so a status message and a stats message built from the same
 * record list their links alike.
 */
#include "SrtStatusRecords.h"

#include "SrtTranslate.h"
#include "StatusClamp.h"

namespace Srt
{
namespace
{
// libsrt's counters are signed; a negative one (none should be) is published as 0.
uint32_t C32(int64_t value)
{
    // The sign has to be checked before the cast: casting -5 straight to uint64_t gives 2^64 - 5,
    // which the conversion would then treat as a huge counter. The converted value is narrowed to
    // 32 bits afterwards.
    return value < 0 ? 0u : static_cast<uint32_t>(ConvertToGraphqlUInt(static_cast<uint64_t>(value)));
}

uint32_t C32(uint64_t value)
{
    return static_cast<uint32_t>(ConvertToGraphqlUInt(value));
}

uint64_t C53(int64_t value)
{
    // The 64-bit counterpart, left unnarrowed, used for uptimes and for packet and byte totals.
    return value < 0 ? 0u : ConvertToGraphqlBigInt(static_cast<uint64_t>(value));
}

uint64_t C53(uint64_t value)
{
    return ConvertToGraphqlBigInt(value);
}

// One link row of a status record.
template<class Link>
void FillLink(const Link& link, QorProto::SrtLinkStatus& row)
{
    row.set_connectionstate(Translate(link.connectionState));
    row.set_connectionerror(Translate(link.connectionError));
    row.set_uptime(C53(link.upTime));
    row.set_linkbandwidth(C32(link.bandwidth));
    row.set_remoteipaddress(link.remoteIp.GetIp(false));
    row.set_remoteport(C32(static_cast<uint64_t>(link.remotePort)));
    // Casting each port to uint64_t picks the unsigned C32 overload, so no sign check runs for it.
    row.set_localport(C32(static_cast<uint64_t>(link.localPort)));
}
} // namespace

uint32_t PublishedRoundTripTime(double milliseconds)
{
    // Milliseconds become whole microseconds, truncated toward zero, e.g. 12.3456 ms gives 12345
    // µs. The mask keeps only the low 32 bits before ConvertToGraphqlUInt, so 5,000,000 ms
    // (5,000,000,000 µs) is published as 5,000,000,000 - 4,294,967,296 = 705,032,704.
    const uint64_t microseconds = static_cast<uint64_t>(static_cast<int64_t>(milliseconds * 1000));
    return static_cast<uint32_t>(ConvertToGraphqlUInt(microseconds & 0xFFFFFFFFull));
}

QorProto::SrtSourceStatus MakeSourceStatus(const Qor::SrtInputStatus_t& status)
{
    QorProto::SrtSourceStatus out;
    out.set_connectionstate(Translate(status.connectionState));
    out.set_connectionerror(Translate(status.connectionError));
    out.set_uptime(C53(status.upTime));
    out.set_roundtriptime(PublishedRoundTripTime(status.roundTripTime));
    out.set_buffersize(C32(status.bufferSize));
    out.set_latency(C32(status.latency));
    out.set_decryptionstate(Translate(status.common.decryptionState));
    out.set_encryptionmode(Translate(status.common.encryptionMode));
    out.set_rtpheaderpresent(status.common.rtpHeaderPresent);
    // The FEC flag, columns and rows are copied as they stand, without the C32 or C53 mapping.
    out.set_fecpacketpresent(status.fecPacketPresent);
    out.set_feccolumns(status.fecColumns);
    out.set_fecrows(status.fecRows);
    for (const auto& link : status.links)
    {
        FillLink(link.second, *out.add_links());
    }
    return out;
}

QorProto::SrtSourceStats MakeSourceStats(const Qor::SrtInputStatus_t& status)
{
    QorProto::SrtSourceStats out;
    out.set_reconnections(C32(status.reconnections));
    out.set_receivedpackets(C53(status.receivedPackets));
    out.set_receivedbytes(C53(status.receivedBytes));
    out.set_lostpackets(C32(status.lostPackets));
    out.set_uncorrectedpackets(C32(status.uncorrectedPackets));
    out.set_recoveredpackets(C32(status.recoveredPackets));
    out.set_naks(C32(status.naks));
    for (const auto& link : status.links)
    {
        // Stats rows carry no link identity of their own, only their position, which matches the
        // status rows built from the same record.
        QorProto::SrtSourceLinkStats* row = out.add_links();
        row->set_receivedpackets(C53(link.second.receivedPackets));
        row->set_receivedbytes(C53(link.second.receivedBytes));
        row->set_lostpackets(C32(link.second.lostPackets));
        row->set_uncorrectedpackets(C32(link.second.uncorrectedPackets));
        row->set_recoveredpackets(C32(link.second.recoveredPackets));
        row->set_naks(C32(link.second.naks));
    }
    return out;
}

QorProto::SrtDestinationStatus MakeDestinationStatus(const Qor::SrtOutputStatus_t& status)
{
    QorProto::SrtDestinationStatus out;
    out.set_connectionstate(Translate(status.connectionState));
    out.set_connectionerror(Translate(status.connectionError));
    out.set_uptime(C53(status.upTime));
    out.set_roundtriptime(PublishedRoundTripTime(status.roundTripTime));
    out.set_buffersize(C32(status.bufferSize));
    out.set_latency(C32(status.latency));
    out.set_decryptionstate(Translate(status.common.decryptionState));
    out.set_maxbandwidth(C32(status.maxBandwidth));
    out.set_rtpheaderpresent(status.common.rtpHeaderPresent);
    for (const auto& link : status.links)
    {
        FillLink(link.second, *out.add_links());
    }
    return out;
}

QorProto::SrtDestinationStats MakeDestinationStats(const Qor::SrtOutputStatus_t& status)
{
    QorProto::SrtDestinationStats out;
    out.set_reconnections(C32(status.reconnections));
    out.set_sentpackets(C53(status.sentPackets));
    out.set_sentbytes(C53(status.sentBytes));
    out.set_resentpackets(C32(status.resentPackets));
    out.set_resentbytes(C32(status.resentBytes));
    out.set_lostpackets(C32(status.lostPackets));
    out.set_naks(C32(status.naks));
    for (const auto& link : status.links)
    {
        QorProto::SrtDestinationLinkStats* row = out.add_links();
        row->set_sentpackets(C53(link.second.sentPackets));
        row->set_sentbytes(C53(link.second.sentBytes));
        row->set_resentpackets(C32(link.second.resentPackets));
        row->set_resentbytes(C32(link.second.resentBytes));
        row->set_lostpackets(C32(link.second.lostPackets));
        row->set_naks(C32(link.second.naks));
    }
    return out;
}
} // namespace Srt
