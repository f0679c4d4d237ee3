/*
 * Lists the machine's wired adapters. Init takes interface names from the link-level (AF_PACKET)
 * entries of getifaddrs, and Select filters and orders them by their sysfs entries. The
 * constructor runs Init, and GetAvailableAdapters returns a copy of the kept list.
 */
#include "NetworkAdapters.h"

#include "ZuFs.h"

#include <ifaddrs.h>
#include <sys/socket.h>

NetworkAdapters::NetworkAdapters()
{
    Init();
}

NetworkAdapters::~NetworkAdapters() = default;

void NetworkAdapters::Init()
{
    struct ifaddrs* list = nullptr;
    // On failure the list keeps its previous contents, which are empty for a new object.
    if (getifaddrs(&list) != 0)
    {
        return;
    }
    std::vector<std::string> names;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET && entry->ifa_name != nullptr)
        {
            names.push_back(entry->ifa_name);
        }
    }
    freeifaddrs(list);
    m_Adapters = Select(names, "/sys/class/net");
}

std::vector<std::string> NetworkAdapters::Select(const std::vector<std::string>& names, const std::string& classNetDir)
{
    std::vector<std::string> indexed;
    std::vector<std::string> others;
    for (const std::string& name : names)
    {
        const std::string base = classNetDir + "/" + name;
        if (!Zu::CFs::FsNodeExists(base + "/device") || Zu::CFs::FsNodeExists(base + "/wireless"))
        {
            continue;
        }
        if (Zu::CFs::FsNodeExists(base + "/device/index"))
        {
            indexed.push_back(name);
        }
        else
        {
            others.push_back(name);
        }
    }
    // Numbered adapters come first, then the rest, each group in the order of names; duplicates
    // are kept.
    indexed.insert(indexed.end(), others.begin(), others.end());
    return indexed;
}

std::vector<std::string> NetworkAdapters::GetAvailableAdapters() const
{
    return m_Adapters;
}
