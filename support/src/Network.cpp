#include "Network.h"

#include "ZuPrintf.h"
#include "ZuTime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Network
{
namespace
{
// Reads the whole file into text. On failure it returns false and leaves text untouched.
bool ReadFile(const std::string& path, std::string& text)
{
    std::ifstream in(path);
    if (!in)
    {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

// One interface request on a datagram socket; false when it fails.
bool InterfaceRequest(const std::string& name, unsigned long request, struct ifreq& ifr)
{
    // The length check keeps the memcpy below within ifr_name, which is zeroed first so the copied
    // name stays terminated.
    if (name.empty() || name.size() > MAX_INTERFACE_NAME)
    {
        return false;
    }
    // A fresh socket is opened for each request and closed before returning, so no descriptor is
    // shared between callers.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return false;
    }
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name.c_str(), name.size());
    bool ok = ioctl(fd, request, &ifr) == 0;
    close(fd);
    return ok;
}

std::string Dotted(const struct sockaddr& address)
{
    if (address.sa_family != AF_INET)
    {
        return "0.0.0.0";
    }
    struct sockaddr_in in;
    // Copied into a sockaddr_in rather than cast, so the bytes are read through the right type.
    memcpy(&in, &address, sizeof(in));
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text)) == nullptr)
    {
        return "0.0.0.0";
    }
    return text;
}

// Joins the arguments with single spaces, for the failure messages only.
std::string CommandLine(const std::vector<std::string>& args)
{
    std::string line;
    for (const auto& arg : args)
    {
        if (!line.empty())
        {
            line += ' ';
        }
        line += arg;
    }
    return line;
}

// Guards g_ProgramPaths, which ProgramPath and SetProgramPath may use from different threads.
std::mutex g_ProgramMutex;
// Maps a bare program name to the path used to start it. Entries include the fallback path for
// programs that were not found.
std::map<std::string, std::string> g_ProgramPaths;

// Starts the program with its standard output on a pipe (when readFd is given) and its
// standard error discarded (when asked). Returns the child's id, or -1 with errno set.
pid_t Spawn(std::vector<std::string> args, int* readFd, bool discardStderr)
{
    if (args.empty())
    {
        errno = EINVAL;
        return -1;
    }
    // args is taken by value, so rewriting args[0] to the resolved path does not touch the
    // caller's vector.
    args[0] = ProgramPath(args[0]);
    std::vector<std::string> environment = ChildEnvironment(environ);
    std::vector<char*> envp;
    for (auto& variable : environment)
    {
        // envp points into the strings of environment, which stays alive until posix_spawn has
        // returned.
        envp.push_back(&variable[0]);
    }
    envp.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    // Both pipe ends are close-on-exec. The child's dup2 onto stdout gives it a descriptor without
    // that flag, so only standard output stays open in the program.
    if (readFd != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (readFd != nullptr)
    {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    if (discardStderr)
    {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const auto& arg : args)
    {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (readFd != nullptr)
    {
        // The parent closes its write end so that reading sees end-of-file once the child exits.
        close(pipeFds[1]);
        if (error != 0)
        {
            close(pipeFds[0]);
        }
        else
        {
            *readFd = pipeFds[0];
        }
    }
    if (error != 0)
    {
        // posix_spawn returns its error instead of setting errno, so it is copied into errno here
        // for callers that print strerror.
        errno = error;
        return -1;
    }
    return pid;
}

// The child's wait status, or -1.
int WaitFor(pid_t pid)
{
    int status = 0;
    // Retries when a signal interrupts the wait, and gives up on any other error.
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            return -1;
        }
    }
    return status;
}

// A read that retries on EINTR. It returns the byte count, 0 at end-of-file, or -1.
ssize_t ReadSome(int fd, char* buffer, size_t size)
{
    ssize_t got;
    do
    {
        got = read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}
} // namespace

// On failure it returns a default-constructed address.
Zu::CMacAddress GetMacAddressFromOs(const std::string& name)
{
    struct ifreq ifr;
    if (!InterfaceRequest(name, SIOCGIFHWADDR, ifr))
    {
        return Zu::CMacAddress();
    }
    unsigned long value = 0;
    for (int i = 0; i < 6; ++i)
    {
        // The six bytes are packed with the first byte highest: 00:11:22:33:44:55 gives
        // 0x001122334455.
        value = (value << 8) | static_cast<unsigned char>(ifr.ifr_hwaddr.sa_data[i]);
    }
    return Zu::CMacAddress(value);
}

Zu::CIpAddress GetIpAddressFromOs(const std::string& name)
{
    struct ifreq ifr;
    if (!InterfaceRequest(name, SIOCGIFADDR, ifr))
    {
        return Zu::CIpAddress(std::string("0.0.0.0"));
    }
    return Zu::CIpAddress(Dotted(ifr.ifr_addr));
}

Zu::CIpAddress GetSubnetMaskFromOs(const std::string& name)
{
    struct ifreq ifr;
    if (!InterfaceRequest(name, SIOCGIFNETMASK, ifr))
    {
        return Zu::CIpAddress(std::string("0.0.0.0"));
    }
    return Zu::CIpAddress(Dotted(ifr.ifr_netmask));
}

std::string ParseGateway(const std::string& routeTable, const std::string& name)
{
    std::istringstream in(routeTable);
    std::string line;
    // The first line holds column titles, not a route.
    std::getline(in, line);  // header
    while (std::getline(in, line))
    {
        char iface[16] = {0};
        unsigned int destination = 0;
        unsigned int gateway = 0;
        unsigned int flags = 0;
        // A row is used only if all four fields scan. The name is capped at 15 characters to fit
        // iface.
        if (sscanf(line.c_str(), "%15s\t%08X\t%08X\t%04X", iface, &destination, &gateway, &flags) == 4 &&
            name == iface && flags == 3)
        {
            // The table holds the address as it lies in memory (network order).
            struct in_addr address;
            address.s_addr = gateway;
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &address, text, sizeof(text)) != nullptr)
            {
                return text;
            }
        }
    }
    return "0.0.0.0";
}

std::string GetGatewayFromOs(const std::string& name)
{
    std::string table;
    if (name.size() > MAX_INTERFACE_NAME || !ReadFile("/proc/net/route", table))
    {
        return "0.0.0.0";
    }
    return ParseGateway(table, name);
}

// Returns 2 for static, 1 for dhcp, 3 for manual and 0 for none. The first line that contains the
// name and one of these words decides.
unsigned int ParseMode(const std::string& interfacesFile, const std::string& name)
{
    std::istringstream in(interfacesFile);
    std::string line;
    while (std::getline(in, line))
    {
        // A line matches when the name appears anywhere in it.
        if (line.find(name) == std::string::npos)
        {
            continue;
        }
        // The words are tested in this order, so a line that has both static and dhcp counts as
        // static.
        if (line.find("static") != std::string::npos)
        {
            return 2;
        }
        if (line.find("dhcp") != std::string::npos)
        {
            return 1;
        }
        if (line.find("manual") != std::string::npos)
        {
            return 3;
        }
    }
    return 0;
}

unsigned int GetModeFromOs(const std::string& name)
{
    std::string text;
    if (name.empty() || name.size() > MAX_INTERFACE_NAME || !ReadFile("/etc/network/interfaces", text))
    {
        return 0;
    }
    return ParseMode(text, name);
}

// The first line that contains the name decides, even when its last word is no known version, in
// which case it gives 0.
unsigned int ParseIgmpVersion(const std::string& igmpTable, const std::string& name)
{
    std::istringstream in(igmpTable);
    std::string line;
    while (std::getline(in, line))
    {
        if (line.find(name) == std::string::npos)
        {
            continue;
        }
        // The device line ends with the querier version ("%d\t%-10s: %5d %7s"); taken as the
        // line's last word, so that an interface index of two or more digits, which shifts the
        // columns, still reads right.
        std::istringstream words(line);
        std::string word;
        std::string last;
        while (words >> word)
        {
            last = word;
        }
        return last == "V1" ? 1 : last == "V2" ? 2 : last == "V3" ? 3 : 0;
    }
    return 0;
}

unsigned int GetIgmpVersionFromOs(const std::string& name)
{
    std::string text;
    if (name.empty() || name.size() > MAX_INTERFACE_NAME || !ReadFile("/proc/net/igmp", text))
    {
        return 0;
    }
    return ParseIgmpVersion(text, name);
}

// The first word of the sysfs duplex file: half gives 1, full gives 2, anything else or empty text
// gives 0.
unsigned int ParseLinkDuplex(const std::string& duplexFile)
{
    std::istringstream in(duplexFile);
    std::string word;
    if (!(in >> word))
    {
        return 0;
    }
    return word == "half" ? 1 : word == "full" ? 2 : 0;
}

// Maps the speed in Mb/s to a code: 1000 gives 4 and 25000 gives 6. Unlisted speeds and unreadable
// text give 0.
unsigned int ParseLinkSpeedStatus(const std::string& speedFile)
{
    std::istringstream in(speedFile);
    long speed = 0;
    if (!(in >> speed))
    {
        return 0;
    }
    switch (speed)
    {
    // A speed of -1 is the only negative value that gets a code of its own.
    case -1:
        return 1;
    case 10:
        return 2;
    case 100:
        return 3;
    case 1000:
        return 4;
    case 10000:
        return 5;
    case 25000:
        return 6;
    default:
        return 0;
    }
}

// Carrier text "1" gives up and "0" gives down. Empty text, as ReadLinkFile returns on failure,
// gives unknown.
LinkStatus_e ParseLinkStatus(const std::string& carrierFile)
{
    std::istringstream in(carrierFile);
    unsigned short carrier = 0;
    if (!(in >> carrier))
    {
        return LINK_STATUS_UNKNOWN;
    }
    return carrier != 0 ? LINK_STATUS_UP : LINK_STATUS_DOWN;
}

namespace
{
// The text of one of the interface's sysfs files; empty when it cannot be read.
std::string ReadLinkFile(const std::string& name, const char* file)
{
    // The name is bounded, like the ioctl and proc readers, before it becomes part of the path.
    std::string text;
    if (name.empty() || name.size() > MAX_INTERFACE_NAME || !ReadFile("/sys/class/net/" + name + "/" + file, text))
    {
        return std::string();
    }
    return text;
}
} // namespace

unsigned int GetLinkDuplexFromOs(const std::string& name)
{
    return ParseLinkDuplex(ReadLinkFile(name, "duplex"));
}

unsigned int GetLinkSpeedStatusFromOs(const std::string& name)
{
    return ParseLinkSpeedStatus(ReadLinkFile(name, "speed"));
}

LinkStatus_e GetLinkStatusFromOs(const std::string& name)
{
    return ParseLinkStatus(ReadLinkFile(name, "carrier"));
}

// Computes a rate from a counter file and the caller's previous sample. The first call only
// records the sample and returns 0. A read failure or an unchanged time also returns 0 and leaves
// the sample as it was.
unsigned long GetBitrateFromOs(unsigned long& lastTime, unsigned long& lastCounter, const std::string& path)
{
    std::ifstream in(path);
    unsigned long counter = 0;
    if (!(in >> counter))
    {
        return 0;
    }
    // The rate is the difference times 8000 divided by the elapsed uptime: a rise of 1000 over 500
    // units gives 1000*8000/500 = 16000.
    const unsigned long now = Zu::Time::GetUptime();
    if (lastTime == 0)
    {
        lastTime = now;
        lastCounter = counter;
        return 0;
    }
    if (now == lastTime)
    {
        return 0;
    }
    // A counter that went backwards (the interface was reset) gives no rate.
    const unsigned long rate = counter >= lastCounter ? (counter - lastCounter) * 8000UL / (now - lastTime) : 0;
    lastTime = now;
    lastCounter = counter;
    return rate;
}

std::string GetSystemHostname()
{
    // One byte more than gethostname is given, so the text stays terminated even when the name is
    // cut.
    char name[257] = {0};
    if (gethostname(name, 256) != 0)
    {
        return "(none)";
    }
    return name;
}

// Lists entries in directory order, leaving out dot entries and the names excluded below.
std::vector<std::string> GetNetworkInterfaces()
{
    std::vector<std::string> names;
    DIR* dir = opendir("/sys/class/net");
    if (dir == nullptr)
    {
        Zu::MyPrintf("Failed to open /sys/class/net");
        return names;
    }
    while (struct dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
        {
            continue;
        }
        // The loopback and every name starting with veth or cni are left out.
        if (name == "lo" || name.rfind("veth", 0) == 0 || name.rfind("cni", 0) == 0)
        {
            Zu::MyPrintf("Excluded  interface: %s", name.c_str());
            continue;
        }
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

// The directories searched in this order; the first one also serves as the fallback location.
const std::vector<std::string> SYSTEM_PROGRAM_DIRS = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
const char* const CHILD_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

// Only bare names are searched. The first regular, executable file found wins, and an empty result
// means none was found.
std::string FindProgram(const std::string& name, const std::vector<std::string>& dirs)
{
    if (name.empty() || name.find('/') != std::string::npos)
    {
        return std::string();
    }
    for (const auto& dir : dirs)
    {
        const std::string path = dir + "/" + name;
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0)
        {
            return path;
        }
    }
    return std::string();
}

// Names containing a slash are used as given. Bare names are resolved once, and the result is
// cached under the mutex.
std::string ProgramPath(const std::string& name)
{
    if (name.find('/') != std::string::npos)
    {
        return name;
    }
    std::lock_guard<std::mutex> lock(g_ProgramMutex);
    auto known = g_ProgramPaths.find(name);
    if (known != g_ProgramPaths.end())
    {
        return known->second;
    }
    std::string path = FindProgram(name, SYSTEM_PROGRAM_DIRS);
    if (path.empty())
    {
        // A program not found still gets a path under the first directory, so the failure shows
        // when the program is started.
        path = SYSTEM_PROGRAM_DIRS.front() + "/" + name;
    }
    // The fallback is cached as well, so a program installed later is not found until
    // SetProgramPath replaces the entry.
    g_ProgramPaths[name] = path;
    return path;
}

// Overrides or seeds the cached path for a bare name.
void SetProgramPath(const std::string& name, const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_ProgramMutex);
    g_ProgramPaths[name] = path;
}

// Builds the child's environment: a fixed PATH first, then only the locale and time-zone variables
// of the given list. A null list yields the PATH entry alone.
std::vector<std::string> ChildEnvironment(const char* const* environment)
{
    std::vector<std::string> kept = {std::string("PATH=") + CHILD_PATH};
    for (const char* const* variable = environment; variable != nullptr && *variable != nullptr; ++variable)
    {
        const std::string text = *variable;
        const std::string name = text.substr(0, text.find('='));
        // A variable without '=' is compared by its whole text. The parent's own PATH is never
        // kept, because "PATH" is not among these names.
        if (name == "LANG" || name == "LANGUAGE" || name == "TZ" || name.rfind("LC_", 0) == 0)
        {
            kept.push_back(text);
        }
    }
    return kept;
}

// True only when the child started, was waited for, exited normally and returned status 0.
bool ExecuteSystemCmd(const std::vector<std::string>& args)
{
    pid_t pid = Spawn(args, nullptr, false);
    int status = pid < 0 ? -1 : WaitFor(pid);
    if (pid < 0 || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        Zu::MyPrintf("Failed to execute system cmd (%s), errno(%s).", CommandLine(args).c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Returns the first line of the child's output, newline included, capped at 31 characters. Output
// "eth0\nmore" gives "eth0\n".
bool ExecutePopenCmd(const std::vector<std::string>& args, std::string& output)
{
    int fd = -1;
    pid_t pid = Spawn(args, &fd, false);
    if (pid < 0)
    {
        Zu::MyPrintf("Failed to execute popen cmd (%s), errno(%s).", CommandLine(args).c_str(), strerror(errno));
        return false;
    }
    std::string line;
    char c;
    while (line.size() < 31 && ReadSome(fd, &c, 1) == 1)
    {
        line += c;
        if (c == '\n')
        {
            break;
        }
    }
    close(fd);
    // The read end is closed before waiting, so a child still writing after the first line gets an
    // error instead of blocking on a full pipe.
    WaitFor(pid);
    if (line.empty())
    {
        Zu::MyPrintf("Command(%s) has no output, errno(%s).", CommandLine(args).c_str(), strerror(errno));
        return false;
    }
    // output is changed only when something was read.
    output = line;
    return true;
}

// Reads all of standard output until end-of-file and discards standard error. After a successful
// spawn it returns true whatever the child's exit status.
bool ExecuteReadCmd(const std::vector<std::string>& args, std::string& output)
{
    int fd = -1;
    pid_t pid = Spawn(args, &fd, true);
    if (pid < 0)
    {
        Zu::MyPrintf("Failed to execute popen cmd (%s), errno(%s).", CommandLine(args).c_str(), strerror(errno));
        return false;
    }
    // Cleared only after a successful spawn, so a spawn failure leaves the caller's text as it
    // was.
    output.clear();
    char buffer[4096];
    ssize_t got;
    while ((got = ReadSome(fd, buffer, sizeof(buffer))) > 0)
    {
        output.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    WaitFor(pid);
    return true;
}

// Accepts a name that is non-empty, within the length limit, not "." or "..", and does not start
// with '-'.
bool IsPlainInterfaceName(const std::string& name)
{
    if (name.empty() || name.size() > MAX_INTERFACE_NAME || name == "." || name == ".." || name[0] == '-')
    {
        return false;
    }
    for (unsigned char c : name)
    {
        // Blanks, other control bytes, DEL, '/' and ':' are refused, while bytes of 0x80 and above
        // pass.
        if (c <= ' ' || c == 0x7f || c == '/' || c == ':')
        {
            return false;
        }
    }
    return true;
}
} // namespace Network
