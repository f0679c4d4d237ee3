#ifndef QOR_MODULES_H
#define QOR_MODULES_H

#include "QorRist.h"
#include "QorSrt.h"

#include "ZuUncopyable.h"

#include <memory>

namespace Qor
{
// The transport modules the plug-ins register: held by the server through shared pointers
// (possibly empty) and handed on to the endpoint managers. Their operations come with the
// transports that use them.
class NdiInput;
class NdiOutput;
class NdiFinder;

// The NDI plug-in's entry object (libqor-ndi, key "ndi"): it makes receivers, senders and
// finders, each new and independent; the classes themselves come from libqor-ndi, which the
// server also links. Each module object holds one initialisation of the NDI SDK, and every
// object it makes holds one of its own, so objects outlive the module that made them.
class NdiModule : private Zu::CUncopyable
{
public:
    virtual ~NdiModule() = default;
    virtual std::shared_ptr<NdiInput> CreateNdiInput() = 0;
    virtual std::shared_ptr<NdiOutput> CreateNdiOutput() = 0;
    virtual std::shared_ptr<NdiFinder> CreateNdiFinder() = 0;
};
} // namespace Qor

#endif
