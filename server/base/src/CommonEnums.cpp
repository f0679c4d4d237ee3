/*
 * Turns the schema's enumerations, the network layer's link status and a bool into the server's
 * Common enumerations, turns the stream mode back into the schema's, and decodes the numbers of an
 * IPMX audio block into the framework's codec fields. Each function is a stateless mapping that
 * tests for a few named inputs and sends every other input to one fallback, so none of them fails.
 */
#include "CommonEnums.h"

namespace Common
{
Enable_e Translate(QorProto::State state)
{
    return state == QorProto::STATE_ENABLED ? ENABLE_ENABLED : ENABLE_DISABLED;
}

ModeAutoManual_e Translate(QorProto::ModeAutoManual mode)
{
    return mode == QorProto::MODE_AUTO_MANUAL_MANUAL ? MODE_MANUAL : MODE_AUTO;
}

IpStreamMode_e Translate(QorProto::IpStreamMode mode)
{
    return mode == QorProto::IP_STREAM_MODE_UNICAST ? IP_STREAM_MODE_UNICAST : IP_STREAM_MODE_MULTICAST;
}

FailoverTrigger_e Translate(QorProto::Route_SwitchCondition condition)
{
    return condition == QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS ? FAILOVER_TRIGGER_TS_SYNC_LOSS
                                                                                       : FAILOVER_TRIGGER_MANUAL_ONLY;
}

RestoreTrigger_e Translate(QorProto::Route_RestoreCondition condition)
{
    switch (condition)
    {
    case QorProto::Route_RestoreCondition_RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE:
        return RESTORE_TRIGGER_PRIMARY_INPUT_TS_RESTORE;
    case QorProto::Route_RestoreCondition_RESTORE_CONDITION_BACKUP_INPUT_TS_SYNC_LOSS:
        return RESTORE_TRIGGER_BACKUP_INPUT_TS_SYNC_LOSS;
    default:
        return RESTORE_TRIGGER_MANUAL_ONLY;
    }
}

Network::LinkStatus_e Translate(QorProto::NetworkInterfaceLink_Status status)
{
    return status == QorProto::NetworkInterfaceLink_Status_STATUS_UP ? Network::LINK_STATUS_UP
                                                                      : Network::LINK_STATUS_DOWN;
}

LinkStatus_e Translate(Network::LinkStatus_e status)
{
    // The switch takes the integer, so a value outside Network's named statuses still reaches the
    // default and reads as down; unlike the schema translation above, unknown keeps a value of its
    // own here.
    switch (static_cast<int>(status))
    {
    case Network::LINK_STATUS_UNKNOWN:
        return LINK_STATUS_UNKNOWN;
    case Network::LINK_STATUS_UP:
        return LINK_STATUS_UP;
    default:
        return LINK_STATUS_DOWN;
    }
}

Enable_e Translate(bool enabled)
{
    return enabled ? ENABLE_ENABLED : ENABLE_DISABLED;
}

QorProto::IpStreamMode Translate(IpStreamMode_e mode)
{
    // Unicast round-trips to unicast, and every other in-memory value goes out as multicast.
    return mode == IP_STREAM_MODE_UNICAST ? QorProto::IP_STREAM_MODE_UNICAST : QorProto::IP_STREAM_MODE_MULTICAST;
}

Qor::AudioCodecInfo_t::Codec_e TranslateAudioCodec(uint8_t codecType, uint8_t first, uint8_t second)
{
    if (codecType == 2)
    {
        return Qor::AudioCodecInfo_t::CODEC_PCM;
    }
    // For example (4, 1, 2) gives AAC LC, while (4, 2, 2) or (4, 0, 3) fall through to no codec.
    if (codecType == 4 && second == 2)
    {
        if (first == 0)
        {
            return Qor::AudioCodecInfo_t::CODEC_AAC_MAIN;
        }
        if (first == 1)
        {
            return Qor::AudioCodecInfo_t::CODEC_AAC_LC;
        }
    }
    return Qor::AudioCodecInfo_t::CODEC_NONE;
}

uint32_t TranslateAudioChannel(uint8_t channels)
{
    // Counts are bucketed upward: 0 or 1 gives mono, 2 to 3 stereo, 4 to 5 the 4.0 layout, 6 to 7
    // the 5.1 layout and 8 or more 7.1, so 6 channels read as 5.1.
    if (channels <= 1)
    {
        return Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_MONO;
    }
    if (channels <= 3)
    {
        return Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO;
    }
    if (channels <= 5)
    {
        return Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_4_0;
    }
    if (channels <= 7)
    {
        return Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_5_1;
    }
    return Qor::AudioCodecInfo_t::CHANNEL_LAYOUT_7_1;
}

Qor::AudioCodecInfo_t::AudioBitsPerSample_e TranslateAudioBitsPerSample(uint8_t bitsPerSample)
{
    // Only the four exact widths are named; any other, such as 18 or 0, is unknown.
    switch (bitsPerSample)
    {
    case 16:
        return Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_16;
    case 20:
        return Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_20;
    case 24:
        return Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_24;
    case 32:
        return Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_32;
    default:
        return Qor::AudioCodecInfo_t::BITS_PER_SAMPLE_UNKNOWN;
    }
}
} // namespace Common
