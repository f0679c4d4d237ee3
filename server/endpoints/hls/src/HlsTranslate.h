#ifndef HLS_TRANSLATE_H
#define HLS_TRANSLATE_H

// The HLS enumerations between the schema's records and the media plug-in's input. Values
// outside the tables give the unknown value (0) of the target.

#include "QorHlsTsInput.h"

#include "hls-source-event.pb.h"
#include "hls-source-status-event.pb.h"

namespace Hls
{
// HLS_MODE_PUSH gives push; every other value pull.
Qor::HlsMode_e Translate(QorProto::HlsSource_HlsMode mode);
// HLS_CRYPTO_MODE_AES_128 gives AES-128; every other value none.
Qor::HlsCryptoMode_e Translate(QorProto::HlsSource_HlsCryptoMode mode);
// The input's statuses 0 to 7 give the connection states 1 to 8.
QorProto::HlsSourceStatus_HlsConnectionState Translate(Qor::HlsStatus_e status);
// None gives DISABLED, AES-128 gives AES_128, anything else UNKNOWN.
QorProto::HlsSourceStatus_HlsCryptoMode Translate(Qor::HlsCryptoMode_e mode);
// What the input really uses, from the encryption its status reports: none is unsecured,
// AES-128 (which it decrypts) secured, a method it cannot decrypt an error.
QorProto::HlsSourceStatus_HlsDecryptionState DecryptionState(Qor::HlsCryptoMode_e reported);
} // namespace Hls

#endif
