/*
 * Maps the schema's IGMP filter mode onto the receive side's, and the framework's encapsulation
 * onto the schema's. Each mapping picks one named value and sends every other value to a default.
 */
#include "SeamlessRtpTranslate.h"

namespace SeamlessRtp
{
Qor::IpPayloadReceive::IgmpFilterMode_e Translate(QorProto::Igmp_IgmpFilterMode mode)
{
    return mode == QorProto::Igmp_IgmpFilterMode_IGMP_FILTER_MODE_INCLUDE
               ? Qor::IpPayloadReceive::IGMP_FILTER_MODE_INCLUDE
               : Qor::IpPayloadReceive::IGMP_FILTER_MODE_EXCLUDE;
}

QorProto::IpEncapsulation Translate(Qor::TsInputIp::Encapsulation_e encapsulation)
{
    return encapsulation == Qor::TsInputIp::ENCAPSULATION_RTP ? QorProto::IP_ENCAPSULATION_RTP
                                                              : QorProto::IP_ENCAPSULATION_UDP;
}
} // namespace SeamlessRtp
