#ifndef SERVER_COMMON_ENUMS_H
#define SERVER_COMMON_ENUMS_H

// The server's in-memory enumerations and their translation from and to the schema's, and the
// audio helpers for IPMX sender-report information. Everything here is pure.

#include "Network.h"
#include "QorCodecInfo.h"

#include "ip-stream-mode.pb.h"
#include "mode-auto-manual.pb.h"
#include "network-interface-status-event.pb.h"
#include "route-event.pb.h"
#include "state.pb.h"

#include <cstdint>

namespace Common
{
enum Enable_e
{
    ENABLE_ENABLED = 1,
    ENABLE_DISABLED = 2,
};

// Of type int: a number outside the named modes is still a value of the type, which the
// workers report as unknown and ignore.
enum ModeAutoManual_e : int
{
    MODE_AUTO = 1,
    MODE_MANUAL = 2,
};

enum IpStreamMode_e
{
    IP_STREAM_MODE_MULTICAST = 1,
    IP_STREAM_MODE_UNICAST = 2,
};

enum FailoverTrigger_e
{
    FAILOVER_TRIGGER_MANUAL_ONLY = 1,
    FAILOVER_TRIGGER_TS_SYNC_LOSS = 2,
};

enum RestoreTrigger_e
{
    RESTORE_TRIGGER_MANUAL_ONLY = 1,
    RESTORE_TRIGGER_PRIMARY_INPUT_TS_RESTORE = 2,
    RESTORE_TRIGGER_BACKUP_INPUT_TS_SYNC_LOSS = 3,
};

enum LinkStatus_e
{
    LINK_STATUS_UNKNOWN = 0,
    LINK_STATUS_DOWN = 1,
    LINK_STATUS_UP = 2,
};

// An unset (0) schema value always lands on a definite in-memory value: disabled, auto,
// multicast, manual-only switching and restoring, link down.
Enable_e Translate(QorProto::State state);
ModeAutoManual_e Translate(QorProto::ModeAutoManual mode);
IpStreamMode_e Translate(QorProto::IpStreamMode mode);
FailoverTrigger_e Translate(QorProto::Route_SwitchCondition condition);
RestoreTrigger_e Translate(QorProto::Route_RestoreCondition condition);
Network::LinkStatus_e Translate(QorProto::NetworkInterfaceLink_Status status);
LinkStatus_e Translate(Network::LinkStatus_e status);
Enable_e Translate(bool enabled);
QorProto::IpStreamMode Translate(IpStreamMode_e mode);

// The codec of an IPMX audio information block: PCM (type 2) whatever the flags; AAC (type 4)
// with flags (0, 2) or (1, 2); anything else is no codec.
Qor::AudioCodecInfo_t::Codec_e TranslateAudioCodec(uint8_t codecType, uint8_t first, uint8_t second);
// The framework's channel-layout code for a channel count.
uint32_t TranslateAudioChannel(uint8_t channels);
Qor::AudioCodecInfo_t::AudioBitsPerSample_e TranslateAudioBitsPerSample(uint8_t bitsPerSample);
} // namespace Common

#endif
