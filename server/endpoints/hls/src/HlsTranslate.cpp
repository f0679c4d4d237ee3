/*
 * Maps the record's mode and crypto enums to the worker's, and the worker's status and reported
 * crypto mode to the status event's enums.
 */
#include "HlsTranslate.h"

namespace Hls
{
Qor::HlsMode_e Translate(QorProto::HlsSource_HlsMode mode)
{
    // Any value other than push, including unknown ones, becomes pull.
    return mode == QorProto::HlsSource_HlsMode_HLS_MODE_PUSH ? Qor::HLS_MODE_PUSH : Qor::HLS_MODE_PULL;
}

Qor::HlsCryptoMode_e Translate(QorProto::HlsSource_HlsCryptoMode mode)
{
    // Any value other than AES-128 becomes none.
    return mode == QorProto::HlsSource_HlsCryptoMode_HLS_CRYPTO_MODE_AES_128 ? Qor::HLS_CRYPTO_MODE_AES_128
                                                                             : Qor::HLS_CRYPTO_MODE_NONE;
}

QorProto::HlsSourceStatus_HlsConnectionState Translate(Qor::HlsStatus_e status)
{
    const int value = static_cast<int>(status);
    // Values outside the worker's range become UNKNOWN; values inside it move up by one, so the
    // event's states must follow the worker's order one place up.
    if (value < Qor::HLS_STATUS_INVALID || value > Qor::HLS_STATUS_END_OF_READING)
    {
        return QorProto::HlsSourceStatus_HlsConnectionState_HLS_CONNECTION_STATE_UNKNOWN;
    }
    return static_cast<QorProto::HlsSourceStatus_HlsConnectionState>(value + 1);
}

QorProto::HlsSourceStatus_HlsCryptoMode Translate(Qor::HlsCryptoMode_e mode)
{
    switch (mode)
    {
    case Qor::HLS_CRYPTO_MODE_NONE:
        return QorProto::HlsSourceStatus_HlsCryptoMode_HLS_CRYPTO_MODE_DISABLED;
    case Qor::HLS_CRYPTO_MODE_AES_128:
        return QorProto::HlsSourceStatus_HlsCryptoMode_HLS_CRYPTO_MODE_AES_128;
    default:
        return QorProto::HlsSourceStatus_HlsCryptoMode_HLS_CRYPTO_MODE_UNKNOWN;
    }
}

QorProto::HlsSourceStatus_HlsDecryptionState DecryptionState(Qor::HlsCryptoMode_e reported)
{
    switch (reported)
    {
    case Qor::HLS_CRYPTO_MODE_NONE:
        return QorProto::HlsSourceStatus_HlsDecryptionState_HLS_DECRYPTION_STATE_UNSECURED;
    case Qor::HLS_CRYPTO_MODE_AES_128:
        return QorProto::HlsSourceStatus_HlsDecryptionState_HLS_DECRYPTION_STATE_SECURED;
    case Qor::HLS_CRYPTO_MODE_OTHER:
        // A reported crypto mode that is neither none nor AES-128 shows as a decryption error.
        return QorProto::HlsSourceStatus_HlsDecryptionState_HLS_DECRYPTION_STATE_ERROR;
    default:
        return QorProto::HlsSourceStatus_HlsDecryptionState_HLS_DECRYPTION_STATE_UNKNOWN;
    }
}
} // namespace Hls
