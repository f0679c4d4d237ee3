/*
 * Runs helper commands for tests and manages one long-running child per Process object. Run and
 * RunWithInput start a command, can capture its standard output through a pipe, and reap it; they
 * return the exit code, or -1 when the command did not exit normally or could not start. RunOrFail
 * turns a nonzero result into a gtest failure. A Process owns at most one child pid, which Start,
 * Stop, Wait, the destructor and the moves kill, reap or hand over; an m_Pid of -1 means no child
 * is owned.
 */
#include "TestSupport/TestProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace TestSupport {
namespace {

// Builds an exec-style argument array ending in nullptr whose pointers point into args, so it is
// valid only while args lives unchanged.
std::vector<char*> Argv(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

int Run(const std::vector<std::string>& args, std::string* output)
{
    // An empty command has no program name to spawn.
    if (args.empty())
        return -1;
    int pipeFd[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        // O_CLOEXEC keeps both pipe ends out of the child, and the dup2 action still gives the
        // child the write end as its standard output; without output the child shares the caller's
        // standard output.
        if (pipe2(pipeFd, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&actions, pipeFd[1], STDOUT_FILENO);
    }
    auto argv = Argv(args);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that read sees end of file once the child, then the only
    // writer, exits or closes it.
    if (output)
        close(pipeFd[1]);
    if (rc != 0) {
        if (output)
            close(pipeFd[0]);
        return -1;
    }
    if (output) {
        char buf[4096];
        ssize_t n;
        // Output is appended to *output, not replaced; EINTR retries the read and any other error
        // ends it.
        while ((n = read(pipeFd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                output->append(buf, static_cast<size_t>(n));
        close(pipeFd[0]);
    }
    int status = 0;
    // Retries across signals so the child is always reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The input is small (one record); the child reads all of it before it writes.
int RunWithInput(const std::vector<std::string>& args, const std::string& input, std::string* output)
{
    int in[2];
    int out[2];
    if (pipe(in) != 0)
    {
        return -1;
    }
    if (pipe(out) != 0)
    {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& arg : args)
    {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // These pipe ends are not close-on-exec, so the child closes every original after dup2 and the
    // parent closes the ends it does not use; a stray write end would keep the reader from ever
    // seeing end of file.
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execvp(argv[0], argv.data());
        // Exit code 127 reports that execvp failed.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    size_t done = 0;
    while (done < input.size())
    {
        const ssize_t n = write(in[1], input.data() + done, input.size() - done);
        if (n <= 0)
        {
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Closing the write end gives the child end of file on its standard input.
    close(in[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0)
    {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Unlike Run, the captured text replaces *output.
    if (output != nullptr)
    {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RunOrFail(const std::vector<std::string>& args)
{
    std::string joined;
    for (const auto& a : args)
        joined += a + " ";
    int rc = Run(args);
    if (rc != 0)
        ADD_FAILURE() << "command failed (" << rc << "): " << joined;
}

Process::Process(const std::vector<std::string>& args) { Start(args); }

// Destroying a Process kills and reaps any child it still owns.
Process::~Process() { Stop(SIGKILL); }

Process::Process(Process&& other) noexcept : m_Pid(other.m_Pid) { other.m_Pid = -1; }

Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other) {
        // The child this object owned is killed and reaped before it takes over the other's.
        Stop(SIGKILL);
        m_Pid = other.m_Pid;
        other.m_Pid = -1;
    }
    return *this;
}

bool Process::Start(const std::vector<std::string>& args)
{
    // Any previous child is killed and reaped first, so after a failed spawn m_Pid is -1.
    Stop(SIGKILL);
    auto argv = Argv(args);
    pid_t pid = -1;
    // With no file actions the child inherits the caller's standard streams.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    m_Pid = pid;
    return true;
}

int Process::Stop(int signal)
{
    // Returns the raw waitpid status, not an exit code, or -1 when no child is owned.
    if (m_Pid <= 0)
        return -1;
    kill(m_Pid, signal);
    int status = 0;
    while (waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_Pid = -1;
    return status;
}

int Process::Wait(int timeoutMs)
{
    if (m_Pid <= 0)
        return -1;
    // Polls without blocking every 10 ms until the deadline; the do loop checks at least once even
    // for a zero or negative timeout. Returns the raw status once the child is reaped, else -1
    // with the child still owned.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        int status = 0;
        pid_t r = waitpid(m_Pid, &status, WNOHANG);
        if (r == m_Pid) {
            m_Pid = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return -1;
}

} // namespace TestSupport
