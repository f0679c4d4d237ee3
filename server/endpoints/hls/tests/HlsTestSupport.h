#pragma once
// Helpers of the HLS source tests: a recording HLS input registered under the media plug-in's
// key (the worker's calls are what these tests check; the real input is tested with real peers
// in the plug-in's and the end-to-end tests), and temporary push-buffer trees.

#include "QorHlsTsInput.h"
#include "QorPlugin.h"
#include "QorPluginFactory.h"

#include "TestSupport/TempDir.h"
#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace HlsTest
{
// Every call the worker makes on any fake input, "<input number> <call>", in order.
class Journal
{
public:
    static Journal& Get()
    {
        static Journal journal;
        return journal;
    }
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.push_back(line);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> lines;
        lines.swap(m_Lines);
        return lines;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

class FakeHlsInput : public Qor::HlsTsInput
{
public:
    FakeHlsInput()
        : m_Number(++Counter())
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Last() = this;
        Add("new");
    }
    ~FakeHlsInput() override
    {
        StopDelivery();
        Add("delete");
        std::lock_guard<std::mutex> lock(Mutex());
        if (Last() == this)
        {
            Last() = nullptr;
        }
    }

    // The newest input still alive (tests run the worker on their own thread).
    static FakeHlsInput* Newest()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return Last();
    }

    void Start() override
    {
        Add("Start");
        if (Threaded())
        {
            StopDelivery();
            m_Quit.store(false);
            m_Thread = std::thread([this] {
                while (!m_Quit.load())
                {
                    Deliver(7);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }
    }
    void Stop() override
    {
        Add("Stop");
        StopDelivery();
    }
    // Inputs made from now on deliver packets from a thread of their own while started.
    static std::atomic<bool>& Threaded()
    {
        static std::atomic<bool> threaded{false};
        return threaded;
    }
    void Subscribe(const Zu::CFunctor<void(const Qor::TsPacket&)>& functor) override
    {
        Add("Subscribe");
        TsInput::Subscribe(functor);
    }
    void Unsubscribe(const Zu::CFunctor<void(const Qor::TsPacket&)>& functor) override
    {
        Add("Unsubscribe");
        TsInput::Unsubscribe(functor);
    }
    bool Configure(const Qor::HlsInputConfig_t& config) override
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_Config = config;
        Add("Configure " + config.url + " profile=" + config.currentProfileLocation + " host=" +
            config.replacedHostName);
        return !config.url.empty();
    }
    Qor::HlsInputStatus_t GetStatus(bool) override
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        return m_Status;
    }
    Qor::HlsInputProfileList_t GetProfileList() override
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        return m_Profiles;
    }
    Qor::HlsInputConfig_t GetConfig() override
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        return m_Config;
    }
    uint64_t GetQueuedPackets() override
    {
        return 0;
    }
    void SetRealTimeDelivery(bool realTime) override
    {
        Add(std::string("SetRealTimeDelivery ") + (realTime ? "1" : "0"));
    }
    void SetMaxQueueSize(uint64_t packets) override
    {
        Add("SetMaxQueueSize " + std::to_string(packets));
    }

    void SetStatus(Qor::HlsStatus_e status, Qor::HlsCryptoMode_e crypto = Qor::HLS_CRYPTO_MODE_NONE)
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_Status.status = status;
        m_Status.cryptoMode = crypto;
    }
    void SetProfiles(const Qor::HlsInputProfileList_t& profiles)
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_Profiles = profiles;
    }
    // Delivers packets as the input's thread would (and counts them for the bitrate).
    void Deliver(size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            Zu::CSlice<unsigned char> bytes(188);
            std::fill(bytes.GetData(), bytes.GetData() + 188, 0xFF);
            bytes.GetData()[0] = 0x47;
            SendPacket(Qor::TsPacket(bytes));
        }
    }
    int Number() const
    {
        return m_Number;
    }

private:
    static int& Counter()
    {
        static int counter = 0;
        return counter;
    }
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static FakeHlsInput*& Last()
    {
        static FakeHlsInput* last = nullptr;
        return last;
    }
    void StopDelivery()
    {
        m_Quit.store(true);
        if (m_Thread.joinable())
        {
            m_Thread.join();
        }
    }
    void Add(const std::string& call)
    {
        Journal::Get().Add(std::to_string(m_Number) + " " + call);
    }

    const int m_Number;
    std::mutex m_StateMutex;
    Qor::HlsInputConfig_t m_Config;
    Qor::HlsInputStatus_t m_Status;
    Qor::HlsInputProfileList_t m_Profiles;
    std::atomic<bool> m_Quit{true};
    std::thread m_Thread;
};

// The fake takes the media plug-in's key (after the real plug-in, when built, was loaded, so
// nothing replaces the fake later); with `present` false the key has no HLS input at all.
inline void UseFakeInput(bool present = true)
{
    Qor::Plugin::Instance().Initialize("ffmpeg");
    static Qor::PluginRegistrar<Qor::HlsTsInput, FakeHlsInput> registrar("ffmpeg");
    Qor::PluginFactory<Qor::HlsTsInput>::Instance().Register("ffmpeg", present ? &registrar : nullptr);
}

// A fresh directory below /tmp, removed with everything in it.
class TempDir : public TestSupport::TempDir
{
public:
    TempDir()
        : TestSupport::TempDir("qor-hls")
    {
    }
};

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

inline bool IsDirectory(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
} // namespace HlsTest
