#ifndef ZIXI_COMMON_H_PLUGIN
#define ZIXI_COMMON_H_PLUGIN

// What the Zixi output and input do alike: the SDK's encryption type of a crypto mode, counters
// reported against a reset baseline, and which remote to try.

#include "QorZixi.h"

#include "zixi/common.h"

#include <cstdint>

namespace ZixiPlugin
{
// AES-128/192/256 and automatic to the SDK's types; anything else is no encryption.
inline uint32_t SdkEncryption(Qor::ZixiCryptoMode_e mode)
{
    switch (mode)
    {
    case Qor::ZIXI_CRYPTO_MODE_AES_128:
        return ZIXI_AES_128;
    case Qor::ZIXI_CRYPTO_MODE_AES_192:
        return ZIXI_AES_192;
    case Qor::ZIXI_CRYPTO_MODE_AES_256:
        return ZIXI_AES_256;
    case Qor::ZIXI_CRYPTO_MODE_AUTO:
        return ZIXI_AES_AUTO;
    default:
        return ZIXI_NO_ENCRYPTION;
    }
}

// A counter since the baseline; a counter below it started again (a new connection) and is
// reported as it is.
inline uint64_t ResetStat(uint64_t value, uint64_t baseline)
{
    return value < baseline ? value : value - baseline;
}

// The eight loss and recovery counters of a status record against the baseline's.
template<typename Status>
void ApplyBaseline(Status& out, const Status& raw, const Status& base)
{
    out.m_DroppedPackets = ResetStat(raw.m_DroppedPackets, base.m_DroppedPackets);
    out.m_NotRecoveredPackets = ResetStat(raw.m_NotRecoveredPackets, base.m_NotRecoveredPackets);
    out.m_FecPackets = ResetStat(raw.m_FecPackets, base.m_FecPackets);
    out.m_FecRecoveredPackets = ResetStat(raw.m_FecRecoveredPackets, base.m_FecRecoveredPackets);
    out.m_ArqPackets = ResetStat(raw.m_ArqPackets, base.m_ArqPackets);
    out.m_ArqRecoveredPackets = ResetStat(raw.m_ArqRecoveredPackets, base.m_ArqRecoveredPackets);
    out.m_ArqDuplicatePackets = ResetStat(raw.m_ArqDuplicatePackets, base.m_ArqDuplicatePackets);
    out.m_ArqRequests = ResetStat(raw.m_ArqRequests, base.m_ArqRequests);
}
// From `index` on, going round, the first remote that has a host; false when none has. The
// server hands over a remote whose host name has not resolved without a host: nothing is sent
// towards it until it resolves and a new configuration names its address.
template<typename Remotes>
bool NamedRemoteFrom(const Remotes& remotes, uint64_t& index)
{
    for (size_t k = 0; k < remotes.size(); ++k)
    {
        const uint64_t at = (index + k) % remotes.size();
        if (!remotes[at].m_Host.empty())
        {
            index = at;
            return true;
        }
    }
    return false;
}
} // namespace ZixiPlugin

#endif
