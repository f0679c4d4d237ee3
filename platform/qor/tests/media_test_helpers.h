#ifndef QOR_MEDIA_TEST_HELPERS_H
#define QOR_MEDIA_TEST_HELPERS_H

// Shared pieces of the demultiplexer, generator, packetizer and seamless tests: a schedule
// with its own driving thread, polling waits, and a small follower that wires a TsContainer to
// the defragmenters the way the route does (first program, first video and first ADTS stream).

#include "QorTestData.h"

#include "QorDefragmenter.h"
#include "QorTsContainer.h"

#include "ZuSchedule.h"
#include "ZuThread.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace QorTest
{
// A schedule driven by a thread of its own, as the route's "TsContainer-schedule".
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

// Polls until the predicate holds or a generous limit passes; the result is the predicate's.
inline bool WaitFor(const std::function<bool()>& predicate, int seconds = 60)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::vector<unsigned char> Bytes(const Qor::AccessUnit& unit)
{
    return std::vector<unsigned char>(unit.GetData().begin(), unit.GetData().end());
}

// What a demultiplexed stream gave: units (kept as they came) and the program maps announced.
struct Demuxed
{
    std::mutex m_Mutex;
    std::vector<std::map<unsigned int, Qor::Program>> m_Maps;
    std::vector<Qor::AccessUnit> m_Video;
    std::vector<Qor::AccessUnit> m_Audio;
    std::vector<uint32_t> m_AudioKinds; // 1 when the unit was an AdtsFrame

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
    size_t MapCount()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Maps.size();
    }
};

// Follows the first program of every map announced: its first H.264/H.265 stream and its first
// ADTS stream, through the framework defragmenters.
class Follower
{
public:
    Follower(Qor::TsContainer& container, Demuxed& out)
        : m_Container(container)
        , m_Out(out)
    {
        m_Avc.Subscribe(Zu::MakeFunctor<&Follower::OnVideo>(this));
        m_Hevc.Subscribe(Zu::MakeFunctor<&Follower::OnVideo>(this));
        m_Adts.Subscribe(Zu::MakeFunctor<&Follower::OnAudio>(this));
        m_Container.SubscribeProgramMap(Zu::MakeFunctor<&Follower::OnMap>(this));
    }

    ~Follower()
    {
        m_Container.UnsubscribeProgramMap(Zu::MakeFunctor<&Follower::OnMap>(this));
        TearDown();
    }

    // The video unit still open at the end of a recording.
    void Flush()
    {
        m_Avc.Flush();
        m_Hevc.Flush();
    }

private:
    void TearDown()
    {
        for (const auto& sub : m_Subscribed)
        {
            m_Container.UnsubscribeFragment(sub.first, sub.second.first, sub.second.second);
        }
        m_Subscribed.clear();
    }

    void OnMap(const std::map<unsigned int, Qor::Program>& map)
    {
        {
            std::lock_guard<std::mutex> lock(m_Out.m_Mutex);
            m_Out.m_Maps.push_back(map);
        }
        TearDown();
        if (map.empty())
        {
            return;
        }
        const Qor::Program& program = map.begin()->second;
        bool video = false;
        bool audio = false;
        for (const Qor::Program::Stream_t& stream : program.streams)
        {
            Qor::Defragmenter* target = nullptr;
            if (!video && stream.kind == Qor::Program::STREAM_KIND_H264)
            {
                target = &m_Avc;
                video = true;
            }
            else if (!video && stream.kind == Qor::Program::STREAM_KIND_H265)
            {
                target = &m_Hevc;
                video = true;
            }
            else if (!audio && stream.kind == Qor::Program::STREAM_KIND_AAC_ADTS)
            {
                target = &m_Adts;
                audio = true;
            }
            if (target != nullptr)
            {
                Qor::TsContainer::FragmentFunctor_t functor =
                    Zu::MakeFunctor<&Qor::Defragmenter::PutFragment>(target);
                m_Container.SubscribeFragment(program.programNumber, stream.pid, functor);
                m_Subscribed.push_back({program.programNumber, {stream.pid, functor}});
            }
        }
    }

    void OnVideo(const Qor::AccessUnit& unit)
    {
        std::lock_guard<std::mutex> lock(m_Out.m_Mutex);
        m_Out.m_Video.push_back(unit);
    }

    void OnAudio(const Qor::AccessUnit& unit)
    {
        std::lock_guard<std::mutex> lock(m_Out.m_Mutex);
        m_Out.m_Audio.push_back(unit);
        m_Out.m_AudioKinds.push_back(dynamic_cast<const Qor::AdtsFrame*>(&unit) != nullptr ? 1 : 0);
    }

    Qor::TsContainer& m_Container;
    Demuxed& m_Out;
    Qor::AvcDefragmenter m_Avc;
    Qor::HevcDefragmenter m_Hevc;
    Qor::AdtsDefragmenter m_Adts;
    std::vector<std::pair<unsigned int, std::pair<unsigned int, Qor::TsContainer::FragmentFunctor_t>>> m_Subscribed;
};

// A hook that keeps every packet, as the route's.
struct KeepHook
{
    bool Hook(const Qor::TsPacket&, Qor::TsPacket&)
    {
        return false;
    }
};

// Demultiplexes the packets on a schedule thread and waits until every packet has been
// worked through (a marker packet at the end comes back through the hook).
class Demux
{
public:
    explicit Demux(Demuxed& out, bool followPsi = true)
        : m_Schedule()
        , m_Container(m_Schedule.Get(), Zu::MakeFunctor<&Demux::Hook>(this), false, followPsi, true)
        , m_Follower(m_Container, out)
    {
    }

    void Run(const std::vector<Qor::TsPacket>& packets)
    {
        for (const Qor::TsPacket& packet : packets)
        {
            m_Container.PutPacket(packet);
        }
        Settle();
    }

    // Waits until everything queued so far has been demultiplexed.
    bool Settle()
    {
        unsigned char marker[188] = {0x47, 0x1F, 0xFE, 0x10};
        const uint64_t target = ++m_MarkersSent;
        m_Container.PutPacket(Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(marker, sizeof(marker))));
        return WaitFor([&] {
            std::lock_guard<std::mutex> lock(m_Mutex);
            return m_MarkersSeen >= target;
        });
    }

    void Flush()
    {
        m_Follower.Flush();
    }

    Qor::TsContainer& Container()
    {
        return m_Container;
    }

    std::function<bool(const Qor::TsPacket&, Qor::TsPacket&)> m_Hook;

private:
    bool Hook(const Qor::TsPacket& packet, Qor::TsPacket& replacement)
    {
        if (packet.GetPid() == 0x1FFE && packet.IsValid() && packet.GetBytes()[3] == 0x10)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_MarkersSeen;
            return false;
        }
        return m_Hook ? m_Hook(packet, replacement) : false;
    }

    // Declared first so that they outlive the container that calls the hook.
    std::mutex m_Mutex;
    uint64_t m_MarkersSeen = 0;
    uint64_t m_MarkersSent = 0;
    ScheduleThread m_Schedule;
    Qor::TsContainer m_Container;
    Follower m_Follower;
};
} // namespace QorTest

#endif
