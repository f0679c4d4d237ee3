// The two-path merge fed with RTP packets as they arrive from both networks: any numbers, any
// order, any sizes, restarts, timeouts and buffer changes on the way. Besides memory faults it
// checks that the merge never releases more packets than it was given, and that between
// restarts of the sender's numbering packets leave in rising sequence order, each number once.
//
// Input: records of [flags][sequence hi][sequence lo][length]; flags bit 0 is the path, bits 1-3
// the time step, bit 4 a timeout check, bits 5-7 == 7 a buffer change from the next two bytes.
#include "QorSeamless.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Qor::RtpSeamlessSwitcher merge;
    std::vector<Qor::RtpSeamlessSwitcher::Released_t> out;
    Qor::RtpSeamlessSwitcher::SeamlessRtpConfig_t config;
    config.m_MergeBuffer = 16;
    config.m_MaxDelayMs = 20;
    merge.Configure(config, out);
    uint64_t put = 0;
    uint64_t released = 0;
    uint64_t restarts = 0;
    bool haveLast = false;
    uint16_t last = 0;
    unsigned long now = 27000;
    size_t at = 0;
    const auto check = [&] {
        const auto counters = merge.GetMergeCounters(false);
        // A restart releases what was held and goes on with the new numbers in one batch: such
        // a batch is not compared.
        const bool restarted = counters.m_Restarts != restarts;
        restarts = counters.m_Restarts;
        for (const auto& packet : out)
        {
            ++released;
            // Steps between released numbers stay far below half the number space here (the
            // buffer is at most 255 packets), so the signed difference tells the order.
            if (!restarted && haveLast && static_cast<int16_t>(packet.m_Sequence - last) <= 0)
            {
                std::abort();
            }
            haveLast = true;
            last = packet.m_Sequence;
        }
        out.clear();
        if (released > put)
        {
            std::abort();
        }
    };
    while (at + 4 <= size)
    {
        const uint8_t flags = data[at];
        const uint16_t sequence = static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]);
        const size_t length = data[at + 3] % 8 * 188;
        at += 4;
        now += (flags >> 1 & 7) * 27000ul * 3;
        if ((flags >> 5) == 7 && at + 2 <= size)
        {
            config.m_MergeBuffer = data[at];
            config.m_MaxDelayMs = data[at + 1];
            at += 2;
            merge.Configure(config, out);
            check();
            continue;
        }
        std::vector<unsigned char> payload(length, static_cast<unsigned char>(sequence));
        for (size_t offset = 0; offset < length; offset += 188)
        {
            payload[offset] = 0x47;
        }
        merge.PutPacket((flags & 1) + 1, sequence, Zu::CSlice<unsigned char>::CopyOf(payload.data(), payload.size()),
                        now, out);
        ++put;
        check();
        if ((flags & 0x10) != 0)
        {
            merge.CheckTimeout(now, out);
            check();
        }
    }
    merge.Flush(out);
    check();
    merge.GetPathCounters(1, true);
    merge.GetPathCounters(2, true);
    return 0;
}
