#pragma once
// A call that may never return (it waits for a thread that never comes, or two threads wait for
// each other): run on a thread of its own, bounded. Past the bound nothing can end the call, so
// the program ends at once, with `failure` said.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace TestSupport {

inline void EndsWithin(const std::string& failure, const std::function<void()>& work, std::chrono::milliseconds bound)
{
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << failure;
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::fflush(stdout);
        std::_Exit(1);
    }
    runner.join();
}

} // namespace TestSupport
