// Reads every field of transport packets and the PES headers they start, from arbitrary bytes.

#include "QorPesPacket.h"
#include "QorTsPacket.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact copy, so reading one byte too far is a sanitizer report.
    Zu::CSlice<unsigned char> bytes = Zu::CSlice<unsigned char>::CopyOf(data, size);
    uint64_t sink = 0;
    for (uint64_t pos = 0; pos < size; pos += Qor::TsPacket::SIZE)
    {
        Qor::TsPacket packet(bytes.SubSlice(pos, Qor::TsPacket::SIZE));
        sink += packet.GetPid() + packet.GetContinuityCounter() + packet.GetAdaptationFieldControl();
        sink += packet.GetPcrFlag() + packet.GetDiscontinuityIndicator() + packet.GetPcrBase();
        sink += packet.GetPcrExtension() + packet.GetPcr().GetValue();
        const Zu::CSlice<unsigned char> payload = packet.GetPayload();
        for (uint64_t i = 0; i < payload.GetSize(); ++i)
        {
            sink += payload[i];
        }
        Qor::PesPacket pes(payload);
        sink += pes.GetStreamId() + pes.HasPts() + pes.GetPts().GetValue() + pes.GetDts().GetValue();
        const Zu::CSlice<unsigned char> es = pes.GetPayload();
        if (!es.IsEmpty())
        {
            sink += es[es.GetSize() - 1];
        }
    }
    // Also the whole input as one PES header.
    Qor::PesPacket whole(bytes);
    sink += whole.GetPts().GetBase() + whole.GetPayloadOffset();
    return sink == 0xFFFFFFFFFFFFFFFFULL ? 1 : 0;
}
