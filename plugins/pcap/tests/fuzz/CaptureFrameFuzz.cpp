// Frames of a live capture come from the network: hand them to the capture's frame handling as
// libpcap would, and read each delivered frame as a receiver of the capture does (Ethernet with
// or without a VLAN tag, IPv4, UDP, then the datagram as MPEG-TS over UDP or RTP).
//
// Input: records of [length hi][length lo][flags] and the frame's bytes; flags bit 0 makes the
// captured length differ from the length on the wire (a truncated capture).
#include "PcapNetInputIf.h"

#include "QorEthFrame.h"
#include "QorTsInputIp.h"

#include "ZuPrintf.h"

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{
int Silent(const char*, ...)
{
    return 0;
}

struct Reader
{
    uint64_t sum = 0;
    void OnFrame(const Qor::EthFrame& frame)
    {
        sum += frame.GetEtherType() + frame.GetVlanTag() + frame.GetPayloadSize();
        const Qor::IpPacket ip = frame.GetIpPacket();
        if (!ip.IsValid())
        {
            return;
        }
        sum += ip.IsHeaderChecksumValid() + ip.GetDestinationIp().GetIpInt() + ip.GetPayloadSize();
        if (!ip.IsUdp())
        {
            return;
        }
        sum += ip.GetUdpDestinationPort() + ip.IsUdpChecksumValid();
        bool rtp = false;
        uint64_t begin = 0;
        uint64_t end = 0;
        if (Qor::ParseTsDatagram(ip.GetUdpPayload(), ip.GetUdpPayloadSize(), true, rtp, begin, end))
        {
            sum += end - begin;
        }
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (Zu::Init(&Silent), true);
    static PcapNetInputIf input;
    static Reader reader;
    static const bool subscribed = (input.Subscribe(Zu::MakeFunctor<&Reader::OnFrame>(&reader)), true);
    (void)quiet;
    (void)subscribed;
    size_t at = 0;
    while (at + 3 <= size)
    {
        size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        const uint8_t flags = data[at + 2];
        at += 3;
        if (length > size - at)
        {
            length = size - at;
        }
        std::vector<unsigned char> bytes(data + at, data + at + length);
        at += length;
        pcap_pkthdr header = {};
        header.caplen = static_cast<bpf_u_int32>(length);
        header.len = header.caplen + (flags & 1);
        header.ts.tv_sec = 1;
        input.OnPacket(header, bytes.data());
    }
    return reader.sum == UINT64_MAX ? 1 : 0;
}
