#pragma once
// Counts heap allocations, so a test can show that a per-packet path makes none.
// Include it in exactly one source file of a test program: it replaces the global
// operator new and delete of that program.
#include <atomic>
#include <cstdlib>
#include <new>

namespace TestSupport {
// Allocations of the whole process, and of the calling thread.
inline std::atomic<unsigned long> g_ProcessAllocations{0};
inline thread_local unsigned long t_ThreadAllocations = 0;
} // namespace TestSupport

// The replacement pair uses malloc/free on purpose; GCC cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    TestSupport::g_ProcessAllocations.fetch_add(1, std::memory_order_relaxed);
    ++TestSupport::t_ThreadAllocations;
    if (void* memory = std::malloc(size != 0 ? size : 1))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

#pragma GCC diagnostic pop
