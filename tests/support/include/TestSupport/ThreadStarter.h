#pragma once
// Makes the threads that start through Zu::StartThread while it lives, refusing on demand as a
// process out of threads does (header only: the tests that use it link the runtime).
#include "ZuThreadStart.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace TestSupport {

class ThreadStarter {
public:
    ThreadStarter()
    {
        Zu::SetThreadStarter([this](Zu::ThreadBody_t body) {
            ++m_Tries;
            if (m_Refuse || m_Allowance.load() == 0) {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_RefusedOn.push_back(std::this_thread::get_id());
                throw std::system_error(EAGAIN, std::generic_category());
            }
            int allowance = m_Allowance.load();
            while (allowance > 0 && !m_Allowance.compare_exchange_weak(allowance, allowance - 1)) {
            }
            const int pauseMs = m_EndPauseMs.load();
            return std::thread([body, pauseMs] {
                body();
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            });
        });
    }

    ~ThreadStarter()
    {
        Zu::SetThreadStarter(Zu::ThreadStarter_t());
        // A start that works closes the failing edge for the tests after.
        std::thread thread;
        if (Zu::StartThread(thread, "test", [] {}))
            thread.join();
    }

    ThreadStarter(const ThreadStarter&) = delete;
    ThreadStarter& operator=(const ThreadStarter&) = delete;

    void Refuse(bool refuse)
    {
        m_Allowance = -1;
        m_Refuse = refuse;
    }

    // The next `starts` starts work, those after are refused.
    void RefuseAfter(int starts)
    {
        m_Refuse = false;
        m_Allowance = starts;
    }

    // Each thread made from now on takes this long to end once its body has returned.
    void PauseAtEnd(int milliseconds) { m_EndPauseMs = milliseconds; }

    // Starts tried so far, refused ones included.
    int Tries() const { return m_Tries.load(); }

    // Whether a refused start came from a thread other than `other`.
    bool RefusedElsewhere(std::thread::id other)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (std::thread::id id : m_RefusedOn) {
            if (id != other)
                return true;
        }
        return false;
    }

private:
    std::atomic<bool> m_Refuse{false};
    std::atomic<int> m_Tries{0};
    std::atomic<int> m_Allowance{-1}; // starts left before refusing; -1: no limit
    std::atomic<int> m_EndPauseMs{0};
    std::mutex m_Mutex;
    std::vector<std::thread::id> m_RefusedOn;
};

} // namespace TestSupport
