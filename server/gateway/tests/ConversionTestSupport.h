#ifndef CONVERSION_TEST_SUPPORT_H
#define CONVERSION_TEST_SUPPORT_H

// Pieces shared by the tests of the route's conversions: the ffmpeg-made fixtures, a schedule
// with its own thread, polling waits, a capture of the log lines, collectors of units and
// packets, and synthetic H.264 units.

#include "TestSupport/WaitUntil.h"
#include "TestSupport/StdoutCapture.h"
#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorRtcp.h"
#include "QorRtp.h"
#include "QorTsPacket.h"

#include "ZuFunctor.h"
#include "ZuSchedule.h"
#include "ZuSlice.h"
#include "ZuThread.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ConversionTest
{
// Polls until the condition holds; false after the timeout.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 60000)
{
    return TestSupport::WaitUntil(condition, static_cast<unsigned>(timeoutMs));
}

// A schedule driven by a thread of its own, as the server's "Scheduler".
class ScheduleThread
{
public:
    ScheduleThread()
        : m_Thread(Zu::MakeFunctor<&Zu::CSchedule::ProcessSchedule>(&m_Schedule), "test-schedule",
                   Zu::CThread::GetPriority())
    {
        m_Thread.Run();
    }

    ~ScheduleThread()
    {
        m_Thread.Cancel();
    }

    Zu::CSchedule& Get()
    {
        return m_Schedule;
    }

private:
    Zu::CSchedule m_Schedule;
    Zu::CThread m_Thread;
};

// The fixtures committed with the media framework (see their README).
inline std::string FixturePath(const std::string& name)
{
    const char* root = std::getenv("QOR_SOURCE_DIR");
    if (root != nullptr)
    {
        return std::string(root) + "/platform/qor/tests/data/" + name;
    }
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../../../platform/qor/tests/data/" + name;
}

// The packets of a fixture, each a view of one buffer; empty when it cannot be read.
inline std::vector<Qor::TsPacket> ReadPackets(const std::string& name)
{
    std::vector<unsigned char> bytes;
    if (FILE* file = std::fopen(FixturePath(name).c_str(), "rb"))
    {
        unsigned char chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        {
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        std::fclose(file);
    }
    const Zu::CSlice<unsigned char> data = Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size());
    std::vector<Qor::TsPacket> packets;
    for (uint64_t at = 0; at + Qor::TsPacket::SIZE <= data.GetSize(); at += Qor::TsPacket::SIZE)
    {
        packets.emplace_back(data.SubSlice(at, Qor::TsPacket::SIZE));
    }
    return packets;
}

inline std::vector<unsigned char> Bytes(const Zu::CSlice<unsigned char>& slice)
{
    return std::vector<unsigned char>(slice.GetData(), slice.GetData() + slice.GetSize());
}

inline Zu::CSlice<unsigned char> Slice(const std::vector<unsigned char>& bytes)
{
    return Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size());
}

using StdoutCapture = TestSupport::StdoutCapture;

// What a unit carried: its bytes and times, kept after the unit is gone.
struct Unit_t
{
    std::vector<unsigned char> bytes;
    Qor::Pcr pts;
    Qor::Pcr dts;
    // For audio units from RTP: the codec information and rate they were wrapped with.
    bool wrapped = false;
    Qor::AudioCodecInfo_t info;
    unsigned long sampleRate = 0;
};

// Collects what an access-unit destination receives, from whichever thread delivers it.
class AuCollector
{
public:
    void OnVideo(const Qor::AccessUnit& unit)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Video.push_back(Record(unit));
        // Every unit must have been preceded by its information.
        m_VideoWithoutInfo += m_VideoInfoPending ? 0 : 1;
        m_VideoInfoPending = false;
    }
    void OnAudio(const Qor::AccessUnit& unit)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Audio.push_back(Record(unit));
    }
    void OnVideoInfo(const Qor::VideoCodecInfo_t& info)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_VideoInfos.push_back(info);
        m_VideoInfoPending = true;
    }
    void OnAudioInfo(const Qor::AudioCodecInfo_t& info)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_AudioInfos.push_back(info);
    }

    size_t VideoCount()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Video.size();
    }
    size_t AudioCount()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Audio.size();
    }
    std::vector<Unit_t> Video()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Video;
    }
    std::vector<Unit_t> Audio()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Audio;
    }
    std::vector<Qor::VideoCodecInfo_t> VideoInfos()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_VideoInfos;
    }
    std::vector<Qor::AudioCodecInfo_t> AudioInfos()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_AudioInfos;
    }
    size_t VideoWithoutInfo()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_VideoWithoutInfo;
    }

    // Subscribes or unsubscribes all four outputs of anything with the route's names.
    template <typename Producer>
    void Attach(Producer& producer)
    {
        producer.SubscribeVideoAccessUnit(Zu::MakeFunctor<&AuCollector::OnVideo>(this));
        producer.SubscribeAudioAccessUnit(Zu::MakeFunctor<&AuCollector::OnAudio>(this));
        producer.SubscribeVideoInfo(Zu::MakeFunctor<&AuCollector::OnVideoInfo>(this));
        producer.SubscribeAudioInfo(Zu::MakeFunctor<&AuCollector::OnAudioInfo>(this));
    }
    template <typename Producer>
    void Detach(Producer& producer)
    {
        producer.UnsubscribeVideoAccessUnit(Zu::MakeFunctor<&AuCollector::OnVideo>(this));
        producer.UnsubscribeAudioAccessUnit(Zu::MakeFunctor<&AuCollector::OnAudio>(this));
        producer.UnsubscribeVideoInfo(Zu::MakeFunctor<&AuCollector::OnVideoInfo>(this));
        producer.UnsubscribeAudioInfo(Zu::MakeFunctor<&AuCollector::OnAudioInfo>(this));
    }

private:
    static Unit_t Record(const Qor::AccessUnit& unit)
    {
        Unit_t record;
        record.bytes = Bytes(unit.GetData());
        record.pts = unit.GetPts();
        record.dts = unit.GetDts();
        if (const Qor::AudioAccessUnit* audio = dynamic_cast<const Qor::AudioAccessUnit*>(&unit))
        {
            record.wrapped = true;
            record.info = audio->GetCodecInfo();
            record.sampleRate = audio->GetSampleRate();
        }
        return record;
    }

    std::mutex m_Mutex;
    std::vector<Unit_t> m_Video;
    std::vector<Unit_t> m_Audio;
    std::vector<Qor::VideoCodecInfo_t> m_VideoInfos;
    std::vector<Qor::AudioCodecInfo_t> m_AudioInfos;
    bool m_VideoInfoPending = false;
    size_t m_VideoWithoutInfo = 0;
};

// Collects what a media-RTP destination receives, in arrival order per list.
class RtpCollector
{
public:
    void OnVideoRtp(const Qor::RtpPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_VideoRtp.emplace_back(
            Zu::CSlice<unsigned char>::CopyOf(packet.GetData().GetData(), packet.GetData().GetSize()));
    }
    void OnAudioRtp(const Qor::RtpPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_AudioRtp.emplace_back(
            Zu::CSlice<unsigned char>::CopyOf(packet.GetData().GetData(), packet.GetData().GetSize()));
    }
    void OnVideoRtcp(const Qor::RtcpPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_VideoRtcp.push_back(Bytes(packet.GetData()));
    }
    void OnAudioRtcp(const Qor::RtcpPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_AudioRtcp.push_back(Bytes(packet.GetData()));
    }

    std::vector<Qor::RtpPacket> VideoRtp()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_VideoRtp;
    }
    std::vector<Qor::RtpPacket> AudioRtp()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_AudioRtp;
    }
    std::vector<std::vector<unsigned char>> VideoRtcp()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_VideoRtcp;
    }
    std::vector<std::vector<unsigned char>> AudioRtcp()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_AudioRtcp;
    }

    template <typename Producer>
    void Attach(Producer& producer)
    {
        producer.SubscribeVideoRtpPacket(Zu::MakeFunctor<&RtpCollector::OnVideoRtp>(this));
        producer.SubscribeAudioRtpPacket(Zu::MakeFunctor<&RtpCollector::OnAudioRtp>(this));
        producer.SubscribeVideoRtcpPacket(Zu::MakeFunctor<&RtpCollector::OnVideoRtcp>(this));
        producer.SubscribeAudioRtcpPacket(Zu::MakeFunctor<&RtpCollector::OnAudioRtcp>(this));
    }
    template <typename Producer>
    void Detach(Producer& producer)
    {
        producer.UnsubscribeVideoRtpPacket(Zu::MakeFunctor<&RtpCollector::OnVideoRtp>(this));
        producer.UnsubscribeAudioRtpPacket(Zu::MakeFunctor<&RtpCollector::OnAudioRtp>(this));
        producer.UnsubscribeVideoRtcpPacket(Zu::MakeFunctor<&RtpCollector::OnVideoRtcp>(this));
        producer.UnsubscribeAudioRtcpPacket(Zu::MakeFunctor<&RtpCollector::OnAudioRtcp>(this));
    }

private:
    std::mutex m_Mutex;
    std::vector<Qor::RtpPacket> m_VideoRtp;
    std::vector<Qor::RtpPacket> m_AudioRtp;
    std::vector<std::vector<unsigned char>> m_VideoRtcp;
    std::vector<std::vector<unsigned char>> m_AudioRtcp;
};

// An H.264 access unit in the canonical byte-stream form (four-byte start codes): delimiter,
// parameter sets when `idr`, and one slice of `sliceSize` bytes whose content depends on `seed`
// (never two zero bytes in a row, so no start code appears inside).
inline std::vector<unsigned char> AvcUnit(bool idr, size_t sliceSize, unsigned char seed)
{
    std::vector<unsigned char> unit;
    auto nal = [&unit](std::initializer_list<unsigned char> bytes)
    {
        unit.insert(unit.end(), {0x00, 0x00, 0x00, 0x01});
        unit.insert(unit.end(), bytes);
    };
    nal({0x09, 0xF0});
    if (idr)
    {
        nal({0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8});
        nal({0x68, 0xCE, 0x3C, 0x80});
    }
    unit.insert(unit.end(), {0x00, 0x00, 0x00, 0x01, static_cast<unsigned char>(idr ? 0x65 : 0x41)});
    for (size_t i = 0; i < sliceSize; ++i)
    {
        unit.push_back(static_cast<unsigned char>(0x10 + ((i * 7 + seed) % 0xE0)));
    }
    return unit;
}

// The audio information an AAC stream of the fixtures announces after demultiplexing.
inline Qor::AudioCodecInfo_t AacInfo(Qor::AudioCodecInfo_t::Codec_e codec, uint32_t rate, uint32_t layout)
{
    Qor::AudioCodecInfo_t info;
    info.codec = codec;
    info.sampleRate = rate;
    info.channel = layout;
    info.bitsPerSample = Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16;
    return info;
}
} // namespace ConversionTest

#endif
