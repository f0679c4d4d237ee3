// Status and statistics of the two socket directions: libsrt's counters (srt_bstats), socket
// options and group data, written into the caller's record.

#include "HaivisionSrtSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
// Converts libsrt's megabits per second to bits per second, truncating; zero or negative rates
// give 0. For example, 2.5 Mb/s gives 2500000.
uint64_t BitsPerSecond(double mbps)
{
    return mbps <= 0.0 ? 0 : static_cast<uint64_t>(mbps * 1000.0 * 1000.0);
}

// Returns the port in host order. Any family but AF_INET6 is read as IPv4, so a zero-filled
// storage gives port 0.
uint16_t PortOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6)
    {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The fields both directions fill the same way in a link record.
template<typename Link>
void TranslateLinkCommon(Link& link, const SRT_TRACEBSTATS& stats)
{
    link.upTime = stats.msTimeStamp;
    link.roundTripTime = stats.msRTT;
    link.bandwidth = BitsPerSecond(stats.mbpsBandwidth);
}

// The whole-connection buffer, latency and round-trip figures are the reporting link's own, not
// sums over links.
template<typename Status, typename Link>
void CopyReportingLink(const Link& link, Status& status)
{
    status.bufferSize = link.bufferSize;
    status.latency = link.latency;
    status.roundTripTime = link.roundTripTime;
}
} // namespace

// --- receiving ------------------------------------------------------------------------------

void HaivisionSrtInputSocket::TranslateStats(unsigned long id, Qor::SrtInputStatus_t& status,
                                             const SRT_TRACEBSTATS& stats)
{
    // The record is created with defaults when the link has none yet.
    Qor::SrtInputLinkStatus_t& link = status.links[id];
    TranslateLinkCommon(link, stats);
    link.bufferSize = stats.msRcvBuf;
    link.latency = stats.msRcvTsbPdDelay;
    link.receivedPackets = stats.pktRecv;
    link.receivedBytes = stats.byteRecv;
    link.uncorrectedPackets = stats.pktRcvDrop;
    // Recovered is loss minus drop: 12 lost and 3 dropped give 9 recovered. When loss is not above
    // drop the field keeps the previous query's value; a query that clears counters sets it to 0.
    if (link.resetStatistics)
    {
        link.recoveredPackets = 0;
    }
    else if (stats.pktRcvLoss > stats.pktRcvDrop)
    {
        link.recoveredPackets = stats.pktRcvLoss - stats.pktRcvDrop;
    }
    link.lostPackets = stats.pktRcvLoss;
    link.naks = stats.pktSentNAK;
    link.receiveRate = BitsPerSecond(stats.mbpsRecvRate);
}

void HaivisionSrtInputSocket::TranslateCommonStats(const Qor::SrtInputLinkStatus_t& link,
                                                   Qor::SrtInputStatus_t& status, const SRT_TRACEBSTATS& stats)
{
    // Top-level packet and byte counts come from libsrt's unique counters. Lost, recovered and NAK
    // totals are sums over every record in status.links, including records this query did not
    // refresh.
    status.receivedPackets = stats.pktRecvUnique;
    status.receivedBytes = stats.byteRecvUnique;
    status.upTime = stats.msTimeStamp;
    status.uncorrectedPackets = stats.pktRcvDrop;
    status.lostPackets = 0;
    status.recoveredPackets = 0;
    status.naks = 0;
    // When the query clears counters the totals stay 0 instead of summing the links.
    if (!status.resetStatistics)
    {
        for (const auto& entry : status.links)
        {
            status.lostPackets += entry.second.lostPackets;
            status.recoveredPackets += entry.second.recoveredPackets;
            status.naks += entry.second.naks;
        }
    }
    CopyReportingLink(link, status);
}

// --- sending --------------------------------------------------------------------------------

void HaivisionSrtOutputSocket::TranslateStats(unsigned long id, Qor::SrtOutputStatus_t& status,
                                              const SRT_TRACEBSTATS& stats)
{
    Qor::SrtOutputLinkStatus_t& link = status.links[id];
    TranslateLinkCommon(link, stats);
    link.bufferSize = stats.msSndBuf;
    link.latency = stats.msSndTsbPdDelay;
    link.sentPackets = stats.pktSent;
    link.sentBytes = stats.byteSent;
    link.resentPackets = stats.pktRetrans;
    link.resentBytes = stats.byteRetrans;
    link.lostPackets = stats.pktSndLoss;
    link.naks = stats.pktRecvNAK;
    link.sendRate = BitsPerSecond(stats.mbpsSendRate);
    link.maxBandwidth = BitsPerSecond(stats.mbpsMaxBW);
}

void HaivisionSrtOutputSocket::TranslateCommonStats(const Qor::SrtOutputLinkStatus_t& link,
                                                    Qor::SrtOutputStatus_t& status, const SRT_TRACEBSTATS& stats)
{
    // Sent counts come from libsrt's unique counters; resent, lost and NAK totals are sums over
    // every link record, left at 0 when the query clears counters.
    status.sentPackets = stats.pktSentUnique;
    status.sentBytes = stats.byteSentUnique;
    status.upTime = stats.msTimeStamp;
    status.resentPackets = 0;
    status.resentBytes = 0;
    status.lostPackets = 0;
    status.naks = 0;
    if (!status.resetStatistics)
    {
        for (const auto& entry : status.links)
        {
            status.resentPackets += entry.second.resentPackets;
            status.resentBytes += entry.second.resentBytes;
            status.lostPackets += entry.second.lostPackets;
            status.naks += entry.second.naks;
        }
    }
    // The output's maximum bandwidth is the reporting link's, not a sum.
    status.maxBandwidth = link.maxBandwidth;
    CopyReportingLink(link, status);
}

// --- shared walk over the socket or the group members ----------------------------------------

namespace
{
// With no members, the socket's own counters fill its one link and the top level. With members,
// each counted member fills its link and the group socket's counters fill the top level. The
// reporting link is the counted member with the highest weight. Any srt_bstats failure goes to
// Fail and returns false, keeping the links already filled.
template<typename Socket, typename Status>
bool CollectStats(Socket& socket, Status& status, const std::vector<SRT_SOCKGROUPDATA>* members)
{
    SRT_TRACEBSTATS stats;
    if (members == nullptr)
    {
        const int id = socket.GetSocket();
        const unsigned long link = socket.GetLinkIndex(id);
        // When CheckLinks refuses the link, no counters are read.
        if (!socket.CheckLinks(status, link, "GetStats"))
        {
            return false;
        }
        // The link's own resetStatistics flag decides whether libsrt clears the counters after
        // reading them.
        if (srt_bstats(id, &stats, status.links[link].resetStatistics ? 1 : 0) == SRT_ERROR)
        {
            socket.Fail("srt_bstats fail : %s", srt_getlasterror_str());
            return false;
        }
        // The same counters fill the link record and the top level, since a single socket is its
        // only link.
        Socket::TranslateStats(link, status, stats);
        Socket::TranslateCommonStats(status.links[link], status, stats);
        return true;
    }
    // Link 1 reports when no member is counted; best starts at -1 so any weight of 0 or more wins.
    unsigned long reporting = 1;
    int16_t best = -1;
    const std::vector<unsigned long> links = socket.MemberLinks(members->data(), members->size());
    for (size_t i = 0; i < members->size(); ++i)
    {
        const SRT_SOCKGROUPDATA& member = (*members)[i];
        // MemberLinks maps each member, by position, to its link; 0 means none.
        const unsigned long link = links[i];
        // A broken member is on its way out of the group, a pending one not in yet: nothing to count.
        if (link == 0 || member.memberstate == SRT_GST_BROKEN || member.memberstate == SRT_GST_PENDING)
        {
            continue;
        }
        if (srt_bstats(member.id, &stats, status.links[link].resetStatistics ? 1 : 0) == SRT_ERROR)
        {
            socket.Fail("srt_bstats fail : %s", srt_getlasterror_str());
            return false;
        }
        Socket::TranslateStats(link, status, stats);
        // The comparison is strictly greater, so on equal weights the first member keeps the
        // report. With weight 10 on link 1 and 5 on link 2, link 1 reports.
        if (static_cast<int16_t>(member.weight) > best)
        {
            best = static_cast<int16_t>(member.weight);
            reporting = link;
        }
    }
    // The group socket's counters, cleared by the status-wide flag, give the top-level figures.
    if (srt_bstats(socket.GetSocket(), &stats, status.resetStatistics ? 1 : 0) == SRT_ERROR)
    {
        socket.Fail("srt_bstats fail : %s", srt_getlasterror_str());
        return false;
    }
    // find is used instead of operator[], so a reporting link with no record ends the query false
    // with no top-level figures.
    auto it = status.links.find(reporting);
    if (it == status.links.end())
    {
        return false;
    }
    Socket::TranslateCommonStats(it->second, status, stats);
    return true;
}

// Link states and addresses; false when the rest of the query is to be skipped.
template<typename Socket, typename Status>
bool CollectLinkStatus(Socket& socket, Status& status)
{
    // A copy of the configured links by number: it gives a single socket's addresses and names the
    // configured links that have no live member.
    const std::map<unsigned long, Qor::SrtLinkConfig_t> links = socket.GetLinks();
    if (!socket.IsGroup())
    {
        const unsigned long link = socket.GetLinkIndex(socket.GetSocket());
        if (!socket.CheckLinks(status, link, "GetStatus"))
        {
            // Unlike the counters query, a refused link does not stop the rest: encryption and
            // stream id are still written.
            return true;
        }
        auto& record = status.links[link];
        // A single socket that gets this far is reported connected, with addresses taken from the
        // configuration, not from the socket.
        record.connectionState = Qor::SRT_CONNECTION_STATE_CONNECTED;
        auto config = links.find(link);
        if (config != links.end())
        {
            record.remoteIp = config->second.remoteIp;
            record.remoteIpV6 = config->second.remoteIpV6;
            record.remotePort = config->second.remotePort;
            record.localPort = config->second.localPort;
        }
        return true;
    }
    std::vector<SRT_SOCKGROUPDATA> members;
    if (!socket.GetGroupData(members))
    {
        // Unreadable group data returns false, so GetStatusOf writes nothing more.
        return false;
    }
    std::map<unsigned long, bool> matched;
    const std::vector<unsigned long> memberLinks = socket.MemberLinks(members.data(), members.size());
    for (size_t i = 0; i < members.size(); ++i)
    {
        const SRT_SOCKGROUPDATA& member = members[i];
        const unsigned long link = memberLinks[i];
        // A broken member is reported like a link without a member: connecting, with its error.
        if (link == 0 || member.memberstate == SRT_GST_BROKEN)
        {
            continue;
        }
        matched[link] = true;
        auto& record = status.links[link];
        // A member still connecting is not yet a connected link.
        record.connectionState = member.memberstate == SRT_GST_PENDING ? Qor::SRT_CONNECTION_STATE_CONNECTING
                                                                       : Qor::SRT_CONNECTION_STATE_CONNECTED;
        sockaddr_storage local;
        std::memset(&local, 0, sizeof(local));
        int length = sizeof(local);
        if (srt_getsockname(member.id, reinterpret_cast<sockaddr*>(&local), &length) == SRT_ERROR)
        {
            // After a failed lookup the address is zeroed again, so the local port reads as 0.
            std::memset(&local, 0, sizeof(local));
        }
        if (member.peeraddr.ss_family == AF_INET6)
        {
            const sockaddr_in6* peer = reinterpret_cast<const sockaddr_in6*>(&member.peeraddr);
            record.remoteIpV6 = Zu::CIpV6Address(Zu::CSlice<unsigned char>::CopyOf(peer->sin6_addr.s6_addr, 16));
        }
        else
        {
            const sockaddr_in* peer = reinterpret_cast<const sockaddr_in*>(&member.peeraddr);
            // ntohl turns the IPv4 address into host order for CIpAddress.
            record.remoteIp = Zu::CIpAddress(static_cast<unsigned int>(ntohl(peer->sin_addr.s_addr)));
        }
        record.remotePort = PortOf(member.peeraddr);
        record.localPort = PortOf(local);
    }
    // Each configured link with no counted member (none, or a broken one) gets a fresh default
    // record marked connecting, with its link error. The assignment replaces the whole record, so
    // counters written there before are dropped.
    for (const auto& link : links)
    {
        if (matched.count(link.first) == 0)
        {
            typename decltype(status.links)::mapped_type fresh;
            fresh.connectionState = Qor::SRT_CONNECTION_STATE_CONNECTING;
            fresh.connectionError = socket.GetLinkError(link.first);
            status.links[link.first] = fresh;
        }
    }
    return true;
}
// Statistics of the single socket, or of every member of the group and the group.
template<typename Socket, typename Status>
bool GetStatsOf(Socket& socket, Status& status)
{
    if (!socket.IsGroup())
    {
        return CollectStats(socket, status, nullptr);
    }
    // If the group data cannot be read, no counters are read and the result is false.
    std::vector<SRT_SOCKGROUPDATA> members;
    return socket.GetGroupData(members) && CollectStats(socket, status, &members);
}

// Links, encryption, the key-exchange state (`kmState`: the receiving or sending one) and the
// stream id; false when the group could not be read and nothing more is to be written.
template<typename Socket, typename Status>
bool GetStatusOf(Socket& socket, Status& status, SRT_SOCKOPT kmState)
{
    // A false result stops before encryption, key state, stream id and FEC are written.
    if (!CollectLinkStatus(socket, status))
    {
        return false;
    }
    socket.GetEncryptionMode(status.common);
    int state = 0;
    int length = sizeof(state);
    // If the key-exchange state cannot be read, decryptionState keeps its previous value.
    if (srt_getsockflag(socket.GetSocket(), kmState, &state, &length) != SRT_ERROR)
    {
        status.common.decryptionState = HaivisionSrtSocketBase::TranslateDecryptionState(static_cast<SRT_KM_STATE>(state));
    }
    status.streamId = socket.GetStreamId();
    return true;
}
} // namespace

void HaivisionSrtInputSocket::GetStats(Qor::SrtInputStatus_t& status)
{
    // The skipped count is added only for a group, and only when the counters were read.
    if (GetStatsOf(*this, status) && IsGroup())
    {
        // The group's own drop counter misses what a read passed over (see Read); the count
        // since the last query when the query clears the counters, since the start otherwise.
        status.uncorrectedPackets += status.resetStatistics ? m_GroupSkipped.exchange(0) : m_GroupSkipped.load();
    }
}

void HaivisionSrtInputSocket::GetStatus(Qor::SrtInputStatus_t& status)
{
    if (GetStatusOf(*this, status, SRTO_RCVKMSTATE))
    {
        GetFecStatus(status);
    }
}

void HaivisionSrtInputSocket::GetFecStatus(Qor::SrtInputStatus_t& status) const
{
    // The result of srt_getsockflag is not used: on failure the zeroed text reads as no filter.
    // The last byte is forced to end the string in any case.
    char text[100];
    std::memset(text, 0, sizeof(text));
    int length = sizeof(text);
    srt_getsockflag(GetSocket(), SRTO_PACKETFILTER, text, &length);
    text[sizeof(text) - 1] = '\0';
    if (text[0] == '\0')
    {
        status.fecPacketPresent = false;
        status.fecColumns = 0;
        status.fecRows = 0;
        return;
    }
    status.fecPacketPresent = true;
    const std::string filter(text);
    size_t start = 0;
    // Splits on commas. start may equal the size, so a final empty piece is looked at, and end + 1
    // past the size ends the loop. For example, "fec,cols:10,rows:5" gives "fec" (no colon,
    // ignored), then 10 columns and 5 rows.
    while (start <= filter.size())
    {
        size_t end = filter.find(',', start);
        if (end == std::string::npos)
        {
            end = filter.size();
        }
        const std::string piece = filter.substr(start, end - start);
        const size_t colon = piece.find(':');
        if (colon != std::string::npos)
        {
            const std::string key = piece.substr(0, colon);
            const std::string value = piece.substr(colon + 1);
            char* rest = nullptr;
            const long number = std::strtol(value.c_str(), &rest, 10);
            // A value that is not a whole decimal number leaves the field as it was.
            const bool valid = !value.empty() && rest != nullptr && *rest == '\0';
            // Other keys are ignored, so a filter without cols or rows keeps the previous figures.
            if (key == "cols" && valid)
            {
                status.fecColumns = static_cast<int32_t>(number);
            }
            else if (key == "rows" && valid)
            {
                status.fecRows = static_cast<int32_t>(number);
            }
        }
        start = end + 1;
    }
}

void HaivisionSrtOutputSocket::GetStats(Qor::SrtOutputStatus_t& status)
{
    GetStatsOf(*this, status);
}

void HaivisionSrtOutputSocket::GetStatus(Qor::SrtOutputStatus_t& status)
{
    GetStatusOf(*this, status, SRTO_SNDKMSTATE);
}
