#ifndef RIST_CERTIFICATES_H
#define RIST_CERTIFICATES_H

// The certificate files of the RIST endpoints: the directory they live in, the check of the
// file names that "RistCertificateUploadStream" brings, and the one store of the last uploaded
// certificate that the RIST sources and destinations (and their managers) all follow.
//
// Names come from Redis and are joined to the directory, so each must name a file directly
// inside it: a name with "/", "..", a leading ".", a control character (NUL included) or more
// than 255 bytes is refused, and so is a name whose file exists but is not a regular file (a
// symbolic link could lead anywhere). An empty name means "no file". A certificate with a
// refused name is refused whole and the stored one stays.
//
// One store per server (per stream reader): it reads the stream once, so the certificate
// stored before the server started reaches every listener, whichever manager was built first.
// Listeners are told the stored certificate when they subscribe and every accepted one after.
//
// Threads: the stream callback runs on the stream reader's thread; listeners are called under
// the store's lock, which Subscribe and Unsubscribe also take, so a listener that unsubscribed
// is not running any more.

#include "Logger.h"
#include "RedisStreamPub.h"
#include "ServerContext.h"

#include "ZuFunctor.h"

#include "certificate.pb.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Rist
{
// The directory of the certificate files, ending in "/": QOR_RIST_CERTIFICATE_DIR when that is
// set and not empty, else "/opt/security/".
std::string CertificateDirectory();

// Empty when the name may be used inside the directory, else why not (for a log line).
std::string CheckCertificateName(const std::string& directory, const std::string& name);

// Printable form of a name from outside: at most 64 bytes, other than printable ASCII as \xNN.
std::string Printable(const std::string& text);
} // namespace Rist

class RistCertificateStore
{
public:
    typedef Zu::CFunctor<void(const QorProto::Certificate&)> Listener_t;

    static constexpr const char* STREAM = "RistCertificateUploadStream";
    static constexpr const char* LOGGER_NAME = "rist.certificate";

    // The store of the server whose stream reader the context names; made (and subscribed to the
    // stream) by the first call.
    static std::shared_ptr<RistCertificateStore> For(ServerContext& context);

    // A store that reads nothing by itself (tests hand it batches).
    RistCertificateStore(RedisAccess& redis, const std::string& directory);

    RistCertificateStore(const RistCertificateStore&) = delete;
    RistCertificateStore& operator=(const RistCertificateStore&) = delete;

    // Adds the listener and calls it at once with the stored certificate (three empty names
    // until one was accepted).
    void Subscribe(const Listener_t& listener);
    void Unsubscribe(const Listener_t& listener);

    // The stream callback: the last event of the batch that parses counts; when it carries a
    // certificate whose names pass the check, it is stored and every listener told.
    void HandleStream(const std::string& stream, const RedisStreamPub::ItemStream& items);
    // True when the certificate was accepted.
    bool Apply(const QorProto::Certificate& certificate);

    QorProto::Certificate Get() const;
    const std::string& GetDirectory() const
    {
        return m_Directory;
    }

private:
    const std::string m_Directory;
    Logger m_Logger;
    mutable std::recursive_mutex m_Mutex;
    QorProto::Certificate m_Certificate;
    std::vector<Listener_t> m_Listeners;
};

#endif
