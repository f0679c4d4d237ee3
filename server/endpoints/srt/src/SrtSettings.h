#ifndef SRT_SETTINGS_H
#define SRT_SETTINGS_H

// The settings every SRT worker collects before it hands them to the plug-in in one step: the
// plug-in's configuration record (Qor::SrtInputConfig_t or Qor::SrtOutputConfig_t) with the
// setters both directions share, and the links with their per-link setters. A setter changes
// only the record and marks it dirty (Derived::MarkConfigDirty); nothing reaches the plug-in
// until the worker's apply step.
//
// Per-link setters act on a link that AddLink made and ignore any other id. A link's local port
// follows two settings that arrive separately, its mode and its manual port: automatic gives 0
// (the plug-in chooses), manual the last manual port asked for (0 before any).
//
// Setters belong to the configuration path (one thread at a time); a worker whose own thread
// reads the record works from a copy taken while that thread is paused.

#include "CommonEnums.h"

#include "QorSrt.h"

#include "ZuIpAddress.h"

#include "ZuFunctor.h"

#include <cstdint>
#include <map>
#include <string>

// The subscribe and unsubscribe pair of one of a worker's lists.
#define SRT_WORKER_LIST(Name, Signature, List)                                                                        \
    void Subscribe##Name(const Zu::CFunctor<Signature>& functor)                                                    \
    {                                                                                                                \
        List.Subscribe(functor);                                                                                     \
    }                                                                                                                \
    void Unsubscribe##Name(const Zu::CFunctor<Signature>& functor)                                                  \
    {                                                                                                                \
        List.Unsubscribe(functor);                                                                                   \
    }

template<class Config, class Derived>
class SrtSettings
{
public:
    typedef Config Config_t;

    const Config& GetConfig() const
    {
        return m_Config;
    }

    void SetCallMode(Qor::SrtCallMode_e mode)
    {
        m_Config.callMode = mode;
        Dirty();
    }
    void SetBondingMode(Qor::SrtBondingMode_e mode)
    {
        m_Config.bondingMode = mode;
        Dirty();
    }
    void SetDiscoveryTimeout(uint64_t milliseconds)
    {
        m_Config.discoveryTimeout = milliseconds;
        Dirty();
    }
    void SetPassphrase(const std::string& passphrase)
    {
        m_Config.passphrase = passphrase;
        Dirty();
    }
    void SetStreamId(const std::string& streamId)
    {
        m_Config.streamId = streamId;
        Dirty();
    }
    void SetLatency(uint64_t milliseconds)
    {
        m_Config.latency = milliseconds;
        Dirty();
    }

    void AddLink(unsigned long id)
    {
        if (m_Config.links.count(id) == 0)
        {
            m_Config.links[id] = Qor::SrtLinkConfig_t();
            Dirty();
        }
    }
    void RemoveLink(unsigned long id)
    {
        if (m_Config.links.erase(id) != 0)
        {
            Dirty();
        }
    }
    bool HasLink(unsigned long id) const
    {
        return m_Config.links.count(id) != 0;
    }
    // A new interface name brings its address; the same name leaves the address alone (the
    // local-address setter follows).
    void SetNic(const std::string& name, const Zu::CIpAddress& address, unsigned long id)
    {
        Qor::SrtLinkConfig_t* link = Find(id);
        if (link != nullptr && link->nic != name)
        {
            link->nic = name;
            link->localIp = address;
            Dirty();
        }
    }
    // An unchanged address still rebuilds a single connection (its socket is bound to it); a
    // bonded group keeps its members.
    void SetLocalIpAddress(const Zu::CIpAddress& address, unsigned long id)
    {
        Qor::SrtLinkConfig_t* link = Find(id);
        if (link != nullptr && (!(link->localIp == address) || m_Config.bondingMode == Qor::SRT_BONDING_MODE_NONE))
        {
            link->localIp = address;
            Dirty();
        }
    }
    void SetRemoteIpAddress(const Zu::CIpAddress& address, unsigned long id)
    {
        Qor::SrtLinkConfig_t* link = Find(id);
        if (link != nullptr && (!(link->remoteIp == address) || m_Config.bondingMode == Qor::SRT_BONDING_MODE_NONE))
        {
            link->remoteIp = address;
            Dirty();
        }
    }
    void SetRemotePort(uint16_t port, unsigned long id)
    {
        Qor::SrtLinkConfig_t* link = Find(id);
        if (link != nullptr)
        {
            link->remotePort = port;
            Dirty();
        }
    }
    void SetRemoteLinkWeight(uint16_t weight, unsigned long id)
    {
        Qor::SrtLinkConfig_t* link = Find(id);
        if (link != nullptr)
        {
            link->weight = weight;
            Dirty();
        }
    }
    void SetLocalPortMode(Common::ModeAutoManual_e mode, unsigned long id)
    {
        Qor::SrtLinkConfig_t* link = Find(id);
        if (link == nullptr)
        {
            return;
        }
        m_LocalPortModes[id] = mode;
        ApplyLocalPort(*link, id);
        Dirty();
    }
    void SetLocalPort(uint16_t port, unsigned long id)
    {
        Qor::SrtLinkConfig_t* link = Find(id);
        if (link == nullptr)
        {
            return;
        }
        m_LocalPorts[id] = port;
        ApplyLocalPort(*link, id);
        Dirty();
    }

protected:
    Config m_Config;

    void Dirty()
    {
        static_cast<Derived*>(this)->MarkConfigDirty();
    }

private:
    Qor::SrtLinkConfig_t* Find(unsigned long id)
    {
        auto found = m_Config.links.find(id);
        return found != m_Config.links.end() ? &found->second : nullptr;
    }
    void ApplyLocalPort(Qor::SrtLinkConfig_t& link, unsigned long id)
    {
        auto mode = m_LocalPortModes.find(id);
        if (mode == m_LocalPortModes.end())
        {
            return;
        }
        if (mode->second == Common::MODE_AUTO)
        {
            link.localPort = 0;
        }
        else if (mode->second == Common::MODE_MANUAL)
        {
            auto port = m_LocalPorts.find(id);
            link.localPort = port != m_LocalPorts.end() ? port->second : 0;
        }
    }

    // Kept when a link goes, for a link of the same id that comes back.
    std::map<unsigned long, Common::ModeAutoManual_e> m_LocalPortModes;
    std::map<unsigned long, uint16_t> m_LocalPorts;
};

// The settings only outputs have (the SRT and the SRT-IPMX destination workers).
template<class Derived>
class SrtOutputSettings : public SrtSettings<Qor::SrtOutputConfig_t, Derived>
{
public:
    void SetBandwidthOverhead(uint64_t percent)
    {
        this->m_Config.bandwidthOverhead = percent;
        this->Dirty();
    }
    void SetTtl(uint8_t ttl)
    {
        this->m_Config.ttl = ttl;
        this->Dirty();
    }
    void SetTos(uint8_t tos)
    {
        this->m_Config.tos = tos;
        this->Dirty();
    }
    void SetEncryptionMode(Qor::SrtEncryptionMode_e mode)
    {
        this->m_Config.encryptionMode = mode;
        this->Dirty();
    }
    void SetFecMode(Qor::SrtFecMode_e mode)
    {
        this->m_Config.fecMode = mode;
        this->Dirty();
    }
    void SetFecCols(uint8_t columns)
    {
        this->m_Config.fecColumns = columns;
        this->Dirty();
    }
    void SetFecRows(int8_t rows)
    {
        this->m_Config.fecRows = rows;
        this->Dirty();
    }
};

#endif
