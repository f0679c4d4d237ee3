/*
 * Test doubles for the RTMP destination code: FakeRtmpOutput is an RTMP output that records its
 * creation, deletion and configuration as numbered lines in one process-wide journal, and counts
 * what it is given. All instances share the Shared_t returned by State(), under its mutex: the set
 * of live outputs, the newest one, the journal and the counters. Tests install the fake with
 * UseFakeOutput, drive the code under test, then read the journal with TakeJournal and Calls and
 * check lateCalls. Unit builds a zero-filled access unit of a given size.
 */
#pragma once
// Helpers of the RTMP destination tests: a recording RTMP output registered under the media
// plug-in's key (the real output is tested against an RTMP receiver in the plug-in's and the
// end-to-end tests). It also notices a call made on an output after its deletion began.

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorPlugin.h"
#include "QorPluginFactory.h"
#include "QorRtmpOutput.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace RtmpTest
{
class FakeRtmpOutput : public Qor::RtmpOutput
{
public:
    // The number comes from the shared atomic counter, so the first output made in the process is
    // 1 and numbers are never reused across tests.
    FakeRtmpOutput()
        : m_Number(++State().counter)
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().alive.insert(this);
        State().newest = this;
        State().journal.push_back(std::to_string(m_Number) + " new");
    }
    ~FakeRtmpOutput() override
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        // Removing itself from the live set first means any call that runs while or after the
        // destructor runs is counted in lateCalls by Use().
        State().alive.erase(this);
        // Only the newest output clears the pointer, so deleting an older output while a newer one
        // lives leaves Newest() unchanged.
        if (State().newest == this)
        {
            State().newest = nullptr;
        }
        State().journal.push_back(std::to_string(m_Number) + " delete");
    }

    // Reports what Drop has added, letting a test make the output look as if it lost units.
    uint64_t GetDroppedUnits() override
    {
        return m_Dropped.load();
    }
    void PutVideoAccessUnit(const Qor::AccessUnit&) override
    {
        Use();
        ++m_Video;
    }
    void PutAudioAccessUnit(const Qor::AccessUnit&) override
    {
        Use();
        ++m_Audio;
    }
    void PutVideoInfo(Qor::VideoCodecInfo_t info) override
    {
        Use();
        m_VideoInfos.push_back(info.codec);
    }
    void PutAudioInfo(const Qor::AudioCodecInfo_t& info) override
    {
        Use();
        m_AudioInfos.push_back(info.codec);
    }
    bool Configure(const Qor::RtmpOutputConfig_t& config) override
    {
        Use();
        m_Config = config;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            State().journal.push_back(std::to_string(m_Number) + " Configure " + config.common.url + " nic=" +
                                      config.common.nicName + " user=" + config.userName + " password=" +
                                      config.password);
        }
        return config.common.url.compare(0, 7, "rtmp://") == 0;
    }

    void Drop(uint64_t units)
    {
        m_Dropped.fetch_add(units);
    }

    struct Shared_t
    {
        std::mutex mutex;
        std::set<const FakeRtmpOutput*> alive;
        FakeRtmpOutput* newest = nullptr;
        std::vector<std::string> journal;
        std::atomic<int> counter{0};
        // Calls on an output that was already being deleted.
        std::atomic<int> lateCalls{0};
    };
    static Shared_t& State()
    {
        static Shared_t state;
        return state;
    }
    // Swapping under the lock hands back every line so far and leaves the journal empty for the
    // next check.
    static std::vector<std::string> TakeJournal()
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        std::vector<std::string> lines;
        lines.swap(State().journal);
        return lines;
    }
    static FakeRtmpOutput* Newest()
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        return State().newest;
    }

    std::atomic<uint64_t> m_Video{0};
    std::atomic<uint64_t> m_Audio{0};
    std::vector<int> m_VideoInfos;
    std::vector<int> m_AudioInfos;
    Qor::RtmpOutputConfig_t m_Config;

private:
    // Counts a call as late when this output is no longer in the live set.
    void Use()
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        if (State().alive.count(this) == 0)
        {
            ++State().lateCalls;
        }
    }

    const int m_Number;
    std::atomic<uint64_t> m_Dropped{0};
};

// The calls without the output numbers.
inline std::vector<std::string> Calls(const std::vector<std::string>& lines)
{
    std::vector<std::string> calls;
    for (const std::string& line : lines)
    {
        // Drops the output number and its space, e.g. "3 delete" becomes "delete"; a line with no
        // space gives npos + 1 == 0 and is kept whole.
        calls.push_back(line.substr(line.find(' ') + 1));
    }
    return calls;
}

// The fake takes the media plug-in's key; with `present` false the key has no RTMP output.
inline void UseFakeOutput(bool present = true)
{
    Qor::Plugin::Instance().Initialize("ffmpeg");
    // The registrar is static, so every call registers the same object; calling again with true
    // restores the fake after a call with false.
    static Qor::PluginRegistrar<Qor::RtmpOutput, FakeRtmpOutput> registrar("ffmpeg");
    Qor::PluginFactory<Qor::RtmpOutput>::Instance().Register("ffmpeg", present ? &registrar : nullptr);
}

inline Qor::AccessUnit Unit(size_t size)
{
    // The bytes are zeroed so every unit has the same content whatever its size.
    Zu::CSlice<unsigned char> data(size);
    memset(data.GetData(), 0, size);
    return Qor::AccessUnit(data, Qor::Pcr(0, 0));
}
} // namespace RtmpTest
