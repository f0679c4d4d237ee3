/*
 * Wraps an FfmpegHlsTsInput with a PacketLog that stays subscribed for the input's whole life, and
 * gives the configuration the tests share. It rebuilds the packets a test expects by reading the
 * segment files straight from disk, decrypting them first when the stream is encrypted.
 */
#ifndef HLS_INPUT_TEST_SUPPORT_H
#define HLS_INPUT_TEST_SUPPORT_H

// An HLS input with a packet log, its test configuration, and the packets its segments hold.

#include "FfmpegTestSupport.h"

#include "FfmpegHlsTsInput.h"

extern "C" {
#include <libavutil/aes.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <string>
#include <vector>

namespace FfTest
{
struct Input
{
    Input()
    {
        input.Subscribe(Zu::MakeFunctor<&PacketLog::On>(&packets));
    }
    ~Input()
    {
        input.Stop();
        input.Unsubscribe(Zu::MakeFunctor<&PacketLog::On>(&packets));
    }
    Qor::HlsStatus_e Status()
    {
        return input.GetStatus(false).status;
    }
    bool WaitStatus(Qor::HlsStatus_e status, int seconds = 15)
    {
        return WaitFor([&] { return Status() == status; }, seconds);
    }

    // Declared before input, so the log is destroyed after the input that feeds it.
    PacketLog packets;
    FfmpegHlsTsInput input;
};

inline Qor::HlsInputConfig_t Config(const std::string& url, const std::string& profile = "")
{
    Qor::HlsInputConfig_t config;
    config.url = url;
    config.currentProfileLocation = profile;
    config.discoveryTimeout = 3000;
    return config;
}

inline std::vector<std::string> SegmentPackets(const std::string& dir, const std::string& playlist = "index.m3u8")
{
    std::vector<std::string> contents;
    for (const std::string& name : SegmentNames(dir + "/" + playlist))
    {
        contents.push_back(ReadFile(dir + "/" + name));
    }
    return PacketsOf(contents);
}

// AES-128 in CBC mode over whole 16-byte blocks, with the chain starting at iv and carried by
// av_aes_crypt; the last decrypted byte then gives the padding to drop.
inline std::string Decrypt(const std::string& data, const unsigned char key[16], const unsigned char iv[16])
{
    struct AVAES* aes = av_aes_alloc();
    av_aes_init(aes, key, 128, 1);
    std::string out(data.size(), '\0');
    unsigned char chain[16];
    memcpy(chain, iv, 16);
    av_aes_crypt(aes, reinterpret_cast<uint8_t*>(&out[0]), reinterpret_cast<const uint8_t*>(data.data()),
                 static_cast<int>(data.size() / 16), chain, 1);
    av_free(aes);
    const size_t pad = out.empty() ? 0 : static_cast<unsigned char>(out.back());
    // A pad value above 16, or one longer than the text, empties the result; 3760 decrypted bytes
    // ending in 0x10 keep 3744.
    out.resize(pad <= 16 && pad <= out.size() ? out.size() - pad : 0);
    return out;
}

} // namespace FfTest

#endif
