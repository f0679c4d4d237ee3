#ifndef TR_TEST_STREAM_H
#define TR_TEST_STREAM_H

// A small transport-stream writer for the analyser tests: PSI/SI sections with their CRC-32,
// PES packets with a PTS, PCRs in adaptation fields, and a two-program multiplex at a constant
// packet rate whose packets can be dropped, repeated or altered one by one before they are
// written. Also a clock the tests set to each packet's arrival time.

#include "TrCore.h"
#include "TrErrors.h"

#include "QorPcr.h"
#include "QorStc.h"
#include "ZuFunctor.h"
#include "ZuSlice.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace TrTest
{
typedef std::vector<uint8_t> Bytes_t;

// CRC-32 of MPEG-2 sections, bit by bit (written independently of the library under test).
inline uint32_t Crc32(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
        {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

inline void AppendCrc(Bytes_t& section)
{
    const uint32_t crc = Crc32(section.data(), section.size());
    section.push_back(static_cast<uint8_t>(crc >> 24));
    section.push_back(static_cast<uint8_t>(crc >> 16));
    section.push_back(static_cast<uint8_t>(crc >> 8));
    section.push_back(static_cast<uint8_t>(crc));
}

// A section with the long header (syntax indicator set), body and CRC.
inline Bytes_t LongSection(uint8_t tableId,
                           uint16_t extension,
                           uint8_t version,
                           const Bytes_t& body,
                           uint8_t number = 0,
                           uint8_t last = 0)
{
    const size_t length = 5 + body.size() + 4;
    Bytes_t s = {tableId,
                 static_cast<uint8_t>(0xB0 | ((length >> 8) & 0x0F)),
                 static_cast<uint8_t>(length),
                 static_cast<uint8_t>(extension >> 8),
                 static_cast<uint8_t>(extension),
                 static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1)),
                 number,
                 last};
    s.insert(s.end(), body.begin(), body.end());
    AppendCrc(s);
    return s;
}

// A section without the syntax indicator that still ends in a CRC (the TOT's form).
inline Bytes_t ShortSectionWithCrc(uint8_t tableId, const Bytes_t& body)
{
    const size_t length = body.size() + 4;
    Bytes_t s = {tableId, static_cast<uint8_t>(0x70 | ((length >> 8) & 0x0F)), static_cast<uint8_t>(length)};
    s.insert(s.end(), body.begin(), body.end());
    AppendCrc(s);
    return s;
}

inline Bytes_t PatSection(uint16_t tsid, uint8_t version, const std::vector<std::pair<uint16_t, uint16_t>>& programs)
{
    Bytes_t body;
    for (const auto& p : programs)
    {
        body.push_back(static_cast<uint8_t>(p.first >> 8));
        body.push_back(static_cast<uint8_t>(p.first));
        body.push_back(static_cast<uint8_t>(0xE0 | (p.second >> 8)));
        body.push_back(static_cast<uint8_t>(p.second));
    }
    return LongSection(0x00, tsid, version, body);
}

inline Bytes_t PmtSection(uint16_t program,
                          uint8_t version,
                          uint16_t pcrPid,
                          const std::vector<std::pair<uint8_t, uint16_t>>& streams,
                          uint8_t tableId = 0x02)
{
    Bytes_t body = {static_cast<uint8_t>(0xE0 | (pcrPid >> 8)), static_cast<uint8_t>(pcrPid), 0xF0, 0x00};
    for (const auto& s : streams)
    {
        body.push_back(s.first);
        body.push_back(static_cast<uint8_t>(0xE0 | (s.second >> 8)));
        body.push_back(static_cast<uint8_t>(s.second));
        body.push_back(0xF0);
        body.push_back(0x00);
    }
    return LongSection(tableId, program, version, body);
}

// Flips the last CRC byte of the section that starts after the pointer field of a payload.
inline void CorruptSectionCrc(Bytes_t& payload)
{
    const size_t start = 1 + payload[0];
    const size_t length = ((payload[start + 1] & 0x0F) << 8) | payload[start + 2];
    payload[start + 3 + length - 1] ^= 0x5A;
}

inline Bytes_t PesHeader(uint8_t streamId, bool withPts, uint64_t pts90K)
{
    Bytes_t h = {0x00, 0x00, 0x01, streamId, 0x00, 0x00, 0x80};
    if (!withPts)
    {
        h.push_back(0x00);
        h.push_back(0x00);
        return h;
    }
    h.push_back(0x80);
    h.push_back(0x05);
    h.push_back(static_cast<uint8_t>(0x21 | ((pts90K >> 29) & 0x0E)));
    h.push_back(static_cast<uint8_t>(pts90K >> 22));
    h.push_back(static_cast<uint8_t>(0x01 | ((pts90K >> 14) & 0xFE)));
    h.push_back(static_cast<uint8_t>(pts90K >> 7));
    h.push_back(static_cast<uint8_t>(0x01 | ((pts90K << 1) & 0xFE)));
    return h;
}

// What kind of packet the multiplex put in a slot.
enum Kind_e
{
    KIND_PAT,
    KIND_PMT,
    KIND_CAT,
    KIND_NIT,
    KIND_SDT,
    KIND_BAT,
    KIND_EIT,
    KIND_TOT,
    KIND_PCR,       // video packet with a PCR and no payload
    KIND_PES_START, // first packet of a PES packet, with PTS
    KIND_DATA,      // continuation payload
    KIND_NULL
};

// One packet before it is written; a hook may change any field.
struct PacketPlan_t
{
    Kind_e kind = KIND_NULL;
    uint16_t pid = 0x1FFF;
    bool pusi = false;
    uint8_t cc = 0;
    uint8_t scrambling = 0;
    bool tei = false;
    bool hasPayload = true;
    bool isPsi = false;     // payload is a section: stuffed with 0xFF in the payload
    Bytes_t payload;
    bool hasPcr = false;
    uint64_t pcr27M = 0;
    bool discontinuity = false;
    uint8_t firstByte = 0x47;
    // Written this many times in a row (2: a duplicate).
    int copies = 1;
    // The second copy differs in its last payload byte.
    bool alterCopy = false;
    bool drop = false;
    // PES start: carry a PTS.
    bool withPts = true;
    uint16_t program = 0;
};

// Back to a default plan, keeping the payload's storage for the next packet.
inline void ResetPlan(PacketPlan_t& plan)
{
    Bytes_t payload = std::move(plan.payload);
    payload.clear();
    plan = PacketPlan_t();
    plan.payload = std::move(payload);
}

inline void MakeNull(PacketPlan_t& plan)
{
    ResetPlan(plan);
    plan.kind = KIND_NULL;
    plan.pid = 0x1FFF;
    plan.payload.assign(184, 0xFF);
}

typedef std::array<uint8_t, 188> Packet_t;

// Writes the packet into `p` (188 bytes, no allocation: streams of many seconds are made of
// millions of these, and the analyser's own time should dominate a test, not the writer's).
inline void RenderPacket(const PacketPlan_t& plan, uint8_t* p)
{
    std::fill(p, p + 188, 0xFF);
    p[0] = plan.firstByte;
    p[1] = static_cast<uint8_t>((plan.tei ? 0x80 : 0) | (plan.pusi ? 0x40 : 0) | ((plan.pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(plan.pid);

    const bool needAf = plan.hasPcr || plan.discontinuity || !plan.hasPayload ||
                        (!plan.isPsi && plan.payload.size() < 184);
    size_t payloadSize = plan.hasPayload ? plan.payload.size() : 0;
    size_t afLength = 0; // adaptation_field_length
    if (needAf)
    {
        const size_t minimum = plan.hasPcr ? 7 : 1;
        size_t room = 183 - minimum;
        if (payloadSize > room)
        {
            payloadSize = room;
        }
        afLength = plan.isPsi ? minimum : 183 - payloadSize;
        if (afLength < minimum)
        {
            afLength = minimum;
        }
        if (plan.isPsi)
        {
            payloadSize = 183 - afLength;
        }
    }
    else if (payloadSize > 184)
    {
        payloadSize = 184;
    }
    const uint8_t afc = needAf ? (plan.hasPayload ? 3 : 2) : 1;
    p[3] = static_cast<uint8_t>((plan.scrambling << 6) | (afc << 4) | (plan.cc & 0x0F));

    size_t pos = 4;
    if (needAf)
    {
        p[4] = static_cast<uint8_t>(afLength);
        p[5] = static_cast<uint8_t>((plan.discontinuity ? 0x80 : 0) | (plan.hasPcr ? 0x10 : 0));
        if (plan.hasPcr)
        {
            const uint64_t base = (plan.pcr27M / 300) & ((1ULL << 33) - 1);
            const uint32_t ext = static_cast<uint32_t>(plan.pcr27M % 300);
            p[6] = static_cast<uint8_t>(base >> 25);
            p[7] = static_cast<uint8_t>(base >> 17);
            p[8] = static_cast<uint8_t>(base >> 9);
            p[9] = static_cast<uint8_t>(base >> 1);
            p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
            p[11] = static_cast<uint8_t>(ext);
        }
        pos = 5 + afLength;
    }
    if (plan.hasPayload)
    {
        const size_t n = std::min(payloadSize, plan.payload.size());
        std::copy(plan.payload.begin(), plan.payload.begin() + static_cast<long>(n), p + pos);
        // The rest of a PSI payload stays 0xFF stuffing.
    }
}

inline Bytes_t RenderPacket(const PacketPlan_t& plan)
{
    Bytes_t p(188);
    RenderPacket(plan, p.data());
    return p;
}

struct TimedPacket_t
{
    Packet_t bytes;
    uint64_t time27M;
    Kind_e kind;
    uint16_t pid;
};

// Two programs at 10000 packets per second (one packet every 100 us, 15.04 Mbit/s):
//   program 1: PMT 0x100, video 0x101 (PCR PID), audio 0x102
//   program 2: PMT 0x200, video 0x201 (PCR PID), audio 0x202
// PAT and PMTs every 100 ms, CAT, NIT, SDT, BAT, EIT and TOT every 500 ms, a PCR on each video
// PID every 40 ms, a PES start with PTS on every video and audio PID every 40 ms. The PCR of a
// packet is exactly its slot time, so a clean stream is perfectly accurate.
class Mux
{
public:
    static const uint64_t PACKET_TICKS = 2700; // 100 us in 27 MHz ticks
    static const uint64_t SLOTS_PER_MS = 10;

    struct Slot_t
    {
        uint64_t index;
        double ms; // slot time since the start of the stream
    };

    typedef std::function<void(PacketPlan_t&, const Slot_t&)> Hook_f;

    // First arrival time and first PCR value (27 MHz ticks).
    uint64_t m_StartTime = 27000000ULL * 1000;
    uint64_t m_PcrStart = 27000000ULL * 3600;
    Hook_f m_Hook;

    // Slots set the schedule; every packet written (and every packet lost on the way) takes
    // its own packet time, so a duplicate shifts the later packets and the PCRs account for it.
    std::vector<TimedPacket_t> Generate(double durationMs)
    {
        std::vector<TimedPacket_t> out;
        out.reserve(static_cast<size_t>(durationMs * SLOTS_PER_MS) + 16);
        Generate(durationMs, [&out](const TimedPacket_t& packet) { out.push_back(packet); });
        return out;
    }

    // The same stream handed packet by packet to `sink`, none kept.
    void Generate(double durationMs, const std::function<void(const TimedPacket_t&)>& sink)
    {
        const uint64_t slots = static_cast<uint64_t>(durationMs * SLOTS_PER_MS);
        TimedPacket_t packet;
        uint64_t sent = 0;
        PacketPlan_t plan;
        for (uint64_t k = 0; k < slots; ++k)
        {
            Build(k, plan);
            const Slot_t slot = {k, static_cast<double>(k) / SLOTS_PER_MS};
            if (plan.hasPayload && plan.pid != 0x1FFF)
            {
                plan.cc = static_cast<uint8_t>((m_Cc[plan.pid] + 1) & 0x0F);
            }
            else if (plan.pid != 0x1FFF)
            {
                plan.cc = m_Cc[plan.pid];
            }
            if (plan.hasPcr)
            {
                plan.pcr27M = (m_PcrStart + sent * PACKET_TICKS) % Qor::Pcr::MODULO;
            }
            if (m_Hook)
            {
                m_Hook(plan, slot);
            }
            if (plan.kind == KIND_PES_START && !plan.withPts)
            {
                plan.payload = PesHeader(plan.payload[3], false, 0);
                Fill(plan.payload, k);
            }
            if (plan.pid != 0x1FFF)
            {
                m_Cc[plan.pid] = plan.cc;
            }
            if (plan.drop)
            {
                ++sent;
                continue;
            }
            RenderPacket(plan, packet.bytes.data());
            packet.kind = plan.kind;
            packet.pid = plan.pid;
            for (int copy = 0; copy < plan.copies; ++copy)
            {
                packet.time27M = m_StartTime + sent * PACKET_TICKS;
                if (copy == 1 && plan.alterCopy)
                {
                    packet.bytes[187] ^= 0x01;
                }
                sink(packet);
                ++sent;
            }
        }
    }

    static constexpr uint16_t PMT1 = 0x100, VIDEO1 = 0x101, AUDIO1 = 0x102;
    static constexpr uint16_t PMT2 = 0x200, VIDEO2 = 0x201, AUDIO2 = 0x202;

private:
    PacketPlan_t Psi(Kind_e kind, uint16_t pid, const Bytes_t& section)
    {
        PacketPlan_t plan;
        plan.kind = kind;
        plan.pid = pid;
        plan.pusi = true;
        plan.isPsi = true;
        plan.payload.push_back(0x00);
        plan.payload.insert(plan.payload.end(), section.begin(), section.end());
        return plan;
    }

    PacketPlan_t Pes(uint16_t pid, uint8_t streamId, uint64_t k)
    {
        PacketPlan_t plan;
        plan.kind = KIND_PES_START;
        plan.pid = pid;
        plan.pusi = true;
        const uint64_t pts = ((m_PcrStart + k * PACKET_TICKS) / 300 + 90000) & ((1ULL << 33) - 1);
        plan.payload = PesHeader(streamId, true, pts);
        Fill(plan.payload, k);
        return plan;
    }

    static void Data(uint16_t pid, uint64_t k, PacketPlan_t& plan)
    {
        ResetPlan(plan);
        plan.kind = KIND_DATA;
        plan.pid = pid;
        Fill(plan.payload, k);
    }

    static void Fill(Bytes_t& payload, uint64_t k)
    {
        size_t i = payload.size();
        if (i >= 184)
        {
            return;
        }
        payload.resize(184);
        for (; i < 184; ++i)
        {
            payload[i] = static_cast<uint8_t>((k * 31 + i * 7) & 0xFF);
        }
    }

    // The slot's packet, into `plan`, whose payload storage is reused (most slots are data).
    void Build(uint64_t k, PacketPlan_t& plan)
    {
        const uint64_t m1000 = k % 1000;
        const uint64_t m5000 = k % 5000;
        const uint64_t m400 = k % 400;
        if (m1000 == 0)
        {
            plan = Psi(KIND_PAT, 0x0000, PatSection(1, 0, {{0, 0x10}, {1, PMT1}, {2, PMT2}}));
            return;
        }
        if (m1000 == 10)
        {
            plan = Psi(KIND_PMT, PMT1, PmtSection(1, 0, VIDEO1, {{0x1B, VIDEO1}, {0x0F, AUDIO1}}));
            return;
        }
        if (m1000 == 20)
        {
            plan = Psi(KIND_PMT, PMT2, PmtSection(2, 0, VIDEO2, {{0x1B, VIDEO2}, {0x0F, AUDIO2}}));
            return;
        }
        if (m5000 == 30)
        {
            plan = Psi(KIND_CAT, 0x0001, LongSection(0x01, 0xFFFF, 0, {}));
            return;
        }
        if (m5000 == 40)
        {
            plan = Psi(KIND_NIT, 0x0010, LongSection(0x40, 1, 0, {0xF0, 0x00, 0xF0, 0x00}));
            return;
        }
        if (m5000 == 50)
        {
            plan = Psi(KIND_SDT, 0x0011, LongSection(0x42, 1, 0, {0x00, 0x01, 0xFF}));
            return;
        }
        if (m5000 == 55)
        {
            plan = Psi(KIND_BAT, 0x0011, LongSection(0x4A, 7, 0, {0xF0, 0x00, 0xF0, 0x00}));
            return;
        }
        if (m5000 == 60)
        {
            plan = Psi(KIND_EIT, 0x0012, LongSection(0x4E, 1, 0, {0x00, 0x01, 0x00, 0x01, 0x00, 0x4E}));
            return;
        }
        if (m5000 == 70)
        {
            plan = Psi(KIND_TOT, 0x0014, ShortSectionWithCrc(0x73, {0xE6, 0x71, 0x12, 0x00, 0x00, 0xF0, 0x00}));
            return;
        }
        if (m400 == 100 || m400 == 300)
        {
            ResetPlan(plan);
            plan.kind = KIND_PCR;
            plan.pid = m400 == 100 ? VIDEO1 : VIDEO2;
            plan.program = m400 == 100 ? 1 : 2;
            plan.hasPayload = false;
            plan.hasPcr = true;
            return;
        }
        if (m400 == 101 || m400 == 301)
        {
            plan = Pes(m400 == 101 ? VIDEO1 : VIDEO2, 0xE0, k);
            plan.program = m400 == 101 ? 1 : 2;
            return;
        }
        if (m400 == 150 || m400 == 350)
        {
            plan = Pes(m400 == 150 ? AUDIO1 : AUDIO2, 0xC0, k);
            plan.program = m400 == 150 ? 1 : 2;
            return;
        }
        switch (k % 5)
        {
        case 0:
            Data(VIDEO1, k, plan);
            return;
        case 1:
            Data(VIDEO2, k, plan);
            return;
        case 2:
            Data(AUDIO1, k, plan);
            return;
        case 3:
            Data(AUDIO2, k, plan);
            return;
        default:
        {
            MakeNull(plan);
            return;
        }
        }
    }

    std::map<uint16_t, uint8_t> m_Cc;
};

// The analyser's clock in a test: the time the test gives it.
class TestClock : public Qor::Stc
{
public:
    Qor::Pcr GetCurrentTime() const override
    {
        return m_Now;
    }

    void Set(uint64_t ticks27M)
    {
        m_Now = Qor::Pcr(ticks27M);
    }

    void SetMs(double ms)
    {
        m_Now = Qor::Pcr(static_cast<uint64_t>(ms * 27000.0));
    }

private:
    Qor::Pcr m_Now = Qor::Pcr(0);
};

// Keeps the latest error set and counts the notifications.
class Recorder
{
public:
    explicit Recorder(Tr::TrCore& core)
        : m_Core(core)
    {
        m_Core.SubscribeErrors(Functor());
    }

    ~Recorder()
    {
        m_Core.UnsubscribeErrors(Functor());
    }

    void OnErrors(const Tr::TrErrors::Errors_t& errors)
    {
        m_Latest = errors;
        ++m_Notifications;
    }

    Zu::CFunctor<void(const Tr::TrErrors::Errors_t&)> Functor()
    {
        return Zu::MakeFunctor<&Recorder::OnErrors>(this);
    }

    const Tr::TrErrors::Error_t& Slot(size_t index) const
    {
        return Tr::TrErrors::GetSlot(m_Latest, index);
    }

    // Slots reported at least once since the latest reset.
    std::set<size_t> Reported() const
    {
        std::set<size_t> slots;
        for (size_t i = 0; i < Tr::TrErrors::SLOT_COUNT; ++i)
        {
            if (Slot(i).count != 0)
            {
                slots.insert(i);
            }
        }
        return slots;
    }

    Tr::TrErrors::Errors_t m_Latest;
    size_t m_Notifications = 0;

private:
    Tr::TrCore& m_Core;
};

// Slot numbers, in the order of the error set.
enum Slot_e
{
    TS_SYNC_LOSS,
    SYNC_BYTE,
    PAT,
    CC,
    PMT,
    PID,
    TRANSPORT,
    CRC,
    PCR_REPETITION,
    PCR_DISCONTINUITY,
    PCR_ACCURACY,
    PTS,
    CAT
};

inline std::string SlotNames(const std::set<size_t>& slots)
{
    std::string text = "{";
    for (size_t slot : slots)
    {
        text += (text.size() > 1 ? ", " : "") + Tr::TrErrors::GetSlotName(slot);
    }
    return text + "}";
}

// Feeds a packet to the analyser, setting the clock to its arrival time. Each packet gets a
// buffer of its own, so a read past its end is caught by the address sanitizer.
inline void Feed(Tr::TrCore& core, TestClock& clock, const TimedPacket_t& packet)
{
    clock.Set(packet.time27M);
    core.AddPacket(Zu::CSlice<unsigned char>::CopyOf(packet.bytes.data(), packet.bytes.size()));
}

inline void Feed(Tr::TrCore& core, TestClock& clock, const std::vector<TimedPacket_t>& packets)
{
    for (const TimedPacket_t& packet : packets)
    {
        Feed(core, clock, packet);
    }
}
} // namespace TrTest

#endif
