/*
 * Tests the logger library through its exported calls and through the built shared object.
 * FdCapture redirects stdout or stderr into a temporary file so the console printer's lines can be
 * matched against a level name, a timestamp and the formatted text, while a forked child in a
 * private mount namespace points /dev/log at a socket the test owns to read what the syslog
 * printer sends. LoggerTest puts the level and printer back after each test, and the last two
 * tests inspect the library file with readelf and nm.
 */
#include "logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "TestSupport/TestProcess.h"

using namespace marlune::logger;

// Sanitizer builds link their run-times into the library, with what those need.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOGGER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC announces sanitizers with __SANITIZE_ADDRESS__ or __SANITIZE_THREAD__, while Clang reports
// them through __has_feature.
#define LOGGER_TEST_SANITIZED 1
#endif
#endif
#ifndef LOGGER_TEST_SANITIZED
#define LOGGER_TEST_SANITIZED 0
#endif

namespace
{
// Taken while the program starts, before any test has changed the library's values.
const LogLevel INITIAL_LEVEL = get_log_level();
// Both values are read during static initialisation, so any test may compare with them whatever
// order the tests run in.
const PrintFunction INITIAL_PRINTER = get_print_function();

// Redirects one standard descriptor into a file until Stop(); gives back what was written.
class FdCapture
{
public:
    explicit FdCapture(int fd)
        : m_Fd(fd)
    {
        // mkstemp replaces the six X characters in place, so the name can be copied out afterwards
        // for reading and unlinking.
        char pattern[] = "/tmp/logcap.XXXXXX";
        m_File = mkstemp(pattern);
        m_Path = pattern;
        // Flushing every stdio stream first keeps output buffered before the capture from landing
        // in the file.
        fflush(nullptr);
        // The duplicate keeps the original stream open so Stop can put it back.
        m_Saved = dup(m_Fd);
        dup2(m_File, m_Fd);
    }
    ~FdCapture()
    {
        Stop();
        unlink(m_Path.c_str());
    }
    // Flushes again so text the printer left in stdio buffers reaches the file, then restores the
    // descriptor and reads the file back; setting m_Saved to -1 makes later calls, including the
    // destructor's, just return the text already read.
    std::string Stop()
    {
        if (m_Saved >= 0)
        {
            fflush(nullptr);
            dup2(m_Saved, m_Fd);
            close(m_Saved);
            close(m_File);
            m_Saved = -1;
            std::ifstream in(m_Path);
            std::stringstream text;
            text << in.rdbuf();
            m_Text = text.str();
        }
        return m_Text;
    }

private:
    int m_Fd;
    int m_File = -1;
    int m_Saved = -1;
    std::string m_Path;
    std::string m_Text;
};

// Puts the library's values back after each test.
class LoggerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // These are the startup values the first test checks, so every test begins as a fresh
        // process would.
        set_log_level(LogLevel::Info);
        set_print_function_type(PrintFunctionType::Console);
    }
};

// Does nothing; only its address is compared with what get_print_function returns.
void CustomPrinter(LogLevel, const char*, ...)
{
}

// A date and time such as "2024-01-31 23:59:59" in regex form; the printers' lines are matched
// against it.
const char* const TIME_PATTERN = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
} // namespace

TEST_F(LoggerTest, StartsAtInfoWithTheConsolePrinter)
{
    EXPECT_EQ(INITIAL_LEVEL, LogLevel::Info);
    set_print_function_type(PrintFunctionType::Syslog);
    EXPECT_NE(get_print_function(), INITIAL_PRINTER);
    set_print_function_type(PrintFunctionType::Console);
    // Choosing Console gives back exactly the printer present at startup, which is therefore the
    // console printer.
    EXPECT_EQ(get_print_function(), INITIAL_PRINTER);

    FdCapture out(STDOUT_FILENO);
    INITIAL_PRINTER(LogLevel::Info, "started %d\n", 1);
    EXPECT_TRUE(std::regex_match(out.Stop(), std::regex(std::string("INFO ") + TIME_PATTERN + " started 1\n")));
}

TEST_F(LoggerTest, PrinterSelection)
{
    set_print_function_type(PrintFunctionType::Syslog);
    const PrintFunction syslogPrinter = get_print_function();
    EXPECT_NE(syslogPrinter, INITIAL_PRINTER);
    // Unknown types leave the printer as it is.
    set_print_function_type(static_cast<PrintFunctionType>(2));
    EXPECT_EQ(get_print_function(), syslogPrinter);
    set_print_function_type(static_cast<PrintFunctionType>(-1));
    EXPECT_EQ(get_print_function(), syslogPrinter);

    set_print_function(&CustomPrinter);
    EXPECT_EQ(get_print_function(), &CustomPrinter);
    // Choosing Console replaces even a custom printer with the built-in one.
    set_print_function_type(PrintFunctionType::Console);
    EXPECT_EQ(get_print_function(), INITIAL_PRINTER);
}

TEST_F(LoggerTest, LevelIsStoredUnchecked)
{
    for (int value : {0, 1, 2, 3, 4, 5, 17, -3})
    {
        // Values such as 5, 17 and -3 must come back unchanged, since nothing checks the range.
        set_log_level(static_cast<LogLevel>(value));
        EXPECT_EQ(static_cast<int>(get_log_level()), value);
    }
}

TEST_F(LoggerTest, ConsolePrinterRoutesLevelsToTheirStream)
{
    struct Case
    {
        int level;
        const char* name;
        bool toStdout;
    };
    const Case cases[] = {
        {0, "DEBUG", true},  {1, "INFO", true},  {2, "WARNING", false},
        {3, "ERROR", false}, {4, "NONE", false}, {9, "NONE", false}, // outside the table: "NONE"
    };
    const PrintFunction print = get_print_function();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.level);
        // Both streams are captured for each case, so the test also proves nothing reaches the
        // other stream.
        FdCapture out(STDOUT_FILENO);
        FdCapture err(STDERR_FILENO);
        print(static_cast<LogLevel>(c.level), "value %d of %s\n", 42, "x");
        const std::string outText = out.Stop();
        const std::string errText = err.Stop();
        const std::regex line(std::string(c.name) + " " + TIME_PATTERN + " value 42 of x\n");
        EXPECT_TRUE(std::regex_match(c.toStdout ? outText : errText, line)) << outText << "|" << errText;
        EXPECT_EQ(c.toStdout ? errText : outText, "");
    }
}

TEST_F(LoggerTest, ConsolePrinterAddsNoNewline)
{
    FdCapture err(STDERR_FILENO);
    // "first" has no newline and the printer adds none, so the next line starts right after it on
    // stderr.
    get_print_function()(LogLevel::Error, "first");
    get_print_function()(LogLevel::Warning, "second\n");
    const std::string text = err.Stop();
    EXPECT_TRUE(std::regex_match(text, std::regex(std::string("ERROR ") + TIME_PATTERN + " firstWARNING " + TIME_PATTERN + " second\n")))
        << text;
}

TEST_F(LoggerTest, NullPrinterIsAnAssertionFailure)
{
    // The threadsafe style runs the dying statement in a freshly started copy of the test binary
    // rather than in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(set_print_function(nullptr), "logger/src/logger\\.cpp:[0-9]+: .*Assertion `printFunc' failed");
}

// The syslog printer talks to /dev/log. A child process in a private mount namespace finds our
// own socket there, so the test needs no system logger and changes nothing outside.
TEST_F(LoggerTest, SyslogPrinterUsesTheLevelsPriority)
{
    char pattern[] = "/tmp/logsys.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string socketPath = dir + "/log";
    // The socket is bound in the parent before the fork, so it exists when the child sends and its
    // datagrams wait in the queue after the child has exited.
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path was zeroed, so copying at most its size minus one leaves a terminating NUL.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);

    const int levels[] = {0, 1, 2, 3, 4};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Each failing step exits with its own code (10, 11, 12) so the parent's status check
        // shows which one failed.
        if (unshare(CLONE_NEWNS) != 0)
            _exit(10);
        // Making every mount private keeps the bind mount below from reaching the parent's
        // namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(11);
        // Bind-mounting the directory over /dev makes /dev/log name the parent's socket inside
        // this namespace only.
        if (mount(dir.c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0)
            _exit(12);
        set_print_function_type(PrintFunctionType::Syslog);
        for (int level : levels)
            get_print_function()(static_cast<LogLevel>(level), "probe level %d%s", level, "!");
        closelog();
        // _exit skips the test framework's exit handlers, which belong to the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // Facility "user" (8) plus the level's priority: debug 7, info 6, warning 4, error 3, debug.
    const int expected[] = {15, 14, 12, 11, 15};
    for (int level : levels)
    {
        pollfd pfd = {listener, POLLIN, 0};
        // Waits up to ten seconds for each datagram before counting it as missing.
        ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "no message for level " << level;
        char buffer[1024] = {};
        const ssize_t size = recv(listener, buffer, sizeof(buffer) - 1, 0);
        ASSERT_GT(size, 0);
        const std::string message(buffer, static_cast<size_t>(size));
        // Level 4 (None) is expected at priority 15, the same as Debug.
        const std::string prefix = "<" + std::to_string(expected[level]) + ">";
        EXPECT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
        const std::string text = "probe level " + std::to_string(level) + "!";
        // The text after the colon that ends the syslog tag must be the formatted message.
        EXPECT_NE(message.find(": " + text), std::string::npos) << message;
    }
    close(listener);
    std::filesystem::remove_all(dir);
}

// The library is loaded by programs of any kind: it must need nothing but the C library
// (sanitizer builds aside).
TEST(LoggerLibrary, NeedsOnlyTheCLibrary)
{
    // QOR_BINARY_DIR must name the build tree that holds lib/libmarlune_logger.so.
    const char* binaryDir = std::getenv("QOR_BINARY_DIR");
    ASSERT_NE(binaryDir, nullptr);
    std::string output;
    ASSERT_EQ(TestSupport::Run({"readelf", "-d", std::string(binaryDir) + "/lib/libmarlune_logger.so"}, &output), 0);
    std::istringstream lines(output);
    std::string line;
    std::vector<std::string> needed;
    // Captures the library name between brackets on each NEEDED line of the dynamic section.
    const std::regex entry(".*\\(NEEDED\\).*\\[(.*)\\]");
    for (std::smatch match; std::getline(lines, line);)
    {
        if (std::regex_match(line, match, entry))
            needed.push_back(match[1]);
    }
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
    // Sanitizer builds may add their run-times, so only the presence of libc is required there.
    if (!LOGGER_TEST_SANITIZED)
    {
        EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
    }
}

// Five functions, nothing else, leave the library.
TEST(LoggerLibrary, ExportsFiveFunctions)
{
    const char* binaryDir = std::getenv("QOR_BINARY_DIR");
    ASSERT_NE(binaryDir, nullptr);
    std::string output;
    // -C demangles the names so they can be compared with the C++ signatures below.
    ASSERT_EQ(TestSupport::Run({"nm", "-D", "--defined-only", "-C", std::string(binaryDir) + "/lib/libmarlune_logger.so"},
                               &output),
              0);
    std::istringstream lines(output);
    std::string line;
    std::vector<std::string> functions;
    while (std::getline(lines, line))
    {
        // " T " marks symbols defined in the text section, that is functions; the demangled
        // signature follows it.
        const auto at = line.find(" T ");
        if (at != std::string::npos)
            functions.push_back(line.substr(at + 3));
    }
    // Sorted so the comparison does not depend on nm's output order.
    std::sort(functions.begin(), functions.end());
    const std::vector<std::string> expected = {
        "marlune::logger::get_log_level()",
        "marlune::logger::get_print_function()",
        "marlune::logger::set_log_level(marlune::logger::LogLevel)",
        "marlune::logger::set_print_function(void (*)(marlune::logger::LogLevel, char const*, ...))",
        "marlune::logger::set_print_function_type(marlune::logger::PrintFunctionType)",
    };
    EXPECT_EQ(functions, expected);
}
