#ifndef QOR_MODULES_H
#define QOR_MODULES_H

#include "QorSrt.h"

namespace Qor
{
// The transport modules the plug-ins register: held by the server through shared pointers
// (possibly empty) and handed on to the endpoint managers. Their operations come with the
// transports that use them.
class RistModule
{
public:
    virtual ~RistModule() = default;
};

class NdiModule
{
public:
    virtual ~NdiModule() = default;
};
} // namespace Qor

#endif
