#include "FfTls.h"

#include "FfLog.h"

extern "C" {
#include <libavutil/dict.h>
}

#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace FfTls
{
std::string CaFile()
{
    const char* file = std::getenv(CA_FILE_VARIABLE);
    return file != nullptr ? std::string(file) : std::string();
}

void AddVerification(AVDictionary** options)
{
    // The media library checks neither the chain nor the name unless told to.
    av_dict_set(options, "tls_verify", "1", 0);
    const std::string file = CaFile();
    if (file.empty())
    {
        return;
    }
    av_dict_set(options, "ca_file", file.c_str(), 0);
    // Said once per setting and state, not per connection.
    static std::mutex lock;
    static std::string reported;
    const bool readable = access(file.c_str(), R_OK) == 0;
    const std::string state = file + (readable ? "\n1" : "\n0");
    std::lock_guard<std::mutex> guard(lock);
    if (state != reported)
    {
        reported = state;
        if (readable)
        {
            FfLog::Printf("TLS peers are verified against the CA file %s (%s)", file.c_str(), CA_FILE_VARIABLE);
        }
        else
        {
            FfLog::Printf("The CA file %s (%s) is not readable: every TLS peer is refused", file.c_str(),
                          CA_FILE_VARIABLE);
        }
    }
}
} // namespace FfTls
