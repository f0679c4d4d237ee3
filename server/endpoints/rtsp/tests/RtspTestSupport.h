#pragma once
// Helpers of the RTSP source tests: a recording RTSP input registered under the media plug-in's
// key (the real input is tested against a real RTSP server in the plug-in's and the end-to-end
// tests), and the units a subscriber receives.

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorPlugin.h"
#include "QorPluginFactory.h"
#include "QorRtspInput.h"

#include "ZuDelegate.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace RtspTest
{
// Every call on any fake input, "<input number> <call>", in order.
inline std::vector<std::string>& JournalLines()
{
    static std::vector<std::string> lines;
    return lines;
}

inline std::mutex& JournalMutex()
{
    static std::mutex mutex;
    return mutex;
}

inline std::vector<std::string> TakeJournal()
{
    std::lock_guard<std::mutex> lock(JournalMutex());
    std::vector<std::string> lines;
    lines.swap(JournalLines());
    return lines;
}

// The calls without the input numbers.
inline std::vector<std::string> Calls(const std::vector<std::string>& lines)
{
    std::vector<std::string> calls;
    for (const std::string& line : lines)
    {
        calls.push_back(line.substr(line.find(' ') + 1));
    }
    return calls;
}

class FakeRtspInput : public Qor::RtspInput
{
public:
    FakeRtspInput()
        : m_Number(++Counter())
    {
        Newest() = this;
        Add("new");
    }
    ~FakeRtspInput() override
    {
        Add("delete");
        if (Newest() == this)
        {
            Newest() = nullptr;
        }
    }

    static FakeRtspInput*& Newest()
    {
        static FakeRtspInput* newest = nullptr;
        return newest;
    }

    bool Start() override
    {
        Add("Start");
        return true;
    }
    void Stop() override
    {
        Add("Stop");
    }
    bool Configure(const Qor::RtspInputConfig_t& config) override
    {
        m_Config = config;
        Add("Configure " + config.url + " mode=" + std::to_string(config.transportMode) + " timeout=" +
            std::to_string(config.timeoutMs));
        return true;
    }
    void SubscribeVideo(const VideoFunctor_t& functor) override
    {
        Add("SubscribeVideo");
        m_Video.Subscribe(functor);
    }
    void UnsubscribeVideo(const VideoFunctor_t& functor) override
    {
        Add("UnsubscribeVideo");
        m_Video.Unsubscribe(functor);
    }
    void SubscribeAudio(const AudioFunctor_t& functor) override
    {
        Add("SubscribeAudio");
        m_Audio.Subscribe(functor);
    }
    void UnsubscribeAudio(const AudioFunctor_t& functor) override
    {
        Add("UnsubscribeAudio");
        m_Audio.Unsubscribe(functor);
    }

    void Video(const Qor::VideoCodecInfo_t& info, const Qor::AccessUnit& unit)
    {
        AddBytes(unit.GetSize());
        m_Video(info, unit);
    }
    void Audio(const Qor::AudioCodecInfo_t& info, const Qor::AccessUnit& unit)
    {
        AddBytes(unit.GetSize());
        m_Audio(info, unit);
    }
    const Qor::RtspInputConfig_t& GetConfig() const
    {
        return m_Config;
    }

private:
    static int& Counter()
    {
        static int counter = 0;
        return counter;
    }
    void Add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(JournalMutex());
        JournalLines().push_back(std::to_string(m_Number) + " " + call);
    }

    const int m_Number;
    Qor::RtspInputConfig_t m_Config;
    Zu::CDelegate<void(const Qor::VideoCodecInfo_t&, const Qor::AccessUnit&)> m_Video;
    Zu::CDelegate<void(const Qor::AudioCodecInfo_t&, const Qor::AccessUnit&)> m_Audio;
};

// The fake takes the media plug-in's key; with `present` false the key has no RTSP input.
inline void UseFakeInput(bool present = true)
{
    Qor::Plugin::Instance().Initialize("ffmpeg");
    static Qor::PluginRegistrar<Qor::RtspInput, FakeRtspInput> registrar("ffmpeg");
    Qor::PluginFactory<Qor::RtspInput>::Instance().Register("ffmpeg", present ? &registrar : nullptr);
}

// A unit over a copy of the bytes.
inline Qor::AccessUnit Unit(const std::vector<unsigned char>& bytes, uint64_t pts, uint64_t dts = 0)
{
    Zu::CSlice<unsigned char> data(bytes.size());
    memcpy(data.GetData(), bytes.data(), bytes.size());
    Qor::Pcr dtsValue;
    if (dts != 0)
    {
        dtsValue = Qor::Pcr(dts, 0);
    }
    return Qor::AccessUnit(data, Qor::Pcr(pts, 0), dtsValue);
}

// What reaches the subscribers of a worker or a record.
struct Units
{
    void OnVideo(const Qor::AccessUnit& unit)
    {
        video.emplace_back(unit.GetData().GetData(), unit.GetData().GetData() + unit.GetSize());
        videoPts.push_back(unit.GetPts().GetBase());
        videoDts.push_back(unit.GetDecodingTime().GetBase());
    }
    void OnAudio(const Qor::AccessUnit& unit)
    {
        audio.emplace_back(unit.GetData().GetData(), unit.GetData().GetData() + unit.GetSize());
    }
    void OnVideoInfo(const Qor::VideoCodecInfo_t& info)
    {
        videoInfos.push_back(info.codec);
    }
    void OnAudioInfo(const Qor::AudioCodecInfo_t& info)
    {
        audioInfos.push_back(info.codec);
    }
    std::vector<std::vector<unsigned char>> video;
    std::vector<uint64_t> videoPts;
    std::vector<uint64_t> videoDts;
    std::vector<std::vector<unsigned char>> audio;
    std::vector<int> videoInfos;
    std::vector<int> audioInfos;
};
} // namespace RtspTest
