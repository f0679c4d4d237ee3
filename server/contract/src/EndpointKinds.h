#ifndef ENDPOINT_KINDS_H
#define ENDPOINT_KINDS_H

// The catalogue of endpoint kinds the server is built with. Each kind's folder registers its
// kinds in one function of its own, written with QOR_ENDPOINT_KINDS:
//
//   QOR_ENDPOINT_KINDS(mpegip, kinds)
//   {
//       kinds.AddSource<MpegIpReceiveManager>("MpegIpSource", MEDIA_FORM_TS);
//   }
//
// and the build (qor_add_endpoint_kind in server/endpoints) calls every folder's function from
// RegisterEndpointKinds. The route manager creates one manager per kind from the catalogue, with
// the server context, and registers it with the routes' registry (EndpointManagers).
//
// The media form a registration names is checked against the interface the manager's records
// implement (EndpointForm.h), and so is the direction: a registration that does not match, or
// a kind registered twice, throws std::logic_error with a line that says so, which stops the
// server at start-up instead of leaving the kind's routes unwired.
//
// A manager is built from the context alone: `explicit Manager(ServerContext&)`, with
// `Add(id, label)` returning a shared pointer to its record and `Remove(id)`.

#include "EndpointForm.h"
#include "EndpointManagers.h"
#include "ServerContext.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// One live manager of a kind, owned by the route manager.
class EndpointKindManager
{
public:
    virtual ~EndpointKindManager() = default;
    // Makes the manager's Add and Remove reachable by routes under its kind.
    virtual void RegisterWith(EndpointManagers& managers) = 0;
};

struct EndpointKind_t
{
    std::string name;
    EndpointDirection_e direction = ENDPOINT_DIRECTION_NONE;
    MediaForm_e form = MEDIA_FORM_NONE;
    std::function<std::unique_ptr<EndpointKindManager>(ServerContext&)> create;
};

class EndpointKinds
{
public:
    template<class Manager>
    void AddSource(const std::string& kind, MediaForm_e form)
    {
        Add<Manager>(kind, ENDPOINT_DIRECTION_SOURCE, form);
    }

    template<class Manager>
    void AddDestination(const std::string& kind, MediaForm_e form)
    {
        Add<Manager>(kind, ENDPOINT_DIRECTION_DESTINATION, form);
    }

    // A plug-in the kind's transports come from (the key of Qor::Plugin): the server loads every
    // one named here at start-up, before it applies any record, so that no record's first
    // transport waits on the configuration path while the loader maps and relocates a plug-in
    // and its libraries (about a second on a busy machine).
    void UsePlugin(const std::string& key)
    {
        if (std::find(m_Plugins.begin(), m_Plugins.end(), key) == m_Plugins.end())
        {
            m_Plugins.push_back(key);
        }
    }

    // In registration order.
    const std::vector<EndpointKind_t>& Get() const
    {
        return m_Kinds;
    }
    const std::vector<std::string>& Plugins() const
    {
        return m_Plugins;
    }
    // The kind of that name, or null.
    const EndpointKind_t* Find(const std::string& name) const;

    // Throws std::logic_error naming the kind unless the stated direction and form are those of
    // its records, and when the name is taken.
    void Check(const std::string& kind, EndpointDirection_e direction, MediaForm_e form,
               EndpointDirection_e recordDirection, MediaForm_e recordForm) const;

private:
    template<class Manager>
    class Owned : public EndpointKindManager
    {
    public:
        Owned(const std::string& kind, ServerContext& context)
            : m_Kind(kind)
            , m_Manager(context)
        {
        }
        void RegisterWith(EndpointManagers& managers) override
        {
            Register(managers, std::integral_constant<bool, DirectionOf<Record_t>() == ENDPOINT_DIRECTION_SOURCE>());
        }

        typedef typename std::decay<decltype(*std::declval<Manager&>().Add(std::string(), std::string()))>::type Record_t;

    private:
        void Register(EndpointManagers& managers, std::true_type)
        {
            managers.RegisterReceiveManager(m_Kind, m_Manager);
        }
        void Register(EndpointManagers& managers, std::false_type)
        {
            managers.RegisterTransmitManager(m_Kind, m_Manager);
        }

        const std::string m_Kind;
        Manager m_Manager;
    };

    template<class Manager>
    void Add(const std::string& kind, EndpointDirection_e direction, MediaForm_e form)
    {
        typedef typename Owned<Manager>::Record_t Record_t;
        Check(kind, direction, form, DirectionOf<Record_t>(), MediaFormOf<Record_t>());
        EndpointKind_t entry;
        entry.name = kind;
        entry.direction = direction;
        entry.form = form;
        entry.create = [kind](ServerContext& context) -> std::unique_ptr<EndpointKindManager> {
            return std::unique_ptr<EndpointKindManager>(new Owned<Manager>(kind, context));
        };
        m_Kinds.push_back(std::move(entry));
    }

    std::vector<EndpointKind_t> m_Kinds;
    std::vector<std::string> m_Plugins;
};

// Defines the registration function of one kind folder.
#define QOR_ENDPOINT_KINDS(folder, kinds) void QorRegisterEndpointKinds_##folder(EndpointKinds& kinds)

// Every kind the server is built with, in the order of the build's list of kind folders
// (defined by the generated source of the build's kind list).
void RegisterEndpointKinds(EndpointKinds& kinds);

#endif
