#ifndef RIST_TRANSLATE_H
#define RIST_TRANSLATE_H

// What the RIST sources and destinations share: the conversions between the schema's RIST
// enums and the RIST module's, the two link lists into which a record copies its repeated
// `links` (so a new list can be compared with the applied one and checked before use), and the
// cipher-list rule of both workers.
//
// A link list is a structure of vectors: element k of every vector describes the link at
// position k of the record, whose index in the worker and in the status rows is k + 1.

#include "CommonEnums.h"

#include "QorRist.h"

#include "priority.pb.h"
#include "rist-connection-state.pb.h"
#include "rist-crypto-mode.pb.h"
#include "rist-decryption-state.pb.h"
#include "rist-destination-event.pb.h"
#include "rist-profile-mode.pb.h"
#include "rist-source-event.pb.h"
#include "state.pb.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Rist
{
// The plug-in drives at most this many links (peers) per input or output.
static constexpr size_t MAX_LINKS = 100;
// Empty when a record's link list can be applied, otherwise the line to log: more links than
// the plug-in drives (it would drop the rest without a word) or a port past 65535 (it would be
// cut to another port). Such a list is not applied; the links in use stay.
std::string LinkListProblem(const google::protobuf::RepeatedPtrField<QorProto::RistSourceLink>& links);
std::string LinkListProblem(const google::protobuf::RepeatedPtrField<QorProto::RistDestinationLink>& links);

// Schema to module: anything that is not the one named value gives the first one (simple,
// full datagram, no encryption, off, not backup).
Qor::RistProfileMode_e Translate(QorProto::RistProfileMode mode);
Qor::RistTunnelingMode_e Translate(QorProto::RistDestination_RistTunnelingMode mode);
Qor::RistCryptoMode_e Translate(QorProto::RistCryptoMode mode);
Qor::RistSeamlessMode_e TranslateSeamlessMode(QorProto::State state);
Qor::RistBondingMode_e TranslateBondingMode(QorProto::State state);
bool Translate(QorProto::Priority priority);

// Empty when both values are ones the schema names (or unset), otherwise the line to log:
// what an unknown value is taken as.
std::string UnknownModes(QorProto::RistProfileMode profile, QorProto::RistCryptoMode crypto);

// Module to schema: an unknown value gives UNKNOWN (0).
QorProto::RistConnectionState Translate(Qor::RistConnectionState_e state);
QorProto::RistDecryptionState Translate(Qor::RistCryptoState_e state);

// The link list of a source, from QorProto::RistSourceLink.
struct ReceiveLinkConfig_t
{
    std::vector<std::string> networkInterfaceIds;
    std::vector<std::string> destinationAddresses;
    std::vector<uint16_t> destinationPorts;
    std::vector<bool> backups;
    std::vector<int64_t> resetAtSeconds;
    std::vector<int64_t> resetAtNanos;
    std::vector<Common::IpStreamMode_e> streamModes;

    bool operator==(const ReceiveLinkConfig_t& other) const;
    bool operator!=(const ReceiveLinkConfig_t& other) const
    {
        return !(*this == other);
    }
    // Every vector as long as destinationAddresses (an empty list is valid).
    bool IsValid() const;
    size_t Size() const
    {
        return networkInterfaceIds.size();
    }

    static ReceiveLinkConfig_t From(const google::protobuf::RepeatedPtrField<QorProto::RistSourceLink>& links);
};

// The link list of a destination, from QorProto::RistDestinationLink; destinationAddresses are
// the resolved hosts, filled by the record.
struct TransmitLinkConfig_t
{
    std::vector<std::string> networkInterfaceIds;
    std::vector<std::string> destinationAddresses;
    std::vector<uint16_t> destinationPorts;
    std::vector<bool> backups;
    std::vector<int64_t> resetAtSeconds;
    std::vector<int64_t> resetAtNanos;
    std::vector<std::string> destinationHosts;
    std::vector<uint16_t> sourcePorts;
    std::vector<uint64_t> bandwidthLimits;

    // destinationHosts take no part: two hosts that resolve to one address are one link.
    bool operator==(const TransmitLinkConfig_t& other) const;
    bool operator!=(const TransmitLinkConfig_t& other) const
    {
        return !(*this == other);
    }
    // Every vector but destinationHosts as long as destinationAddresses.
    bool IsValid() const;
    size_t Size() const
    {
        return networkInterfaceIds.size();
    }
};

// A worker's encryption mode into its plug-in configuration (input or output): only the main
// profile encrypts; DTLS takes the certificate files and turns bonding off, anything else
// clears the files and applies the chosen bonding.
template<class Config>
void ApplyCryptoMode(Config& config, Qor::RistCryptoMode_e mode, Qor::RistBondingMode_e bonding,
                     const std::string& localCertificate, const std::string& remoteCertificate,
                     const std::string& privateKey)
{
    config.cryptoMode = config.profileMode == Qor::RIST_PROFILE_MAIN ? mode : Qor::RIST_CRYPTO_NONE;
    const bool dtls = mode == Qor::RIST_CRYPTO_DTLS;
    config.localCertificateFile = dtls ? localCertificate : std::string();
    config.remoteCertificateFile = dtls ? remoteCertificate : std::string();
    config.privateKeyFile = dtls ? privateKey : std::string();
    config.bondingMode = dtls ? Qor::RIST_BONDING_OFF : bonding;
}

// The cipher list with every suite that allows null encryption or no authentication left
// out: the NULL, eNULL and aNULL selectors and named suites of those kinds, unless excluded
// ("!", "-"); ALL, COMPLEMENTOFALL and COMPLEMENTOFDEFAULT, which select them, are kept with
// "!eNULL:!aNULL" appended. `removed` receives what was left out or added, empty when the
// list was safe as it was.
std::string SafeCipherList(const std::string& list, std::string& removed);
// SafeCipherList of a worker's built-in list; what it changed is printed once per process and
// owner ("RistReceive", "RistTransmit").
std::string SafeDefaultCipherList(const std::string& list, const char* owner);
} // namespace Rist

#endif
