#ifndef SEAMLESS_RTP_TRANSLATE_H
#define SEAMLESS_RTP_TRANSLATE_H

// Conversions between the schema's enums and the framework's for the seamless RTP source.

#include "QorTsInputIp.h"

#include "igmp.pb.h"
#include "ip-encapsulation.pb.h"

namespace SeamlessRtp
{
// INCLUDE gives include; every other value, UNKNOWN included, exclude.
Qor::IpPayloadReceive::IgmpFilterMode_e Translate(QorProto::Igmp_IgmpFilterMode mode);
// RTP gives RTP; everything else UDP.
QorProto::IpEncapsulation Translate(Qor::TsInputIp::Encapsulation_e encapsulation);
} // namespace SeamlessRtp

#endif
