// Arbitrary bytes as a packet stream: the analyser must neither crash nor misbehave under the
// sanitizers. Input layout: two bytes of check switches, then records of one control byte
// (low 7 bits: time step, 0x7F asks for a reset; high bit: force the sync byte) followed by
// 188 packet bytes. A few valid packets (sync, PAT, PMT, a PCR) go first, so that the fuzzed
// packets also reach the program, clock and stream checks.

#include "TrCore.h"

#include "QorCrc32.h"
#include "QorStc.h"
#include "ZuPrintf.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
class FuzzClock : public Qor::Stc
{
public:
    Qor::Pcr GetCurrentTime() const override
    {
        return Qor::Pcr(m_Ticks);
    }

    uint64_t m_Ticks = 0;
};

typedef std::vector<unsigned char> Bytes_t;

// A packet with the given header bytes 1 to 3 and payload, stuffed with 0xFF.
Zu::CSlice<unsigned char> Packet(uint8_t b1, uint8_t b2, uint8_t b3, const Bytes_t& payload)
{
    Zu::CSlice<unsigned char> packet(188);
    std::memset(packet.GetData(), 0xFF, 188);
    packet[0] = 0x47;
    packet[1] = b1;
    packet[2] = b2;
    packet[3] = b3;
    std::memcpy(packet.GetData() + 4, payload.data(), payload.size() < 184 ? payload.size() : 184);
    return packet;
}

// A PSI packet with pointer field 0 and the section with its CRC.
Zu::CSlice<unsigned char> Psi(uint16_t pid, uint8_t cc, Bytes_t section)
{
    const uint32_t crc = Qor::Crc32(section.data(), section.size());
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        section.push_back(static_cast<unsigned char>(crc >> shift));
    }
    section.insert(section.begin(), 0x00);
    return Packet(static_cast<uint8_t>(0x40 | (pid >> 8)), static_cast<uint8_t>(pid), static_cast<uint8_t>(0x10 | cc), section);
}

std::vector<Zu::CSlice<unsigned char>> Preamble()
{
    std::vector<Zu::CSlice<unsigned char>> packets;
    for (uint8_t cc = 1; cc <= 5; ++cc)
    {
        packets.push_back(Packet(0x1F, 0xF0, static_cast<uint8_t>(0x10 | cc), Bytes_t(184, cc)));
    }
    packets.push_back(Psi(0x0000, 1, {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00}));
    packets.push_back(Psi(0x0100,
                          1,
                          {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x01, 0xF0, 0x00,
                           0x1B, 0xE1, 0x01, 0xF0, 0x00, 0x0F, 0xE1, 0x02, 0xF0, 0x00}));
    packets.push_back(Psi(0x0001, 1, {0x01, 0xB0, 0x09, 0xFF, 0xFF, 0xC1, 0x00, 0x00}));
    // PCR 0 on PID 0x101, adaptation field only.
    Bytes_t adaptation(184, 0xFF);
    adaptation[0] = 183;
    adaptation[1] = 0x10;
    for (int i = 2; i < 8; ++i)
    {
        adaptation[i] = i == 6 ? 0x7E : 0x00;
    }
    packets.push_back(Packet(0x01, 0x01, 0x20, adaptation));
    return packets;
}

int Quiet(const char*, ...)
{
    return 0;
}


struct Sink
{
    void OnErrors(const Tr::TrErrors::Errors_t& errors)
    {
        notifications += errors.ccError.count != 0 ? 1 : 0;
    }
    size_t notifications = 0;
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Zu::Init(&Quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
    {
        return 0;
    }
    const unsigned switches = data[0] | (static_cast<unsigned>(data[1]) << 8);
    Tr::Tr290Config_t config;
    bool* flags[] = {&config.syncByteErrorCheck,
                     &config.patErrorCheck,
                     &config.pmtErrorCheck,
                     &config.transportErrorCheck,
                     &config.crcErrorCheck,
                     &config.pcrRepetitionErrorCheck,
                     &config.pcrDiscontinuityErrorCheck,
                     &config.pcrAccuracyErrorCheck,
                     &config.ptsErrorCheck,
                     &config.catErrorCheck};
    for (unsigned i = 0; i < 10; ++i)
    {
        *flags[i] = (switches & (1u << i)) == 0;
    }

    Tr::TrCore core;
    FuzzClock clock;
    clock.m_Ticks = static_cast<uint64_t>(data[1]) * 0x123456789ULL;
    core.SetClock(&clock);
    Sink sink;
    const Zu::CFunctor<void(const Tr::TrErrors::Errors_t&)> functor = Zu::MakeFunctor<&Sink::OnErrors>(&sink);
    core.SubscribeErrors(functor);
    core.Configure(config);

    static const std::vector<Zu::CSlice<unsigned char>> PREAMBLE = Preamble();
    for (const Zu::CSlice<unsigned char>& packet : PREAMBLE)
    {
        core.AddPacket(packet);
    }

    size_t pos = 2;
    while (pos + 1 + 188 <= size)
    {
        const uint8_t control = data[pos];
        const unsigned step = control & 0x7F;
        if (step == 0x7F)
        {
            core.Reset();
        }
        clock.m_Ticks += static_cast<uint64_t>(step) * step * 5400; // up to about 3.2 s
        Zu::CSlice<unsigned char> packet = Zu::CSlice<unsigned char>::CopyOf(data + pos + 1, 188);
        if ((control & 0x80) != 0)
        {
            packet[0] = 0x47;
        }
        core.AddPacket(packet);
        pos += 1 + 188;
    }
    // The tail, whatever its length, as one more buffer.
    if (pos < size)
    {
        core.AddPacket(Zu::CSlice<unsigned char>::CopyOf(data + pos, size - pos));
    }
    core.UnsubscribeErrors(functor);
    return 0;
}
