#ifndef QOR_MODULES_H
#define QOR_MODULES_H

#include "QorRist.h"
#include "QorSrt.h"

namespace Qor
{
// The transport modules the plug-ins register: held by the server through shared pointers
// (possibly empty) and handed on to the endpoint managers. Their operations come with the
// transports that use them.
class NdiModule
{
public:
    virtual ~NdiModule() = default;
};
} // namespace Qor

#endif
