#pragma once
// What the tests of our layer over librist share: peer configurations on loopback, a receiver's
// numbered payloads, and a fixture that makes receiver and sender contexts with our handlers.

#include "RistLibrary.h"
#include "RistTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RistTest
{
const int SIMPLE = 0;
const int MAIN = 1;

inline rist_peer_config PeerConfig(const std::string& address)
{
    rist_peer_config config{}; // the library leaves address_family and initiate_conn as they are
    rist_peer_config_defaults_set(&config);
    snprintf(config.address, sizeof(config.address), "%s", address.c_str());
    config.timing_mode = RIST_TIMING_MODE_SOURCE;
    config.keepalive_interval = 100;
    config.session_timeout = 800;
    config.recovery_length_min = 200;
    config.recovery_length_max = 200;
    return config;
}

inline std::string Listen(unsigned short port, const char* address = "127.0.0.1")
{
    return "@" + std::string(address) + ":" + std::to_string(port);
}

inline std::string To(unsigned short port, const char* address = "127.0.0.1")
{
    return std::string(address) + ":" + std::to_string(port);
}

// Payloads numbered by their first four bytes, as a receiver sees them.
struct Received
{
    std::mutex mutex;
    std::vector<uint32_t> numbers;
    std::vector<int> peers;

    static void On(void* arg, const RistLib::Block_t& block)
    {
        Received* self = static_cast<Received*>(arg);
        uint32_t number = 0;
        if (block.size >= 4)
        {
            std::memcpy(&number, block.payload, 4);
        }
        std::lock_guard<std::mutex> lock(self->mutex);
        self->numbers.push_back(number);
        self->peers.push_back(block.peerIndex);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return numbers.size();
    }
    std::vector<uint32_t> Numbers()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return numbers;
    }
};

// A payload numbered `number`: what the library's write gives (-1 when it takes nothing).
inline int TryWrite(RistLib::Context& sender, uint32_t number, size_t size = 1316)
{
    std::vector<unsigned char> payload(size, 0x47);
    std::memcpy(payload.data(), &number, 4);
    return sender.Write(payload.data(), payload.size(), 1968, 1968);
}

inline void Write(RistLib::Context& sender, uint32_t number, size_t size = 1316)
{
    ASSERT_EQ(static_cast<int>(size), TryWrite(sender, number, size));
}

class LayerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        RistLib::SetStatsInterval(100);
        log = RistLib::GetLogSettings(getenv("RIST_TEST_LOG") ? atoi(getenv("RIST_TEST_LOG")) : RIST_LOG_ERROR);
    }

    std::unique_ptr<RistLib::Context> Receiver(int profile, Received* into = nullptr)
    {
        std::unique_ptr<RistLib::Context> context(RistLib::Context::CreateReceiver(profile, log));
        EXPECT_TRUE(context);
        EXPECT_TRUE(context->InstallHandlers(false));
        context->SetDataCallback(&Received::On, into != nullptr ? into : &received);
        return context;
    }

    std::unique_ptr<RistLib::Context> Sender(int profile)
    {
        std::unique_ptr<RistLib::Context> context(RistLib::Context::CreateSender(profile, 0, log));
        EXPECT_TRUE(context);
        EXPECT_TRUE(context->InstallHandlers(false));
        return context;
    }

    rist_logging_settings* log = nullptr;
    Received received;
};
} // namespace RistTest
