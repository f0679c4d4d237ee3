/*
 * Downloads one http or https resource into memory through the library's AVIO layer, decrypting
 * AES-128 by wrapping the URL in the crypto protocol. Fetch builds an option dictionary and opens
 * with an interrupt callback that watches a cancel flag and an overall deadline. It then reads
 * fixed-size chunks until end of file, the size limit or an error. A log capture spans the whole
 * call, so the library's complaints are folded into the returned error text.
 */
#include "FfHttp.h"

#include "FfLog.h"
#include "FfTls.h"
#include "FfUrl.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/time.h>
}

namespace FfHttp
{
namespace
{
// Lives on Fetch's stack; the library polls it through InterruptCallback only while the AVIO
// context is open, which ends before Fetch returns.
struct Interrupt_t
{
    const std::atomic<bool>* cancel;
    int64_t deadlineUs;
};

// A nonzero return makes the blocked library call give up. Cancellation is checked first, then the
// deadline on the library's monotonic microsecond clock.
int InterruptCallback(void* opaque)
{
    const Interrupt_t* interrupt = static_cast<const Interrupt_t*>(opaque);
    if (interrupt->cancel != nullptr && interrupt->cancel->load(std::memory_order_relaxed))
    {
        return 1;
    }
    return av_gettime_relative() > interrupt->deadlineUs ? 1 : 0;
}

std::string WithReason(const std::string& error, const std::string& reason)
{
    return reason.empty() ? error : error + " (" + reason + ")";
}
} // namespace

Result_e Fetch(const std::string& url, const Options_t& options, size_t maxBytes, std::vector<unsigned char>& body,
               std::string& error)
{
    body.clear();
    const std::string scheme = FfUrl::Scheme(url);
    if (scheme != "http" && scheme != "https")
    {
        error = "only http and https can be read";
        return RESULT_FAILED;
    }
    const bool decrypt = !options.keyHex.empty();
    const std::string openUrl = decrypt ? "crypto+" + url : url;
    // With the default 10000 ms, each stall may last 10 s and the whole request 10 s times
    // STALLS_PER_REQUEST, that is 100 s.
    const int64_t stallUs = static_cast<int64_t>(options.timeoutMs) * 1000;
    Interrupt_t interrupt{options.cancel, av_gettime_relative() + stallUs * STALLS_PER_REQUEST};
    AVIOInterruptCB callback{&InterruptCallback, &interrupt};

    AVDictionary* dictionary = nullptr;
    av_dict_set(&dictionary, "protocol_whitelist", decrypt ? "crypto,http,https,tls,tcp" : "http,https,tls,tcp", 0);
    av_dict_set_int(&dictionary, "rw_timeout", stallUs, 0);
    av_dict_set_int(&dictionary, "timeout", stallUs, 0);
    if (!options.hostHeader.empty())
    {
        av_dict_set(&dictionary, "headers", ("Host: " + options.hostHeader + "\r\n").c_str(), 0);
    }
    if (decrypt)
    {
        av_dict_set(&dictionary, "key", options.keyHex.c_str(), 0);
        av_dict_set(&dictionary, "iv", options.ivHex.c_str(), 0);
    }
    // Also for http: a redirect may lead to https.
    FfTls::AddVerification(&dictionary);
    // What the library says about a failing request (a certificate refused, and why) becomes
    // part of its error, which the caller reports once, not on every retry.
    FfLog::Capture capture;
    AVIOContext* io = nullptr;
    const int opened = avio_open2(&io, openUrl.c_str(), AVIO_FLAG_READ, &callback, &dictionary);
    // Options the open consumed were taken out of the dictionary; whatever is left is freed here
    // on success and failure alike.
    av_dict_free(&dictionary);
    if (opened < 0)
    {
        error = WithReason(FfLog::ErrorText(opened), capture.Take());
        // A failure seen after the flag was set is reported as cancellation, because the interrupt
        // is what ended the open.
        return options.cancel != nullptr && options.cancel->load() ? RESULT_CANCELLED : RESULT_FAILED;
    }
    Result_e result = RESULT_OK;
    // avio_size is zero or negative when the length is unknown. Only a positive announced size can
    // reject the request early or preallocate the body.
    const int64_t announced = avio_size(io);
    if (announced > 0 && static_cast<uint64_t>(announced) > maxBytes)
    {
        result = RESULT_TOO_LARGE;
    }
    else
    {
        if (announced > 0)
        {
            body.reserve(static_cast<size_t>(announced));
        }
        unsigned char chunk[65536];
        while (true)
        {
            const int read = avio_read(io, chunk, sizeof(chunk));
            if (read == AVERROR_EOF || read == 0)
            {
                break;
            }
            if (read < 0)
            {
                error = WithReason(FfLog::ErrorText(read), capture.Take());
                result = options.cancel != nullptr && options.cancel->load() ? RESULT_CANCELLED : RESULT_FAILED;
                break;
            }
            if (body.size() + static_cast<size_t>(read) > maxBytes)
            {
                result = RESULT_TOO_LARGE;
                break;
            }
            body.insert(body.end(), chunk, chunk + read);
        }
    }
    avio_closep(&io);
    // A partial body is never handed back; only RESULT_OK leaves data. The too-large text replaces
    // any earlier error.
    if (result != RESULT_OK)
    {
        body.clear();
    }
    if (result == RESULT_TOO_LARGE)
    {
        error = "larger than " + std::to_string(maxBytes) + " bytes";
    }
    return result;
}
} // namespace FfHttp
