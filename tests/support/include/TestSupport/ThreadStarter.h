#pragma once
// Lets the threads that start through Zu::StartThread (CThread's too) be made while it lives, or
// refuses them on demand as a process out of threads does (header only: the tests that use it
// link the runtime).
#include "ZuThreadStart.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace TestSupport {

class ThreadStarter {
public:
    ThreadStarter()
    {
        Zu::SetThreadStarter([this](const Zu::ThreadMaking_t& make) {
            ++m_Tries;
            return Allowed() ? make() : EAGAIN;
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
    // Takes one start of the allowance; a refusal is recorded.
    bool Allowed()
    {
        int allowance = m_Allowance.load();
        while (!m_Refuse && allowance != 0) {
            if (allowance < 0 || m_Allowance.compare_exchange_weak(allowance, allowance - 1))
                return true;
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_RefusedOn.push_back(std::this_thread::get_id());
        return false;
    }

    std::atomic<bool> m_Refuse{false};
    std::atomic<int> m_Tries{0};
    std::atomic<int> m_Allowance{-1}; // starts left before refusing; -1: no limit
    std::mutex m_Mutex;
    std::vector<std::thread::id> m_RefusedOn;
};

} // namespace TestSupport
