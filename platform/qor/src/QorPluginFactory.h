#ifndef QOR_PLUGIN_FACTORY_H
#define QOR_PLUGIN_FACTORY_H

// The plug-in registry: one map per interface from a short key ("pcap", "haivision", ...) to
// the registrar that makes objects of the implementation registered under it.
//
// A plug-in's exported InitializePlugin constructs a static PluginRegistrar<I, Impl>(key) for
// every interface it implements; a creating site loads the plug-in of a key through
// Qor::Plugin, then asks PluginFactory<I>::Instance() for a new object:
//
//     Qor::Plugin::Instance().Initialize("pcap");
//     Qor::NetOutputIf* output = Qor::PluginFactory<Qor::NetOutputIf>::Instance().Create("pcap");
//
// Create prints "No plugin found for <key>" and returns null when nothing is registered under
// the key for that interface. The caller owns the object and deletes it through I's virtual
// destructor.
//
// The program and every plug-in compile these templates themselves, so each shared object has
// its own Instance() and its own function-local static. They must still meet in one map per
// interface, whatever the compiler (GCC's unique symbols, clang's plain weak ones) and however
// the loader opens the plug-ins (RTLD_LOCAL keeps their symbols apart). So the object itself is
// kept by libqor, which the program and every plug-in link: the local static only caches the
// pointer that libqor hands out for the interface's type name, and the first caller of a type
// creates it there.
//
// No locks on the maps: registration and look-up happen from one thread at a time (each
// look-up follows its own Plugin::Initialize on the same thread). Creating the registry
// objects is thread-safe.

#include "ZuUncopyable.h"

#include <cstdio>
#include <map>
#include <string>
#include <typeinfo>

namespace Qor
{
namespace INTERNAL
{
typedef void* (*PluginFactoryCreate_f)();
typedef void (*PluginFactoryDestroy_f)(void*);

// The one object of the registry type named `typeName` in this process: made with `create` by
// the first call for that name (under a lock) and freed with `destroy` at process exit.
void* GetSharedPluginFactory(const char* typeName, PluginFactoryCreate_f create, PluginFactoryDestroy_f destroy);
} // namespace INTERNAL

// Makes objects of one implementation of I. Registrars live in static storage and are never
// deleted through this type, so it has no virtual destructor.
template<typename I>
class IPluginRegistrar : private Zu::CUncopyable
{
public:
    // A new object; the caller owns it.
    virtual I* GetPlugin() = 0;

protected:
    IPluginRegistrar() = default;
    ~IPluginRegistrar() = default;
};

template<typename I>
class PluginFactory
{
public:
    typedef std::map<std::string, IPluginRegistrar<I>*> Map_t;

    // The process-wide registry of I, shared by the program and all plug-ins.
    static PluginFactory& Instance()
    {
        static PluginFactory* const instance = static_cast<PluginFactory*>(
            INTERNAL::GetSharedPluginFactory(typeid(PluginFactory).name(), &CreateInstance, &DestroyInstance));
        return *instance;
    }

    // Stores the registrar under the key; a later registration of the key replaces it. The
    // registrar is not owned.
    void Register(const std::string& key, IPluginRegistrar<I>* registrar)
    {
        m_Registrars[key] = registrar;
    }

    // The registrar of the key, or null.
    IPluginRegistrar<I>* Find(const std::string& key) const
    {
        auto it = m_Registrars.find(key);
        return it != m_Registrars.end() ? it->second : nullptr;
    }

    // A new object of the implementation registered under the key, owned by the caller; null,
    // after "No plugin found for <key>" on standard output, when there is none.
    I* Create(const std::string& key) const
    {
        IPluginRegistrar<I>* registrar = Find(key);
        if (registrar == nullptr)
        {
            printf("No plugin found for %s\n", key.c_str());
            fflush(stdout);
            return nullptr;
        }
        return registrar->GetPlugin();
    }

    const Map_t& GetRegistrars() const
    {
        return m_Registrars;
    }

private:
    PluginFactory() = default;
    ~PluginFactory() = default;
    PluginFactory(const PluginFactory&) = delete;
    PluginFactory& operator=(const PluginFactory&) = delete;

    static void* CreateInstance()
    {
        return new PluginFactory();
    }

    static void DestroyInstance(void* instance)
    {
        delete static_cast<PluginFactory*>(instance);
    }

    Map_t m_Registrars;
};

// Registers itself under `key` in the registry of I at construction; GetPlugin makes a new
// Impl. Meant as a function-local static in a plug-in's InitializePlugin: it is never removed
// from the registry.
template<typename I, typename Impl>
class PluginRegistrar : public IPluginRegistrar<I>
{
public:
    explicit PluginRegistrar(const std::string& key)
    {
        PluginFactory<I>::Instance().Register(key, this);
    }

    ~PluginRegistrar() = default;

    I* GetPlugin() override
    {
        return new Impl();
    }
};
} // namespace Qor

#endif
