#ifndef SUPPORT_TESTS_SUPPORT_REDIS_H
#define SUPPORT_TESTS_SUPPORT_REDIS_H

// Tests that stop the private redis-server bring up their own on the same port; the next test
// of the program finds one answering either way.
#include "TestSupport/TestRedis.h"

#include <memory>

namespace SupportTest
{
inline std::unique_ptr<TestSupport::RedisServer>& OwnRedis()
{
    static std::unique_ptr<TestSupport::RedisServer> server;
    return server;
}

// Starts a server when none answers on 127.0.0.1:6379.
inline bool EnsureRedis()
{
    if (TestSupport::RedisAnswers())
    {
        return true;
    }
    OwnRedis().reset();
    OwnRedis() = std::make_unique<TestSupport::RedisServer>();
    return OwnRedis()->Start();
}

// Brings a fresh, empty server up after TestSupport::ShutdownRedis.
inline bool RestartRedis()
{
    OwnRedis().reset();
    return EnsureRedis();
}
} // namespace SupportTest

#endif
