// Outside datagrams through the IP input's parsing: datagram recognition, the RTP corrector and
// the SMPTE 2022-1 FEC corrector, as the receive thread drives them.
//
// Input layout: records of [kind byte][length byte][length bytes]; kind bit 0 chooses media or
// FEC, bit 1 the sync check, bits 2-3 a hold-timeout check now and then.
#include "QorFecCorrector.h"
#include "QorRtpCorrector.h"
#include "QorTsInputIp.h"
#include "QorTsPacket.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Qor::BufferPool pool(64, 2048);
    Qor::FecCorrector fec(pool);
    Qor::RtpCorrector corrector;
    corrector.SetWindow(16);
    std::vector<Qor::RtpCorrector::Released_t> released;
    std::vector<Qor::FecCorrector::Recovered_t> recovered;
    // Arrival times start at 1 and advance by 1000 per record.
    unsigned long time = 1;
    size_t at = 0;
    unsigned int checksum = 0;
    while (at + 2 <= size) {
        const uint8_t kind = data[at];
        // The length byte counts units of 8, so 23 gives 184 bytes; anything beyond the input's
        // end is clipped.
        size_t length = data[at + 1] * 8u;
        at += 2;
        if (length > size - at)
            length = size - at;
        Zu::CSlice<unsigned char> datagram = Zu::CSlice<unsigned char>::CopyOf(data + at, length);
        at += length;
        time += 1000;
        if ((kind & 1) != 0) {
            fec.AddFec(datagram, recovered);
        } else {
            bool rtp = false;
            uint64_t begin = 0, end = 0;
            if (Qor::ParseTsDatagram(datagram.GetData(), datagram.GetSize(), (kind & 2) != 0, rtp, begin, end)) {
                if (rtp) {
                    // The sequence comes from RTP header bytes 2-3. FEC gets everything after the
                    // 12-byte fixed header, while the corrector gets only the span [begin, end)
                    // that the parser found.
                    const uint16_t sequence = static_cast<uint16_t>(datagram[2] << 8 | datagram[3]);
                    fec.AddMedia(sequence, datagram.SubSlice(12, datagram.GetSize() - 12), recovered);
                    corrector.PutPacket(sequence, datagram.SubSlice(begin, end - begin), time, false, released);
                } else {
                    // Plain TS datagrams skip both correctors and are released at once.
                    released.push_back({datagram, time, 0});
                }
            }
        }
        // Only recovered payloads that are a nonzero multiple of 188 go to the corrector, flagged
        // true with arrival 0.
        for (auto& r : recovered)
            if (r.m_Data.GetSize() % 188 == 0 && r.m_Data.GetSize() != 0)
                corrector.PutPacket(r.m_Sequence, r.m_Data, 0, true, released);
        recovered.clear();
        // Only when bits 2 and 3 are both set is a timeout checked, at 27,000,000 past the current
        // time.
        if ((kind & 0x0C) == 0x0C)
            corrector.CheckTimeout(time + 27000000ULL, released);
        for (const auto& r : released) {
            // Each released payload is cut into whole 188-byte packets; trailing bytes are
            // skipped.
            for (uint64_t offset = 0; offset + 188 <= r.m_Payload.GetSize(); offset += 188) {
                const Qor::ArrivalTsPacket packet(r.m_Payload.SubSlice(offset, 188), r.m_Arrival);
                checksum += packet.GetPid() + packet.GetPayloadSize();
            }
        }
        released.clear();
    }
    corrector.Flush(released);
    const auto counters = corrector.GetCounters(false);
    const auto status = fec.GetStatus(false);
    // The checksum folds in every packet's PID and payload size and the final counters; the
    // function returns 1 only when it equals 0xFFFFFFFF.
    checksum += static_cast<unsigned int>(counters.m_Lost + status.m_Corrected);
    return checksum == 0xFFFFFFFF ? 1 : 0;
}
