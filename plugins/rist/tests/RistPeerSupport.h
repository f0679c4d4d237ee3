#pragma once
// What the peer tests share: the variants (profile, encryption), the options of ristsender and
// ristreceiver for each, configurations of our input and output, and a fixture that makes an
// ffmpeg transport stream once per program and checks that it arrived packet for packet.

#include "RistTestSupport.h"
#include "VideoLanRistTsInput.h"
#include "VideoLanRistTsOutput.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>

namespace RistTest
{
struct Variant
{
    const char* name;
    Qor::RistProfileMode_e profile;
    const char* secret; // empty: no encryption
    uint32_t keySize;
};

inline const Variant VARIANTS[] = {
    {"simple", Qor::RIST_PROFILE_SIMPLE, "", 0},
    {"main", Qor::RIST_PROFILE_MAIN, "", 0},
    {"main AES-128", Qor::RIST_PROFILE_MAIN, "correct horse 128", 128},
    {"main AES-256", Qor::RIST_PROFILE_MAIN, "correct horse 256", 256},
};

// ristsender/ristreceiver options for a variant.
inline std::vector<std::string> PeerOptions(const Variant& variant, const char* secret = nullptr)
{
    const char* level = getenv("RIST_TEST_LOG") != nullptr ? getenv("RIST_TEST_LOG") : "3";
    std::vector<std::string> args = {"-p", variant.profile == Qor::RIST_PROFILE_MAIN ? "1" : "0", "-v", level, "-S", "0"};
    const char* key = secret != nullptr ? secret : variant.secret;
    if (*key != '\0')
    {
        args.insert(args.end(), {"-s", key, "-e", std::to_string(variant.keySize)});
    }
    return args;
}

// ristsender from our UDP port to a RIST URL (outputs, comma separated), with a variant's options.
inline std::vector<std::string> SenderArgs(const Variant& variant, unsigned short udpPort, const std::string& urls,
                                           const char* secret = nullptr);
// ristreceiver from a RIST URL to our UDP port.
inline std::vector<std::string> ReceiverArgs(const Variant& variant, const std::string& url, unsigned short udpPort);

inline std::string RistUrl(const std::string& host, unsigned short port, bool listen)
{
    // A short keep-alive so a listener hears a new sender at once.
    return std::string("rist://") + (listen ? "@" : "") + host + ":" + std::to_string(port) +
           "?keepalive-interval=100&session-timeout=1000&buffer=300";
}

inline std::vector<std::string> SenderArgs(const Variant& variant, unsigned short udpPort, const std::string& urls,
                                           const char* secret)
{
    std::vector<std::string> args = {"ristsender", "-i", "udp://127.0.0.1:" + std::to_string(udpPort), "-o", urls};
    const std::vector<std::string> options = PeerOptions(variant, secret);
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

inline std::vector<std::string> ReceiverArgs(const Variant& variant, const std::string& url, unsigned short udpPort)
{
    std::vector<std::string> args = {"ristreceiver", "-i", url, "-o", "udp://127.0.0.1:" + std::to_string(udpPort)};
    const std::vector<std::string> options = PeerOptions(variant);
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

template<class Config>
inline void Common(Config& config, const Variant& variant)
{
    config.profileMode = variant.profile;
    config.tunnelingMode = Qor::RIST_TUNNELING_REDUCED_OVERHEAD;
    config.cryptoMode = *variant.secret != '\0' ? Qor::RIST_CRYPTO_PSK : Qor::RIST_CRYPTO_NONE;
    config.passphrase = variant.secret;
    config.keySize = variant.keySize;
    config.latency = 300;
    config.sessionTimeout = 1000;
    config.keepaliveInterval = 100;
    config.logLevel = getenv("RIST_TEST_LOG") != nullptr ? static_cast<Qor::RistLogLevel_e>(atoi(getenv("RIST_TEST_LOG")))
                                                    : Qor::RIST_LOG_LEVEL_DISABLE;
}

inline Qor::RistInputConfig_t InputConfig(const Variant& variant, unsigned short port, const char* address = "127.0.0.1")
{
    Qor::RistInputConfig_t config;
    Common(config, variant);
    Qor::RistInputInterfaceConfig_t link;
    link.address = Zu::CIpAddress(std::string(address));
    link.destinationPort = port;
    config.interfaces[1] = link;
    return config;
}

inline Qor::RistOutputConfig_t OutputConfig(const Variant& variant, unsigned short port)
{
    Qor::RistOutputConfig_t config;
    Common(config, variant);
    Qor::RistOutputInterfaceConfig_t link;
    link.destinationAddress = Zu::CIpAddress(std::string("127.0.0.1"));
    link.destinationPort = port;
    link.localPort = 0;
    config.interfaces[1] = link;
    return config;
}

// A few hundred milliseconds of null packets: pushes the end of a fixture through buffers that
// release a packet only once a later one has come.
inline Bytes NullTail()
{
    Bytes tail;
    for (int i = 0; i < 7 * 60; ++i)
    {
        Bytes packet(188, 0xFF);
        packet[0] = 0x47;
        packet[1] = 0x1F;
        packet[2] = 0xFF;
        packet[3] = 0x10;
        tail.insert(tail.end(), packet.begin(), packet.end());
    }
    return tail;
}

class RistPeerTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        VideoLanRistTiming_t timing;
        timing.checkInterval = 200;
        VideoLanRistTiming_t::Set(timing);
        s_Dir.reset(new TempDir());
        const std::string path = s_Dir->File("fixture.ts");
        ASSERT_TRUE(MakeFfmpegTs(path, 1)) << "ffmpeg could not make the fixture";
        s_Fixture = ReadFile(path);
        ASSERT_GT(s_Fixture.size(), 100u * 188);
        ASSERT_EQ(0u, s_Fixture.size() % 188);
    }

    static void TearDownTestSuite()
    {
        s_Dir.reset();
    }

    static bool InputConnected(Qor::RistTsInput& input)
    {
        Qor::RistInputStatus_t status;
        for (uint64_t key = 1; key <= 3; ++key)
        {
            status.linksStatus[key];
        }
        input.GetStatus(status);
        return status.connectionState == Qor::RIST_CONNECTION_CONNECTED;
    }

    static bool IsNull(const Bytes& packet)
    {
        return packet.size() == 188 && (((packet[1] & 0x1F) << 8) | packet[2]) == 0x1FFF;
    }

    // The fixture must arrive whole and in order, every packet once; only null packets of the
    // lead-in and the tail may come around it (a receiver may start with a later packet of the
    // lead-in).
    static void ExpectFixture(const std::vector<Bytes>& received)
    {
        const std::vector<Bytes> sent = SplitPackets(s_Fixture);
        size_t first = 0;
        while (first < received.size() && IsNull(received[first]))
        {
            ++first;
        }
        ASSERT_GE(received.size() - first, sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
        {
            ASSERT_EQ(sent[i], received[first + i]) << "packet " << i << " of " << sent.size();
        }
        for (size_t i = first + sent.size(); i < received.size(); ++i)
        {
            ASSERT_TRUE(IsNull(received[i])) << "only the tail follows, at " << i;
        }
    }

    // Null packets, the fixture, null packets.
    static Bytes FixtureWithTail()
    {
        Bytes all = NullTail();
        all.insert(all.end(), s_Fixture.begin(), s_Fixture.end());
        const Bytes tail = NullTail();
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    }

    static size_t Expected()
    {
        return s_Fixture.size() / 188 + NullTail().size() / 188 * 3 / 2;
    }

    static std::unique_ptr<TempDir> s_Dir;
    static Bytes s_Fixture;
};

inline std::unique_ptr<TempDir> RistPeerTest::s_Dir;
inline Bytes RistPeerTest::s_Fixture;
} // namespace RistTest

