#ifndef IPMX_TEST_SUPPORT_H
#define IPMX_TEST_SUPPORT_H

// Helpers of the IPMX plug-in tests: a network output that keeps the frames it is given (and
// can hold the sender inside SendFrame), a reader of those frames, the committed fixtures and
// their units, and the processor time of one thread of this process.

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorDefragmenter.h"
#include "QorEthFrame.h"
#include "QorNetOutput.h"
#include "QorNetTools.h"
#include "QorTsContainer.h"
#include "QorTsPacket.h"

#include "ZuSchedule.h"
#include "ZuSlice.h"
#include "ZuTime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace IpmxTest
{
typedef std::vector<unsigned char> Bytes;

// One frame as the output got it, with what its headers say.
struct Frame_t
{
    Bytes m_Bytes;
    uint64_t m_SendTime = 0; // the frame's send time, µs of the monotonic clock
    uint64_t m_HandedAt = 0; // when SendFrame was called, the same clock
    Zu::CMacAddress m_DestinationMac;
    Zu::CMacAddress m_SourceMac;
    Zu::CIpAddress m_SourceIp;
    Zu::CIpAddress m_DestinationIp;
    uint16_t m_SourcePort = 0;
    uint16_t m_DestinationPort = 0;
    bool m_ChecksumsValid = false;
    Bytes m_Payload; // the UDP payload: the RTP or RTCP packet

    bool IsRtcp() const
    {
        return m_Payload.size() >= 2 && m_Payload[1] >= 200 && m_Payload[1] <= 204;
    }
};

// A configured network output keeping copies of its frames. Close() holds every later
// SendFrame until Open(); Blocked() tells whether a sender waits there.
class CaptureOutput : public Qor::NetOutputIf
{
public:
    CaptureOutput()
    {
        SetConfigState(CONFIG_STATE_CONFIGURED);
    }

    ~CaptureOutput() override
    {
        Open();
        SetConfigState(CONFIG_STATE_GOING_AWAY);
    }

    void SendFrame(const Qor::EthFrame& frame) override
    {
        Frame_t copy;
        copy.m_SendTime = frame.GetTimestamp();
        copy.m_HandedAt = Zu::Time::GetTicks1M();
        copy.m_Bytes.assign(frame.GetData().begin(), frame.GetData().end());
        copy.m_DestinationMac = frame.GetDestinationMac();
        copy.m_SourceMac = frame.GetSourceMac();
        const Qor::IpPacket ip = frame.GetIpPacket();
        if (ip.IsValid() && ip.IsUdp())
        {
            copy.m_SourceIp = ip.GetSourceIp();
            copy.m_DestinationIp = ip.GetDestinationIp();
            copy.m_SourcePort = ip.GetUdpSourcePort();
            copy.m_DestinationPort = ip.GetUdpDestinationPort();
            copy.m_ChecksumsValid = ip.IsHeaderChecksumValid() && ip.IsUdpChecksumValid();
            copy.m_Payload.assign(ip.GetUdpPayload(), ip.GetUdpPayload() + ip.GetUdpPayloadSize());
        }
        std::unique_lock<std::mutex> lock(m_Mutex);
        ++m_Waiting;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Open; });
        --m_Waiting;
        m_Frames.push_back(copy);
        m_Changed.notify_all();
    }

    void ConfigureIf(const std::string&) override
    {
    }
    void SetTimeout(unsigned long) override
    {
    }
    void SetSocketSendBufferSize(int) override
    {
    }

    void Close()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Open = false;
    }

    void Open()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Open = true;
        m_Changed.notify_all();
    }

    // Waits (up to the limit) until a sender is held in SendFrame.
    bool WaitBlocked(int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_Waiting != 0; });
    }

    // Waits (up to the limit) until at least `count` frames arrived.
    bool WaitFrames(size_t count, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_Frames.size() >= count; });
    }

    std::vector<Frame_t> Frames()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Frames;
    }

    void ClearFrames()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Frames.clear();
    }

    void SetState(ConfigState_e state)
    {
        SetConfigState(state);
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Open = true;
    int m_Waiting = 0;
    std::vector<Frame_t> m_Frames;
};

inline Qor::AudioCodecInfo_t AudioInfo(Qor::AudioCodecInfo_t::Codec_e codec, uint32_t rate, uint32_t layout,
                                       Qor::AudioCodecInfo_t::AudioBitsPerSample_e bits)
{
    Qor::AudioCodecInfo_t info;
    info.codec = codec;
    info.sampleRate = rate;
    info.channel = layout;
    info.bitsPerSample = bits;
    return info;
}

inline Zu::CSlice<unsigned char> Slice(const Bytes& bytes)
{
    return Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size());
}

inline Bytes BytesOf(const Zu::CSlice<unsigned char>& slice)
{
    return Bytes(slice.begin(), slice.end());
}

// A committed fixture: plugins/ipmx/tests/data, or the framework's platform/qor/tests/data.
inline std::string FixturePath(const std::string& name, bool framework = false)
{
    const char* root = std::getenv("QOR_SOURCE_DIR");
    const std::string folder = framework ? "/platform/qor/tests/data/" : "/plugins/ipmx/tests/data/";
    if (root != nullptr)
    {
        return std::string(root) + folder + name;
    }
    const std::string here = __FILE__;
    const std::string top = here.substr(0, here.rfind("/plugins/"));
    return top + folder + name;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The PES fragments of the first stream of a kind in a transport-stream file, demultiplexed on
// the calling thread.
inline std::vector<Qor::Fragment> Fragments(const std::string& path, uint32_t kind)
{
    struct Collector
    {
        Qor::TsContainer* m_Container = nullptr;
        uint32_t m_Kind = 0;
        bool m_Subscribed = false;
        std::vector<Qor::Fragment> m_Fragments;

        void OnMap(const std::map<unsigned int, Qor::Program>& map)
        {
            for (const auto& program : map)
            {
                for (const Qor::Program::Stream_t& stream : program.second.streams)
                {
                    if (!m_Subscribed && stream.kind == m_Kind)
                    {
                        m_Container->SubscribeFragment(program.first, stream.pid,
                                                       Zu::MakeFunctor<&Collector::OnFragment>(this));
                        m_Subscribed = true;
                    }
                }
            }
        }
        void OnFragment(const Qor::Fragment& fragment)
        {
            // The fragment views a packet of the file; keep a copy of its bytes.
            Qor::Fragment copy(Zu::CSlice<unsigned char>::CopyOf(fragment.GetData().GetData(), fragment.GetSize()),
                               fragment.GetPts(), fragment.GetFlags());
            copy.SetDts(fragment.GetDts());
            m_Fragments.push_back(copy);
        }
    };
    struct KeepAll
    {
        bool Hook(const Qor::TsPacket&, Qor::TsPacket&)
        {
            return false;
        }
    };
    const Bytes file = ReadFile(path);
    Zu::CSchedule schedule;
    KeepAll keep;
    Qor::TsContainer container(schedule, Zu::MakeFunctor<&KeepAll::Hook>(&keep), false, false, true);
    Collector collector;
    collector.m_Container = &container;
    collector.m_Kind = kind;
    container.SubscribeProgramMap(Zu::MakeFunctor<&Collector::OnMap>(&collector));
    const Zu::CSlice<unsigned char> all = Slice(file);
    for (uint64_t pos = 0; pos + Qor::TsPacket::SIZE <= all.GetSize(); pos += Qor::TsPacket::SIZE)
    {
        container.PutPacket(Qor::TsPacket(all.SubSlice(pos, Qor::TsPacket::SIZE)));
        if (pos % (Qor::TsPacket::SIZE * 512) == 0)
        {
            container.ProcessPackets();
        }
    }
    container.ProcessPackets();
    container.UnsubscribeProgramMap(Zu::MakeFunctor<&Collector::OnMap>(&collector));
    return collector.m_Fragments;
}

// The video and audio units of a transport-stream file with H.264 or H.265 and ADTS audio, as
// the framework's defragmenters cut them (the kinds kept).
struct Units_t
{
    std::vector<std::shared_ptr<Qor::AccessUnit>> m_Video;
    std::vector<std::shared_ptr<Qor::AccessUnit>> m_Audio;

    void OnVideo(const Qor::AccessUnit& unit)
    {
        m_Video.emplace_back(unit.Clone());
    }
    void OnAudio(const Qor::AccessUnit& unit)
    {
        m_Audio.emplace_back(unit.Clone());
    }
};

inline Units_t ReadUnits(const std::string& path, bool hevc)
{
    Units_t units;
    std::unique_ptr<Qor::VideoDefragmenter> video;
    if (hevc)
    {
        video.reset(new Qor::HevcDefragmenter());
    }
    else
    {
        video.reset(new Qor::AvcDefragmenter());
    }
    Qor::AdtsDefragmenter audio;
    video->Subscribe(Zu::MakeFunctor<&Units_t::OnVideo>(&units));
    audio.Subscribe(Zu::MakeFunctor<&Units_t::OnAudio>(&units));
    const uint32_t kind = hevc ? Qor::Program::STREAM_KIND_H265 : Qor::Program::STREAM_KIND_H264;
    for (const Qor::Fragment& fragment : Fragments(path, kind))
    {
        video->PutFragment(fragment);
    }
    video->Flush();
    for (const Qor::Fragment& fragment : Fragments(path, Qor::Program::STREAM_KIND_AAC_ADTS))
    {
        audio.PutFragment(fragment);
    }
    video->Unsubscribe(Zu::MakeFunctor<&Units_t::OnVideo>(&units));
    audio.Unsubscribe(Zu::MakeFunctor<&Units_t::OnAudio>(&units));
    return units;
}

// The MAC address of an interface of the calling thread's network namespace.
inline Zu::CMacAddress InterfaceMac(const std::string& name)
{
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ioctl(fd, SIOCGIFHWADDR, &request);
    close(fd);
    unsigned long value = 0;
    for (int i = 0; i < 6; ++i)
    {
        value = (value << 8) | static_cast<unsigned char>(request.ifr_hwaddr.sa_data[i]);
    }
    return Zu::CMacAddress(value);
}

// Processor time (ns) used so far by the thread of this process whose name is `name` (the
// first 15 characters, as the system keeps them); -1 when there is no such thread.
inline int64_t ThreadCpuNs(const std::string& name)
{
    const std::string wanted = name.substr(0, 15);
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
    {
        return -1;
    }
    int64_t result = -1;
    while (dirent* entry = readdir(dir))
    {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..")
        {
            continue;
        }
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != wanted)
        {
            continue;
        }
        // The per-thread processor clock of a thread of this process (the kernel's encoding of
        // CPUCLOCK_SCHED for a thread id).
        const pid_t id = static_cast<pid_t>(std::atol(tid.c_str()));
        const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned int>(id) << 3) | 6);
        timespec used;
        if (clock_gettime(clock, &used) == 0)
        {
            result = static_cast<int64_t>(used.tv_sec) * 1000000000LL + used.tv_nsec;
        }
        break;
    }
    closedir(dir);
    return result;
}
} // namespace IpmxTest

#endif
