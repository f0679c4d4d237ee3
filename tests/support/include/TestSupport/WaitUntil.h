#pragma once
// Waiting in tests for something another thread or process brings about: poll the condition
// every 5 ms until it holds or the time is up. The time is an upper bound for a slow machine,
// never something the test relies on.
#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport {

// True as soon as the condition holds; after timeoutMs, the condition's last answer.
inline bool WaitUntil(const std::function<bool()>& condition, unsigned timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace TestSupport
