#ifndef SRT_RECORD_H
#define SRT_RECORD_H

// What the four SRT endpoint records (SRT and SRT-IPMX, source and destination) add to the
// endpoint pattern, written once over the record type and the worker:
//
// - the fields every SRT record has (call mode, discovery timeout, passphrase, latency,
//   bonding, label, statistics reset) handed to the worker when they change;
// - the links: a flat copy of the record's link list (Srt::LinkConfig_t) compared with the one
//   applied, each link's interface and remote host followed by the record's NetworkBinding
//   (interface records arriving late, going or changing; the host resolved off the
//   configuration path), and the links handed to the worker as ids 1, 2, ... by their place in
//   the list. A link whose interface is missing, whose ports or weight cannot be used, or that
//   calls a host with no address yet, is left out of the worker (with a log line) and its id
//   stays free; it is added when its interface's records come or its host resolves. The record
//   shows "1.0.0.1" for a host that has not resolved; nothing is ever sent there.
//
// Records refuse what would otherwise be cut or silently misread: ports and weights above 65535
// (logged, the link left out), a call mode the schema does not name (logged, the endpoint stays
// stopped until a known one comes). A passphrase SRT cannot take is logged (its length only)
// and handed on: the plug-in refuses it and never connects, so nothing goes unencrypted.
//
// Threads: everything here runs under the record's configuration lock: on the configuration
// path (Set, and the binding's interface and device callbacks) or on a resolver thread (the
// binding's answers).

#include "EndpointDbBase.h"
#include "EndpointRecord.h"
#include "NetworkBinding.h"
#include "SrtStatusIds.h"
#include "SrtStatusRecords.h"
#include "SrtTranslate.h"

#include "stream-status-event.pb.h"

#include <algorithm>
#include <mutex>
#include <cstdint>
#include <string>
#include <vector>

template<class Record, class Base, class Worker>
class SrtRecord : public EndpointRecord<Record, Base>
{
public:
    // The status and statistics streams of each direction, shared by the SRT and SRT-IPMX kinds.
    static constexpr const char* SOURCE_STATUS_STREAM = "SrtSourceStatusStream";
    static constexpr const char* SOURCE_STATS_STREAM = "SrtSourceStatsStream";
    static constexpr const char* DESTINATION_STATUS_STREAM = "SrtDestinationStatusStream";
    static constexpr const char* DESTINATION_STATS_STREAM = "SrtDestinationStatsStream";

    // The largest value of a port or a link weight.
    static constexpr uint32_t MAX_PORT = 65535;
    // The passphrase lengths libsrt takes.
    static constexpr size_t MIN_PASSPHRASE = 10;
    static constexpr size_t MAX_PASSPHRASE = 79;

    typedef EndpointDbBase::NetworkInfo_t NetworkInfo_t;

    // The links as last built from a record, and as handed to the worker.
    const Srt::LinkConfig_t& GetNewLinkConfig() const
    {
        return m_NewLinkConfig;
    }
    const Srt::LinkConfig_t& GetCurrentLinkConfig() const
    {
        return m_CurrentLinkConfig;
    }

protected:
    SrtRecord(const std::string& kind, const std::string& loggerName, const std::string& id, ServerContext& context,
              const std::string& locationLabel, const std::vector<std::string>& alarmNames,
              EndpointDbBase::NetworkLookup_e lookup, const std::string& tsStatusStream = std::string(),
              size_t tsAlarm = 0)
        : EndpointRecord<Record, Base>(kind, loggerName, id, context, locationLabel, alarmNames, tsStatusStream,
                                       tsAlarm)
        , m_Binding(*this, this->m_Logger, this->m_ConfigMutex, context, BindingOptions(lookup),
                    this->BindingChanged())
        , m_CallModeKnown(true)
        , m_CallMode(Qor::SRT_CALL_MODE_CALLER)
    {
    }

    virtual Worker& SrtWorker() = 0;

    // Before anything the record's destruction tears down: no binding callback runs after it.
    void StopBinding()
    {
        m_Binding.Stop();
    }

    // The call mode the record asks for can be used.
    bool IsCallModeKnown() const
    {
        return m_CallModeKnown;
    }

    // The fields every SRT record has, against the applied record; true when one that the
    // worker's apply step needs changed. Links last.
    bool ApplySrtFields(const Record& record)
    {
        Worker& worker = SrtWorker();
        const Record& applied = this->m_Record;
        bool changed = false;
        if (record.label() != applied.label())
        {
            this->StoreDeviceLabel(record.label());
        }
        if (record.callmode() != applied.callmode())
        {
            m_CallModeKnown = Srt::IsKnownCallMode(record.callmode());
            if (!m_CallModeKnown)
            {
                this->Log("The call mode " + std::to_string(record.callmode()) +
                              " is not known; the endpoint stays stopped until a record gives a known one.",
                          Logger::SEVERITY_ERROR);
            }
            else
            {
                m_CallMode = Srt::Translate(record.callmode());
                worker.SetCallMode(m_CallMode);
            }
            // What a link needs depends on the call mode: the links are checked again.
            m_CurrentLinkConfig.Clear();
            changed = true;
        }
        changed |= this->ApplyChanged(applied.discoverytimeout(), record.discoverytimeout(),
                                      [&](uint32_t value) { worker.SetDiscoveryTimeout(value); });
        if (record.passphrase() != applied.passphrase())
        {
            const size_t length = record.passphrase().size();
            if (length != 0 && (length < MIN_PASSPHRASE || length > MAX_PASSPHRASE))
            {
                this->Log("The passphrase has " + std::to_string(length) + " characters; SRT takes " +
                              std::to_string(MIN_PASSPHRASE) + " to " + std::to_string(MAX_PASSPHRASE) +
                              ": no connection is made with it.",
                          Logger::SEVERITY_ERROR);
            }
            worker.SetPassphrase(record.passphrase());
            changed = true;
        }
        changed |= this->ApplyChanged(applied.latency(), record.latency(),
                                      [&](uint32_t value) { worker.SetLatency(value); });
        changed |= this->ApplyChanged(applied.bondingmode(), record.bondingmode(), [&](QorProto::SrtBondingMode value) {
            worker.SetBondingMode(Srt::Translate(value));
        });
        if (this->StampDiffers(record.resetat(), applied.resetat()))
        {
            worker.ResetStatistics();
        }
        BuildLinkConfig(record.links());
        changed |= UpdateLinkConfig();
        RaiseWhileHeld();
        return changed;
    }

    // The fields only destinations have, against the applied record; true when one changed.
    //
    // A passphrase with no encryption mode set encrypts with AES-128 (the passphrase asks for
    // it); with encryption explicitly disabled the passphrase is not used, and a line says so.
    // Values that do not fit the plug-in's fields (TTL, TOS, FEC columns above 255; FEC rows
    // outside -128 to 127) are refused with a log line instead of being cut.
    bool ApplyOutputFields(const Record& record)
    {
        Worker& worker = SrtWorker();
        const Record& applied = this->m_Record;
        bool changed = this->ApplyChanged(applied.bandwidthoverhead(), record.bandwidthoverhead(),
                                          [&](uint32_t value) { worker.SetBandwidthOverhead(value); });
        changed |= ApplyByte(applied.timetolive(), record.timetolive(), "The time to live",
                             [&](uint8_t value) { worker.SetTtl(value); });
        changed |= ApplyByte(applied.typeofservice(), record.typeofservice(), "The type of service",
                             [&](uint8_t value) { worker.SetTos(value); });

        const Qor::SrtEncryptionMode_e encryption = EncryptionOf(record);
        if (encryption != m_Encryption || record.encryptionmode() != applied.encryptionmode() ||
            record.passphrase().empty() != applied.passphrase().empty())
        {
            if (!record.passphrase().empty() && record.encryptionmode() == QorProto::SRT_ENCRYPTION_MODE_UNKNOWN)
            {
                this->Log("No encryption mode is set with the passphrase: AES-128 is used.", Logger::SEVERITY_INFO);
            }
            else if (!record.passphrase().empty() && encryption == Qor::SRT_ENCRYPTION_MODE_NONE)
            {
                this->Log("Encryption is disabled: the passphrase is not used and the stream is sent unencrypted.",
                          Logger::SEVERITY_WARN);
            }
            if (encryption != m_Encryption)
            {
                m_Encryption = encryption;
                worker.SetEncryptionMode(encryption);
                changed = true;
            }
        }

        changed |= this->ApplyChanged(applied.fecmode(), record.fecmode(),
                                      [&](QorProto::SrtFecMode value) { worker.SetFecMode(Srt::Translate(value)); });
        changed |= ApplyByte(applied.feccols(), record.feccols(), "The FEC column count",
                             [&](uint8_t value) { worker.SetFecCols(value); });
        if (record.fecrows() != applied.fecrows())
        {
            if (record.fecrows() < -128 || record.fecrows() > 127)
            {
                this->Log("The FEC row count " + std::to_string(record.fecrows()) +
                              " is outside -128 to 127; it is not applied.",
                          Logger::SEVERITY_ERROR);
            }
            else
            {
                worker.SetFecRows(static_cast<int8_t>(record.fecrows()));
                changed = true;
            }
        }
        return changed;
    }

    // The encryption a destination record asks for, from its mode and passphrase.
    static Qor::SrtEncryptionMode_e EncryptionOf(const Record& record)
    {
        const Qor::SrtEncryptionMode_e mode = Srt::Translate(record.encryptionmode());
        if (mode == Qor::SRT_ENCRYPTION_MODE_NONE && !record.passphrase().empty() &&
            record.encryptionmode() != QorProto::SRT_ENCRYPTION_MODE_DISABLED)
        {
            return Qor::SRT_ENCRYPTION_MODE_AES128;
        }
        return mode;
    }

    // The alarms of a status, under the status lock and only while enabled: the connection
    // alarm follows the state; the lost-packets alarm is raised while the uncorrected count grows
    // from one status to the next and cleared by the first status where it does not.
    void FollowConnection(size_t alarm, Qor::SrtConnectionState_e state)
    {
        if (!this->IsEnabled())
        {
            return;
        }
        if (Srt::Translate(state) == QorProto::SRT_CONNECTION_STATE_CONNECTED)
        {
            this->ClearAlarm(alarm);
        }
        else
        {
            this->RaiseAlarm(alarm);
        }
    }
    void FollowLostPackets(size_t alarm, uint64_t uncorrected, uint64_t before)
    {
        if (!this->IsEnabled())
        {
            return;
        }
        if (uncorrected > before)
        {
            this->RaiseAlarm(alarm);
        }
        else
        {
            this->ClearAlarm(alarm);
        }
    }

    // Under the status lock: a status of the worker's input raises or clears the alarms, is
    // kept as the last one, and is published with its statistics on the sources' streams.
    void PublishInputStatus(const Qor::SrtInputStatus_t& status, Qor::SrtInputStatus_t& last, size_t connectionAlarm,
                            size_t lostPacketsAlarm)
    {
        FollowConnection(connectionAlarm, status.connectionState);
        FollowLostPackets(lostPacketsAlarm, static_cast<uint64_t>(status.uncorrectedPackets),
                          static_cast<uint64_t>(last.uncorrectedPackets));
        last = status;
        PublishInputRecords(status);
    }
    void PublishInputRecords(const Qor::SrtInputStatus_t& status)
    {
        this->template PublishStatus<QorProto::SrtSourceStatusEvent>(SOURCE_STATUS_STREAM, Srt::MakeSourceStatus(status));
        this->template PublishStatus<QorProto::SrtSourceStatsEvent>(SOURCE_STATS_STREAM, Srt::MakeSourceStats(status));
    }
    // The same for a status of the worker's output, on the destinations' streams.
    void PublishOutputStatus(const Qor::SrtOutputStatus_t& status, Qor::SrtOutputStatus_t& last, size_t connectionAlarm)
    {
        FollowConnection(connectionAlarm, status.connectionState);
        last = status;
        PublishOutputRecords(status);
    }
    void PublishOutputRecords(const Qor::SrtOutputStatus_t& status)
    {
        this->template PublishStatus<QorProto::SrtDestinationStatusEvent>(DESTINATION_STATUS_STREAM,
                                                                          Srt::MakeDestinationStatus(status));
        this->template PublishStatus<QorProto::SrtDestinationStatsEvent>(DESTINATION_STATS_STREAM,
                                                                         Srt::MakeDestinationStats(status));
    }

    // A bitrate record (the SRT-IPMX kinds'), clamped.
    void PublishStreamBitrate(const std::string& stream, uint64_t bitrate)
    {
        QorProto::StreamStatus status;
        status.set_bitrate(static_cast<uint32_t>(ConvertToGraphqlUInt(bitrate)));
        this->template PublishStatus<QorProto::StreamStatusEvent>(stream, status);
    }

    // The SRT and SRT-IPMX records of one direction share their status streams, told apart by
    // the id only: a record taking an id that another kind's record uses says so.
    void ClaimStatusStream(const std::string& stream, const std::string& claimKind)
    {
        m_ClaimStream = stream;
        m_ClaimKind = claimKind;
        const std::string other = Srt::ClaimStatusId(stream, this->m_Id, claimKind);
        if (!other.empty())
        {
            this->Log("The ID(" + this->m_Id + ") is also that of an " + other +
                          ": both publish their status under it on " + stream + ".",
                      Logger::SEVERITY_WARN);
        }
    }
    void ReleaseStatusStream()
    {
        if (!m_ClaimStream.empty())
        {
            Srt::ReleaseStatusId(m_ClaimStream, this->m_Id, m_ClaimKind);
            m_ClaimStream.clear();
        }
    }

    // The record's links into m_NewLinkConfig, and their interfaces and hosts to the binding.
    template<class Links>
    void BuildLinkConfig(const Links& links)
    {
        m_NewLinkConfig.Clear();
        std::vector<NetworkBinding::Link_t> bound;
        for (const QorProto::SrtLink& link : links)
        {
            m_NewLinkConfig.Append(link);
            bound.push_back(NetworkBinding::Link_t{link.networkinterfaceid(), link.remotehost()});
        }
        m_Binding.SetLinks(bound);
        TakeAddresses();
    }

    // Hands changed links to the worker; true when they changed. A changed reset time of a
    // link present before and now resets that link's statistics alone. Links that stay, and
    // stay usable, only get their new interface and address in place; any other change builds
    // the links again.
    bool UpdateLinkConfig()
    {
        Worker& worker = SrtWorker();
        const size_t common = std::min(m_NewLinkConfig.Size(), m_CurrentLinkConfig.Size());
        for (size_t i = 0; i < common; ++i)
        {
            if (m_NewLinkConfig.resetAtSeconds[i] != m_CurrentLinkConfig.resetAtSeconds[i] ||
                m_NewLinkConfig.resetAtNanos[i] != m_CurrentLinkConfig.resetAtNanos[i])
            {
                worker.ResetLinkStatistics(i + 1);
                m_CurrentLinkConfig.resetAtSeconds[i] = m_NewLinkConfig.resetAtSeconds[i];
                m_CurrentLinkConfig.resetAtNanos[i] = m_NewLinkConfig.resetAtNanos[i];
            }
        }
        std::vector<bool> usable(m_NewLinkConfig.Size());
        std::vector<NetworkBinding::View_t> views(m_NewLinkConfig.Size());
        for (size_t i = 0; i < m_NewLinkConfig.Size() && i < m_Binding.Size(); ++i)
        {
            views[i] = m_Binding.GetView(i);
            // A listener takes whoever calls it; a caller or a rendezvous link needs its host.
            usable[i] = RefusalOf(i).empty() && m_Binding.IsUsable(i) &&
                        (m_CallMode == Qor::SRT_CALL_MODE_LISTENER || !m_Binding.IsHeld(i));
        }
        Srt::LinkConfig_t current = m_CurrentLinkConfig;
        Srt::LinkConfig_t next = m_NewLinkConfig;
        current.remoteIpAddresses.clear();
        next.remoteIpAddresses.clear();
        const bool sameLinks =
            next == current && usable == m_UsableLinks && m_CurrentLinkConfig.Size() == m_AppliedLinks;
        if (sameLinks && views == m_AppliedViews)
        {
            return false;
        }
        if (sameLinks)
        {
            for (size_t i = 0; i < views.size(); ++i)
            {
                if (usable[i] && views[i] != m_AppliedViews[i])
                {
                    ApplyLinkView(worker, i, views[i]);
                }
            }
        }
        else
        {
            for (unsigned long n = 1; n <= m_AppliedLinks; ++n)
            {
                worker.RemoveLink(n);
            }
            for (size_t i = 0; i < m_NewLinkConfig.Size(); ++i)
            {
                const unsigned long n = i + 1;
                const std::string refusal = RefusalOf(i);
                if (!refusal.empty())
                {
                    // Said when the link first comes this way, not at every interface change.
                    if (i >= m_Refusals.size() || m_Refusals[i] != refusal)
                    {
                        this->Log(refusal, Logger::SEVERITY_ERROR);
                    }
                    continue;
                }
                if (!usable[i])
                {
                    continue;
                }
                worker.AddLink(n);
                worker.SetLocalPortMode(m_NewLinkConfig.localPortModes[i], n);
                worker.SetLocalPort(static_cast<uint16_t>(m_NewLinkConfig.localPorts[i]), n);
                worker.SetRemotePort(static_cast<uint16_t>(m_NewLinkConfig.remotePorts[i]), n);
                worker.SetRemoteLinkWeight(static_cast<uint16_t>(m_NewLinkConfig.priorities[i]), n);
                ApplyLinkView(worker, i, views[i]);
            }
            m_AppliedLinks = m_NewLinkConfig.Size();
        }
        m_Refusals.clear();
        for (size_t i = 0; i < m_NewLinkConfig.Size(); ++i)
        {
            m_Refusals.push_back(RefusalOf(i));
        }
        m_CurrentLinkConfig = m_NewLinkConfig;
        m_UsableLinks = usable;
        m_AppliedViews = views;
        return true;
    }

    // The binding's views moved: the addresses into the links, and the links to the worker.
    bool ApplyLinks() override
    {
        TakeAddresses();
        const bool changed = UpdateLinkConfig();
        RaiseWhileHeld();
        return changed;
    }

    // Every kind names its connection alarm first.
    static constexpr size_t CONNECTION_ALARM = 0;

    Srt::LinkConfig_t m_CurrentLinkConfig;
    Srt::LinkConfig_t m_NewLinkConfig;

private:
    // Sources keep a link state per link; destinations have none.
    template<class W>
    static auto ApplyLinkStatusOf(W& worker, Common::LinkStatus_e status, unsigned long n, int)
        -> decltype(worker.SetLinkStatus(status, n), void())
    {
        worker.SetLinkStatus(status, n);
    }
    template<class W>
    static void ApplyLinkStatusOf(W&, Common::LinkStatus_e, unsigned long, long)
    {
    }
    static void ApplyLinkStatus(Worker& worker, Common::LinkStatus_e status, unsigned long n)
    {
        ApplyLinkStatusOf(worker, status, n, 0);
    }

    // An enabled record all of whose links wait for their hosts has no connection that could
    // report itself (a source without a link does not run): its connection alarm is raised as
    // for a peer that does not answer, and the worker's statuses clear it once a link connects.
    void RaiseWhileHeld()
    {
        if (m_CallMode == Qor::SRT_CALL_MODE_LISTENER)
        {
            return;
        }
        bool held = false;
        for (size_t i = 0; i < m_UsableLinks.size() && i < m_Binding.Size(); ++i)
        {
            if (m_UsableLinks[i])
            {
                return;
            }
            held = held || m_Binding.IsHeld(i);
        }
        std::lock_guard<std::mutex> lock(this->m_StatusMutex);
        if (held && this->IsEnabled())
        {
            this->RaiseAlarm(CONNECTION_ALARM);
        }
    }

    // Why link i cannot be handed to the worker, or empty.
    std::string RefusalOf(size_t i) const
    {
        const std::string link = "link " + std::to_string(i + 1);
        const bool manual = m_NewLinkConfig.localPortModes[i] == Common::MODE_MANUAL;
        if (m_NewLinkConfig.remotePorts[i] > MAX_PORT)
        {
            return "The remote port " + std::to_string(m_NewLinkConfig.remotePorts[i]) + " of " + link +
                   " is above 65535; the link is left out.";
        }
        if (manual && m_NewLinkConfig.localPorts[i] > MAX_PORT)
        {
            return "The local port " + std::to_string(m_NewLinkConfig.localPorts[i]) + " of " + link +
                   " is above 65535; the link is left out.";
        }
        if (m_NewLinkConfig.priorities[i] > MAX_PORT)
        {
            return "The weight " + std::to_string(m_NewLinkConfig.priorities[i]) + " of " + link +
                   " is above 65535; the link is left out.";
        }
        if (m_CallMode != Qor::SRT_CALL_MODE_LISTENER && m_NewLinkConfig.remotePorts[i] == 0)
        {
            return "The remote port of " + link + " is 0: there is nothing to call; the link is left out.";
        }
        if (m_CallMode != Qor::SRT_CALL_MODE_LISTENER && i < m_Binding.Size() && m_Binding.GetLink(i).host.empty())
        {
            return "The remote host of " + link + " is empty: there is nothing to call; the link is left out.";
        }
        if (m_CallMode != Qor::SRT_CALL_MODE_CALLER && (!manual || m_NewLinkConfig.localPorts[i] == 0))
        {
            return "The local port of " + link + " is 0: there is nothing to listen on; the link is left out.";
        }
        return std::string();
    }

    // What the SRT kinds say about the remote host of a link: only what goes wrong, once per
    // host, as an error; the resolvers' own lines say what resolved.
    static NetworkBinding::Options_t BindingOptions(EndpointDbBase::NetworkLookup_e lookup)
    {
        NetworkBinding::Options_t options;
        options.lookup = lookup;
        NetworkBinding::HostTexts_t& texts = options.texts;
        texts.notHostName = "The remote host <host><link> is not a host name; the link is left out.";
        texts.failed.clear();
        texts.unresolved = "The remote host <host><link> does not resolve; the link is left out until it does (looked "
                           "up again at least once a minute, and when name servers change).";
        texts.updated.clear();
        texts.problemSeverity = Logger::SEVERITY_ERROR;
        return options;
    }

    // Each link's address as the binding has it ("1.0.0.1" for a link without a host).
    void TakeAddresses()
    {
        for (size_t i = 0; i < m_NewLinkConfig.Size() && i < m_Binding.Size(); ++i)
        {
            const std::string& address = m_Binding.GetView(i).address;
            m_NewLinkConfig.remoteIpAddresses[i] = address.empty() ? DEFAULT_ADDRESS : address;
        }
    }

    // Link i's interface and remote address to the worker's link i + 1.
    void ApplyLinkView(Worker& worker, size_t i, const NetworkBinding::View_t& view)
    {
        const unsigned long n = i + 1;
        worker.SetNic(view.info.name, Zu::CIpAddress(view.info.address), n);
        worker.SetLocalIpAddress(Zu::CIpAddress(view.info.address), n);
        worker.SetRemoteIpAddress(Zu::CIpAddress(m_NewLinkConfig.remoteIpAddresses[i]), n);
        ApplyLinkStatus(worker, view.info.linkStatus, n);
    }

    // A field of one byte: a value above 255 is refused with a log line, not cut.
    template<class Apply>
    bool ApplyByte(uint32_t applied, uint32_t value, const std::string& what, const Apply& apply)
    {
        if (value == applied)
        {
            return false;
        }
        if (value > 255)
        {
            this->Log(what + " " + std::to_string(value) + " is above 255; it is not applied.", Logger::SEVERITY_ERROR);
            return false;
        }
        apply(static_cast<uint8_t>(value));
        return true;
    }

    NetworkBinding m_Binding;
    bool m_CallModeKnown;
    Qor::SrtCallMode_e m_CallMode;
    std::string m_ClaimStream;
    std::string m_ClaimKind;
    // The encryption a destination applied last.
    Qor::SrtEncryptionMode_e m_Encryption = Qor::SRT_ENCRYPTION_MODE_NONE;
    // Links handed to the worker last (ids 1 to this; some may have been left out), which of
    // them could be used, what the binding showed of each then, and why the others were refused.
    size_t m_AppliedLinks = 0;
    std::vector<bool> m_UsableLinks;
    std::vector<NetworkBinding::View_t> m_AppliedViews;
    std::vector<std::string> m_Refusals;
};

#endif
