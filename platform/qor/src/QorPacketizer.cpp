/*
 * Turns access units into RTP packets and RTP packets back into access units for H.264, H.265, AAC
 * and PCM. Each packetizer's ProcessAu first sizes every packet of the unit, then calls Begin with
 * that byte count, takes the RTP time with TakeRtpTime, fills each packet through Add in one
 * shared buffer, and calls Emit, which marks the last packet and hands them all to the delegate in
 * order. Each depacketizer takes one packet per PutPacket call, watches sequence numbers for loss
 * and extends 32-bit RTP times to 64 bits with Extend. Whole units go to its delegate; bad input
 * is counted in m_Discarded.
 */
#include "QorPacketizer.h"

#include "ZuTime.h"

#include <algorithm>
#include <cstring>

namespace Qor
{
namespace
{
// Payload types of the aggregation and fragmentation structures: the H.264 ones sit in the 5-bit
// type field, the H.265 ones in the 6-bit type field.
constexpr uint8_t AVC_STAP_A = 24;
constexpr uint8_t AVC_FU_A = 28;
constexpr uint8_t HEVC_AP = 48;
constexpr uint8_t HEVC_FU = 49;
constexpr uint32_t AAC_MAX_AU = 0x1FFF;   // 13-bit AU-size
constexpr uint32_t AAC_HEADER_BYTES = 4;  // AU-headers-length and one 16-bit AU-header
// Samples in one AAC frame, used to space the times of later AUs that share a packet.
constexpr uint32_t AAC_FRAME_SAMPLES = 1024;
constexpr uint32_t AAC_DEFAULT_SAMPLE_RATE = 48000;

// Adds a fixed constant to the state and mixes the sum, so each call returns a well-spread 64-bit
// value; here it only seeds the SSRC and the first sequence number.
uint64_t SplitMix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The four-byte Annex B start code that the video depacketizer puts before every NAL unit it
// rebuilds.
const unsigned char START_CODE[4] = {0, 0, 0, 1};
} // namespace

// ---- RtpPacketizer -------------------------------------------------------------------------
RtpPacketizer::RtpPacketizer(uint8_t payloadType)
    : m_PayloadType(payloadType)
{
    // RFC 3550 asks for random initial values; nothing here needs them to be unguessable.
    uint64_t state = Zu::Time::GetTicks1G() ^ reinterpret_cast<uintptr_t>(this);
    // One 64-bit draw feeds both: the low 32 bits become the SSRC, the next 16 bits the first
    // sequence number.
    const uint64_t random = SplitMix(state);
    m_Ssrc = static_cast<uint32_t>(random);
    m_Sequence = static_cast<uint16_t>(random >> 32);
}

// Maps a 33-bit PTS base onto a continuous 64-bit line near the last unit's time, so wraps of the
// PTS do not jump the RTP clock. The first call returns the raw base. Example: last time 10 and a
// new base of BASE_MODULO - 5 give a step of -15, so the result is -5, which can be below 0.
int64_t RtpPacketizer::Unwrap(const Pcr& pts) const
{
    const int64_t base = static_cast<int64_t>(pts.GetBase());
    if (!m_HaveTime)
    {
        return base;
    }
    // The shorter way round the 33-bit circle from the last unit's time.
    const int64_t modulo = static_cast<int64_t>(Pcr::BASE_MODULO);
    // In C++ % keeps the dividend's sign, so a negative difference is first lifted into [0,
    // modulo); a step of half the circle or more is then taken as a step back.
    int64_t step = (base - m_Time) % modulo;
    step += step < 0 ? modulo : 0;
    step -= step >= modulo / 2 ? modulo : 0;
    return m_Time + step;
}

// Rescales PTS ticks to the RTP clock `rate`. With the 90 kHz base, 1800 ticks at 48000 give 960
// samples. The cast to 32 bits wraps the result the way RTP timestamps wrap.
uint32_t RtpPacketizer::RtpTimeOfTicks(int64_t ticks, uint32_t rate)
{
    const int64_t scaled = ticks * static_cast<int64_t>(rate);
    const int64_t frequency = static_cast<int64_t>(Pcr::BASE_FREQUENCY);
    // Floor division, so a time before 0 counts down like any other.
    const int64_t samples = scaled >= 0 ? scaled / frequency : -((-scaled + frequency - 1) / frequency);
    return static_cast<uint32_t>(static_cast<uint64_t>(samples));
}

// Stores the unwrapped time as the reference for the next unit, so it is called once per unit,
// before its packets are added.
uint32_t RtpPacketizer::TakeRtpTime(const Pcr& pts, uint32_t rate)
{
    m_Time = Unwrap(pts);
    m_HaveTime = true;
    return RtpTimeOfTicks(m_Time, rate);
}

// Every packet of one unit lives in one buffer. `bytes` must cover every header and payload that
// the following Add calls carve out. Packets left from before are dropped.
void RtpPacketizer::Begin(uint64_t bytes)
{
    m_Buffer = Zu::CSlice<unsigned char>(bytes);
    m_Used = 0;
    m_Packets.clear();
}

// Writes the header with the marker clear and the next sequence number, which wraps at 16 bits.
// Returns the payload start for the caller to fill. All packets of a unit get the same timestamp.
unsigned char* RtpPacketizer::Add(uint32_t payloadSize, uint32_t timestamp)
{
    RtpPacket packet(m_Buffer.SubSlice(m_Used, RtpPacket::HEADER_SIZE + payloadSize));
    packet.WriteHeader(m_PayloadType, false, m_Sequence++, timestamp, m_Ssrc);
    m_Used += RtpPacket::HEADER_SIZE + payloadSize;
    m_Packets.push_back(packet);
    return packet.GetData().GetData() + RtpPacket::HEADER_SIZE;
}

// Only the last packet of the unit carries the marker. An empty list sends nothing.
void RtpPacketizer::Emit()
{
    if (m_Packets.empty())
    {
        return;
    }
    m_Packets.back().SetMarker(true);
    m_Buffer.Reset();
    for (const RtpPacket& packet : m_Packets)
    {
        m_Delegate(packet);
    }
    m_Packets.clear();
}

// ---- H.264 -----------------------------------------------------------------------------------
void AvcRtpPacketizer::ProcessAu(const AccessUnit& unit)
{
    const unsigned char* data = unit.GetData().GetData();
    // m_Nals is reused between units and refilled here for this unit's bytes.
    AnnexB::FindNals(data, unit.GetSize(), m_Nals);
    if (m_Nals.empty())
    {
        return;
    }
    const uint32_t maxPayload = GetMaxPayload();
    // A NAL unit that fits goes alone in one packet. A larger one goes as FU-A: its one-byte
    // header is dropped and the rest is cut into chunks, each led by two bytes. No STAP-A is ever
    // built here.
    const uint32_t chunk = maxPayload - 2; // FU indicator and FU header
    uint64_t bytes = 0;
    for (const AnnexB::Nal_t& nal : m_Nals)
    {
        if (nal.size <= maxPayload)
        {
            bytes += RtpPacket::HEADER_SIZE + nal.size;
        }
        else
        {
            // Example: maxPayload 1400 gives a chunk of 1398, so a 3000-byte NAL unit has a body
            // of 2999 in 3 fragments (1398, 1398, 203), taking 3 * (HEADER_SIZE + 2) + 2999 bytes.
            // This count must match the writing loop exactly.
            const uint64_t body = nal.size - 1;
            const uint64_t count = (body + chunk - 1) / chunk;
            bytes += count * (RtpPacket::HEADER_SIZE + 2) + body;
        }
    }
    Begin(bytes);
    // The video RTP clock equals the PTS base, so the RTP time is the unwrapped PTS modulo 2^32.
    const uint32_t timestamp = TakeRtpTime(unit.GetPts(), Pcr::BASE_FREQUENCY);
    for (const AnnexB::Nal_t& nal : m_Nals)
    {
        const unsigned char* p = data + nal.offset;
        if (nal.size <= maxPayload)
        {
            std::memcpy(Add(static_cast<uint32_t>(nal.size), timestamp), p, nal.size);
            continue;
        }
        const unsigned char header = p[0];
        uint64_t pos = 1;
        while (pos < nal.size)
        {
            const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(chunk, nal.size - pos));
            unsigned char* out = Add(take + 2, timestamp);
            // FU indicator: the F and NRI bits of the original header with type 28.
            out[0] = static_cast<unsigned char>((header & 0xE0) | AVC_FU_A);
            // FU header: S on the first fragment, E on the last, then the original 5-bit type.
            out[1] = static_cast<unsigned char>((pos == 1 ? 0x80 : 0x00) | (pos + take == nal.size ? 0x40 : 0x00) |
                                                (header & 0x1F));
            std::memcpy(out + 2, p + pos, take);
            pos += take;
        }
    }
    Emit();
}

// ---- H.265 -----------------------------------------------------------------------------------
void HevcRtpPacketizer::ProcessAu(const AccessUnit& unit)
{
    const unsigned char* data = unit.GetData().GetData();
    AnnexB::FindNals(data, unit.GetSize(), m_Nals);
    // An H.265 NAL unit has a two-byte header; anything shorter is not one.
    m_Nals.erase(std::remove_if(m_Nals.begin(), m_Nals.end(), [](const AnnexB::Nal_t& nal) { return nal.size < 2; }),
                 m_Nals.end());
    if (m_Nals.empty())
    {
        return;
    }
    const uint32_t maxPayload = GetMaxPayload();
    const uint32_t chunk = maxPayload - 3; // payload header and FU header

    // Plan: aggregation groups [first, last) of two units or more, else single or fragmented.
    struct Step
    {
        size_t first;
        size_t last;
    };
    std::vector<Step> steps;
    uint64_t bytes = 0;
    // Greedy grouping: from unit i, units are taken while a two-byte payload header plus a
    // two-byte size and the bytes of each unit still fit. Example with maxPayload 1400 and units
    // of 10, 20 and 1500 bytes: the first two form an AP of 36 bytes, and 1500 is fragmented. A
    // run of one unit, or a unit too big to start a run, is sent alone instead.
    for (size_t i = 0; i < m_Nals.size();)
    {
        size_t j = i;
        uint64_t size = 2;
        while (j < m_Nals.size() && size + 2 + m_Nals[j].size <= maxPayload)
        {
            size += 2 + m_Nals[j].size;
            ++j;
        }
        if (j - i >= 2)
        {
            steps.push_back({i, j});
            bytes += RtpPacket::HEADER_SIZE + size;
            i = j;
            continue;
        }
        steps.push_back({i, i + 1});
        const AnnexB::Nal_t& nal = m_Nals[i];
        if (nal.size <= maxPayload)
        {
            bytes += RtpPacket::HEADER_SIZE + nal.size;
        }
        else
        {
            // The two-byte NAL header is not copied into fragments; each fragment pays three bytes
            // instead.
            const uint64_t body = nal.size - 2;
            const uint64_t count = (body + chunk - 1) / chunk;
            bytes += count * (RtpPacket::HEADER_SIZE + 3) + body;
        }
        ++i;
    }
    Begin(bytes);
    const uint32_t timestamp = TakeRtpTime(unit.GetPts(), Pcr::BASE_FREQUENCY);
    for (const Step& step : steps)
    {
        if (step.last - step.first >= 2)
        {
            uint64_t size = 2;
            // The AP header takes the OR of the F bits and the lowest LayerId and TID among its
            // units.
            uint8_t forbidden = 0;
            uint8_t layer = 0x3F;
            uint8_t tid = 7;
            for (size_t k = step.first; k < step.last; ++k)
            {
                const unsigned char* p = data + m_Nals[k].offset;
                size += 2 + m_Nals[k].size;
                forbidden |= p[0] & 0x80;
                layer = std::min<uint8_t>(layer, static_cast<uint8_t>(((p[0] & 0x01) << 5) | (p[1] >> 3)));
                tid = std::min<uint8_t>(tid, static_cast<uint8_t>(p[1] & 0x07));
            }
            unsigned char* out = Add(static_cast<uint32_t>(size), timestamp);
            // Type 48 sits in bits 1 to 6; bit 0 takes the top bit of the 6-bit LayerId.
            out[0] = static_cast<unsigned char>(forbidden | (HEVC_AP << 1) | (layer >> 5));
            out[1] = static_cast<unsigned char>(((layer & 0x1F) << 3) | tid);
            out += 2;
            for (size_t k = step.first; k < step.last; ++k)
            {
                const uint64_t n = m_Nals[k].size;
                // Each aggregated unit is led by its size as a 16-bit big-endian value.
                out[0] = static_cast<unsigned char>(n >> 8);
                out[1] = static_cast<unsigned char>(n);
                std::memcpy(out + 2, data + m_Nals[k].offset, n);
                out += 2 + n;
            }
            continue;
        }
        const AnnexB::Nal_t& nal = m_Nals[step.first];
        const unsigned char* p = data + nal.offset;
        if (nal.size <= maxPayload)
        {
            std::memcpy(Add(static_cast<uint32_t>(nal.size), timestamp), p, nal.size);
            continue;
        }
        const uint8_t type = AnnexB::HevcNalType(p[0]);
        uint64_t pos = 2;
        while (pos < nal.size)
        {
            const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(chunk, nal.size - pos));
            unsigned char* out = Add(take + 3, timestamp);
            // Keeps the F bit and the top LayerId bit of the original first byte and sets type 49;
            // the second byte is copied unchanged.
            out[0] = static_cast<unsigned char>((p[0] & 0x81) | (HEVC_FU << 1));
            out[1] = p[1];
            // FU header: S and E flags with the original 6-bit type.
            out[2] = static_cast<unsigned char>((pos == 2 ? 0x80 : 0x00) | (pos + take == nal.size ? 0x40 : 0x00) | type);
            std::memcpy(out + 3, p + pos, take);
            pos += take;
        }
    }
    Emit();
}

// ---- AAC -------------------------------------------------------------------------------------
uint32_t AacRtpPacketizer::ClockRateOf(uint32_t configured, const AccessUnit& unit)
{
    if (configured != 0)
    {
        return configured;
    }
    const AudioAccessUnit* audio = dynamic_cast<const AudioAccessUnit*>(&unit);
    return audio != nullptr && audio->GetCodecInfo().sampleRate != 0 ? audio->GetCodecInfo().sampleRate
                                                                      : DEFAULT_CLOCK_RATE;
}

void AacRtpPacketizer::ProcessAu(const AccessUnit& unit)
{
    Zu::CSlice<unsigned char> frame = unit.GetData();
    // A unit that is exactly one ADTS frame: the raw frame behind its header.
    const AdtsFrame adts(frame, unit.GetPts());
    // The ADTS header is stripped only when the unit is exactly one whole frame; any other unit is
    // sent as it stands.
    if (frame.GetSize() >= AdtsFrame::HEADER_SIZE && adts.HasSyncWord() && adts.GetFrameLength() == frame.GetSize() &&
        frame.GetSize() >= adts.GetHeaderSize())
    {
        frame = frame.SubSlice(adts.GetHeaderSize(), frame.GetSize() - adts.GetHeaderSize());
    }
    const uint64_t size = frame.GetSize();
    // The AU-size field has 13 bits, so empty units or units above 8191 bytes send nothing.
    if (size == 0 || size > AAC_MAX_AU)
    {
        return;
    }
    const uint32_t rate = ClockRateOf(m_ClockRate, unit);
    const uint32_t timestamp = TakeRtpTime(unit.GetPts(), rate);
    // A large AU is split, and every fragment repeats the same AU header with the full AU size;
    // the depacketizer relies on that size to spot fragments.
    const uint32_t chunk = GetMaxPayload() - AAC_HEADER_BYTES;
    const uint64_t count = (size + chunk - 1) / chunk;
    Begin(count * (RtpPacket::HEADER_SIZE + AAC_HEADER_BYTES) + size);
    uint64_t pos = 0;
    while (pos < size)
    {
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(chunk, size - pos));
        unsigned char* out = Add(take + AAC_HEADER_BYTES, timestamp);
        out[0] = 0;
        out[1] = 16; // AU-headers-length in bits: one 16-bit AU-header
        // The 13-bit size is split in two: the top 8 bits fill byte 2 and the low 5 bits fill the
        // top of byte 3. Example: 1000 gives 31 and 64.
        out[2] = static_cast<unsigned char>(size >> 5);
        out[3] = static_cast<unsigned char>((size & 0x1F) << 3); // AU-index 0
        std::memcpy(out + AAC_HEADER_BYTES, frame.GetData() + pos, take);
        pos += take;
    }
    Emit();
}

// ---- PCM -------------------------------------------------------------------------------------
uint32_t PcmRtpPacketizer::GetFrameBytes(const AudioCodecInfo_t& info)
{
    const uint32_t bits = info.GetBitsPerSample();
    const uint32_t channels = info.GetChannelCount();
    if (info.sampleRate == 0 || channels == 0 || bits == 0 || (bits * channels) % 8 != 0)
    {
        return 0;
    }
    return bits * channels / 8;
}

// A change of format first sends the waiting frames, which were cut at the old frame size.
void PcmRtpPacketizer::SetAudioInfo(const AudioCodecInfo_t& info)
{
    if (m_HaveInfo && !(info == m_Info))
    {
        Flush();
    }
    m_Info = info;
    m_HaveInfo = true;
}

// Sends the frames left waiting by carry mode as one packet at their own timestamp. Example: 30
// waiting frames of 4 bytes with 48 frames a packet give a 192-byte payload whose last 72 bytes
// are zero.
void PcmRtpPacketizer::Flush()
{
    if (m_Remainder.empty())
    {
        return;
    }
    // A whole packet time, the rest silence (0 in signed PCM): the pace never breaks.
    const uint64_t bytes = std::max<uint64_t>(m_Remainder.size(), static_cast<uint64_t>(m_RemainderPacket) * m_RemainderFrameBytes);
    Begin(RtpPacket::HEADER_SIZE + bytes);
    unsigned char* out = Add(static_cast<uint32_t>(bytes), m_RemainderTimestamp);
    std::memcpy(out, m_Remainder.data(), m_Remainder.size());
    std::memset(out + m_Remainder.size(), 0, bytes - m_Remainder.size());
    m_Remainder.clear();
    Emit();
}

void PcmRtpPacketizer::ProcessAu(const AccessUnit& unit)
{
    // Info from SetAudioInfo wins; otherwise this unit's own info is used, without being stored.
    AudioCodecInfo_t info = m_Info;
    if (!m_HaveInfo)
    {
        const AudioAccessUnit* audio = dynamic_cast<const AudioAccessUnit*>(&unit);
        if (audio == nullptr)
        {
            return;
        }
        info = audio->GetCodecInfo();
    }
    const uint32_t frameBytes = GetFrameBytes(info);
    if (frameBytes == 0)
    {
        return;
    }
    // Trailing bytes short of a whole frame are ignored.
    const uint64_t frames = unit.GetSize() / frameBytes;
    if (frames == 0)
    {
        return;
    }
    // Frames per packet follow the packet time in microseconds: 48000 Hz at 1000 gives 48. The
    // count is capped by the largest payload and is at least 1.
    uint64_t perPacket = static_cast<uint64_t>(info.sampleRate) * m_PacketTime / 1000000;
    perPacket = std::min<uint64_t>(perPacket, GetMaxPayload() / frameBytes);
    perPacket = std::max<uint64_t>(perPacket, 1);
    const uint32_t first = TakeRtpTime(unit.GetPts(), info.sampleRate);
    // The frames waiting from the last unit lead this one when it continues them.
    uint64_t carried = 0;
    if (!m_Remainder.empty())
    {
        const uint64_t waiting = m_Remainder.size() / m_RemainderFrameBytes;
        // Distance in samples between this unit's start and the end of the waiting frames, read as
        // a signed value modulo 2^32. A distance of up to one sample either way still counts as
        // continuous.
        const int32_t gap = static_cast<int32_t>(first - (m_RemainderTimestamp + static_cast<uint32_t>(waiting)));
        if (m_Carry && m_RemainderFrameBytes == frameBytes && gap >= -1 && gap <= 1)
        {
            carried = waiting;
        }
        else if (static_cast<int32_t>(first - m_RemainderTimestamp) >= static_cast<int32_t>(m_RemainderPacket))
        {
            Flush();
        }
        else
        {
            // The unit begins within the packet the frames would fill: less than a packet time
            // of sound at a break of the stream, dropped rather than sent over the new unit.
            m_Remainder.clear();
        }
    }
    // When frames are carried, the packets start at the time of the waiting frames.
    const uint32_t start = carried != 0 ? m_RemainderTimestamp : first;
    const uint64_t total = carried + frames;
    // Carry mode sends only whole packets and keeps the tail for the next unit; otherwise every
    // frame goes out and the last packet may be short. Example: 48 a packet with 30 carried and
    // 100 new frames sends 96 in 2 packets; 34 wait at start + 96.
    const uint64_t sent = m_Carry ? total / perPacket * perPacket : total;
    const unsigned char* in = unit.GetData().GetData();
    // Copies `count` frames from frame `from` of the remainder followed by the unit.
    auto copy = [&](unsigned char* out, uint64_t from, uint64_t count) {
        if (from < carried)
        {
            const uint64_t take = std::min(count, carried - from);
            std::memcpy(out, m_Remainder.data() + from * frameBytes, take * frameBytes);
            out += take * frameBytes;
            from += take;
            count -= take;
        }
        std::memcpy(out, in + (from - carried) * frameBytes, count * frameBytes);
    };
    if (sent != 0)
    {
        const uint64_t packets = (sent + perPacket - 1) / perPacket;
        Begin(packets * RtpPacket::HEADER_SIZE + sent * frameBytes);
        for (uint64_t done = 0; done < sent; done += perPacket)
        {
            const uint64_t take = std::min<uint64_t>(perPacket, sent - done);
            unsigned char* out = Add(static_cast<uint32_t>(take * frameBytes), start + static_cast<uint32_t>(done));
            copy(out, done, take);
        }
    }
    std::vector<unsigned char> rest((total - sent) * frameBytes);
    if (!rest.empty())
    {
        copy(rest.data(), sent, total - sent);
    }
    // The swap comes after every copy, because copy reads the old remainder.
    m_Remainder.swap(rest);
    m_RemainderFrameBytes = frameBytes;
    m_RemainderPacket = static_cast<uint32_t>(perPacket);
    m_RemainderTimestamp = start + static_cast<uint32_t>(sent);
    // When Flush ran above it already called Begin and Emit, so the Begin here starts a new batch.
    if (sent != 0)
    {
        Emit();
    }
}

// ---- RtpDepacketizer -------------------------------------------------------------------------
uint64_t RtpDepacketizer::PeekExtend(uint32_t timestamp) const
{
    if (!m_HaveTimestamp)
    {
        return timestamp;
    }
    const int32_t step = static_cast<int32_t>(timestamp - static_cast<uint32_t>(m_Extended));
    return static_cast<uint64_t>(static_cast<int64_t>(m_Extended) + step);
}

uint64_t RtpDepacketizer::Extend(uint32_t timestamp)
{
    m_Extended = PeekExtend(timestamp);
    m_HaveTimestamp = true;
    return m_Extended;
}

// ---- video -----------------------------------------------------------------------------------
void VideoRtpDepacketizer::AddNal(const Zu::CSlice<unsigned char>& nal)
{
    if (nal.IsEmpty())
    {
        return;
    }
    Piece start;
    std::memcpy(start.m_Literal, START_CODE, 4);
    start.m_LiteralSize = 4;
    start.m_Slice = nal;
    m_Size += 4 + nal.GetSize();
    m_Pieces.push_back(start);
}

// Any unfinished fragment is dropped first. The first piece index and the byte count are kept so
// that AbortFragmented can undo exactly this NAL unit. The literal holds the start code and the
// rebuilt NAL header (1 byte for H.264, 2 for H.265).
void VideoRtpDepacketizer::BeginFragmented(const unsigned char* header, uint32_t headerSize,
                                           const Zu::CSlice<unsigned char>& data)
{
    AbortFragmented();
    m_InFragment = true;
    m_FragmentStart = m_Pieces.size();
    Piece start;
    std::memcpy(start.m_Literal, START_CODE, 4);
    std::memcpy(start.m_Literal + 4, header, headerSize);
    start.m_LiteralSize = 4 + headerSize;
    start.m_Slice = data;
    m_Pieces.push_back(start);
    m_FragmentSize = start.m_LiteralSize + data.GetSize();
    m_Size += m_FragmentSize;
}

// A continuation with no started fragment is dropped, since its start never came. The end flag
// closes the fragment and keeps its pieces.
void VideoRtpDepacketizer::ContinueFragmented(const Zu::CSlice<unsigned char>& data, bool end)
{
    if (!m_InFragment)
    {
        return;
    }
    Piece piece;
    piece.m_Slice = data;
    m_Pieces.push_back(piece);
    m_FragmentSize += data.GetSize();
    m_Size += data.GetSize();
    if (end)
    {
        m_InFragment = false;
    }
}

// Removes only the unfinished NAL unit's pieces and bytes; complete units of the same access unit
// stay.
void VideoRtpDepacketizer::AbortFragmented()
{
    if (!m_InFragment)
    {
        return;
    }
    m_Pieces.resize(m_FragmentStart);
    m_Size -= m_FragmentSize;
    m_InFragment = false;
}

// Joins the pieces into one buffer. State is cleared before the delegate is called. The extended
// timestamp is passed straight to Pcr::FromTimestamp, since the video clock matches the PTS base.
void VideoRtpDepacketizer::Finish()
{
    AbortFragmented(); // a NAL unit whose last fragment never came is not whole
    if (!m_HaveUnit || m_Size == 0)
    {
        m_Pieces.clear();
        m_Size = 0;
        m_HaveUnit = false;
        return;
    }
    Zu::CSlice<unsigned char> out(m_Size);
    unsigned char* p = out.GetData();
    for (const Piece& piece : m_Pieces)
    {
        std::memcpy(p, piece.m_Literal, piece.m_LiteralSize);
        p += piece.m_LiteralSize;
        if (!piece.m_Slice.IsEmpty())
        {
            std::memcpy(p, piece.m_Slice.GetData(), piece.m_Slice.GetSize());
            p += piece.m_Slice.GetSize();
        }
    }
    m_Pieces.clear();
    m_Size = 0;
    m_HaveUnit = false;
    const Pcr pts = Pcr::FromTimestamp(Extend(m_Timestamp));
    if (m_Hevc)
    {
        m_Delegate(HevcAu(out, pts));
    }
    else
    {
        m_Delegate(AvcAu(out, pts));
    }
}

void VideoRtpDepacketizer::PutPacket(const RtpPacket& packet)
{
    if (!packet.IsValid() || packet.GetPayloadSize() == 0)
    {
        ++m_Discarded;
        return;
    }
    const uint16_t sequence = packet.GetSequenceNumber();
    const uint32_t timestamp = packet.GetTimestamp();
    // A new timestamp closes the unit before it.
    if (m_HaveUnit && timestamp != m_Timestamp)
    {
        Finish(); // the marker of the unit before was lost
    }
    // A sequence gap leaves a partial NAL unit without its middle bytes, so it is dropped. Whole
    // units already gathered stay.
    if (m_HaveSequence && sequence != static_cast<uint16_t>(m_LastSequence + 1))
    {
        AbortFragmented();
    }
    m_HaveSequence = true;
    m_LastSequence = sequence;
    m_HaveUnit = true;
    m_Timestamp = timestamp;
    const Zu::CSlice<unsigned char> payload = packet.GetPayload();
    // A payload that fails to parse is counted, yet the marker still closes the unit.
    const bool ok = m_Hevc ? ParseHevc(packet, payload) : ParseAvc(packet, payload);
    if (!ok)
    {
        ++m_Discarded;
    }
    if (packet.GetMarker())
    {
        Finish();
    }
}

bool VideoRtpDepacketizer::ParseAvc(const RtpPacket&, const Zu::CSlice<unsigned char>& payload)
{
    const unsigned char* p = payload.GetData();
    const uint64_t size = payload.GetSize();
    const uint8_t type = static_cast<uint8_t>(p[0] & 0x1F);
    // Types 1 to 23 carry one whole NAL unit; such a packet also ends any open fragment.
    if (type >= 1 && type <= 23)
    {
        AbortFragmented();
        AddNal(payload);
        return true;
    }
    if (type == AVC_STAP_A)
    {
        AbortFragmented();
        uint64_t pos = 1;
        // 16-bit sizes lead each unit. A size of 0 or one that overruns rejects the rest of the
        // packet; units before it stay. A single trailing byte is ignored.
        while (pos + 2 <= size)
        {
            const uint64_t n = (static_cast<uint64_t>(p[pos]) << 8) | p[pos + 1];
            if (n == 0 || pos + 2 + n > size)
            {
                return false;
            }
            AddNal(payload.SubSlice(pos + 2, n));
            pos += 2 + n;
        }
        return true;
    }
    if (type == AVC_FU_A)
    {
        if (size < 3)
        {
            return false;
        }
        const bool start = (p[1] & 0x80) != 0;
        const bool end = (p[1] & 0x40) != 0;
        const Zu::CSlice<unsigned char> data = payload.SubSlice(2, size - 2);
        if (start)
        {
            // Rebuilds the original header from the F and NRI bits of the indicator and the type
            // in the FU header.
            const unsigned char header = static_cast<unsigned char>((p[0] & 0xE0) | (p[1] & 0x1F));
            BeginFragmented(&header, 1, data);
            // A fragment with both S and E set is a whole NAL unit at once.
            if (end)
            {
                m_InFragment = false;
            }
        }
        else
        {
            ContinueFragmented(data, end);
        }
        return true;
    }
    return false; // STAP-B, MTAP and FU-B belong to the interleaved mode
}

bool VideoRtpDepacketizer::ParseHevc(const RtpPacket&, const Zu::CSlice<unsigned char>& payload)
{
    const unsigned char* p = payload.GetData();
    const uint64_t size = payload.GetSize();
    if (size < 2)
    {
        return false;
    }
    const uint8_t type = AnnexB::HevcNalType(p[0]);
    // Types below 48 carry one whole NAL unit.
    if (type < HEVC_AP)
    {
        AbortFragmented();
        AddNal(payload);
        return true;
    }
    if (type == HEVC_AP)
    {
        AbortFragmented();
        uint64_t pos = 2;
        while (pos + 2 <= size)
        {
            const uint64_t n = (static_cast<uint64_t>(p[pos]) << 8) | p[pos + 1];
            // A size below 2 cannot hold the two-byte NAL header.
            if (n < 2 || pos + 2 + n > size)
            {
                return false;
            }
            AddNal(payload.SubSlice(pos + 2, n));
            pos += 2 + n;
        }
        return true;
    }
    if (type == HEVC_FU)
    {
        if (size < 4)
        {
            return false;
        }
        const bool start = (p[2] & 0x80) != 0;
        const bool end = (p[2] & 0x40) != 0;
        const Zu::CSlice<unsigned char> data = payload.SubSlice(3, size - 3);
        if (start)
        {
            // Rebuilds the header: F and the top LayerId bit from the payload header, the 6-bit
            // type from the FU header in bits 1 to 6, and the second byte as it came.
            const unsigned char header[2] = {static_cast<unsigned char>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)), p[1]};
            BeginFragmented(header, 2, data);
            if (end)
            {
                m_InFragment = false;
            }
        }
        else
        {
            ContinueFragmented(data, end);
        }
        return true;
    }
    return false; // PACI and reserved types
}

// ---- AAC -------------------------------------------------------------------------------------
void AacRtpDepacketizer::PutPacket(const RtpPacket& packet)
{
    if (!packet.IsValid() || packet.GetPayloadSize() < 2)
    {
        ++m_Discarded;
        return;
    }
    const uint16_t sequence = packet.GetSequenceNumber();
    const bool lost = m_HaveSequence && sequence != static_cast<uint16_t>(m_LastSequence + 1);
    m_HaveSequence = true;
    m_LastSequence = sequence;
    const Zu::CSlice<unsigned char> payload = packet.GetPayload();
    const unsigned char* p = payload.GetData();
    const uint64_t size = payload.GetSize();
    // AU-headers-length counts bits; only nonzero multiples of 16 are taken, one 16-bit header per
    // AU.
    const uint32_t headerBits = (static_cast<uint32_t>(p[0]) << 8) | p[1];
    const uint64_t headerBytes = (headerBits + 7) / 8;
    if (headerBits == 0 || headerBits % 16 != 0 || 2 + headerBytes > size)
    {
        ++m_Discarded;
        return;
    }
    const uint32_t rate = m_ClockRate != 0 ? m_ClockRate : AacRtpPacketizer::DEFAULT_CLOCK_RATE;
    const uint64_t extended = Extend(packet.GetTimestamp());
    const uint32_t count = headerBits / 16;
    uint64_t data = 2 + headerBytes;

    // A fragment of a large AU: one AU header whose size exceeds what the packet holds. The
    // fragments share the AU header and the time stamp; a gap in the sequence restarts the
    // assembly, and an AU that does not come out at its announced size is dropped.
    const uint32_t firstSize = (static_cast<uint32_t>(p[2]) << 5) | (p[3] >> 3);
    // The 13-bit size of the first AU header. When a single header announces more than the packet
    // holds, the packet is a fragment; the check above keeps `data` within `size`.
    if (count == 1 && firstSize > size - data)
    {
        // A new assembly starts when none is open, after a loss, or when the size or timestamp
        // differs, which means a new AU.
        if (!m_InFragment || lost || m_FragmentSize != firstSize || m_FragmentTimestamp != packet.GetTimestamp())
        {
            m_Fragment.clear();
            m_InFragment = true;
            m_FragmentSize = firstSize;
            m_FragmentTimestamp = packet.GetTimestamp();
        }
        m_Fragment.insert(m_Fragment.end(), p + data, p + size);
        // The assembly ends once enough bytes came or the marker is set. Only an exact size is
        // delivered. Times convert as extended * BASE_FREQUENCY / rate: 96000 at 48000 gives
        // 180000.
        if (m_Fragment.size() >= m_FragmentSize || packet.GetMarker())
        {
            if (m_Fragment.size() == m_FragmentSize)
            {
                const AccessUnit unit(Zu::CSlice<unsigned char>::CopyOf(m_Fragment.data(), m_Fragment.size()),
                                      Pcr::FromTimestamp(extended * Pcr::BASE_FREQUENCY / rate));
                m_Fragment.clear();
                m_InFragment = false;
                m_Delegate(unit);
                return;
            }
            ++m_Discarded;
            m_Fragment.clear();
            m_InFragment = false;
        }
        return;
    }
    // A whole-AU packet abandons any assembly in progress.
    m_InFragment = false;
    m_Fragment.clear();
    for (uint32_t i = 0; i < count; ++i)
    {
        const unsigned char* h = p + 2 + 2 * i;
        const uint32_t auSize = (static_cast<uint32_t>(h[0]) << 5) | (h[1] >> 3);
        // An overrun stops the packet; AUs already delivered stay.
        if (data + auSize > size)
        {
            ++m_Discarded;
            return;
        }
        // Later AUs of a packet follow at one frame each; at the 90 kHz default clock a frame
        // is taken as 1024 samples at 48 kHz.
        const uint64_t step = rate == AacRtpPacketizer::DEFAULT_CLOCK_RATE
                                  ? static_cast<uint64_t>(AAC_FRAME_SAMPLES) * Pcr::BASE_FREQUENCY / AAC_DEFAULT_SAMPLE_RATE
                                  : AAC_FRAME_SAMPLES;
        const uint64_t when = extended + i * step;
        // The AU bytes are a sub-slice of the packet payload.
        const AccessUnit unit(payload.SubSlice(data, auSize), Pcr::FromTimestamp(when * Pcr::BASE_FREQUENCY / rate));
        data += auSize;
        m_Delegate(unit);
    }
}
// ---- PCM -------------------------------------------------------------------------------------
void PcmRtpDepacketizer::SetAudioInfo(const AudioCodecInfo_t& info)
{
    if (info == m_Info && m_FrameBytes != 0)
    {
        return;
    }
    Flush();
    m_Info = info;
    m_FrameBytes = PcmRtpPacketizer::GetFrameBytes(info);
}

// Sends the gathered samples as one audio unit. Its time is the first sample's extended timestamp
// scaled to the PTS base. m_Unit only fills while the frame size is nonzero, so the sample rate is
// nonzero here.
void PcmRtpDepacketizer::Flush()
{
    if (m_Unit.empty())
    {
        return;
    }
    const AccessUnit unit(Zu::CSlice<unsigned char>::CopyOf(m_Unit.data(), m_Unit.size()),
                          Pcr::FromTimestamp(m_UnitStart * Pcr::BASE_FREQUENCY / m_Info.sampleRate));
    m_Unit.clear();
    m_Delegate(AudioAccessUnit(unit, m_Info, m_Info.sampleRate));
}

void PcmRtpDepacketizer::PutPacket(const RtpPacket& packet)
{
    if (m_FrameBytes == 0 || !packet.IsValid())
    {
        ++m_Discarded;
        return;
    }
    // Trailing bytes short of a whole frame are dropped.
    const uint64_t frames = packet.GetPayloadSize() / m_FrameBytes;
    const uint16_t sequence = packet.GetSequenceNumber();
    const bool lost = m_HaveSequence && sequence != static_cast<uint16_t>(m_LastSequence + 1);
    m_HaveSequence = true;
    m_LastSequence = sequence;
    // The timestamp is extended before the empty check, so a packet without whole frames still
    // moves the reference.
    const uint64_t timestamp = Extend(packet.GetTimestamp());
    if (frames == 0)
    {
        ++m_Discarded;
        return;
    }
    // A loss or a jump in time ends the unit, so each unit holds contiguous samples.
    if (!m_Unit.empty() && (lost || timestamp != m_NextTimestamp))
    {
        Flush();
    }
    if (m_Unit.empty())
    {
        m_UnitStart = timestamp;
    }
    const unsigned char* payload = packet.GetPayloadBytes();
    m_Unit.insert(m_Unit.end(), payload, payload + frames * m_FrameBytes);
    m_NextTimestamp = timestamp + frames;
    // Target length from m_UnitDuration in microseconds: 48000 Hz at 20000 gives 960 frames. A
    // unit can exceed it by up to one packet.
    const uint64_t wanted = std::max<uint64_t>(1, static_cast<uint64_t>(m_Info.sampleRate) * m_UnitDuration / 1000000);
    if (m_Unit.size() / m_FrameBytes >= wanted)
    {
        Flush();
    }
}
} // namespace Qor
