#ifndef MPEG_IP_TRANSLATE_H
#define MPEG_IP_TRANSLATE_H

// Conversions between the schema's IP-stream enums and the media framework's, shared by every
// kind that receives or sends IP streams (MPEG/IP, seamless RTP).

#include "QorTsInputIp.h"
#include "QorTsNetEncapsulator.h"

#include "igmp.pb.h"
#include "ip-encapsulation.pb.h"

namespace MpegIp
{
// INCLUDE gives include; every other value, UNKNOWN included, exclude.
Qor::IpPayloadReceive::IgmpFilterMode_e Translate(QorProto::Igmp_IgmpFilterMode mode);
// RTP gives RTP; everything else UDP.
QorProto::IpEncapsulation Translate(Qor::TsInputIp::Encapsulation_e encapsulation);
// RTP gives RTP; everything else, UNKNOWN included, UDP.
Qor::IpEncapsulation_e TranslateIpEncapsulation(QorProto::IpEncapsulation encapsulation);
} // namespace MpegIp

#endif
