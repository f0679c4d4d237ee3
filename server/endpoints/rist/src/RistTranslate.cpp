/*
 * Converts between the QorProto configuration and status enums and the worker's Qor enums, and
 * builds the parallel per-link arrays of ReceiveLinkConfig_t from a record's links. It also checks
 * link lists for their count and port range. SafeCipherList filters an OpenSSL-style cipher list:
 * it drops selectors that can pick suites without encryption or authentication and appends
 * permanent exclusions. SafeDefaultCipherList reports what was left out once per owner, guarded by
 * a function-local mutex.
 */
#include "RistTranslate.h"

#include "ZuPrintf.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

namespace Rist
{
Qor::RistProfileMode_e Translate(QorProto::RistProfileMode mode)
{
    // Any value other than MAIN, unknown ones included, maps to the simple profile, which is the
    // fallback UnknownModes reports.
    return mode == QorProto::RIST_PROFILE_MODE_MAIN ? Qor::RIST_PROFILE_MAIN : Qor::RIST_PROFILE_SIMPLE;
}

Qor::RistTunnelingMode_e Translate(QorProto::RistDestination_RistTunnelingMode mode)
{
    // Every value other than reduced overhead, unknown ones included, gives full datagram.
    return mode == QorProto::RistDestination_RistTunnelingMode_RIST_TUNNELING_MODE_REDUCED_OVERHEAD
               ? Qor::RIST_TUNNELING_REDUCED_OVERHEAD
               : Qor::RIST_TUNNELING_FULL_DATAGRAM;
}

Qor::RistCryptoMode_e Translate(QorProto::RistCryptoMode mode)
{
    // Unknown crypto modes map to NONE, which is the fallback UnknownModes reports.
    switch (mode)
    {
    case QorProto::RIST_CRYPTO_MODE_DTLS:
        return Qor::RIST_CRYPTO_DTLS;
    case QorProto::RIST_CRYPTO_MODE_PSK:
        return Qor::RIST_CRYPTO_PSK;
    default:
        return Qor::RIST_CRYPTO_NONE;
    }
}

Qor::RistSeamlessMode_e TranslateSeamlessMode(QorProto::State state)
{
    // Only STATE_ENABLED turns seamless mode on; every other state, unknown ones included, turns
    // it off.
    return state == QorProto::STATE_ENABLED ? Qor::RIST_SEAMLESS_ON : Qor::RIST_SEAMLESS_OFF;
}

Qor::RistBondingMode_e TranslateBondingMode(QorProto::State state)
{
    return state == QorProto::STATE_ENABLED ? Qor::RIST_BONDING_ON : Qor::RIST_BONDING_OFF;
}

bool Translate(QorProto::Priority priority)
{
    // True marks a backup link; every other priority is treated as primary.
    return priority == QorProto::PRIORITY_BACKUP;
}

QorProto::RistConnectionState Translate(Qor::RistConnectionState_e state)
{
    // Switching on int lets the default case catch values outside the named members, which become
    // UNKNOWN.
    switch (static_cast<int>(state))
    {
    case Qor::RIST_CONNECTION_INVALID:
        return QorProto::RIST_CONNECTION_STATE_INVALID;
    case Qor::RIST_CONNECTION_CONNECTING:
        return QorProto::RIST_CONNECTION_STATE_CONNECTING;
    case Qor::RIST_CONNECTION_AUTHENTICATING:
        return QorProto::RIST_CONNECTION_STATE_AUTHENTICATING;
    case Qor::RIST_CONNECTION_WAITING_FOR:
        return QorProto::RIST_CONNECTION_STATE_WAITING_FOR;
    case Qor::RIST_CONNECTION_CONNECTED:
        return QorProto::RIST_CONNECTION_STATE_CONNECTED;
    case Qor::RIST_CONNECTION_DEAD:
        return QorProto::RIST_CONNECTION_STATE_DEAD;
    case Qor::RIST_CONNECTION_SEND_ERROR:
        return QorProto::RIST_CONNECTION_STATE_SEND_ERROR;
    default:
        return QorProto::RIST_CONNECTION_STATE_UNKNOWN;
    }
}

QorProto::RistDecryptionState Translate(Qor::RistCryptoState_e state)
{
    switch (static_cast<int>(state))
    {
    case Qor::RIST_CRYPTO_STATE_UNSECURED:
        return QorProto::RIST_DECRYPTION_STATE_UNSECURED;
    case Qor::RIST_CRYPTO_STATE_SECURING:
        return QorProto::RIST_DECRYPTION_STATE_SECURING;
    case Qor::RIST_CRYPTO_STATE_SECURED:
        return QorProto::RIST_DECRYPTION_STATE_SECURED;
    case Qor::RIST_CRYPTO_STATE_NO_PASSPHRASE:
        return QorProto::RIST_DECRYPTION_STATE_NO_PASSPHRASE;
    case Qor::RIST_CRYPTO_STATE_WRONG_PASSPHRASE:
        return QorProto::RIST_DECRYPTION_STATE_WRONG_PASSPHRASE;
    default:
        return QorProto::RIST_DECRYPTION_STATE_UNKNOWN;
    }
}

bool ReceiveLinkConfig_t::operator==(const ReceiveLinkConfig_t& other) const
{
    // All seven arrays take part, reset stamps included, so a stamp change makes two lists unequal
    // until UpdateRistLinkConfig copies the stamps.
    return networkInterfaceIds == other.networkInterfaceIds && destinationAddresses == other.destinationAddresses &&
           destinationPorts == other.destinationPorts && backups == other.backups &&
           resetAtSeconds == other.resetAtSeconds && resetAtNanos == other.resetAtNanos &&
           streamModes == other.streamModes;
}

bool ReceiveLinkConfig_t::IsValid() const
{
    const size_t size = destinationAddresses.size();
    // Every array must match destinationAddresses in length, since callers index all of them by
    // one link position.
    return networkInterfaceIds.size() == size && destinationPorts.size() == size && streamModes.size() == size &&
           backups.size() == size && resetAtSeconds.size() == size && resetAtNanos.size() == size;
}

ReceiveLinkConfig_t ReceiveLinkConfig_t::From(const google::protobuf::RepeatedPtrField<QorProto::RistSourceLink>& links)
{
    ReceiveLinkConfig_t config;
    for (const QorProto::RistSourceLink& link : links)
    {
        config.networkInterfaceIds.push_back(link.networkinterfaceid());
        config.destinationAddresses.push_back(link.destinationaddress());
        // On SetRistSourceVar's path, LinkListProblem has already rejected ports above 65535
        // before From runs.
        config.destinationPorts.push_back(static_cast<uint16_t>(link.destinationport() & 0xFFFF));
        config.backups.push_back(Translate(link.priority()));
        // A link without resetAt gets zero seconds and nanos, so a later nonzero stamp differs and
        // triggers that link's statistics reset.
        config.resetAtSeconds.push_back(link.has_resetat() ? link.resetat().seconds() : 0);
        config.resetAtNanos.push_back(link.has_resetat() ? link.resetat().nanos() : 0);
        config.streamModes.push_back(Common::Translate(link.streammode()));
    }
    return config;
}

bool TransmitLinkConfig_t::operator==(const TransmitLinkConfig_t& other) const
{
    // Same comparison as the receive config, with sourcePorts and bandwidthLimits in place of
    // streamModes.
    return networkInterfaceIds == other.networkInterfaceIds && destinationAddresses == other.destinationAddresses &&
           destinationPorts == other.destinationPorts && backups == other.backups &&
           resetAtSeconds == other.resetAtSeconds && resetAtNanos == other.resetAtNanos &&
           sourcePorts == other.sourcePorts && bandwidthLimits == other.bandwidthLimits;
}

bool TransmitLinkConfig_t::IsValid() const
{
    const size_t size = destinationAddresses.size();
    return networkInterfaceIds.size() == size && destinationPorts.size() == size && sourcePorts.size() == size &&
           backups.size() == size && bandwidthLimits.size() == size && resetAtSeconds.size() == size &&
           resetAtNanos.size() == size;
}

namespace
{
std::string Upper(std::string text)
{
    // Casting through unsigned char keeps toupper defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// One selector of a cipher list (no prefix, no "+" combination) that can select a suite
// without encryption or without authentication.
bool SelectsNullSuites(const std::string& selector)
{
    const std::string upper = Upper(selector);
    // Whole-selector keywords are compared in upper case, so "enull" matches as well.
    if (upper == "NULL" || upper == "ENULL" || upper == "ANULL" || upper == "COMPLEMENTOFALL" ||
        upper == "COMPLEMENTOFDEFAULT" || upper == "ADH" || upper == "AECDH")
    {
        return true;
    }
    // A named suite: "NULL" as one of its parts (NULL-SHA256, ECDHE-RSA-NULL-SHA), or an
    // anonymous key exchange (ADH-..., AECDH-...).
    size_t start = 0;
    bool first = true;
    // Splits on '-' and still examines an empty part after a final '-'; "ECDHE-RSA-NULL-SHA"
    // yields ECDHE, RSA, then NULL, which returns true.
    while (start <= upper.size())
    {
        const size_t end = upper.find('-', start);
        const std::string part = upper.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // ADH and AECDH count only as the first part, where a suite name puts its key exchange.
        if (part == "NULL" || (first && (part == "ADH" || part == "AECDH")))
        {
            return true;
        }
        if (end == std::string::npos)
        {
            break;
        }
        start = end + 1;
        first = false;
    }
    return false;
}
} // namespace

std::string SafeCipherList(const std::string& list, std::string& removed)
{
    // removed is cleared first, so a reused string reports only this call's omissions.
    removed.clear();
    std::vector<std::string> kept;
    bool broad = false;
    bool excludesENull = false;
    bool excludesANull = false;
    size_t start = 0;
    while (start <= list.size())
    {
        // Colons, commas, spaces and semicolons all separate tokens; doubled separators give empty
        // tokens, which are skipped.
        const size_t end = list.find_first_of(":, ;", start);
        const std::string token = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Moving start past the end stops the loop after the last token.
        start = end == std::string::npos ? list.size() + 1 : end + 1;
        if (token.empty())
        {
            continue;
        }
        // Exclusions are always kept; only a '!' exclusion of eNULL, NULL or aNULL counts as
        // permanent, so a '-' one still gets the appended exclusion.
        if (token[0] == '!' || token[0] == '-')
        {
            const std::string what = Upper(token.substr(1));
            excludesENull = excludesENull || (token[0] == '!' && (what == "ENULL" || what == "NULL"));
            excludesANull = excludesANull || (token[0] == '!' && what == "ANULL");
            kept.push_back(token);
            continue;
        }
        // "+X" only moves what is selected already; "A+B" selects what both select.
        const std::string body = token[0] == '+' ? token.substr(1) : token;
        bool unsafe = false;
        size_t part = 0;
        // Each '+'-joined selector is checked, and one unsafe part makes the whole token unsafe,
        // e.g. "HIGH+aNULL".
        while (part <= body.size())
        {
            const size_t plus = body.find('+', part);
            const std::string selector = body.substr(part, plus == std::string::npos ? std::string::npos : plus - part);
            if (!selector.empty() && SelectsNullSuites(selector))
            {
                unsafe = true;
            }
            if (plus == std::string::npos)
            {
                break;
            }
            part = plus + 1;
        }
        // An unsafe token is dropped unless it starts with '+', which only reorders suites that
        // the appended exclusions keep out anyway.
        if (unsafe && token[0] != '+')
        {
            removed += (removed.empty() ? "" : ":") + token;
            continue;
        }
        const std::string upper = Upper(body);
        // Broad keywords can bring null suites in, so only when one is present are the appended
        // exclusions reported in removed.
        if (upper == "ALL" || upper == "HIGH" || upper == "MEDIUM" || upper == "LOW")
        {
            broad = true;
        }
        kept.push_back(token);
    }
    std::string result;
    for (const std::string& token : kept)
    {
        result += (result.empty() ? "" : ":") + token;
    }
    // Whatever a later selector brings back, a permanent exclusion keeps it out.
    std::string added;
    if (!excludesENull)
    {
        added += ":!eNULL";
    }
    if (!excludesANull)
    {
        added += ":!aNULL";
    }
    // An empty result stays empty without exclusions; a list of only "eNULL" returns "" with
    // removed set to "eNULL".
    if (!result.empty())
    {
        result += added;
    }
    // "HIGH" becomes "HIGH:!eNULL:!aNULL" and removed becomes "added !eNULL:!aNULL".
    if (broad && !added.empty())
    {
        removed += (removed.empty() ? "" : ", ") + std::string("added ") + added.substr(1);
    }
    return result;
}
std::string UnknownModes(QorProto::RistProfileMode profile, QorProto::RistCryptoMode crypto)
{
    std::string problem;
    // Each check appends its own sentence, so two unknown modes give two sentences in one string;
    // empty means both values are known.
    if (!QorProto::RistProfileMode_IsValid(profile))
    {
        problem = "The profile mode " + std::to_string(static_cast<int>(profile)) +
                  " is unknown: the simple profile is used.";
    }
    if (!QorProto::RistCryptoMode_IsValid(crypto))
    {
        problem += std::string(problem.empty() ? "" : " ") + "The crypto mode " +
                   std::to_string(static_cast<int>(crypto)) + " is unknown: nothing is encrypted.";
    }
    return problem;
}

namespace
{
std::string LinkCountProblem(int links)
{
    // At most MAX_LINKS links pass; an empty list passes.
    if (links <= static_cast<int>(MAX_LINKS))
    {
        return std::string();
    }
    return "The link configuration has " + std::to_string(links) + " links; at most " + std::to_string(MAX_LINKS) +
           " are supported, so it is not applied.";
}

std::string PortProblem(int index, const char* what, uint32_t port)
{
    // The protobuf port fields are 32-bit, so values above 65535 are caught here; 0 is accepted.
    if (port <= 0xFFFF)
    {
        return std::string();
    }
    return "The " + std::string(what) + " port " + std::to_string(port) + " of link " + std::to_string(index + 1) +
           " is out of range (0-65535), so the link configuration is not applied.";
}
} // namespace

std::string LinkListProblem(const google::protobuf::RepeatedPtrField<QorProto::RistSourceLink>& links)
{
    std::string problem = LinkCountProblem(links.size());
    // Stops at the first problem, so a single message is returned, and a count problem means no
    // port is checked.
    for (int k = 0; k < links.size() && problem.empty(); ++k)
    {
        problem = PortProblem(k, "destination", links.Get(k).destinationport());
    }
    return problem;
}

std::string LinkListProblem(const google::protobuf::RepeatedPtrField<QorProto::RistDestinationLink>& links)
{
    std::string problem = LinkCountProblem(links.size());
    for (int k = 0; k < links.size() && problem.empty(); ++k)
    {
        // A link's destination port is checked before its source port.
        problem = PortProblem(k, "destination", links.Get(k).destinationport());
        if (problem.empty())
        {
            problem = PortProblem(k, "source", links.Get(k).sourceport());
        }
    }
    return problem;
}

std::string SafeDefaultCipherList(const std::string& list, const char* owner)
{
    // Function-local statics shared by every caller; the mutex guards s_Told across threads.
    static std::mutex s_Mutex;
    static std::set<std::string> s_Told;
    std::string removed;
    const std::string safe = SafeCipherList(list, removed);
    if (!removed.empty())
    {
        std::lock_guard<std::mutex> lock(s_Mutex);
        // insert's second is true only the first time an owner is seen, so each owner prints once
        // per process while the filtered list is still returned on every call.
        if (s_Told.insert(owner).second)
        {
            Zu::MyPrintf("%s: the cipher list allowed suites without encryption or authentication; left out: %s.",
                         owner, removed.c_str());
        }
    }
    return safe;
}
} // namespace Rist
