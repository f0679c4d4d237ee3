#ifndef FF_HTTP_H
#define FF_HTTP_H

// Whole-resource reads over the media library's HTTP client (http, https, and crypto+http(s)
// for AES-128 segments), bounded in size and time and cancellable from another thread. Only
// those protocols can be opened: a URL that names anything else (file:, a nested protocol) fails.
// An https peer must show a certificate that FfTls trusts for the URL's host.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace FfHttp
{
struct Options_t
{
    // How long the connection may stall, and (times STALLS_PER_REQUEST) how long one request
    // may take in all.
    uint32_t timeoutMs = 10000;
    // Sent as the Host header when not empty.
    std::string hostHeader;
    // AES-128-CBC decryption of the body (32 hexadecimal digits each); empty: none.
    std::string keyHex;
    std::string ivHex;
    // Set by another thread to end the request early.
    const std::atomic<bool>* cancel = nullptr;
};

constexpr uint32_t STALLS_PER_REQUEST = 10;

enum Result_e
{
    RESULT_OK = 0,
    RESULT_FAILED = 1,
    RESULT_TOO_LARGE = 2,
    RESULT_CANCELLED = 3
};

// Reads the resource into `body` (at most maxBytes). `error` gets the library's error text,
// with what the library said about it ("tls: Peer certificate failed verification").
Result_e Fetch(const std::string& url, const Options_t& options, size_t maxBytes, std::vector<unsigned char>& body,
               std::string& error);
} // namespace FfHttp

#endif
