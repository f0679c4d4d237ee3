#pragma once
// Waiting in tests for something another thread or process brings about: the condition is
// polled until it holds or the time is up. The deadline is a bound for a loaded machine, not a
// measurement: a test never depends on how soon the condition comes.
#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport {

// Polls `done` every `pollMs` until it holds or `timeoutMs` passed; the last answer.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs, int pollMs = 20)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

} // namespace TestSupport
