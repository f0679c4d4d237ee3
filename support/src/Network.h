#ifndef NETWORK_H
#define NETWORK_H

// Network-interface queries, the program runners and the interface and CPU tuning of the
// server. Queries never throw and report failure by their default result.
//
// External programs are started directly from an argument list, never through a shell, so
// names from configuration are single arguments and are never interpreted. A program named
// without a '/' is looked for once in the system's own directories (SYSTEM_PROGRAM_DIRS), never
// through PATH, since the server runs as root. Children get a small environment of their own
// (ChildEnvironment): no Redis password or any other secret of the server's environment.
// Interface names handed to ethtool must be plain interface names (IsPlainInterfaceName);
// others are refused with a log line.

#include "ZuIpAddress.h"
#include "ZuMacAddress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Network
{
// Of type int: a number outside the named ones is still a value of the type, which every
// translation maps to its default (down).
enum LinkStatus_e : int
{
    LINK_STATUS_UNKNOWN = 0,
    LINK_STATUS_DOWN = 1,
    LINK_STATUS_UP = 2,
};

// Interface names have at most this many characters.
constexpr size_t MAX_INTERFACE_NAME = 15;

// ---- Interface queries ----------------------------------------------------------------------

Zu::CMacAddress GetMacAddressFromOs(const std::string& name);
Zu::CIpAddress GetIpAddressFromOs(const std::string& name);
Zu::CIpAddress GetSubnetMaskFromOs(const std::string& name);
// The gateway of the interface's route through a gateway in /proc/net/route, dotted.
std::string GetGatewayFromOs(const std::string& name);
// 0 unknown, 1 DHCP, 2 static, 3 manual, from /etc/network/interfaces.
unsigned int GetModeFromOs(const std::string& name);
// 0 unknown, 1, 2 or 3, from /proc/net/igmp.
unsigned int GetIgmpVersionFromOs(const std::string& name);
// 0 unknown, 1 half, 2 full.
unsigned int GetLinkDuplexFromOs(const std::string& name);
// 0 unknown, 1 not available, 2 10 Mbit/s, 3 100 Mbit/s, 4 1 Gbit/s, 5 10 Gbit/s, 6 25 Gbit/s.
unsigned int GetLinkSpeedStatusFromOs(const std::string& name);
LinkStatus_e GetLinkStatusFromOs(const std::string& name);

// Bits per second of a byte counter file since the last call (0 on the first call).
unsigned long GetBitrateFromOs(unsigned long& lastTime, unsigned long& lastCounter, const std::string& path);

std::string GetSystemHostname();
// The entries of /sys/class/net but "lo" and names beginning with "veth" or "cni".
std::vector<std::string> GetNetworkInterfaces();

// The parsing behind the file queries above, on the text of the file.
std::string ParseGateway(const std::string& routeTable, const std::string& name);
unsigned int ParseMode(const std::string& interfacesFile, const std::string& name);
unsigned int ParseIgmpVersion(const std::string& igmpTable, const std::string& name);
// The same for the link queries, on the text of the interface's sysfs files "duplex", "speed"
// and "carrier" (empty when the file cannot be read, as for an interface that is down).
unsigned int ParseLinkDuplex(const std::string& duplexFile);
unsigned int ParseLinkSpeedStatus(const std::string& speedFile);
LinkStatus_e ParseLinkStatus(const std::string& carrierFile);

// ---- Program runners ------------------------------------------------------------------------

// Where programs named without a '/' are looked for, in this order.
extern const std::vector<std::string> SYSTEM_PROGRAM_DIRS;
// The PATH that children are given.
extern const char* const CHILD_PATH;

// The first "<dir>/<name>" of `dirs` that is an executable regular file; empty when none is.
std::string FindProgram(const std::string& name, const std::vector<std::string>& dirs);
// The program a runner starts for `name`: a name with a '/' as it is; otherwise the first match
// in SYSTEM_PROGRAM_DIRS, looked for once per name and kept (when none matches,
// "/usr/sbin/<name>", which then fails to start with a log line).
std::string ProgramPath(const std::string& name);
// Makes the runners start `path` for `name` from now on (tests use stand-ins this way).
void SetProgramPath(const std::string& name, const std::string& path);
// The environment children get: PATH = CHILD_PATH, and the locale and time-zone variables
// (LANG, LANGUAGE, LC_*, TZ) of `environment` when present; nothing else.
std::vector<std::string> ChildEnvironment(const char* const* environment);

// Runs the program and waits; true when it ran and exited with status 0.
bool ExecuteSystemCmd(const std::vector<std::string>& args);
// Runs the program and reads the first line of its standard output (at most 31 characters).
bool ExecutePopenCmd(const std::vector<std::string>& args, std::string& output);
// Runs the program and reads all of its standard output; standard error is discarded. True
// when the program could be started, whatever its exit status.
bool ExecuteReadCmd(const std::vector<std::string>& args, std::string& output);

// A name the kernel could give an interface, and that no program can take for an option:
// 1 to 15 characters, not "." or "..", no '/', ':', blank or control character, no leading '-'.
bool IsPlainInterfaceName(const std::string& name);

// ---- Interface and CPU tuning ---------------------------------------------------------------

struct CpuInfo_t
{
    int physicalCores = 0;
    int totalCores = 0;
    bool hyperThreading = false;
    std::string siblingLayout = "sequential";
    int coreStep = 1;
};

struct NicInfo_t
{
    std::string name;
    int maxRxRings = 0;
    int desiredRxRings = 0;
};

struct CoreConfig_t
{
    int threadCount = 1;
    int coreStart = 0;
    int coreStep = 1;
    int rxCores = 0;
    int txCores = 0;
    std::vector<int> threadCounts;
    int coreStartMin = 0;
    int coreStartMax = 0;
    int maxCoreStep = 1;
};

CpuInfo_t GetCpuInfo();
// The same from another copy of the /sys/devices/system/cpu tree.
CpuInfo_t GetCpuInfo(const std::string& cpuDirectory);

int GetRxRingCount(const std::string& name);
void EnableUdpFlowHashOnPorts(const std::string& name, bool withPorts);
void ConfigureRxQueues(const std::string& name, int queueCount, const std::string& siblingLayout, int coreStep);
void SetRingBuffer(const std::string& name, unsigned int size);
void UpdateConfigRange(const CpuInfo_t& info, CoreConfig_t& config);
CoreConfig_t CalculateCoreConfig(const CpuInfo_t& info, const std::vector<NicInfo_t>& nics);
CoreConfig_t ConfigureSystemForOptimalPerformance();
} // namespace Network

#endif
