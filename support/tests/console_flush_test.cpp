// Every console writer sends its line at once, wherever standard output goes. Under a service
// manager standard output is a pipe or a file, which the C library buffers by blocks: a line
// that waits there comes minutes late, and after lines written to the descriptor directly. Here
// a child process, with its standard output a block-buffered pipe, writes one line and then
// waits to be told to end; the line must reach the pipe while the child still waits (an exit
// would flush it).

#include "Logger.h"
#include "RedisAccess.h"

#include "SupportRedis.h"

#include "ZuPrintf.h"

#include "logger.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace
{
// True when `text` came out of the child's standard output before the child was let go.
bool ArrivesWhileTheWriterWaits(const std::function<void()>& write, const std::string& text)
{
    int out[2];
    int go[2];
    if (pipe(out) != 0 || pipe(go) != 0)
    {
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(out[0]);
        close(go[1]);
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);
        // As the C library sets up a pipe or a file.
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        write();
        char byte;
        while (read(go[0], &byte, 1) < 0)
        {
        }
        // No exit handlers: nothing left in a buffer is flushed on the way out.
        _exit(0);
    }
    close(out[1]);
    close(go[0]);
    std::string got;
    // An upper bound for a busy machine: the line is there at once, or never before the end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd wait = {out[0], POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left > 0 ? left : 0)) <= 0)
        {
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0)
        {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    const bool arrived = got.find(text) != std::string::npos;
    const ssize_t told = ::write(go[1], "x", 1);
    (void)told;
    close(go[1]);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return arrived;
}
} // namespace

TEST(ConsoleFlush, EveryWriterSendsItsLineAtOnce)
{
    ASSERT_TRUE(SupportTest::EnsureRedis());
    struct Writer
    {
        const char* name;
        std::function<void()> write;
        const char* text;
    };
    const std::vector<Writer> writers = {
        {"Zu::MyPrintf", [] { Zu::MyPrintf("%s", "flush probe of MyPrintf"); }, "flush probe of MyPrintf\n"},
        {"Logger::Debug",
         [] {
             setenv("REDIS_HOST", "127.0.0.1", 1);
             RedisAccess redis("console-flush");
             Logger logger("flush.probe", redis);
             logger.Debug("flush probe of the Logger", "", "", Logger::SEVERITY_DEBUG, "");
         },
         "info: flush probe of the Logger {"},
        {"console logger",
         [] { marlune::logger::get_print_function()(marlune::logger::LogLevel::Info, "flush probe of %s\n", "INFO"); },
         "flush probe of INFO\n"},
    };
    for (const Writer& writer : writers)
    {
        EXPECT_TRUE(ArrivesWhileTheWriterWaits(writer.write, writer.text)) << writer.name;
    }
}
