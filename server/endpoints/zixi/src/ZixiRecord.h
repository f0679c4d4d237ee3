#ifndef ZIXI_RECORD_H
#define ZIXI_RECORD_H

// What the Zixi source and destination records share over their TS record base: the three
// alarms (dropped, not recovered, connection) and their edges, the status and statistics fields
// both publish, the record's interface and its remotes through a NetworkBinding: at most two
// remotes, each host resolved off the configuration path to a dotted address before the worker
// sees it (the interface's name servers first, then the system resolver, else DEFAULT_ADDRESS,
// which is resolved again when the interface's or the device's name servers change).
//
// A remote the worker could only fail on is left out with a log line: an empty host or one
// longer than a host name can be, a port outside 1 to 65535. Remotes the record no longer names
// are removed from the worker, so they are no longer tried.
//
// Threads: the remote members belong to the configuration lock (the configuration path, and the
// binding's answers on a resolver thread); ApplyZixiAlarms runs under the status lock.

#include "EndpointDbBase.h"
#include "HostResolver.h"
#include "NetworkBinding.h"
#include "StatusClamp.h"
#include "ZixiTranslate.h"

#include "ignore-tls-error.pb.h"

#include <cstdint>
#include <string>
#include <vector>

template<class Base>
class ZixiRecord : public Base
{
public:
    typedef typename Base::Record_t Record_t;

    // In the order ClearAllAlarms clears them.
    enum Alarm_e
    {
        ALARM_DROPPED_PACKETS = 0,
        ALARM_NOT_RECOVERED_PACKETS = 1,
        ALARM_CONNECTION = 2,
        ALARM_COUNT = 3,
    };

    static constexpr size_t MAX_REMOTES = 2;
    static constexpr size_t MAX_HOST_LENGTH = 253;

    struct Remote_t
    {
        std::string host;
        uint16_t port = 0;
    };

    // The address handed to the worker for remote `index` (0 or 1); empty when none was.
    std::string GetRemoteAddress(size_t index) const
    {
        typename Base::ConfigLock config(this->m_ConfigMutex);
        return index < MAX_REMOTES ? m_RemoteAddresses[index] : std::string();
    }

    // The published form of a 1-based remote index: 0-based, and 0 when no remote is in use.
    static uint32_t PublishedRemoteIndex(uint64_t index)
    {
        return index == 0 ? 0 : static_cast<uint32_t>(ConvertToGraphqlUInt(index - 1));
    }

protected:
    // The alarms are "<prefix> Dropped Packets", "<prefix> Not Recovered Packets" and
    // "<prefix> Connection". These kinds have no TS alarm.
    ZixiRecord(const std::string& kind, const std::string& loggerName, const std::string& id, ServerContext& context,
               const std::string& locationLabel, const std::string& alarmPrefix, const std::string& tsStatusStream,
               EndpointDbBase::NetworkLookup_e lookup, bool followEveryInterface)
        : Base(kind, loggerName, id, context, locationLabel,
               {alarmPrefix + " Dropped Packets", alarmPrefix + " Not Recovered Packets", alarmPrefix + " Connection"},
               tsStatusStream, ALARM_COUNT)
        , m_Binding(*this, this->m_Logger, this->m_ConfigMutex, context, BindingOptions(lookup, followEveryInterface),
                    this->BindingChanged())
    {
    }

    static NetworkBinding::Options_t BindingOptions(EndpointDbBase::NetworkLookup_e lookup, bool followEveryInterface)
    {
        NetworkBinding::Options_t options;
        options.lookup = lookup;
        options.followEveryInterface = followEveryInterface;
        // The resolvers' lines and the address change say what happened.
        options.texts.failed.clear();
        return options;
    }

    void Log(const std::string& message, Logger::Severity severity = Logger::SEVERITY_DEBUG)
    {
        Base::Log(message, severity);
    }

    // The record's interface and its usable remotes' hosts to the binding: link i carries remote
    // i (on the record's interface, whose name servers resolve it); a record without a usable
    // remote still follows its interface.
    void BindRemotes(const Record_t& record)
    {
        std::vector<NetworkBinding::Link_t> links;
        for (const Remote_t& remote : UsableRemotes(record, false))
        {
            links.push_back(NetworkBinding::Link_t{record.networkinterfaceid(), remote.host});
        }
        if (links.empty())
        {
            links.push_back(NetworkBinding::Link_t{record.networkinterfaceid(), std::string()});
        }
        m_Binding.SetLinks(links);
    }

    // The record's interface as the binding has it (none before the first record).
    const NetworkBinding::View_t& InterfaceView() const
    {
        static const NetworkBinding::View_t none;
        return m_Binding.Size() != 0 ? m_Binding.GetView(0) : none;
    }

    // The remotes' addresses as the binding has them, to the worker where they changed; true
    // when any did. A remote whose host has not resolved goes to the worker without a host: it
    // is skipped, never tried at the mark of an unresolved host.
    template<class Worker>
    bool ApplyRemoteAddresses(size_t count, Worker& worker)
    {
        bool changed = false;
        for (size_t i = 0; i < count && i < m_Binding.Size(); ++i)
        {
            const NetworkBinding::View_t& view = m_Binding.GetView(i);
            const std::string address = view.HostHeld() ? std::string() : view.address;
            if (view.address.empty() || address == m_RemoteAddresses[i])
            {
                continue;
            }
            worker.SetRemoteHost(address, i + 1);
            m_RemoteAddresses[i] = address;
            m_RemoteAddressChanged = true;
            changed = true;
        }
        return changed;
    }

    // The remotes of a record the worker gets, in record order. With `announce`, what is left
    // out is logged.
    std::vector<Remote_t> UsableRemotes(const Record_t& record, bool announce)
    {
        const int count = record.remotes_size();
        if (announce && count > static_cast<int>(MAX_REMOTES))
        {
            Log("The number of endpoints(" + std::to_string(count) + ") exceeded the maximum value(" +
                std::to_string(MAX_REMOTES) + ").");
        }
        std::vector<Remote_t> remotes;
        for (int i = 0; i < count && i < static_cast<int>(MAX_REMOTES); ++i)
        {
            const auto& remote = record.remotes(i);
            const std::string number = std::to_string(i + 1);
            if (remote.host().empty() || remote.host().size() > MAX_HOST_LENGTH)
            {
                if (announce)
                {
                    Log("The host of remote " + number + " is " +
                            (remote.host().empty() ? std::string("empty") : "longer than a host name may be") +
                            "; the remote is not used.",
                        Logger::SEVERITY_ERROR);
                }
                continue;
            }
            if (remote.port() < 1 || remote.port() > 65535)
            {
                if (announce)
                {
                    Log("The port " + std::to_string(remote.port()) + " of remote " + number +
                            " is out of range (1 to 65535); the remote is not used.",
                        Logger::SEVERITY_ERROR);
                }
                continue;
            }
            Remote_t usable;
            usable.host = remote.host();
            usable.port = static_cast<uint16_t>(remote.port());
            remotes.push_back(usable);
        }
        if (announce && remotes.empty())
        {
            Log("No usable remote is configured; nothing is connected.", Logger::SEVERITY_ERROR);
        }
        return remotes;
    }

    static bool SameRemotes(const Record_t& a, const Record_t& b)
    {
        if (a.remotes_size() != b.remotes_size())
        {
            return false;
        }
        for (int i = 0; i < a.remotes_size(); ++i)
        {
            if (a.remotes(i).host() != b.remotes(i).host() || a.remotes(i).port() != b.remotes(i).port())
            {
                return false;
            }
        }
        return true;
    }

    // The remotes of the new record against the applied one (m_Record): new or changed hosts are
    // resolved (all of them again when the name servers changed), changed ports set, remotes the
    // record no longer names removed. True when the worker was told anything but a re-resolution
    // of unchanged hosts.
    // The connection fields both records have, from the applied record to `record`, into the
    // worker; true when one changed. The workers name their crypto setters after their side.
    template<class Worker>
    bool ApplyConnectionFields(const Record_t& record, Worker& worker,
                               void (Worker::*setCryptoMode)(Qor::ZixiCryptoMode_e),
                               void (Worker::*setCryptoKey)(const std::string&))
    {
        const Record_t& applied = this->m_Record;
        bool changed = false;
        changed |= Base::ApplyChanged(applied.streamid(), record.streamid(),
                                      [&](const std::string& value) { worker.SetStreamId(value); });
        changed |= Base::ApplyChanged(applied.password(), record.password(),
                                      [&](const std::string& value) { worker.SetPassword(value); });
        // Anything but "ignore" checks the certificate: unset after "ignore" turns the check on again.
        changed |= Base::ApplyChanged(applied.ignoretlscerterror(), record.ignoretlscerterror(), [&](int value) {
            worker.SetIgnoreTlsCertError(value == QorProto::IGNORE_TLS_ERROR_IGNORE);
        });
        changed |= Base::ApplyChanged(applied.maxlatency(), record.maxlatency(),
                                      [&](uint32_t value) { worker.SetMaxLatency(value); });
        changed |= Base::ApplyChanged(applied.cryptomode(), record.cryptomode(), [&](int value) {
            (worker.*setCryptoMode)(Zixi::Translate(static_cast<QorProto::ZixiCryptoMode>(value)));
        });
        changed |= Base::ApplyChanged(applied.cryptokey(), record.cryptokey(),
                                      [&](const std::string& value) { (worker.*setCryptoKey)(value); });
        changed |= Base::ApplyChanged(applied.fecoverhead(), record.fecoverhead(),
                                      [&](uint32_t value) { worker.SetFecOverhead(value); });
        return changed;
    }

    // The remotes of the new record against the applied one (m_Record): hosts to the binding
    // (resolved off this path; the worker gets each address as it comes), changed ports set,
    // remotes the record no longer names removed. True when the worker was told anything.
    template<class Worker>
    bool ApplyRemotes(const Record_t& record, bool announce, Worker& worker)
    {
        const std::vector<Remote_t> next = UsableRemotes(record, announce);
        const std::vector<Remote_t> applied = UsableRemotes(this->m_Record, false);
        bool changed = false;
        bool portsDiffer = next.size() != applied.size();
        for (size_t i = 0; i < next.size() && i < applied.size(); ++i)
        {
            portsDiffer |= next[i].port != applied[i].port;
        }
        BindRemotes(record);
        changed |= ApplyRemoteAddresses(next.size(), worker);
        if (portsDiffer)
        {
            for (size_t i = 0; i < next.size(); ++i)
            {
                worker.SetRemotePort(next[i].port, i + 1);
            }
            changed = true;
        }
        if (next.size() < applied.size())
        {
            worker.SetRemoteCount(next.size());
            for (size_t i = next.size(); i < MAX_REMOTES; ++i)
            {
                m_RemoteAddresses[i].clear();
            }
            changed = true;
        }
        return changed;
    }

    // The alarm edges of a new status against the last one; nothing while disabled. Under the
    // status lock.
    template<class Status>
    void ApplyZixiAlarms(const Status& last, const Status& status)
    {
        if (!this->IsEnabled())
        {
            return;
        }
        SetAlarm(ALARM_CONNECTION, Zixi::Translate(status.m_ConnectionState) != QorProto::ZIXI_CONNECTION_STATE_CONNECTED);
        SetAlarm(ALARM_DROPPED_PACKETS, status.m_DroppedPackets > last.m_DroppedPackets);
        SetAlarm(ALARM_NOT_RECOVERED_PACKETS, status.m_NotRecoveredPackets > last.m_NotRecoveredPackets);
    }

    template<class Status>
    static bool ConnectionDiffers(const Status& a, const Status& b)
    {
        return a.m_ConnectionState != b.m_ConnectionState || a.m_ConnectionError != b.m_ConnectionError ||
               a.m_CurrentRemoteIndex != b.m_CurrentRemoteIndex || a.m_UpTime != b.m_UpTime ||
               a.m_RoundTripTime != b.m_RoundTripTime || a.m_Jitter != b.m_Jitter;
    }

    // Reconnections and the eight recovery counters.
    template<class Status>
    static bool CountersDiffer(const Status& a, const Status& b)
    {
        return a.m_Reconnections != b.m_Reconnections || a.m_DroppedPackets != b.m_DroppedPackets ||
               a.m_NotRecoveredPackets != b.m_NotRecoveredPackets || a.m_FecPackets != b.m_FecPackets ||
               a.m_FecRecoveredPackets != b.m_FecRecoveredPackets || a.m_ArqPackets != b.m_ArqPackets ||
               a.m_ArqRecoveredPackets != b.m_ArqRecoveredPackets ||
               a.m_ArqDuplicatePackets != b.m_ArqDuplicatePackets || a.m_ArqRequests != b.m_ArqRequests;
    }

    template<class Proto, class Status>
    static void FillConnection(Proto& proto, const Status& status)
    {
        proto.set_connectionstate(Zixi::Translate(status.m_ConnectionState));
        proto.set_connectionerror(Zixi::Translate(status.m_ConnectionError));
        proto.set_currentremoteindex(PublishedRemoteIndex(status.m_CurrentRemoteIndex));
        proto.set_uptime(ConvertToGraphqlBigInt(status.m_UpTime));
        proto.set_roundtriptime(static_cast<uint32_t>(ConvertToGraphqlUInt(status.m_RoundTripTime)));
        proto.set_jitter(static_cast<uint32_t>(ConvertToGraphqlUInt(status.m_Jitter)));
    }

    template<class Proto, class Status>
    static void FillCounters(Proto& proto, const Status& status)
    {
        proto.set_reconnections(Clamp32(status.m_Reconnections));
        proto.set_droppedpackets(Clamp32(status.m_DroppedPackets));
        proto.set_notrecoveredpackets(Clamp32(status.m_NotRecoveredPackets));
        proto.set_fecpackets(Clamp32(status.m_FecPackets));
        proto.set_fecrecoveredpackets(Clamp32(status.m_FecRecoveredPackets));
        proto.set_arqpackets(Clamp32(status.m_ArqPackets));
        proto.set_arqrecoveredpackets(Clamp32(status.m_ArqRecoveredPackets));
        proto.set_arqduplicatepackets(Clamp32(status.m_ArqDuplicatePackets));
        proto.set_arqrequests(Clamp32(status.m_ArqRequests));
    }

    static uint32_t Clamp32(uint64_t value)
    {
        return static_cast<uint32_t>(ConvertToGraphqlUInt(value));
    }

    // Under the configuration lock.
    std::string m_RemoteAddresses[MAX_REMOTES];
    // A remote got a new address since the last time the output was given it.
    bool m_RemoteAddressChanged = false;
    NetworkBinding m_Binding;

private:
    void SetAlarm(size_t alarm, bool raised)
    {
        if (raised)
        {
            this->RaiseAlarm(alarm);
        }
        else
        {
            this->ClearAlarm(alarm);
        }
    }
};

#endif
