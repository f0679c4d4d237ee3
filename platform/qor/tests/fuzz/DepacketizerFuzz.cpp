// The RTP depacketizers on arbitrary packets, and the packetizers on arbitrary units. The input
// is a series of records: one control byte, a 16-bit length, the bytes. Control bit 0 makes the
// record a unit for the packetizers (whose packets then go through the depacketizers, and an
// H.264 unit of ordinary NAL units must come back in canonical form); otherwise the record is
// an RTP packet (header included) for all three depacketizers.

#include "QorAnnexB.h"
#include "QorPacketizer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
struct Loop
{
    Qor::RtpDepacketizer* m_Target = nullptr;
    std::vector<Qor::AccessUnit> m_Units;

    void Packet(const Qor::RtpPacket& packet)
    {
        m_Target->PutPacket(packet);
    }

    void Unit(const Qor::AccessUnit& unit)
    {
        m_Units.push_back(unit);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Qor::AvcRtpDepacketizer avc;
    Qor::HevcRtpDepacketizer hevc;
    Qor::AacRtpDepacketizer aac;
    Loop avcOut;
    Loop hevcOut;
    Loop aacOut;
    avc.SubscribeAu(Zu::MakeFunctor<&Loop::Unit>(&avcOut));
    hevc.SubscribeAu(Zu::MakeFunctor<&Loop::Unit>(&hevcOut));
    aac.SubscribeAu(Zu::MakeFunctor<&Loop::Unit>(&aacOut));

    Qor::AvcRtpPacketizer avcPacketizer;
    Qor::HevcRtpPacketizer hevcPacketizer;
    Qor::AacRtpPacketizer aacPacketizer;
    Qor::AvcRtpDepacketizer avcBack;
    Qor::HevcRtpDepacketizer hevcBack;
    Qor::AacRtpDepacketizer aacBack;
    Loop avcLoop;
    Loop hevcLoop;
    Loop aacLoop;
    avcLoop.m_Target = &avcBack;
    hevcLoop.m_Target = &hevcBack;
    aacLoop.m_Target = &aacBack;
    avcPacketizer.Subscribe(Zu::MakeFunctor<&Loop::Packet>(&avcLoop));
    hevcPacketizer.Subscribe(Zu::MakeFunctor<&Loop::Packet>(&hevcLoop));
    aacPacketizer.Subscribe(Zu::MakeFunctor<&Loop::Packet>(&aacLoop));
    avcBack.SubscribeAu(Zu::MakeFunctor<&Loop::Unit>(&avcLoop));
    hevcBack.SubscribeAu(Zu::MakeFunctor<&Loop::Unit>(&hevcLoop));
    aacBack.SubscribeAu(Zu::MakeFunctor<&Loop::Unit>(&aacLoop));

    std::vector<Qor::AnnexB::Nal_t> nals;
    size_t pos = 0;
    while (pos + 3 <= size)
    {
        const uint8_t control = data[pos];
        const size_t length = std::min<size_t>((static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2], size - pos - 3);
        const Zu::CSlice<unsigned char> bytes = Zu::CSlice<unsigned char>::CopyOf(data + pos + 3, length);
        pos += 3 + length;
        if ((control & 0x01) != 0)
        {
            const uint32_t maxSize = 32 + (control >> 1) * 8;
            avcPacketizer.SetRtpPacketMaxSize(maxSize);
            hevcPacketizer.SetRtpPacketMaxSize(maxSize);
            aacPacketizer.SetRtpPacketMaxSize(maxSize);
            const Qor::AccessUnit unit(bytes, Qor::Pcr::FromTimestamp(pos * 3000));
            avcLoop.m_Units.clear();
            avcPacketizer.ProcessAu(unit);
            hevcPacketizer.ProcessAu(unit);
            aacPacketizer.ProcessAu(unit);
            // Ordinary NAL unit types (1 to 23) survive RTP exactly, in canonical form.
            Qor::AnnexB::FindNals(bytes.GetData(), bytes.GetSize(), nals);
            bool ordinary = !nals.empty();
            for (const Qor::AnnexB::Nal_t& nal : nals)
            {
                const uint8_t type = bytes[nal.offset] & 0x1F;
                ordinary = ordinary && type >= 1 && type <= 23;
            }
            if (ordinary)
            {
                std::vector<unsigned char> canonical(Qor::AnnexB::CanonicalSize(nals));
                Qor::AnnexB::WriteCanonical(bytes.GetData(), nals, canonical.data());
                if (avcLoop.m_Units.size() != 1 || avcLoop.m_Units[0].GetSize() != canonical.size() ||
                    std::memcmp(avcLoop.m_Units[0].GetData().GetData(), canonical.data(), canonical.size()) != 0)
                {
                    std::abort();
                }
            }
            continue;
        }
        const Qor::RtpPacket packet(bytes);
        avc.PutPacket(packet);
        hevc.PutPacket(packet);
        aac.PutPacket(packet);
    }
    return 0;
}
