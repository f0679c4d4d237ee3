// The demultiplexer and the defragmenters behind it on arbitrary transport packets. The first
// byte chooses whether valid tables for a program with H.264, H.265 and ADTS streams go first
// (so the PES paths are reached) and whether every packet gets its sync byte; the rest is cut
// into 188-byte packets. The units found go through the ADTS extractor and the packetizers.

#include "QorDefragmenter.h"
#include "QorPacketizer.h"
#include "QorTsContainer.h"

#include "QorCrc32.h"

#include "ZuSchedule.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace
{
// Builds a complete PSI section from a header and body passed without CRC. It writes
// section_length as the bytes after the 3-byte header, CRC included (size + 4 - 3, so a 12-byte
// PAT gives 13). It sets 0xB0 for the syntax and reserved bits and appends the CRC most
// significant byte first. The length must be written before the CRC, which covers it. The caller
// must pass at least 3 bytes.
std::vector<unsigned char> Section(std::vector<unsigned char> s)
{
    const size_t length = s.size() + 4 - 3;
    s[1] = static_cast<unsigned char>(0xB0 | (length >> 8));
    s[2] = static_cast<unsigned char>(length);
    const uint32_t crc = Qor::Crc32(s.data(), s.size());
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        s.push_back(static_cast<unsigned char>(crc >> shift));
    }
    return s;
}

// Wraps one section in a single packet: payload_unit_start set, payload only, continuity counter
// 0, pointer field 0, section from byte 5 and 0xFF stuffing after it. Sections over 183 bytes are
// cut at the packet's end.
Qor::TsPacket TablePacket(uint16_t pid, const std::vector<unsigned char>& section)
{
    std::vector<unsigned char> p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<unsigned char>(0x40 | (pid >> 8));
    p[2] = static_cast<unsigned char>(pid);
    p[3] = 0x10;
    p[4] = 0;
    for (size_t i = 0; i < section.size() && 5 + i < p.size(); ++i)
    {
        p[5 + i] = section[i];
    }
    return Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(p.data(), p.size()));
}

// m_Subscribed keeps each (program, PID) with the functor it was given, so exactly those
// subscriptions can be withdrawn later.
struct Sink
{
    Qor::TsContainer* m_Container = nullptr;
    Qor::AvcDefragmenter m_Avc;
    Qor::HevcDefragmenter m_Hevc;
    Qor::AdtsDefragmenter m_Adts;
    Qor::AdtsDataExtractor m_Extractor;
    Qor::AvcRtpPacketizer m_AvcPacketizer;
    Qor::HevcRtpPacketizer m_HevcPacketizer;
    Qor::AacRtpPacketizer m_AacPacketizer;
    std::vector<std::pair<std::pair<unsigned int, unsigned int>, Qor::TsContainer::FragmentFunctor_t>> m_Subscribed;
    uint64_t m_Units = 0;

    // Each new map first withdraws every earlier fragment subscription, then routes H.264, H.265
    // and ADTS streams to their defragmenters. Other stream kinds are ignored. m_Container must
    // already be set.
    void OnMap(const std::map<unsigned int, Qor::Program>& map)
    {
        for (const auto& s : m_Subscribed)
        {
            m_Container->UnsubscribeFragment(s.first.first, s.first.second, s.second);
        }
        m_Subscribed.clear();
        for (const auto& entry : map)
        {
            for (const Qor::Program::Stream_t& stream : entry.second.streams)
            {
                Qor::Defragmenter* target = nullptr;
                if (stream.kind == Qor::Program::STREAM_KIND_H264)
                {
                    target = &m_Avc;
                }
                else if (stream.kind == Qor::Program::STREAM_KIND_H265)
                {
                    target = &m_Hevc;
                }
                else if (stream.kind == Qor::Program::STREAM_KIND_AAC_ADTS)
                {
                    target = &m_Adts;
                }
                if (target != nullptr)
                {
                    const Qor::TsContainer::FragmentFunctor_t functor =
                        Zu::MakeFunctor<&Qor::Defragmenter::PutFragment>(target);
                    m_Container->SubscribeFragment(entry.first, stream.pid, functor);
                    m_Subscribed.push_back({{entry.first, stream.pid}, functor});
                }
            }
        }
    }

    // Units from both video defragmenters reach both packetizers, so each packetizer also sees the
    // other codec's units.
    void OnVideo(const Qor::AccessUnit& unit)
    {
        ++m_Units;
        m_AvcPacketizer.ProcessAu(unit);
        m_HevcPacketizer.ProcessAu(unit);
    }

    void OnAudio(const Qor::AccessUnit& unit)
    {
        ++m_Units;
        m_Extractor.PutAu(unit);
        // The extractor gets every audio unit; only units at least one ADTS header long reach the
        // AAC packetizer.
        if (unit.GetSize() >= Qor::AdtsFrame::HEADER_SIZE)
        {
            m_AacPacketizer.ProcessAu(unit);
        }
    }

    bool Hook(const Qor::TsPacket&, Qor::TsPacket&)
    {
        return false;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    // Control byte: bit 0 tables first, bit 1 forced sync byte, bit 2 start at PES. Bit 3 is
    // passed straight to the container as its third argument.
    const bool tables = (data[0] & 0x01) != 0;
    const bool sync = (data[0] & 0x02) != 0;
    const bool startAtPes = (data[0] & 0x04) != 0;
    Zu::CSchedule schedule; // never driven: the packets are worked through ProcessPackets
    Sink sink;
    Qor::TsContainer container(schedule, Zu::MakeFunctor<&Sink::Hook>(&sink), (data[0] & 0x08) != 0, true, startAtPes);
    // Must precede SubscribeProgramMap, since OnMap calls through m_Container.
    sink.m_Container = &container;
    sink.m_Avc.Subscribe(Zu::MakeFunctor<&Sink::OnVideo>(&sink));
    sink.m_Hevc.Subscribe(Zu::MakeFunctor<&Sink::OnVideo>(&sink));
    sink.m_Adts.Subscribe(Zu::MakeFunctor<&Sink::OnAudio>(&sink));
    sink.m_AvcPacketizer.SetRtpPacketMaxSize(64);
    sink.m_HevcPacketizer.SetRtpPacketMaxSize(64);
    sink.m_AacPacketizer.SetRtpPacketMaxSize(64);
    container.SubscribeProgramMap(Zu::MakeFunctor<&Sink::OnMap>(&sink));
    if (tables)
    {
        // PAT: transport stream 1, program 1 on PID 0x100. The PMT below gives PCR PID 0x101 and
        // streams of type 0x1B on 0x101, 0x24 on 0x102 and 0x0F on 0x103.
        container.PutPacket(TablePacket(0, Section({0x00, 0, 0, 0x00, 0x01, 0xC1, 0, 0, 0x00, 0x01, 0xE1, 0x00})));
        container.PutPacket(TablePacket(0x100, Section({0x02, 0, 0, 0x00, 0x01, 0xC1, 0, 0, 0xE1, 0x01, 0xF0, 0x00,
                                                        0x1B, 0xE1, 0x01, 0xF0, 0x00, 0x24, 0xE1, 0x02, 0xF0, 0x00,
                                                        0x0F, 0xE1, 0x03, 0xF0, 0x00})));
    }
    // The control byte is skipped; each 188-byte step of the rest is one packet.
    const Zu::CSlice<unsigned char> bytes = Zu::CSlice<unsigned char>::CopyOf(data + 1, size - 1);
    for (uint64_t pos = 0; pos < bytes.GetSize(); pos += 188)
    {
        Zu::CSlice<unsigned char> packet = bytes.SubSlice(pos, 188);
        // Forcing byte 0 to 0x47 lets packets past the sync check, so deeper parsing is reached.
        if (sync && packet.GetSize() > 0)
        {
            packet[0] = 0x47;
        }
        container.PutPacket(Qor::TsPacket(packet));
        // Drains the queue after every 16th packet (indexes 15, 31, ...), so 40 packets give two
        // drains here plus the final one.
        if ((pos / 188) % 16 == 15)
        {
            container.ProcessPackets();
        }
    }
    container.ProcessPackets();
    // The video defragmenters are flushed to release units still held.
    sink.m_Avc.Flush();
    sink.m_Hevc.Flush();
    // Withdrawing the map callback and then passing an empty map removes every fragment
    // subscription before the container and sink go away.
    container.UnsubscribeProgramMap(Zu::MakeFunctor<&Sink::OnMap>(&sink));
    sink.OnMap({});
    return 0;
}
