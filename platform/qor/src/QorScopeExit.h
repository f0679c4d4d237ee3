#ifndef QOR_SCOPE_EXIT_H
#define QOR_SCOPE_EXIT_H

#include "ZuFunctor.h"

namespace Qor
{
// Calls its functor once when it goes out of scope, also when the scope is left early.
class ScopeExit
{
public:
    explicit ScopeExit(const Zu::CFunctor<void()>& functor)
        : m_Functor(functor)
    {
    }

    ~ScopeExit()
    {
        m_Functor();
    }

    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Zu::CFunctor<void()> m_Functor;
};
} // namespace Qor

#endif
