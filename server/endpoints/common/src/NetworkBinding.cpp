#include "NetworkBinding.h"

#include "UrlText.h"

#include "ZuIpAddress.h"

#include <algorithm>

NetworkBinding::NetworkBinding(EndpointDbBase& record, Logger& logger, std::recursive_mutex& configMutex,
                               ServerContext& context, const Options_t& options,
                               const Changed_t& changed)
    : m_Record(record)
    , m_Logger(logger)
    , m_ConfigMutex(configMutex)
    , m_NetworkManager(context.networkManager)
    , m_DeviceManager(context.deviceManager)
    , m_Options(options)
    , m_Resolver(options.resolver != nullptr ? *options.resolver : AsyncResolver::Instance())
    , m_Changed(changed)
    , m_DeviceNameServers(context.deviceManager.GetDeviceStatusEvent().payload().networknameserver())
{
    const NetworkManager::Callback_t network = Zu::MakeFunctor<&NetworkBinding::OnInterface>(this);
    m_NetworkManager.SubscribeDeviceNetworkInterface(network);
    m_NetworkManager.SubscribeNetworkInterfaceLink(network);
    m_NetworkManager.SubscribeNetworkInterfaceStatus(network);
    m_NetworkManager.SubscribeNetworkInterface(network);
    m_DeviceManager.Subscribe(Zu::MakeFunctor<&NetworkBinding::OnDevice>(this));
    m_Subscribed = true;
}

NetworkBinding::~NetworkBinding()
{
    Stop();
}

void NetworkBinding::Stop()
{
    if (m_Subscribed)
    {
        // Each returns once no call of it is in progress.
        const NetworkManager::Callback_t network = Zu::MakeFunctor<&NetworkBinding::OnInterface>(this);
        m_NetworkManager.UnsubscribeDeviceNetworkInterface(network);
        m_NetworkManager.UnsubscribeNetworkInterfaceLink(network);
        m_NetworkManager.UnsubscribeNetworkInterfaceStatus(network);
        m_NetworkManager.UnsubscribeNetworkInterface(network);
        m_DeviceManager.Unsubscribe(Zu::MakeFunctor<&NetworkBinding::OnDevice>(this));
        m_Subscribed = false;
    }
    std::vector<AsyncResolver::Ticket_t> tickets;
    {
        std::lock_guard<std::recursive_mutex> config(m_ConfigMutex);
        m_Stopped = true;
        for (Host_t& host : m_Hosts)
        {
            GiveUp(host);
        }
        tickets.swap(m_GivenUp);
    }
    // Outside the lock: an answer being delivered takes it. Every ticket the binding ever gave up
    // and the resolver still holds is waited for, not only the current ones: an answer that was
    // already on its way when its host changed waits for the lock and would run on a binding
    // that is gone.
    for (const AsyncResolver::Ticket_t& ticket : tickets)
    {
        AsyncResolver::Cancel(ticket);
    }
}

void NetworkBinding::GiveUp(Host_t& host)
{
    if (!host.ticket)
    {
        return;
    }
    AsyncResolver::Abandon(host.ticket);
    // Those already settled are forgotten here, so the list stays as short as the answers on
    // their way.
    m_GivenUp.erase(std::remove_if(m_GivenUp.begin(), m_GivenUp.end(), &AsyncResolver::Settled), m_GivenUp.end());
    m_GivenUp.push_back(std::move(host.ticket));
    host.ticket.reset();
    host.retrying = false;
}

bool NetworkBinding::SetLinks(const std::vector<Link_t>& links)
{
    std::lock_guard<std::recursive_mutex> config(m_ConfigMutex);
    if (m_Stopped)
    {
        return false;
    }
    bool changed = links.size() != m_Links.size();
    const size_t before = m_Links.size();
    while (m_Links.size() > links.size())
    {
        GiveUp(m_Hosts.back());
        m_Links.pop_back();
        m_Views.pop_back();
        m_Hosts.pop_back();
        m_NoDnsSaid.pop_back();
    }
    m_Links.resize(links.size());
    m_Views.resize(links.size());
    m_Hosts.resize(links.size());
    m_NoDnsSaid.resize(links.size(), false);
    for (size_t i = 0; i < links.size(); ++i)
    {
        // A new link is looked up whatever it names (its name servers may be the device's).
        const bool interfaceChanged = links[i].interfaceId != m_Links[i].interfaceId || i >= before;
        const bool hostChanged = links[i].host != m_Links[i].host;
        if (!interfaceChanged && !hostChanged)
        {
            continue;
        }
        m_Links[i] = links[i];
        View_t view = m_Views[i];
        if (interfaceChanged)
        {
            m_NoDnsSaid[i] = false;
            LookUp(i, view);
        }
        const bool serversChanged = view.primary != m_Views[i].primary || view.secondary != m_Views[i].secondary;
        if (view != m_Views[i])
        {
            changed = true;
        }
        m_Views[i] = view;
        if (hostChanged)
        {
            m_Views[i].host = links[i].host;
            // What the link had belongs to the host it named before.
            m_Views[i].resolved = false;
            m_Views[i].address.clear();
            // A failure said was the other host's: this one says its own, and resolves "now" only
            // after it.
            m_Hosts[i].unresolvedSaid.clear();
            Resolve(i);
            changed = true;
        }
        else if (serversChanged && m_Views[i].HostHeld())
        {
            Resolve(i);
        }
    }
    return changed;
}

bool NetworkBinding::LookUp(size_t i, View_t& view)
{
    const View_t before = view;
    const Link_t& link = m_Links[i];
    view.found = false;
    view.info = NetworkInfo_t();
    if (!link.interfaceId.empty())
    {
        view.found = m_Record.LookUpNetwork(link.interfaceId, m_Options.lookup, view.info);
        if (!view.found)
        {
            view.info = NetworkInfo_t();
        }
    }
    if (m_Options.nameServers == NAME_SERVERS_DEVICE)
    {
        view.primary = m_DeviceNameServers.primary();
        view.secondary = m_DeviceNameServers.secondary();
    }
    else
    {
        view.primary.clear();
        view.secondary.clear();
        if (view.found)
        {
            const auto interfaces = m_NetworkManager.GetNetworkInterface();
            const auto found = interfaces.find(link.interfaceId);
            if (found == interfaces.end())
            {
                if (!m_NoDnsSaid[i])
                {
                    m_NoDnsSaid[i] = true;
                    m_Logger.Debug("The dns is not configured for the NetworkInterface(" + view.info.name +
                                       ")with ID(" + link.interfaceId + ").",
                                   m_Record.GetKind(), m_Record.GetId(), Logger::SEVERITY_INFO, "");
                }
            }
            else
            {
                m_NoDnsSaid[i] = false;
                view.primary = found->second.nameservers().primary();
                view.secondary = found->second.nameservers().secondary();
            }
        }
    }
    return view != before;
}

bool NetworkBinding::Refresh(bool retry)
{
    bool changed = false;
    for (size_t i = 0; i < m_Links.size(); ++i)
    {
        View_t view = m_Views[i];
        if (!LookUp(i, view))
        {
            if (retry && view.HostHeld() && !IsResolving(i))
            {
                Resolve(i);
            }
            continue;
        }
        const bool serversChanged = view.primary != m_Views[i].primary || view.secondary != m_Views[i].secondary;
        m_Views[i] = view;
        changed = true;
        if ((serversChanged || retry) && view.HostHeld())
        {
            Resolve(i);
        }
    }
    return changed;
}

void NetworkBinding::OnInterface(const std::string& interfaceId)
{
    std::lock_guard<std::recursive_mutex> config(m_ConfigMutex);
    if (m_Stopped)
    {
        return;
    }
    bool used = false;
    for (const Link_t& link : m_Links)
    {
        used = used || link.interfaceId == interfaceId;
    }
    if (!used && !m_Options.followEveryInterface)
    {
        return;
    }
    if (Refresh(false) || m_Options.followEveryInterface)
    {
        m_Changed(CAUSE_INTERFACE);
    }
}

void NetworkBinding::OnDevice(const QorProto::DeviceStatusEvent& event)
{
    std::lock_guard<std::recursive_mutex> config(m_ConfigMutex);
    const QorProto::NetworkNameserver& now = event.payload().networknameserver();
    if (m_Stopped ||
        (now.primary() == m_DeviceNameServers.primary() && now.secondary() == m_DeviceNameServers.secondary()))
    {
        return;
    }
    m_DeviceNameServers.CopyFrom(now);
    // Other name servers for the device: hosts that did not resolve are asked again.
    if (Refresh(true))
    {
        m_Changed(CAUSE_DEVICE);
    }
}

void NetworkBinding::Say(const std::string& text, size_t i, const std::string& host, const std::string& address,
                         Logger::Severity severity)
{
    if (text.empty())
    {
        return;
    }
    const std::string link = " of link " + std::to_string(i + 1);
    std::string message;
    for (size_t at = 0; at < text.size();)
    {
        if (text.compare(at, 6, "<host>") == 0)
        {
            message += UrlText::PrintableText(host);
            at += 6;
        }
        else if (text.compare(at, 9, "<address>") == 0)
        {
            message += address;
            at += 9;
        }
        else if (text.compare(at, 6, "<link>") == 0)
        {
            message += link;
            at += 6;
        }
        else
        {
            message += text[at++];
        }
    }
    m_Logger.Debug(message, m_Record.GetKind(), m_Record.GetId(), severity, "");
}

void NetworkBinding::Resolve(size_t i)
{
    Host_t& state = m_Hosts[i];
    View_t& view = m_Views[i];
    GiveUp(state);
    // Numbered across the binding, not per link: a link removed and another added in its place
    // starts a new Host_t, and an answer for the old one may still be waiting for the lock.
    state.generation = ++m_Generation;
    // A new host or new name servers: a fresh start, tried at once and then after the shortest
    // pause.
    state.failures = 0;
    const std::string& host = view.host;
    const HostTexts_t& texts = m_Options.texts;
    if (host.empty())
    {
        view.address.clear();
        view.resolved = false;
        return;
    }
    Zu::CIpAddress literal;
    if (literal.SetIp(host))
    {
        // A dotted address needs no look-up: the system resolver's answer, at once.
        RemoteHostResult_t result;
        result.address = literal.GetIp();
        result.source = RemoteHostResult_t::SOURCE_SYSTEM;
        LogRemoteHostResult(result, host, view.primary, view.secondary, m_Logger, m_Record.GetKind(),
                            m_Record.GetId());
        view.resolved = true;
        if (view.address != result.address)
        {
            view.address = result.address;
            Say(texts.updated, i, host, view.address, Logger::SEVERITY_DEBUG);
        }
        return;
    }
    view.resolved = false;
    if (!UrlText::IsHostName(host))
    {
        if (state.notHostNameSaid != host)
        {
            state.notHostNameSaid = host;
            Say(texts.notHostName, i, host, DEFAULT_ADDRESS, texts.problemSeverity);
        }
        if (view.address != DEFAULT_ADDRESS)
        {
            view.address = DEFAULT_ADDRESS;
            Say(texts.updated, i, host, view.address, Logger::SEVERITY_DEBUG);
        }
        return;
    }
    // Until the answer the link is held, marked as unresolved.
    if (view.address.empty())
    {
        view.address = DEFAULT_ADDRESS;
        Say(texts.updated, i, host, view.address, Logger::SEVERITY_DEBUG);
    }
    Submit(i, std::chrono::milliseconds(0));
}

void NetworkBinding::Submit(size_t i, std::chrono::milliseconds delay)
{
    Host_t& state = m_Hosts[i];
    const View_t& view = m_Views[i];
    const uint64_t generation = state.generation;
    AsyncResolver::Request_t request{view.host, view.primary, view.secondary};
    // A later try of a host that failed yields to first look-ups of other hosts.
    request.retry = delay.count() > 0;
    state.ticket = m_Resolver.Submit(
        request,
        [this, i, generation](const RemoteHostResult_t& result) { Answer(i, generation, result); }, delay);
    state.retrying = delay.count() > 0;
}

void NetworkBinding::Answer(size_t i, uint64_t generation, const RemoteHostResult_t& result)
{
    std::lock_guard<std::recursive_mutex> config(m_ConfigMutex);
    // An answer for a host (or name servers, or a link) that changed since is not wanted any
    // more.
    if (m_Stopped || i >= m_Hosts.size() || m_Hosts[i].generation != generation)
    {
        return;
    }
    Host_t& state = m_Hosts[i];
    View_t& view = m_Views[i];
    state.ticket.reset();
    state.retrying = false;
    const HostTexts_t& texts = m_Options.texts;
    LogRemoteHostResult(result, view.host, view.primary, view.secondary, m_Logger, m_Record.GetKind(),
                        m_Record.GetId());
    if (result.source == RemoteHostResult_t::SOURCE_NONE)
    {
        // Said when the host starts failing; the later tries say nothing until it resolves.
        if (state.failures == 0)
        {
            Say(texts.failed, i, view.host, result.address, Logger::SEVERITY_DEBUG);
        }
        if (state.unresolvedSaid != view.host)
        {
            state.unresolvedSaid = view.host;
            Say(texts.unresolved, i, view.host, result.address, texts.problemSeverity);
        }
        // Tried again on its own: a name that starts resolving is found without any change of
        // name servers. The pause doubles up to the longest, so a name that never resolves costs
        // a look-up a minute.
        std::chrono::milliseconds pause = m_Options.retryFirst;
        for (unsigned k = 0; k < state.failures && pause < m_Options.retryLongest; ++k)
        {
            pause *= 2;
        }
        pause = std::min(pause, m_Options.retryLongest);
        ++state.failures;
        Submit(i, pause);
        // Whatever the link had, it is held now: the mark is never an address to send to.
        if (view.resolved || view.address != DEFAULT_ADDRESS)
        {
            view.resolved = false;
            view.address = DEFAULT_ADDRESS;
            Say(texts.updated, i, view.host, view.address, Logger::SEVERITY_DEBUG);
            m_Changed(CAUSE_HOST);
        }
        return;
    }
    // Only a host whose own failure was said resolves "now".
    const bool late = state.unresolvedSaid == view.host;
    state.unresolvedSaid.clear();
    state.failures = 0;
    view.resolved = true;
    view.address = result.address;
    Say(texts.updated, i, view.host, view.address, Logger::SEVERITY_DEBUG);
    if (late)
    {
        Say(texts.resolvedLate, i, view.host, view.address, Logger::SEVERITY_INFO);
    }
    m_Changed(CAUSE_HOST);
}
