#ifndef NETWORK_ADAPTERS_H
#define NETWORK_ADAPTERS_H

// The physical wired network adapters of the machine: interfaces with a device behind them and
// no wireless part. Adapters that the system numbers (device/index) come first.

#include <string>
#include <vector>

class NetworkAdapters
{
public:
    NetworkAdapters();
    ~NetworkAdapters();

    void Init();
    std::vector<std::string> GetAvailableAdapters() const;

    // The choice Init makes among interface names, by their entries under classNetDir
    // (/sys/class/net).
    static std::vector<std::string> Select(const std::vector<std::string>& names, const std::string& classNetDir);

private:
    std::vector<std::string> m_Adapters;
};

#endif
