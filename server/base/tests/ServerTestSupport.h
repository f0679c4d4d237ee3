#pragma once
// Helpers of the server core's tests: programs fed from memory (protoc, redis-cli -x), records
// encoded by protoc from the schema's .proto files (an encoder independent of the code under
// test), and a background program whose output is kept in a file.

#include "TestSupport/WaitUntil.h"
#include "TestSupport/TestProcess.h"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
#include <vector>

namespace ServerTest
{
inline std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

inline std::string SchemaDir()
{
    return Env("QOR_SOURCE_DIR") + "/schema";
}

using TestSupport::RunWithInput;

// The binary encoding of a record given in protobuf text form. protoc parses the schema at
// every run (a tenth of a second, several times that under a sanitizer on a busy machine), so
// a program asks it once per distinct record and reuses the answer.
inline std::string Encode(const std::string& type, const std::string& protoFile, const std::string& text)
{
    static std::mutex mutex;
    static std::map<std::string, std::string> encoded;
    const std::string key = type + '\n' + protoFile + '\n' + text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto known = encoded.find(key);
        if (known != encoded.end())
        {
            return known->second;
        }
    }
    std::string bytes;
    const int rc = RunWithInput({"protoc", "--proto_path=" + SchemaDir(), "--encode=" + type, protoFile}, text, &bytes);
    EXPECT_EQ(0, rc) << "protoc --encode=" << type << " failed on: " << text;
    if (rc == 0)
    {
        std::lock_guard<std::mutex> lock(mutex);
        encoded.emplace(key, bytes);
    }
    return bytes;
}

// The text form of a binary record.
inline std::string Decode(const std::string& type, const std::string& protoFile, const std::string& bytes)
{
    std::string text;
    const int rc = RunWithInput({"protoc", "--proto_path=" + SchemaDir(), "--decode=" + type, protoFile}, bytes, &text);
    EXPECT_EQ(0, rc) << "protoc --decode=" << type << " failed";
    return text;
}

// XADD <stream> * "" <bytes>, the value coming through redis-cli's standard input.
inline std::string XAddRaw(const std::string& stream, const std::string& bytes)
{
    std::string id;
    const int rc = RunWithInput({"redis-cli", "-h", "127.0.0.1", "-p", "6379", "-x", "XADD", stream, "*", ""}, bytes, &id);
    EXPECT_EQ(0, rc) << "redis-cli XADD " << stream;
    return id;
}

inline std::string XAdd(const std::string& stream, const std::string& type, const std::string& protoFile,
                        const std::string& text)
{
    return XAddRaw(stream, Encode(type, protoFile, text));
}

// Polls `done` every 20 ms until it holds or `timeoutMs` passed; the last answer.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 90000)
{
    return TestSupport::WaitUntil(done, static_cast<unsigned>(timeoutMs));
}

// How often `needle` occurs in `text`.
inline size_t CountOf(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    {
        ++count;
    }
    return count;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A program in the background with standard output and standard error in files of their own;
// killed and reaped on destruction.
class LoggedProcess
{
public:
    LoggedProcess() = default;
    ~LoggedProcess()
    {
        if (m_Pid > 0)
        {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        if (!m_Dir.empty())
        {
            unlink(m_OutPath.c_str());
            unlink(m_ErrPath.c_str());
            rmdir(m_Dir.c_str());
        }
    }
    LoggedProcess(const LoggedProcess&) = delete;
    LoggedProcess& operator=(const LoggedProcess&) = delete;

    // `environment` entries ("NAME=value") are added to the environment the program gets.
    bool Start(const std::vector<std::string>& args, const std::vector<std::string>& environment = {})
    {
        char pattern[] = "/tmp/qor-server-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
        {
            return false;
        }
        m_Dir = pattern;
        m_OutPath = m_Dir + "/stdout";
        m_ErrPath = m_Dir + "/stderr";
        // Everything the child needs is made before fork: after it, only async-signal-safe calls.
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            env.push_back(*entry);
        }
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (std::string& entry : env)
        {
            envp.push_back(&entry[0]);
        }
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const std::string& arg : args)
        {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        m_Pid = fork();
        if (m_Pid == 0)
        {
            const int out = open(m_OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(m_ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return m_Pid > 0;
    }

    pid_t Pid() const
    {
        return m_Pid;
    }
    std::string Out() const
    {
        return ReadFile(m_OutPath);
    }
    std::string Err() const
    {
        return ReadFile(m_ErrPath);
    }
    bool WaitForOut(const std::string& text, int timeoutMs = 90000) const
    {
        return WaitFor([&] { return Out().find(text) != std::string::npos; }, timeoutMs);
    }
    bool WaitForErr(const std::string& text, int timeoutMs = 90000) const
    {
        return WaitFor([&] { return Err().find(text) != std::string::npos; }, timeoutMs);
    }

    // Sends the signal and waits up to `timeoutMs` for the end. The exit code, or -1 when the
    // program did not exit by itself in time (it is killed then) or ended by a signal.
    int StopWith(int signal, int timeoutMs, long* elapsedMs = nullptr)
    {
        if (m_Pid <= 0)
        {
            return -1;
        }
        const auto start = std::chrono::steady_clock::now();
        kill(m_Pid, signal);
        int status = 0;
        bool ended = WaitFor([&] { return waitpid(m_Pid, &status, WNOHANG) == m_Pid; }, timeoutMs);
        if (elapsedMs != nullptr)
        {
            *elapsedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
        }
        if (!ended)
        {
            // Where each thread waits is what a hang at stop needs to be found.
            std::string stacks;
            TestSupport::Run({"gdb", "-p", std::to_string(m_Pid), "-batch", "-nx", "-ex", "thread apply all bt"},
                             &stacks);
            m_StopFailure = "it did not end within " + std::to_string(timeoutMs) + " ms; its threads:\n" + stacks;
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, &status, 0);
            m_Pid = -1;
            return -1;
        }
        m_Pid = -1;
        if (WIFSIGNALED(status))
        {
            m_StopFailure = "it ended by signal " + std::to_string(WTERMSIG(status));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Why the last StopWith did not see a clean exit, empty when it did.
    const std::string& StopFailure() const
    {
        return m_StopFailure;
    }

private:
    pid_t m_Pid = -1;
    std::string m_StopFailure;
    std::string m_Dir;
    std::string m_OutPath;
    std::string m_ErrPath;
};
} // namespace ServerTest
