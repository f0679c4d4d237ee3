/*
 * Maps IGMP filter modes and IP encapsulations between the schema's enums and the media
 * framework's. Each mapping tests one value and sends every other value to the remaining choice.
 */
#include "MpegIpTranslate.h"

namespace MpegIp
{
Qor::IpPayloadReceive::IgmpFilterMode_e Translate(QorProto::Igmp_IgmpFilterMode mode)
{
    return mode == QorProto::Igmp_IgmpFilterMode_IGMP_FILTER_MODE_INCLUDE
               ? Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE
               : Qor::IpPayloadReceive::IGMP_FILTER_MODE_EXCLUDE;
}

// Goes the other way from the other two, from framework to schema.
QorProto::IpEncapsulation Translate(Qor::TsInputIp::Encapsulation_e encapsulation)
{
    return encapsulation == Qor::TsInputIp::ENCAPSULATION_RTP ? QorProto::IP_ENCAPSULATION_RTP
                                                              : QorProto::IP_ENCAPSULATION_UDP;
}

Qor::IpEncapsulation_e TranslateIpEncapsulation(QorProto::IpEncapsulation encapsulation)
{
    return encapsulation == QorProto::IP_ENCAPSULATION_RTP ? Qor::IP_ENCAPSULATION_RTP : Qor::IP_ENCAPSULATION_UDP;
}
} // namespace MpegIp
