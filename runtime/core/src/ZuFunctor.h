#ifndef ZU_FUNCTOR_H
#define ZU_FUNCTOR_H

#include "ZuPtrRef.h"

#include <type_traits>
#include <utility>

// A copyable callable: an object and one of its member functions, or (through Zu::Bind) a
// one-argument functor with its argument. The member function is a template argument of a
// small thunk, so a functor is three words and a call is one indirect call.
//
// A functor made from an object does not own the object: the object must outlive every copy,
// so its owner unsubscribes it before destroying it.

namespace Zu
{
template<typename Signature>
class CFunctor;

namespace INTERNAL
{
template<typename... Args>
struct CParams
{
    typedef void Param1_t;
    typedef void Param2_t;
};

template<typename A1>
struct CParams<A1>
{
    typedef A1 Param1_t;
    typedef void Param2_t;
};

template<typename A1, typename A2, typename... Rest>
struct CParams<A1, A2, Rest...>
{
    typedef A1 Param1_t;
    typedef A2 Param2_t;
};

// Thunks for member functions: Wrapper<&Class::Method> casts the object back to Class and calls
// the method with the arguments (const and non-const methods alike). One thunk exists per
// method, whatever the spelling that named it, so functors made either way compare equal.
template<typename Class, typename R, typename... Args>
struct CMemberFunctorFactoryN
{
    template<R (Class::*Method)(Args...)>
    static R Wrapper(const void* object, Args... args)
    {
        return (const_cast<Class*>(static_cast<const Class*>(object))->*Method)(std::forward<Args>(args)...);
    }

    template<R (Class::*Method)(Args...) const>
    static R Wrapper(const void* object, Args... args)
    {
        return (static_cast<const Class*>(object)->*Method)(std::forward<Args>(args)...);
    }
};

template<typename Class, typename R>
struct CMemberFunctorFactory0 : CMemberFunctorFactoryN<Class, R>
{
};

template<typename Class, typename R, typename A1>
struct CMemberFunctorFactory1 : CMemberFunctorFactoryN<Class, R, A1>
{
};

template<typename Class, typename R, typename A1, typename A2>
struct CMemberFunctorFactory2 : CMemberFunctorFactoryN<Class, R, A1, A2>
{
};

template<typename MethodPtr>
struct CMemberTraits;

template<typename Class, typename R, typename... Args>
struct CMemberTraits<R (Class::*)(Args...)>
{
    typedef Class Class_t;
    typedef Class* Object_t;
    typedef R Signature_t(Args...);
    typedef CMemberFunctorFactoryN<Class, R, Args...> Factory_t;
};

template<typename Class, typename R, typename... Args>
struct CMemberTraits<R (Class::*)(Args...) const>
{
    typedef Class Class_t;
    typedef const Class* Object_t;
    typedef R Signature_t(Args...);
    typedef CMemberFunctorFactoryN<Class, R, Args...> Factory_t;
};
} // namespace INTERNAL

template<typename R, typename... Args>
class CFunctor<R(Args...)>
{
public:
    typedef R Return_t;
    typedef typename INTERNAL::CParams<Args...>::Param1_t Param1_t;
    typedef typename INTERNAL::CParams<Args...>::Param2_t Param2_t;
    typedef R (*Thunk_f)(const void* object, Args... args);
    typedef R Signature_t(Args...);

    // An empty functor: calling it does nothing (and returns a default value).
    CFunctor() noexcept
        : m_Thunk(nullptr)
        , m_pRef(nullptr)
        , m_pObject(nullptr)
    {
    }

    // An object and a thunk for one of its methods, e.g.
    //   CFunctor<void(int)>(this, &INTERNAL::CMemberFunctorFactory1<C, void, int>::Wrapper<&C::OnValue>)
    // Zu::MakeFunctor<&C::OnValue>(this) builds the same functor with less typing.
    CFunctor(const void* object, Thunk_f thunk) noexcept
        : m_Thunk(thunk)
        , m_pRef(nullptr)
        , m_pObject(object)
    {
    }

    // As above, with a block that keeps the object alive; the functor takes a holder of its
    // own when addRef is true, else it takes over the caller's.
    CFunctor(const void* object, Thunk_f thunk, CPtrRef* ref, bool addRef = true) noexcept
        : m_Thunk(thunk)
        , m_pRef(ref)
        , m_pObject(object)
    {
        if (addRef && m_pRef != nullptr)
        {
            m_pRef->AddRef();
        }
    }

    CFunctor(const CFunctor& other) noexcept
        : m_Thunk(other.m_Thunk)
        , m_pRef(other.m_pRef)
        , m_pObject(other.m_pObject)
    {
        if (m_pRef != nullptr)
        {
            m_pRef->AddRef();
        }
    }

    CFunctor(CFunctor&& other) noexcept
        : m_Thunk(other.m_Thunk)
        , m_pRef(other.m_pRef)
        , m_pObject(other.m_pObject)
    {
        other.m_Thunk = nullptr;
        other.m_pRef = nullptr;
        other.m_pObject = nullptr;
    }

    ~CFunctor()
    {
        CPtrRef::Release(m_pRef);
    }

    CFunctor& operator=(const CFunctor& other) noexcept
    {
        if (m_pRef != other.m_pRef)
        {
            if (other.m_pRef != nullptr)
            {
                other.m_pRef->AddRef();
            }
            CPtrRef::Release(m_pRef);
            m_pRef = other.m_pRef;
        }
        m_Thunk = other.m_Thunk;
        m_pObject = other.m_pObject;
        return *this;
    }

    CFunctor& operator=(CFunctor&& other) noexcept
    {
        if (this != &other)
        {
            CPtrRef* old = m_pRef;
            m_Thunk = other.m_Thunk;
            m_pRef = other.m_pRef;
            m_pObject = other.m_pObject;
            other.m_Thunk = nullptr;
            other.m_pRef = nullptr;
            other.m_pObject = nullptr;
            CPtrRef::Release(old);
        }
        return *this;
    }

    R operator()(Args... args) const
    {
        if (m_Thunk == nullptr)
        {
            if constexpr (std::is_void<R>::value)
            {
                return;
            }
            else
            {
                return R();
            }
        }
        return m_Thunk(m_pObject, std::forward<Args>(args)...);
    }

    // Equal when thunk and object are equal; the holders are not compared.
    bool operator==(const CFunctor& other) const noexcept
    {
        return m_Thunk == other.m_Thunk && m_pObject == other.m_pObject;
    }

    bool operator!=(const CFunctor& other) const noexcept
    {
        return !(*this == other);
    }

    bool IsValid() const noexcept
    {
        return m_Thunk != nullptr;
    }

    explicit operator bool() const noexcept
    {
        return m_Thunk != nullptr;
    }

    Thunk_f GetThunk() const noexcept
    {
        return m_Thunk;
    }

    const void* GetObject() const noexcept
    {
        return m_pObject;
    }

    CPtrRef* GetRef() const noexcept
    {
        return m_pRef;
    }

private:
    Thunk_f m_Thunk;
    CPtrRef* m_pRef;
    const void* m_pObject;
};

// A functor for a member function given as a template argument, its signature taken from the
// method:  Zu::CFunctor<void(int)> f = Zu::MakeFunctor<&C::OnValue>(this);
template<auto Method>
inline CFunctor<typename INTERNAL::CMemberTraits<decltype(Method)>::Signature_t>
MakeFunctor(typename INTERNAL::CMemberTraits<decltype(Method)>::Object_t object) noexcept
{
    typedef INTERNAL::CMemberTraits<decltype(Method)> Traits;
    return CFunctor<typename Traits::Signature_t>(object, &Traits::Factory_t::template Wrapper<Method>);
}

namespace INTERNAL
{
// The record behind Zu::Bind: a one-argument functor and its argument, kept by value.
template<typename Signature>
class CBoundFunctor1;

template<typename R, typename P>
class CBoundFunctor1<R(P)>
{
public:
    typedef typename CFunctor<R(P)>::Param1_t Param1_t;
    typedef typename std::decay<P>::type Stored_t;

    CBoundFunctor1(const CFunctor<R(P)>& functor, const Stored_t& value)
        : m_Functor(functor)
        , m_Value(value)
    {
    }

    R operator()() const
    {
        return m_Functor(m_Value);
    }

private:
    CFunctor<R(P)> m_Functor;
    Stored_t m_Value;
};
} // namespace INTERNAL

// A functor without arguments that calls `functor` with `value`. The record lives until the
// last copy of the result is gone, so the result may outlive the code that made it.
template<typename Signature>
inline CFunctor<typename CFunctor<Signature>::Return_t()> Bind(const CFunctor<Signature>& functor,
                                                                typename CFunctor<Signature>::Param1_t value)
{
    typedef INTERNAL::CBoundFunctor1<Signature> Record_t;
    typedef typename CFunctor<Signature>::Return_t R;
    Record_t* record = new Record_t(functor, value);
    CPtrRef* ref = new CPtrRef(record, &CPtrRef::Deleter_t<Record_t>::Delete, &CPtrRef::Deleter_t<CPtrRef>::Delete);
    return CFunctor<R()>(record,
                         &INTERNAL::CMemberFunctorFactory0<Record_t, R>::template Wrapper<&Record_t::operator()>,
                         ref,
                         false);
}
} // namespace Zu

#endif
