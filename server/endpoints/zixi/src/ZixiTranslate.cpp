/*
 * Each function below is one switch that maps a Zixi enumeration between the configuration and
 * status records and the plug-in values. A value the switch does not list falls to one fixed
 * result, so an unset or newer record value still gives a definite plug-in setting, and an
 * unlisted plug-in value reads as unknown in the records.
 */
#include "ZixiTranslate.h"

namespace Zixi
{
// An unset or unlisted mode becomes disabled bonding. ZixiTransmit::UpdateConfigInterfaces builds
// the interface list for that the same way as for one interface.
Qor::ZixiBondingMode_e Translate(QorProto::ZixiBondingMode mode)
{
    switch (mode)
    {
    case QorProto::ZIXI_BONDING_MODE_ALL_INTERFACES:
        return Qor::ZIXI_BONDING_MODE_ALL_INTERFACES;
    case QorProto::ZIXI_BONDING_MODE_ONE_INTERFACE:
        return Qor::ZIXI_BONDING_MODE_ONE_INTERFACE;
    case QorProto::ZIXI_BONDING_MODE_ANY_INTERFACE:
        return Qor::ZIXI_BONDING_MODE_ANY_INTERFACE;
    default:
        return Qor::ZIXI_BONDING_MODE_DISABLED;
    }
}

// The record's AUTOMATIC becomes the plug-in's AUTO. Any unlisted value, the unset one included,
// turns encryption off rather than picking a cipher.
Qor::ZixiCryptoMode_e Translate(QorProto::ZixiCryptoMode mode)
{
    switch (mode)
    {
    case QorProto::ZIXI_CRYPTO_MODE_AES_128:
        return Qor::ZIXI_CRYPTO_MODE_AES_128;
    case QorProto::ZIXI_CRYPTO_MODE_AES_192:
        return Qor::ZIXI_CRYPTO_MODE_AES_192;
    case QorProto::ZIXI_CRYPTO_MODE_AES_256:
        return Qor::ZIXI_CRYPTO_MODE_AES_256;
    case QorProto::ZIXI_CRYPTO_MODE_AUTOMATIC:
        return Qor::ZIXI_CRYPTO_MODE_AUTO;
    default:
        return Qor::ZIXI_CRYPTO_MODE_NONE;
    }
}

// Only BACKUP gives true, so an unset priority yields a primary interface. The result is the bool
// that ZixiTransmit::SetInterfacePriorityBackup takes.
bool Translate(QorProto::Priority priority)
{
    return priority == QorProto::PRIORITY_BACKUP;
}

// ZixiRecord::ApplyZixiAlarms raises the connection alarm for every result but CONNECTED, and that
// includes the UNKNOWN this default returns.
QorProto::ZixiConnectionState Translate(Qor::ZixiConnectionState_e state)
{
    switch (state)
    {
    case Qor::ZIXI_CONNECTION_STATE_INVALID:
        return QorProto::ZIXI_CONNECTION_STATE_INVALID;
    case Qor::ZIXI_CONNECTION_STATE_CONNECTING:
        return QorProto::ZIXI_CONNECTION_STATE_CONNECTING;
    case Qor::ZIXI_CONNECTION_STATE_CONNECTED:
        return QorProto::ZIXI_CONNECTION_STATE_CONNECTED;
    default:
        return QorProto::ZIXI_CONNECTION_STATE_UNKNOWN;
    }
}

// The plug-in's REMOTE_ADDRESS and PASSWORD map to the record's *_ERROR names. Every other
// unlisted value reads as unknown.
QorProto::ZixiConnectionError Translate(Qor::ZixiConnectionError_e error)
{
    switch (error)
    {
    case Qor::ZIXI_CONNECTION_ERROR_NONE:
        return QorProto::ZIXI_CONNECTION_ERROR_NONE;
    case Qor::ZIXI_CONNECTION_ERROR_DISCOVERY_TIMEOUT:
        return QorProto::ZIXI_CONNECTION_ERROR_DISCOVERY_TIMEOUT;
    case Qor::ZIXI_CONNECTION_ERROR_REMOTE_ADDRESS:
        return QorProto::ZIXI_CONNECTION_ERROR_REMOTE_ADDRESS_ERROR;
    case Qor::ZIXI_CONNECTION_ERROR_PASSWORD:
        return QorProto::ZIXI_CONNECTION_ERROR_PASSWORD_ERROR;
    case Qor::ZIXI_CONNECTION_ERROR_DISCONNECTED:
        return QorProto::ZIXI_CONNECTION_ERROR_DISCONNECTED;
    default:
        return QorProto::ZIXI_CONNECTION_ERROR_UNKNOWN;
    }
}

QorProto::ZixiDecryptionState Translate(Qor::ZixiDecryptionState_e state)
{
    switch (state)
    {
    case Qor::ZIXI_DECRYPTION_STATE_UNSECURED:
        return QorProto::ZIXI_DECRYPTION_STATE_UNSECURED;
    case Qor::ZIXI_DECRYPTION_STATE_SECURED:
        return QorProto::ZIXI_DECRYPTION_STATE_SECURED;
    case Qor::ZIXI_DECRYPTION_STATE_ERROR:
        return QorProto::ZIXI_DECRYPTION_STATE_ERROR;
    default:
        return QorProto::ZIXI_DECRYPTION_STATE_UNKNOWN;
    }
}
} // namespace Zixi
