#ifndef RIST_MANAGER_H
#define RIST_MANAGER_H

// What both RIST managers add to the endpoint pattern: they follow "RistCertificateUploadStream"
// through the one certificate store of the server (RistCertificateStore), which hands every
// accepted certificate to every RIST record, live or made later, and they say so in their log
// ("Set certificate event."). The store reads the stream once for both, so the certificate
// stored before the server started reaches the sources and the destinations alike.

#include "EndpointManager.h"
#include "RistCertificates.h"

#include <memory>

template<class Derived, class Db, class Event>
class RistManager : public EndpointManager<Derived, Db, Event>
{
public:
    explicit RistManager(ServerContext& context)
        : EndpointManager<Derived, Db, Event>(Db::KIND, Db::STREAM, Db::MANAGER_LOGGER, context)
        , m_Certificates(RistCertificateStore::For(context))
        , m_Subscribed(false)
    {
        m_Certificates->Subscribe(Zu::MakeFunctor<&RistManager::CertificateApplied>(this));
        m_Subscribed = true;
    }

    ~RistManager()
    {
        m_Certificates->Unsubscribe(Zu::MakeFunctor<&RistManager::CertificateApplied>(this));
    }

private:
    void CertificateApplied(const QorProto::Certificate& /*certificate*/)
    {
        // The subscription's own call brings what the store held already: nothing new applied.
        if (m_Subscribed)
        {
            this->Log("Set certificate event.");
        }
    }

    std::shared_ptr<RistCertificateStore> m_Certificates;
    bool m_Subscribed;
};

#endif
