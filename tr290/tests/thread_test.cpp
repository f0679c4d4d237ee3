// Configure and Reset arrive from another thread while packets are being analysed.

#include "TrTestStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace TrTest;

namespace
{
TEST(CoreThreads, SwitchesFromAnotherThreadApplyWholeAtTheNextPacket)
{
    Mux mux;
    const std::vector<TimedPacket_t> packets = mux.Generate(500);

    Tr::TrCore core;
    TestClock clock;
    core.SetClock(&clock);
    Recorder recorder(core);

    std::atomic<bool> stop(false);
    std::atomic<int> calls(0);
    std::thread configurer([&] {
        for (int i = 0; !stop.load(); ++i)
        {
            Tr::Tr290Config_t config;
            config.patErrorCheck = (i % 2) == 0;
            config.crcErrorCheck = (i % 3) == 0;
            core.Configure(config);
            if (i % 5 == 0)
            {
                core.Reset();
            }
            calls.fetch_add(1);
            std::this_thread::yield();
        }
    });

    // Packets flow for several passes over the stream, the clock moving on, while the other
    // thread keeps reconfiguring.
    uint64_t offset = 0;
    const uint64_t span = packets.back().time27M - packets.front().time27M + Mux::PACKET_TICKS;
    for (int pass = 0; pass < 4 || calls.load() < 100; ++pass)
    {
        for (const TimedPacket_t& packet : packets)
        {
            clock.Set(packet.time27M + offset);
            core.AddPacket(Zu::CSlice<unsigned char>::CopyOf(packet.bytes.data(), packet.bytes.size()));
        }
        offset += span;
    }
    stop.store(true);
    configurer.join();

    // The last switches win: with the sync byte check off a bad first byte goes unreported.
    Tr::Tr290Config_t last;
    last.syncByteErrorCheck = false;
    core.Configure(last);
    Feed(core, clock, mux.Generate(200));
    TimedPacket_t bad = packets[3];
    bad.bytes[0] = 0x48;
    clock.Set(clock.GetCurrentTime().GetValue() + Mux::PACKET_TICKS);
    core.AddPacket(Zu::CSlice<unsigned char>::CopyOf(bad.bytes.data(), bad.bytes.size()));
    EXPECT_EQ(recorder.m_Latest.syncByteError.count, 0u);
}
} // namespace
