/*
 * Converts settings from the schema's enums to the plug-in's with explicit cases whose default
 * takes every value the case list does not name. It converts plug-in statuses back through one
 * shared offset rule, and it builds the flat link lists that records compare. None of the
 * functions keeps state.
 */
#include "SrtTranslate.h"

namespace Srt
{
Qor::SrtCallMode_e Translate(QorProto::SrtCallMode mode)
{
    switch (mode)
    {
    case QorProto::SRT_CALL_MODE_LISTENER:
        return Qor::SRT_CALL_MODE_LISTENER;
    case QorProto::SRT_CALL_MODE_RENDEZVOUS:
        return Qor::SRT_CALL_MODE_RENDEZVOUS;
    default:
        return Qor::SRT_CALL_MODE_CALLER;
    }
}

Qor::SrtBondingMode_e Translate(QorProto::SrtBondingMode mode)
{
    switch (mode)
    {
    case QorProto::SRT_BONDING_MODE_BROADCAST:
        return Qor::SRT_BONDING_MODE_BROADCAST;
    case QorProto::SRT_BONDING_MODE_BACKUP:
        return Qor::SRT_BONDING_MODE_BACKUP;
    default:
        return Qor::SRT_BONDING_MODE_NONE;
    }
}

Qor::SrtEncryptionMode_e Translate(QorProto::SrtEncryptionMode mode)
{
    switch (mode)
    {
    case QorProto::SRT_ENCRYPTION_MODE_AES128:
        return Qor::SRT_ENCRYPTION_MODE_AES128;
    case QorProto::SRT_ENCRYPTION_MODE_AES256:
        return Qor::SRT_ENCRYPTION_MODE_AES256;
    default:
        return Qor::SRT_ENCRYPTION_MODE_NONE;
    }
}

Qor::SrtFecMode_e Translate(QorProto::SrtFecMode mode)
{
    return mode == QorProto::SRT_FEC_MODE_ENABLED ? Qor::SRT_FEC_MODE_ENABLED : Qor::SRT_FEC_MODE_DISABLED;
}

Qor::SrtRtpPassthrough_e Translate(QorProto::SrtRtpTunnelMode mode)
{
    return mode == QorProto::SRT_RTP_TUNNEL_MODE_ENABLED ? Qor::SRT_RTP_PASSTHROUGH_ENABLED
                                                         : Qor::SRT_RTP_PASSTHROUGH_DISABLED;
}

namespace
{
// v + 1 for a plug-in value up to `last`, 0 for anything else (read as unsigned).
int Shifted(int32_t value, uint32_t last)
{
    // Reading the value as unsigned folds negatives into the range check: -1 becomes 4294967295,
    // which is above any `last`, so it gives 0. A value of 2 with `last` 3 gives 3.
    const uint32_t v = static_cast<uint32_t>(value);
    return v <= last ? static_cast<int>(v + 1) : 0;
}
} // namespace

QorProto::SrtConnectionState Translate(Qor::SrtConnectionState_e state)
{
    // Connected is the bound here, so any plug-in state numbered past it publishes as unknown.
    return static_cast<QorProto::SrtConnectionState>(Shifted(state, Qor::SRT_CONNECTION_STATE_CONNECTED));
}

QorProto::SrtConnectionError Translate(Qor::SrtConnectionError_e error)
{
    return static_cast<QorProto::SrtConnectionError>(Shifted(error, Qor::SRT_CONNECTION_ERROR_OTHER));
}

QorProto::SrtDecryptionState Translate(Qor::SrtDecryptionState_e state)
{
    return static_cast<QorProto::SrtDecryptionState>(Shifted(state, Qor::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE));
}

QorProto::SrtEncryptionMode Translate(Qor::SrtEncryptionMode_e mode)
{
    return static_cast<QorProto::SrtEncryptionMode>(Shifted(mode, Qor::SRT_ENCRYPTION_MODE_AES256));
}

bool IsKnownCallMode(int mode)
{
    // This is a range check, so it is right only while the schema numbers unknown through
    // rendezvous without gaps. Negatives and values past rendezvous are rejected.
    return mode >= QorProto::SRT_CALL_MODE_UNKNOWN && mode <= QorProto::SRT_CALL_MODE_RENDEZVOUS;
}

// Assigns a default-constructed value, so every list, the reset times included, becomes empty and
// Size() returns 0.
void LinkConfig_t::Clear()
{
    *this = LinkConfig_t();
}

void LinkConfig_t::Append(const QorProto::SrtLink& link)
{
    networkInterfaceIds.push_back(link.networkinterfaceid());
    remoteHosts.push_back(link.remotehost());
    // An empty entry keeps this list as long as the others, so index i names the same link in
    // every list.
    remoteIpAddresses.emplace_back();
    remotePorts.push_back(link.remoteport());
    priorities.push_back(link.priority());
    localPortModes.push_back(Common::Translate(link.localportmode()));
    localPorts.push_back(link.localport());
    // A link without a reset request records 0 seconds and 0 nanoseconds.
    resetAtSeconds.push_back(link.has_resetat() ? link.resetat().seconds() : 0);
    resetAtNanos.push_back(link.has_resetat() ? static_cast<int64_t>(link.resetat().nanos()) : 0);
}

bool LinkConfig_t::operator==(const LinkConfig_t& other) const
{
    // The reset times are left out, so two link lists that differ only in a statistics reset
    // request compare equal.
    return networkInterfaceIds == other.networkInterfaceIds && remoteHosts == other.remoteHosts &&
           remoteIpAddresses == other.remoteIpAddresses && remotePorts == other.remotePorts &&
           priorities == other.priorities && localPortModes == other.localPortModes &&
           localPorts == other.localPorts;
}
} // namespace Srt
