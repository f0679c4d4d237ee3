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
    if (getifaddrs(&list) != 0)
    {
        return;
    }
    std::vector<std::string> indexed;
    std::vector<std::string> others;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || entry->ifa_name == nullptr)
        {
            continue;
        }
        const std::string name = entry->ifa_name;
        const std::string base = "/sys/class/net/" + name;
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
    freeifaddrs(list);
    m_Adapters = indexed;
    m_Adapters.insert(m_Adapters.end(), others.begin(), others.end());
}

std::vector<std::string> NetworkAdapters::GetAvailableAdapters() const
{
    return m_Adapters;
}
