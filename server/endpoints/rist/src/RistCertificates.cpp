/*
 * Resolves the certificate directory, vets the file names that arrive from Redis, and keeps one
 * certificate store per stream reader. For hands out the shared store keyed by the context's
 * stream publisher and registers the store's HandleStream on the upload stream. HandleStream keeps
 * the last parseable event of a batch and passes its payload to Apply. Apply checks all three
 * names with CheckCertificateName, then stores the certificate under the lock and tells every
 * listener. Printable escapes a refused name for the log line.
 */
#include "RistCertificates.h"

#include "ZuFs.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/stat.h>

namespace Rist
{
namespace
{
const char* const DEFAULT_CERTIFICATE_DIRECTORY = "/opt/security/";
const size_t MAX_NAME_BYTES = 255;
const size_t MAX_SHOWN_BYTES = 64;
} // namespace

std::string CertificateDirectory()
{
    const char* setting = getenv("QOR_RIST_CERTIFICATE_DIR");
    // An unset or empty variable falls back to the default directory.
    const std::string directory = setting != nullptr && *setting != '\0' ? setting : DEFAULT_CERTIFICATE_DIRECTORY;
    return Zu::CFs::NormalizePath(directory);
}

std::string Printable(const std::string& text)
{
    std::string shown;
    // Stops after 64 bytes, and the "..." below marks the cut: a 70-byte name shows 64 bytes, some
    // possibly escaped, followed by "...".
    for (size_t i = 0; i < text.size() && i < MAX_SHOWN_BYTES; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Backslash and double quote are escaped too, so a shown name cannot close the quotes
        // around it in the log line or fake an escape; a tab shows as \x09.
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"')
        {
            shown += static_cast<char>(c);
        }
        else
        {
            // "\xNN" plus its terminating NUL takes 5 bytes, which fits in 8.
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            shown += escaped;
        }
    }
    if (text.size() > MAX_SHOWN_BYTES)
    {
        shown += "...";
    }
    return shown;
}

std::string CheckCertificateName(const std::string& directory, const std::string& name)
{
    if (name.empty())
    {
        // An empty name means "no file" and is accepted.
        return std::string();
    }
    if (name.size() > MAX_NAME_BYTES)
    {
        return "it is longer than 255 bytes";
    }
    // This also refuses "." and "..".
    if (name[0] == '.')
    {
        return "it starts with \".\"";
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    {
        return "it names another directory";
    }
    for (char c : name)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        // NUL is included: std::string can hold a NUL that c_str() would cut the path at.
        if (byte < 0x20 || byte == 0x7F)
        {
            return "it holds a control character";
        }
    }
    // The name itself never leaves the directory now; the file it names must not either.
    struct stat info;
    // lstat does not follow links, so a link is seen as a link. A name whose file does not exist
    // yet passes.
    if (lstat((directory + name).c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    {
        return S_ISLNK(info.st_mode) ? "it is a symbolic link" : "it is not a regular file";
    }
    return std::string();
}
} // namespace Rist

std::shared_ptr<RistCertificateStore> RistCertificateStore::For(ServerContext& context)
{
    static std::mutex s_Mutex;
    // The map holds no ownership. The store lives on through the callback registered below, so
    // later calls find the same store.
    static std::map<const RedisStreamPub*, std::weak_ptr<RistCertificateStore>> s_Stores;
    std::lock_guard<std::mutex> lock(s_Mutex);
    // The first use of a publisher creates an empty entry, whose lock() yields null.
    std::weak_ptr<RistCertificateStore>& entry = s_Stores[&context.streamPub];
    std::shared_ptr<RistCertificateStore> store = entry.lock();
    if (store)
    {
        return store;
    }
    store = std::make_shared<RistCertificateStore>(context.redis, Rist::CertificateDirectory());
    entry = store;
    // The reader keeps the store for as long as it may call it: it offers no way to withdraw a
    // callback.
    context.streamPub.RegisterSubscriberCallback(
        STREAM, [store](const std::string& stream, const RedisStreamPub::ItemStream& items) {
            store->HandleStream(stream, items);
        });
    return store;
}

RistCertificateStore::RistCertificateStore(RedisAccess& redis, const std::string& directory)
    : m_Directory(Zu::CFs::NormalizePath(directory))
    , m_Logger(LOGGER_NAME, redis)
{
}

void RistCertificateStore::Subscribe(const Listener_t& listener)
{
    // Recursive, because listeners run under this lock from Apply and Subscribe and may call back
    // into the store on the same thread.
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_Listeners.push_back(listener);
    // Called under the lock, so no certificate applied between the push and this call is missed.
    listener(m_Certificate);
}

void RistCertificateStore::Unsubscribe(const Listener_t& listener)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    for (auto it = m_Listeners.begin(); it != m_Listeners.end(); ++it)
    {
        // Removes only the first equal listener; a listener added twice needs two calls.
        if (*it == listener)
        {
            m_Listeners.erase(it);
            return;
        }
    }
}

QorProto::Certificate RistCertificateStore::Get() const
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_Certificate;
}

void RistCertificateStore::HandleStream(const std::string& /*stream*/, const RedisStreamPub::ItemStream& items)
{
    QorProto::CertificateEvent candidate;
    for (const auto& item : items)
    {
        // Items without fields are skipped.
        if (!item.second)
        {
            continue;
        }
        for (const auto& field : *item.second)
        {
            QorProto::CertificateEvent event;
            // A later parseable field replaces the candidate, while an unparseable one leaves the
            // earlier candidate standing.
            if (event.ParseFromString(field.second))
            {
                candidate = event;
            }
        }
    }
    // A batch with no parseable event carrying a payload changes nothing.
    if (candidate.has_payload())
    {
        Apply(candidate.payload());
    }
}

bool RistCertificateStore::Apply(const QorProto::Certificate& certificate)
{
    const std::pair<const char*, const std::string*> names[] = {
        {"local certificate", &certificate.localcertificatefile()},
        {"local private key", &certificate.localprivatekeyfile()},
        {"remote certificate", &certificate.remotecertificatefile()},
    };
    for (const auto& name : names)
    {
        // Every name is checked before anything is stored; the first refusal logs and returns
        // false, leaving m_Certificate as it was.
        const std::string reason = Rist::CheckCertificateName(m_Directory, *name.second);
        if (!reason.empty())
        {
            m_Logger.Debug("The certificate upload is refused: the " + std::string(name.first) + " file name \"" +
                               Rist::Printable(*name.second) + "\" is not a file of " + m_Directory + " (" + reason +
                               "). The certificate in use stays.",
                           "", "", Logger::SEVERITY_ERROR, "");
            return false;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_Certificate.CopyFrom(certificate);
    // A listener may unsubscribe itself or another while it is told: walk a copy.
    const std::vector<Listener_t> listeners = m_Listeners;
    for (const Listener_t& listener : listeners)
    {
        listener(m_Certificate);
    }
    return true;
}
