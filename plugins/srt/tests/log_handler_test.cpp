// libsrt calls the plug-in's log handler while it holds its logger's lock, and the handler then
// takes the plug-in's registry lock; a module made or ended sets the handler in libsrt, which
// takes the logger's lock. Those two must never wait for each other, or a module made or ended
// (at shutdown) while libsrt logs a wrong passphrase hangs for good.
//
// The probe holds libsrt's thread inside the handler, with the logger's lock, until a module
// that ends is about to set the handler; then both go on. With the registry lock taken where
// the handler is set (as it was), that is a deadlock every time, which the watchdog turns into
// a failure.

#include "SrtTestSupport.h"

#include "TestSupport/EndsWithin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

using namespace SrtTest;

namespace
{
struct Meeting
{
    std::mutex mutex;
    std::condition_variable changed;
    bool handlerHeld = false;
    bool handlerSet = false;
};

Meeting* s_Meeting = nullptr;

void HoldTheFirstHandler(const char* point)
{
    Meeting& meeting = *s_Meeting;
    std::unique_lock<std::mutex> lock(meeting.mutex);
    if (std::strcmp(point, "set log handler") == 0)
    {
        meeting.handlerSet = true;
        meeting.changed.notify_all();
        return;
    }
    if (meeting.handlerHeld)
    {
        return;
    }
    meeting.handlerHeld = true;
    meeting.changed.notify_all();
    // Bounded, so that a module that never comes does not hold libsrt for good.
    meeting.changed.wait_for(lock, std::chrono::seconds(10), [&] { return meeting.handlerSet; });
}

// A failure when `work` has not ended in time (the process then ends at once: its threads wait
// for each other for good).
void WithinOrFail(const char* what, const std::function<void()>& work, int ms = 10000)
{
    TestSupport::EndsWithin(std::string(what) + " did not end: the log handler and the module wait for each other",
                            work, std::chrono::milliseconds(ms));
}

class SrtLogHandler : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // libsrt stays started while modules come and go.
        srt_startup();
        s_Meeting = &m_Meeting;
    }
    void TearDown() override
    {
        HaivisionSrtSocketBase::s_Probe = nullptr;
        s_Meeting = nullptr;
        srt_cleanup();
    }

    // A listener with one passphrase and a caller with another: libsrt reports each attempt in
    // its log, on the listener's thread, and the caller tries again and again.
    void StartWrongPassphrase()
    {
        m_Port = FreeUdpPort();
        m_Input = std::make_unique<HaivisionSrtTsInput>();
        m_Input->SetTimings(FastTimings());
        Qor::SrtInputConfig_t listener = ListenerInput(m_Port);
        listener.passphrase = "the-right-passphrase";
        m_Input->Configure(listener);
        m_Output = std::make_unique<HaivisionSrtTsOutput>();
        m_Output->SetTimings(FastTimings());
        m_Output->Configure(WrongCaller());
    }

    Qor::SrtOutputConfig_t WrongCaller() const
    {
        Qor::SrtOutputConfig_t caller = CallerOutput(m_Port);
        caller.passphrase = "the-wrong-passphrase";
        caller.encryptionMode = Qor::SRT_ENCRYPTION_MODE_AES128;
        return caller;
    }

    void Stop()
    {
        m_Output.reset();
        m_Input.reset();
    }

    Meeting m_Meeting;
    uint16_t m_Port = 0;
    std::unique_ptr<HaivisionSrtTsInput> m_Input;
    std::unique_ptr<HaivisionSrtTsOutput> m_Output;
};

TEST_F(SrtLogHandler, AModuleEndsWhileLibsrtIsInsideTheHandler)
{
    std::unique_ptr<HaivisionSrtModule> module = std::make_unique<HaivisionSrtModule>();
    HaivisionSrtSocketBase::s_Probe = &HoldTheFirstHandler;
    StartWrongPassphrase();
    {
        std::unique_lock<std::mutex> lock(m_Meeting.mutex);
        ASSERT_TRUE(m_Meeting.changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_Meeting.handlerHeld; }))
            << "libsrt never reported the wrong passphrase";
    }
    // The last module ends: it takes the handler out of libsrt while libsrt is inside it.
    WithinOrFail("ending the module", [&] { module.reset(); });
    EXPECT_TRUE(m_Meeting.handlerSet);
    // And a new one puts it back while the caller goes on failing.
    WithinOrFail("making a module", [&] { module = std::make_unique<HaivisionSrtModule>(); });
    HaivisionSrtSocketBase::s_Probe = nullptr;
    Qor::SrtInputStatus_t status;
    EXPECT_TRUE(WaitFor([&] {
        m_Input->GetStatus(status);
        return status.common.decryptionState == Qor::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE;
    }));
    Stop();
}

// Without a probe: modules made and ended back to back while several callers keep failing on
// the passphrase.
TEST_F(SrtLogHandler, ModulesComeAndGoWhileLibsrtLogsHard)
{
    StartWrongPassphrase();
    std::vector<std::unique_ptr<HaivisionSrtTsOutput>> callers;
    for (int i = 0; i < 3; ++i)
    {
        callers.push_back(std::make_unique<HaivisionSrtTsOutput>());
        callers.back()->SetTimings(FastTimings());
        callers.back()->Configure(WrongCaller());
    }
    WithinOrFail("modules coming and going", [&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < end)
        {
            HaivisionSrtModule module;
        }
    });
    callers.clear();
    Stop();
}
} // namespace
