#ifndef SRT_TRANSLATE_H
#define SRT_TRANSLATE_H

// What every SRT endpoint record shares with no state of its own: the conversions between the
// schema's SRT enums and the plug-in's (Srt::Translate), and Srt::LinkConfig_t, the record's
// flat copy of a configuration's link list by which it tells whether the links changed.
//
// Schema to plug-in: a value the schema does not name (0 "unknown", or out of range) lands on
// the plug-in's first value (caller, no bonding, no encryption, disabled). Plug-in to schema:
// value v becomes v + 1, and a value beyond the plug-in's last one becomes 0 ("unknown").

#include "CommonEnums.h"

#include "QorSrt.h"

#include "srt-call-mode.pb.h"
#include "srt-common.pb.h"
#include "srt-connection-error.pb.h"
#include "srt-connection-state.pb.h"
#include "srt-decryption-state.pb.h"
#include "srt-encryption-mode.pb.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Srt
{
Qor::SrtCallMode_e Translate(QorProto::SrtCallMode mode);
Qor::SrtBondingMode_e Translate(QorProto::SrtBondingMode mode);
Qor::SrtEncryptionMode_e Translate(QorProto::SrtEncryptionMode mode);
Qor::SrtFecMode_e Translate(QorProto::SrtFecMode mode);
Qor::SrtRtpPassthrough_e Translate(QorProto::SrtRtpTunnelMode mode);

QorProto::SrtConnectionState Translate(Qor::SrtConnectionState_e state);
QorProto::SrtConnectionError Translate(Qor::SrtConnectionError_e error);
QorProto::SrtDecryptionState Translate(Qor::SrtDecryptionState_e state);
QorProto::SrtEncryptionMode Translate(Qor::SrtEncryptionMode_e mode);

// True for a call mode value the schema names (unknown, caller, listener, rendezvous).
bool IsKnownCallMode(int mode);

// One entry per link of a configuration record, in record order: entry i is link i + 1.
struct LinkConfig_t
{
    std::vector<std::string> networkInterfaceIds;
    std::vector<std::string> remoteHosts;       // as configured: a host name or an address
    std::vector<std::string> remoteIpAddresses; // what the host resolved to, or "1.0.0.1"
    // Ports and weights as configured: a value above 65535 is kept as it was written, so that
    // the record can refuse it instead of cutting it to 16 bits.
    std::vector<uint32_t> remotePorts;
    std::vector<uint32_t> priorities;
    std::vector<Common::ModeAutoManual_e> localPortModes;
    std::vector<uint32_t> localPorts;
    // The link's statistics reset request; no part of the comparison.
    std::vector<int64_t> resetAtSeconds;
    std::vector<int64_t> resetAtNanos;

    size_t Size() const
    {
        return networkInterfaceIds.size();
    }
    void Clear();
    // Appends one link of a record; the resolved address is left empty.
    void Append(const QorProto::SrtLink& link);

    // Equal when every entry but the reset times is.
    bool operator==(const LinkConfig_t& other) const;
    bool operator!=(const LinkConfig_t& other) const
    {
        return !(other == *this);
    }
};
} // namespace Srt

#endif
