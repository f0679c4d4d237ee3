#pragma once
// What the benchmarks that run qor-server share: their command lines, the server's memory,
// threads and CPU time as /proc tells them, and a network namespace of their own with a
// redis-server in it.

#include "RedisClient.h"
#include "ServerTestSupport.h"

#include "TestSupport/TestNet.h"

#include "TestSupport/TestProcess.h"
#include "TestSupport/TestRedis.h"

#include "network-interface-status-event.pb.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Bench
{
// A command line of "--name value" options and "--name" switches; anything else prints the usage.
class CommandLine
{
public:
    explicit CommandLine(std::string usage)
        : m_Usage(std::move(usage))
    {
    }

    CommandLine& Value(const std::string& name, std::function<void(const std::string&)> take)
    {
        m_Options.push_back({name, true, std::move(take)});
        return *this;
    }
    CommandLine& Switch(const std::string& name, std::function<void()> act)
    {
        m_Options.push_back({name, false, [act](const std::string&) { act(); }});
        return *this;
    }
    CommandLine& Text(const std::string& name, std::string& value)
    {
        return Value(name, [&value](const std::string& text) { value = text; });
    }
    // A whole number, at least `least`.
    CommandLine& Number(const std::string& name, int& value, int least)
    {
        return Value(name, [&value, least](const std::string& text) { value = std::max(least, atoi(text.c_str())); });
    }
    CommandLine& Flag(const std::string& name, bool& value, bool to = true)
    {
        return Switch(name, [&value, to] { value = to; });
    }
    // Each use of the option adds its value.
    CommandLine& Each(const std::string& name, std::vector<std::string>& values)
    {
        return Value(name, [&values](const std::string& text) { values.push_back(text); });
    }
    // A comma-separated list, each item handed over in turn.
    CommandLine& List(const std::string& name, std::function<void(const std::string&)> item)
    {
        return Value(name, [item](const std::string& text) {
            std::istringstream list(text);
            std::string one;
            while (std::getline(list, one, ','))
            {
                item(one);
            }
        });
    }

    // False, with the usage printed, for an option it does not know or one without its value.
    bool Parse(int argc, char** argv, int first = 1) const
    {
        for (int i = first; i < argc; ++i)
        {
            const auto option = std::find_if(m_Options.begin(), m_Options.end(),
                                             [&](const Option_t& known) { return known.name == argv[i]; });
            if (option == m_Options.end() || (option->value && i + 1 >= argc))
            {
                fprintf(stderr, "usage: %s %s\n", argv[0], m_Usage.c_str());
                return false;
            }
            option->take(option->value ? argv[++i] : "");
        }
        // The documentation's command lines are checked this way, without running anything.
        if (getenv("BENCH_CHECK_COMMAND_LINE") != nullptr)
        {
            exit(0);
        }
        return true;
    }

private:
    struct Option_t
    {
        std::string name;
        bool value;
        std::function<void(const std::string&)> take;
    };
    std::string m_Usage;
    std::vector<Option_t> m_Options;
};

inline std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Resident memory and threads of a process.
struct Usage_t
{
    long rssKb = 0;
    long threads = 0;
};

inline Usage_t UsageOf(pid_t pid)
{
    Usage_t usage;
    std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 6, "VmRSS:") == 0)
        {
            usage.rssKb = std::atol(line.c_str() + 6);
        }
        else if (line.compare(0, 8, "Threads:") == 0)
        {
            usage.threads = std::atol(line.c_str() + 8);
        }
    }
    return usage;
}

// The name and the CPU time (user and system) of a process or thread.
struct ThreadCpu_t
{
    std::string name;
    double seconds = 0;
    uint64_t wakes = 0; // the times it slept and was woken (voluntary context switches)
};

// The voluntary context switches in a /proc status file.
inline uint64_t ReadWakes(const std::string& path)
{
    std::istringstream status(ReadText(path));
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        {
            return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return 0;
}

// One /proc stat file: the name in its parentheses, then utime and stime (fields 14 and 15).
inline bool ReadStat(const std::string& path, ThreadCpu_t& cpu)
{
    const std::string text = ReadText(path);
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size())
    {
        return false;
    }
    cpu.name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
        if (i == 14 || i == 15)
        {
            ticks += std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    cpu.seconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

inline double ProcessCpu(pid_t pid)
{
    ThreadCpu_t cpu;
    ReadStat("/proc/" + std::to_string(pid) + "/stat", cpu);
    return cpu.seconds;
}

// Per thread id: the thread's name and CPU time.
inline std::map<std::string, ThreadCpu_t> ThreadsCpu(pid_t pid)
{
    std::map<std::string, ThreadCpu_t> threads;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (tasks == nullptr)
    {
        return threads;
    }
    while (dirent* entry = readdir(tasks))
    {
        ThreadCpu_t cpu;
        if (entry->d_name[0] != '.' && ReadStat(dir + "/" + entry->d_name + "/stat", cpu))
        {
            cpu.wakes = ReadWakes(dir + "/" + entry->d_name + "/status");
            threads[entry->d_name] = cpu;
        }
    }
    closedir(tasks);
    return threads;
}

inline size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    {
        ++count;
    }
    return count;
}

// The benchmark's own redis-server (RunIsolated).
inline RedisOptions LocalRedis()
{
    RedisOptions options;
    options.host = "127.0.0.1";
    options.poolSize = 1;
    return options;
}

// Parses a text record into its event and appends it to the stream; a record that does not
// parse is the benchmark's fault: it stops.
template<class Event>
void Add(RedisClient& client, const std::string& stream, const std::string& text)
{
    Event event;
    if (!google::protobuf::TextFormat::ParseFromString(text, &event))
    {
        fprintf(stderr, "bad record text: %s\n", text.c_str());
        std::exit(1);
    }
    client.XAdd(stream, {{"", event.SerializeAsString()}});
}

// Writes the interface "if-m" on the link's local side (its address, name and link up), then
// starts the server and waits for its start line; false, said on stderr, when it does not start.
inline bool StartServer(RedisClient& client, const TestSupport::PeerLink& link, const std::string& program,
                        const std::vector<std::string>& environment, ServerTest::LoggedProcess& server)
{
    Add<QorProto::DeviceNetworkInterfaceEvent>(client, "DeviceNetworkInterfaceStream",
                                               "id: 'if-m' payload { addresses { address: '" + link.LocalAddress() +
                                                   "' prefixLength: 24 } }");
    Add<QorProto::NetworkInterfaceStatusEvent>(client, "NetworkInterfaceStatusStream",
                                               "id: 'if-m' payload { name: '" + link.Local() + "' macAddress: '" +
                                                   link.LocalMac() + "' }");
    Add<QorProto::NetworkInterfaceLinkEvent>(client, "NetworkInterfaceLinkStream",
                                             "id: 'if-m' payload { status: STATUS_UP }");
    if (!server.Start({program}, environment) || !server.WaitForOut("The server is started."))
    {
        fprintf(stderr, "qor-server did not start:\n%s\n", server.Err().c_str());
        return false;
    }
    return true;
}

// Runs `run` in a network namespace of this process's own, its loopback up and a redis-server
// on it (port 6379): what the benchmark's server and peers do stays there. Needs root; call it
// before any thread exists.
inline int RunIsolated(const char* program, const std::function<int()>& run)
{
    if (unshare(CLONE_NEWNET) != 0)
    {
        fprintf(stderr, "%s needs root (a network namespace of its own)\n", program);
        return 1;
    }
    TestSupport::Run({"ip", "link", "set", "lo", "up"});
    TestSupport::RedisServer redisServer(6379);
    if (!redisServer.Start())
    {
        fprintf(stderr, "redis-server did not start\n");
        return 1;
    }
    return run();
}
} // namespace Bench
