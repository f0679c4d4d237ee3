#pragma once
// Child processes for tests: always an argument list, never a shell.
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport {

// Runs a program to its end; returns its exit status (-1 when it could not run).
// Standard output is appended to *output when given.
int Run(const std::vector<std::string>& args, std::string* output = nullptr);

// Runs a program with `input` on its standard input; its standard output goes to *output when
// given. Returns its exit status (-1 when it could not run).
int RunWithInput(const std::vector<std::string>& args, const std::string& input, std::string* output);

// Runs a program and fails the calling test (gtest ADD_FAILURE) when it exits non-zero.
void RunOrFail(const std::vector<std::string>& args);

// A program started in the background; killed (SIGKILL) and reaped on destruction.
class Process {
public:
    Process() = default;
    explicit Process(const std::vector<std::string>& args);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;

    bool Start(const std::vector<std::string>& args);
    bool Running() const { return m_Pid > 0; }
    pid_t Pid() const { return m_Pid; }
    // Sends a signal and waits for the end; returns the wait status (-1 if none was running).
    int Stop(int signal);
    // Waits up to timeoutMs for the process to end; returns the wait status, or -1 on timeout.
    int Wait(int timeoutMs);

private:
    pid_t m_Pid = -1;
};

} // namespace TestSupport
