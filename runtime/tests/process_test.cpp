/*
 * Tests the daemon helper class: its process-wide quit count, its turning of SIGINT and SIGTERM
 * into quits, its pid file, and, through a separate helper program run as a child, how a
 * foreground program ends and how daemon mode detaches, writes the pid file and redirects the
 * standard streams. Small helpers poll for a condition, read files and symlink targets under
 * /proc, and make a temporary folder that is removed on scope exit. The fixture drains the shared
 * quit count before each test, since quits left pending by an earlier test would make CheckQuit
 * and Block return at once.
 */
#include "ZuProcess.h"

#include <TestSupport/TestProcess.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// Polls the predicate every 5 ms until it returns true, and gives up with false after 60 seconds
// on the steady clock, so changes to the wall clock neither shorten nor stretch the wait.
template<typename F>
bool WaitFor(F done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Helper program path under QOR_BINARY_DIR when that is set, otherwise relative to the current
// directory, e.g. ./bin/runtime_process_helper.
std::string Helper()
{
    const char* dir = getenv("QOR_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/bin/runtime_process_helper";
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A missing or unreadable file yields an empty string, which Ended takes as the process being
// gone.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// readlink does not terminate its result, so the length it returns sets the string's size; one
// byte of the buffer is held back, and a failure (-1) or an empty result gives an empty string.
std::string LinkTarget(const std::string& path)
{
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Gone, or a zombie waiting for its new parent to reap it.
bool Ended(pid_t pid)
{
    // An empty read means /proc has no entry for the pid.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
    {
        return true;
    }
    // The state letter follows the command name's closing parenthesis and a space, and the last
    // ')' is searched because the name may hold one: in '123 (a)b) Z' close is at index 8 and the
    // state letter at 10.
    const std::string::size_type close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// Makes a fresh folder under /tmp with a unique suffix and removes it, with all its contents, by
// running rm -rf when destroyed.
class CTempDir
{
public:
    CTempDir()
    {
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/zuprocessXXXXXX";
        m_Path = mkdtemp(pattern);
    }
    ~CTempDir()
    {
        TestSupport::Run({"rm", "-rf", m_Path});
    }
    const std::string& Path() const
    {
        return m_Path;
    }

private:
    std::string m_Path;
};

class Process : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The quit count belongs to the whole process; start every test without one.
        while (Zu::CDaemon::m_QuitSem.TryWait())
        {
        }
    }
};
} // namespace

// Each Quit adds one to the count and each CheckQuit or Block takes one, so two quits allow
// exactly two Blocks, and after them CheckQuit finds none.
TEST_F(Process, QuitsAccumulateAndAreTakenOnce)
{
    Zu::CDaemon daemon;
    EXPECT_FALSE(daemon.CheckQuit());
    EXPECT_TRUE(daemon.Quit());
    EXPECT_TRUE(daemon.CheckQuit());
    EXPECT_FALSE(daemon.CheckQuit());

    EXPECT_TRUE(daemon.Quit());
    EXPECT_TRUE(daemon.Quit());
    EXPECT_TRUE(daemon.Block());
    EXPECT_TRUE(daemon.Block());
    EXPECT_FALSE(daemon.CheckQuit());
}

TEST_F(Process, SigintAndSigtermBecomeQuits)
{
    Zu::CDaemon daemon;
    for (int sig : {SIGTERM, SIGINT})
    {
        // raise() runs the handler before it returns, so the quit is pending for Block().
        ASSERT_EQ(raise(sig), 0);
        // Block takes the quit that the handler added, so the following CheckQuit finds none left.
        EXPECT_TRUE(daemon.Block()) << sig;
        EXPECT_FALSE(daemon.CheckQuit()) << sig;
    }
}

TEST_F(Process, BlockReturnsWhenAnotherThreadQuits)
{
    Zu::CDaemon daemon;
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        daemon.Quit();
    });
    // Block has no limit here; the quitter's delay gives it time to be waiting first, yet a quit
    // posted before the wait would also let it return, since quits accumulate.
    EXPECT_TRUE(daemon.Block());
    quitter.join();
}

TEST_F(Process, ForegroundModeWritesRedirectsAndRemovesNothing)
{
    CTempDir dir;
    const std::string pidPath = dir.Path() + "/gw.pid";
    // Standard error's target before the daemon object exists, to show that foreground mode leaves
    // it alone.
    const std::string before = LinkTarget("/proc/self/fd/2");
    {
        Zu::CDaemon daemon(true, pidPath);
        EXPECT_FALSE(Exists(pidPath));
        EXPECT_FALSE(Exists(dir.Path() + "/gw.stderr"));
        EXPECT_EQ(LinkTarget("/proc/self/fd/2"), before);
        // A pid file that the object did not write has to survive the object's destruction.
        std::ofstream(pidPath) << "someone else's\n";
    }
    EXPECT_EQ(ReadFile(pidPath), "someone else's\n");
}

TEST_F(Process, CreatePidFileNeedsAPath)
{
    CTempDir dir;
    Zu::CDaemon noPath(true, "");
    // With an empty path there is nothing to write, so CreatePidFile fails.
    EXPECT_FALSE(noPath.CreatePidFile());

    const std::string pidPath = dir.Path() + "/written.pid";
    {
        Zu::CDaemon daemon(true, pidPath);
        EXPECT_TRUE(daemon.CreatePidFile());
        EXPECT_EQ(ReadFile(pidPath), std::to_string(getpid()) + "\n");
    }
    EXPECT_FALSE(Exists(pidPath)); // the object that wrote it removes it

    Zu::CDaemon unwritable(true, dir.Path() + "/missing/dir/x.pid");
    // The parent folders do not exist, so the file cannot be created and CreatePidFile reports
    // false.
    EXPECT_FALSE(unwritable.CreatePidFile());
}

// The server's main: block until SIGINT or SIGTERM, tear down, exit 0.
TEST_F(Process, ForegroundProgramEndsWithExitZeroOnQuitSignals)
{
    ASSERT_TRUE(Exists(Helper())) << Helper();
    for (int sig : {SIGTERM, SIGINT})
    {
        CTempDir dir;
        const std::string ready = dir.Path() + "/ready";
        TestSupport::Process helper({Helper(), "foreground", ready});
        ASSERT_TRUE(helper.Running());
        // The signal is sent only after the helper has made the ready file.
        ASSERT_TRUE(WaitFor([&] { return Exists(ready); }));
        ASSERT_EQ(kill(helper.Pid(), sig), 0);
        // Waits up to 60 000 ms; -1 means the helper had not ended by then.
        const int status = helper.Wait(60000);
        ASSERT_NE(status, -1) << "the program did not end on signal " << sig;
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig << ", status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
    }
}

struct DaemonCase
{
    std::string pidName;    // relative to the temporary folder; empty: no pid file
    std::string stderrName; // where standard error goes; empty: the null device
};

// The standard error file is named after the pid path cut before its last ".", wherever that
// dot is (in a folder name too).
TEST_F(Process, DaemonModeWritesThePidFileAndRedirectsStandardError)
{
    ASSERT_TRUE(Exists(Helper())) << Helper();
    umask(022); // the error file is created with mode 0640 under the usual mask
    // Traced naming: 'run.d/gw' has its last dot in the folder name, so the cut leaves '<dir>/run'
    // and the error file is run.stderr; 'gw' has no dot and simply gains .stderr.
    const DaemonCase cases[] = {
        {"gw.pid", "gw.stderr"},
        {"run.d/gw", "run.stderr"},
        {"gw", "gw.stderr"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("pid path '" + c.pidName + "'");
        CTempDir dir;
        // run.d is made in every case, because one case places its pid file inside it.
        ASSERT_EQ(mkdir((dir.Path() + "/run.d").c_str(), 0755), 0);
        // An empty case gives an empty pid argument, which stands for no pid file.
        const std::string pidPath = c.pidName.empty() ? std::string() : dir.Path() + "/" + c.pidName;
        const std::string note = dir.Path() + "/note";

        std::string output;
        // The parent returns at once with 0; the detached child goes on.
        EXPECT_EQ(TestSupport::Run({Helper(), "daemon", pidPath, note}, &output), 0);
        // Only the parent's banner reaches the captured output, because the child's standard
        // output goes to the null device.
        EXPECT_EQ(output, "Daemonizing...\n");
        // The note file carries the detached child's pid; polling for it waits until the child has
        // written it.
        ASSERT_TRUE(WaitFor([&] { return Exists(note); }));
        const pid_t pid = static_cast<pid_t>(std::stol(ReadFile(note)));
        ASSERT_GT(pid, 0);
        // Sends SIGKILL to the detached child on every way out of the loop body, a failed ASSERT
        // included, so no daemon outlives the test; after a normal SIGTERM exit it finds the
        // process already ended.
        struct CKillOnExit
        {
            pid_t m_Pid;
            ~CKillOnExit()
            {
                kill(m_Pid, SIGKILL);
            }
        } killOnExit{pid};

        if (!pidPath.empty())
        {
            EXPECT_EQ(ReadFile(pidPath), std::to_string(pid) + "\n");
        }
        const std::string stderrPath = c.stderrName.empty() ? "/dev/null" : dir.Path() + "/" + c.stderrName;
        // /proc/<pid>/fd/2 links to the file that the child's standard error was redirected to.
        EXPECT_EQ(LinkTarget("/proc/" + std::to_string(pid) + "/fd/2"), stderrPath);
        EXPECT_EQ(LinkTarget("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
        if (!c.stderrName.empty())
        {
            EXPECT_EQ(ReadFile(stderrPath), "helper error line\n");
            struct stat st;
            ASSERT_EQ(stat(stderrPath.c_str(), &st), 0);
            // 0640 is unchanged by the 022 mask set above, so any other mode means the file was
            // created with different bits.
            EXPECT_EQ(st.st_mode & 0777, 0640u);
        }

        ASSERT_EQ(kill(pid, SIGTERM), 0);
        // The child's parent has already exited, so the child may linger as a zombie under its new
        // parent; Ended counts that state as ended.
        EXPECT_TRUE(WaitFor([&] { return Ended(pid); }));
        if (!pidPath.empty())
        {
            EXPECT_FALSE(Exists(pidPath)); // removed on the way out
        }
    }
}
