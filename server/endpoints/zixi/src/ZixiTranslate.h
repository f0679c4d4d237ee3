#ifndef ZIXI_TRANSLATE_H
#define ZIXI_TRANSLATE_H

// Between the Zixi enumerations of the configuration and status records and those the Zixi
// plug-ins work with (QorZixi.h). A value a table does not list, the records' 0 (unknown)
// among them, lands on a definite value: disabled bonding, no encryption, a primary interface;
// and towards the records on 0 (unknown), which no plug-in value maps to.

#include "QorZixi.h"

#include "priority.pb.h"
#include "zixi-bonding-mode.pb.h"
#include "zixi-connection-error.pb.h"
#include "zixi-connection-state.pb.h"
#include "zixi-crypto-mode.pb.h"
#include "zixi-decryption-state.pb.h"

namespace Zixi
{
Qor::ZixiBondingMode_e Translate(QorProto::ZixiBondingMode mode);
Qor::ZixiCryptoMode_e Translate(QorProto::ZixiCryptoMode mode);
// True for a backup interface.
bool Translate(QorProto::Priority priority);
QorProto::ZixiConnectionState Translate(Qor::ZixiConnectionState_e state);
QorProto::ZixiConnectionError Translate(Qor::ZixiConnectionError_e error);
QorProto::ZixiDecryptionState Translate(Qor::ZixiDecryptionState_e state);
} // namespace Zixi

#endif
