/*
 * Tunes the network interfaces and works out a core layout. GetCpuInfo reads the CPU topology from
 * sysfs, the ethtool functions query or set RX rings, flow hashing and ring sizes, and
 * CalculateCoreConfig combines CPU and ring figures into a CoreConfig_t.
 * ConfigureSystemForOptimalPerformance runs them in that order, with one ring query and one queue
 * setup per interface. Each ethtool function first passes the name through Refused and, when it is
 * refused, does nothing or returns its default.
 */
#include "Network.h"

#include "ZuPrintf.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace Network
{
namespace
{
// The name as it can be shown on one log line.
std::string Printable(const std::string& text)
{
    std::string out;
    for (unsigned char c : text)
    {
        // Bytes below a blank and DEL become '?', so a newline in a name cannot split the log
        // line; bytes from 0x80 up are kept.
        out += (c < ' ' || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    return out;
}

bool Refused(const std::string& name)
{
    if (IsPlainInterfaceName(name))
    {
        return false;
    }
    Zu::MyPrintf("Refused interface name (%s): not a plain interface name, ethtool not run.", Printable(name).c_str());
    return true;
}

// Splits on newlines; a last line without one is kept, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (in >> field)
    {
        fields.push_back(field);
    }
    return fields;
}

// The leading decimal integer of a text, as std::stoi reads it; false (with the conversion's
// message printed) when there is none or it is out of range.
bool LeadingInt(const std::string& text, int& value)
{
    try
    {
        // stoi skips leading blanks and stops at the first non-digit, so "8 RX" gives 8; value is
        // written only on success.
        value = std::stoi(text);
        return true;
    }
    catch (const std::invalid_argument& error)
    {
        Zu::MyPrintf("invalid input: %s", error.what());
    }
    catch (const std::out_of_range& error)
    {
        Zu::MyPrintf("out of range: %s", error.what());
    }
    return false;
}

int ReadInt(const std::string& path, int fallback)
{
    std::ifstream in(path);
    int value = fallback;
    // Returns fallback explicitly because a failed extraction writes 0 into value; a missing file,
    // or one not starting with a number, gives fallback.
    if (!(in >> value))
    {
        return fallback;
    }
    return value;
}

std::string Trimmed(const std::string& line)
{
    size_t start = line.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : line.substr(start);
}

// The current ring size of one side ("RX" or "TX") in the output of "ethtool -g": the line of
// that side under "Current hardware settings:" (the one above it is the hardware maximum).
// False when the output has no such line; the size is 0 when the line holds no number.
bool CurrentRingSize(const std::vector<std::string>& lines, const std::string& side, long& size, bool& hasNumber)
{
    const std::string label = side + ":";
    std::vector<size_t> found;
    size_t currentSection = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
    {
        const std::string line = Trimmed(lines[i]);
        if (line.rfind("Current hardware settings", 0) == 0 && currentSection == lines.size())
        {
            currentSection = i;
        }
        if (line.rfind(label, 0) == 0)
        {
            found.push_back(i);
        }
    }
    size_t chosen = lines.size();
    // The first label line after the heading wins. Example: "RX: 4096" under the maximums, then
    // "Current hardware settings:" and "RX: 512" gives 512. "RX Mini:" and "RX Jumbo:" never match
    // "RX:".
    for (size_t index : found)
    {
        if (index > currentSection)
        {
            chosen = index;
            break;
        }
    }
    // With no heading, or no label line after it, the second label line is taken, the first being
    // the maximum.
    if (chosen == lines.size())
    {
        if (found.size() < 2)
        {
            return false;
        }
        chosen = found[1];
    }
    const std::vector<std::string> fields = Fields(lines[chosen]);
    size = 0;
    hasNumber = false;
    // A value such as "n/a" leaves hasNumber false and size 0, yet the line still counts as found.
    if (fields.size() >= 2)
    {
        char* end = nullptr;
        long value = strtol(fields[1].c_str(), &end, 10);
        if (end != fields[1].c_str())
        {
            size = value;
            hasNumber = true;
        }
    }
    return true;
}
} // namespace

CpuInfo_t GetCpuInfo()
{
    return GetCpuInfo("/sys/devices/system/cpu");
}

CpuInfo_t GetCpuInfo(const std::string& cpuDirectory)
{
    CpuInfo_t info;
    std::set<std::pair<int, int>> cores;
    if (DIR* dir = opendir(cpuDirectory.c_str()))
    {
        while (struct dirent* entry = readdir(dir))
        {
            const std::string name = entry->d_name;
            // Only "cpu" followed by a digit counts, so "cpufreq" and "cpuidle" are skipped; each
            // counted entry is one logical CPU.
            if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 || name[3] < '0' || name[3] > '9')
            {
                continue;
            }
            ++info.totalCores;
            const std::string topology = cpuDirectory + "/" + name + "/topology/";
            // core_id repeats across packages, so physical cores are counted as distinct (package,
            // core) pairs, with a missing package id read as 0; a CPU whose core_id cannot be read
            // adds to totalCores only.
            const int package = ReadInt(topology + "physical_package_id", 0);
            std::ifstream coreFile(topology + "core_id");
            int core = 0;
            if (coreFile && (coreFile >> core))
            {
                cores.insert(std::make_pair(package, core));
            }
        }
        closedir(dir);
    }
    // Example: two packages of four cores with two threads each give 16 entries and 8 pairs, so
    // physicalCores is 8, totalCores 16 and hyperThreading true.
    info.physicalCores = static_cast<int>(cores.size());
    info.hyperThreading = info.physicalCores < info.totalCores;
    if (info.hyperThreading)
    {
        std::ifstream siblings(cpuDirectory + "/cpu0/topology/thread_siblings_list");
        std::string line;
        if (std::getline(siblings, line))
        {
            // Only a comma list is read. cpu0's siblings "0,1" give interleaved with coreStep 2,
            // while "0,8", a range like "0-1", or a part that is not a number keep sequential and
            // 1.
            const size_t comma = line.find(',');
            if (comma != std::string::npos)
            {
                try
                {
                    const int first = std::stoi(line.substr(0, comma));
                    const int second = std::stoi(line.substr(comma + 1));
                    if (second == first + 1)
                    {
                        info.siblingLayout = "interleaved";
                        info.coreStep = 2;
                    }
                }
                catch (const std::exception&)
                {
                    Zu::MyPrintf("Failed to convert string to int: %s", line.c_str());
                }
            }
        }
    }
    return info;
}

int GetRxRingCount(const std::string& name)
{
    if (Refused(name))
    {
        return 1;
    }
    std::string output;
    // ExecuteReadCmd is true whatever ethtool's exit status, so a failed query shows only as
    // output without the line; 1 is returned when neither query gives a count.
    if (ExecuteReadCmd({"ethtool", "-n", name}, output))
    {
        for (const auto& line : Lines(output))
        {
            if (line.find("RX rings available") == std::string::npos)
            {
                continue;
            }
            // Example: "8 RX rings available" gives 8; when the first matching line does not
            // parse, the -x query is tried instead of any later line.
            const std::vector<std::string> fields = Fields(line);
            int rings = 0;
            if (!fields.empty() && LeadingInt(fields[0], rings))
            {
                return rings;
            }
            break;
        }
    }
    // "RX flow hash indirection table for <interface> with <n> RX ring(s):" - the count is
    // the number after "with"; the interface name may hold digits of its own.
    if (ExecuteReadCmd({"ethtool", "-x", name}, output))
    {
        for (const auto& line : Lines(output))
        {
            if (line.find("RX flow hash indirection table for") == std::string::npos)
            {
                continue;
            }
            // The six skipped characters are " with ", leaving for example "4 RX ring(s):", whose
            // leading 4 LeadingInt reads.
            const size_t with = line.rfind(" with ");
            int rings = 0;
            if (with != std::string::npos && LeadingInt(line.substr(with + 6), rings))
            {
                return rings;
            }
            break;
        }
    }
    return 1;
}

void EnableUdpFlowHashOnPorts(const std::string& name, bool withPorts)
{
    if (Refused(name))
    {
        return;
    }
    // With ports, the hash covers source and destination addresses and the first four bytes of the
    // UDP header (ethtool's s, d, f, n); without them, addresses only. IPv4 and IPv6 are set
    // alike, and exit statuses are ignored.
    const std::string fields = withPorts ? "sdfn" : "sd";
    ExecuteSystemCmd({"ethtool", "-N", name, "rx-flow-hash", "udp4", fields});
    ExecuteSystemCmd({"ethtool", "-N", name, "rx-flow-hash", "udp6", fields});
}

void ConfigureRxQueues(const std::string& name, int queueCount, const std::string& siblingLayout, int coreStep)
{
    if (queueCount <= 1 || Refused(name))
    {
        return;
    }
    std::vector<std::string> args = {"ethtool", "-X", name};
    if (siblingLayout == "interleaved" && coreStep == 2)
    {
        // Only every other ring receives traffic, one per physical core.
        args.push_back("weight");
        // Example: queueCount 3 gives weight 1 0 1 0 1 0, so rings 0, 2 and 4 receive.
        for (int i = 0; i < queueCount; ++i)
        {
            args.push_back("1");
            args.push_back("0");
        }
    }
    else
    {
        args.push_back("equal");
        args.push_back(std::to_string(queueCount));
    }
    ExecuteSystemCmd(args);
}

void SetRingBuffer(const std::string& name, unsigned int size)
{
    if (Refused(name))
    {
        return;
    }
    std::string output;
    if (!ExecuteReadCmd({"ethtool", "-g", name}, output))
    {
        return;
    }
    const std::vector<std::string> lines = Lines(output);
    long rx = 0;
    bool rxHasNumber = false;
    const bool rxFound = CurrentRingSize(lines, "RX", rx, rxHasNumber);
    // RX is set only when its line was found and its size differs; a line without a number reads
    // as 0.
    if (rxFound && rx != static_cast<long>(size))
    {
        ExecuteSystemCmd({"ethtool", "-G", name, "rx", std::to_string(size)});
    }
    long tx = 0;
    bool txHasNumber = false;
    if (CurrentRingSize(lines, "TX", tx, txHasNumber))
    {
        // A TX line without a number takes rx, the RX size before any change, so TX is left alone
        // when RX already had the size; with no RX line, rx is 0.
        if (!txHasNumber)
        {
            tx = rx;
        }
        if (tx != static_cast<long>(size))
        {
            ExecuteSystemCmd({"ethtool", "-G", name, "tx", std::to_string(size)});
        }
    }
}

void UpdateConfigRange(const CpuInfo_t& info, CoreConfig_t& config)
{
    // threadCounts holds the powers of two up to threadCount: 4 or 5 give 1, 2, 4, and 0 gives
    // none.
    config.threadCounts.clear();
    for (int count = 1; count <= config.threadCount; count *= 2)
    {
        config.threadCounts.push_back(count);
    }
    config.coreStartMin = config.coreStart;
    config.coreStartMax = info.physicalCores - config.txCores;
    if (config.coreStep == 2)
    {
        config.maxCoreStep = 2;
    }
}

CoreConfig_t CalculateCoreConfig(const CpuInfo_t& info, const std::vector<NicInfo_t>& nics)
{
    const int physical = info.physicalCores;
    CoreConfig_t config;
    config.threadCount = 1;
    config.coreStart = 0;
    config.coreStep = info.coreStep;
    config.txCores = 0;
    config.maxCoreStep = 1;
    // Both round up: a third of the physical cores for RX and a sixth for TX, at least one each.
    config.rxCores = std::max(1, (physical + 2) / 3);
    config.txCores = std::max(1, (physical + 5) / 6);
    int desired = 0;
    for (const auto& nic : nics)
    {
        desired = std::max(desired, nic.desiredRxRings);
    }
    // Raised to the largest desiredRxRings of any interface; with no interfaces it stays as
    // computed.
    config.rxCores = std::max(config.rxCores, desired);
    // Starts after the RX cores when the TX cores still fit, else at 0. Example: 16 physical cores
    // give rxCores 6 and txCores 3; 16 - 3 = 13 is not below 6, so coreStart is 6, threadCount 2
    // and coreStartMax 13.
    config.coreStart = physical - config.txCores < config.rxCores ? 0 : config.rxCores;
    config.threadCount = 1;
    while (config.threadCount * 2 <= config.txCores)
    {
        config.threadCount *= 2;
    }
    UpdateConfigRange(info, config);
    return config;
}

CoreConfig_t ConfigureSystemForOptimalPerformance()
{
    const CpuInfo_t info = GetCpuInfo();
    Zu::MyPrintf("System Information:");
    Zu::MyPrintf("  Physical Cores: %d", info.physicalCores);
    Zu::MyPrintf("  Total Cores: %d", info.totalCores);
    Zu::MyPrintf("  HyperThreading: %s", info.hyperThreading ? info.siblingLayout.c_str() : "Disabled");
    Zu::MyPrintf("  Core Step: %d", info.coreStep);

    Zu::MyPrintf("Network Interfaces:");
    std::vector<NicInfo_t> nics;
    for (const auto& name : GetNetworkInterfaces())
    {
        NicInfo_t nic;
        nic.name = name;
        nic.maxRxRings = GetRxRingCount(name);
        // A third of the physical cores, capped by the interface's rings, at least 1: 16 cores and
        // 8 rings give 5. A refused or unanswered interface reports 1 ring and so gets no queue
        // setup.
        nic.desiredRxRings = std::max(1, std::min(nic.maxRxRings, info.physicalCores / 3));
        Zu::MyPrintf("  %s: Max RX rings=%d, Desired=%d", name.c_str(), nic.maxRxRings, nic.desiredRxRings);
        nics.push_back(nic);
    }
    for (const auto& nic : nics)
    {
        ConfigureRxQueues(nic.name, nic.desiredRxRings, info.siblingLayout, info.coreStep);
        Zu::MyPrintf("Configured RX queues for %s (rings=%d)", nic.name.c_str(), nic.desiredRxRings);
    }

    const CoreConfig_t config = CalculateCoreConfig(info, nics);
    Zu::MyPrintf("Core Configuration:");
    Zu::MyPrintf("  ThreadCount: %d (power of 2 <= %d)", config.threadCount, config.txCores);
    Zu::MyPrintf("  CoreStart: %d (after RX cores)", config.coreStart);
    Zu::MyPrintf("  CoreStep: %d", config.coreStep);
    Zu::MyPrintf("  RX Cores: %d", config.rxCores);
    Zu::MyPrintf("  TX Cores: %d", config.txCores);
    return config;
}
} // namespace Network
