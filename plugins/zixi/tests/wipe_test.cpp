// The feeder handle's copies of the password and the key are wiped before their memory goes
// back: this program's operator delete[] looks into every array freed while a scan is on.

#include "ZixiPluginTestSupport.h"

#include "ZixiOutHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace
{
std::atomic<bool> g_Scanning{false};
std::atomic<int> g_Found{0};
const char* const SECRETS[] = {"Pw-Secret-42", "Key-Secret-17"};

void Inspect(void* block)
{
    if (block == nullptr || !g_Scanning.load())
    {
        return;
    }
    const size_t size = malloc_usable_size(block);
    for (const char* secret : SECRETS)
    {
        if (memmem(block, size, secret, std::strlen(secret)) != nullptr)
        {
            ++g_Found;
        }
    }
}
} // namespace

void* operator new[](std::size_t size)
{
    if (void* block = std::malloc(size != 0 ? size : 1))
    {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete[](void* block) noexcept
{
    Inspect(block);
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    Inspect(block);
    std::free(block);
}

using namespace ZixiTest;

namespace
{
TEST(ZixiOutHandle, PasswordAndKeyCopiesAreWipedBeforeTheyAreFreed)
{
    // The scan works: an array freed as it is shows its secret.
    char* plain = ZixiOutHandle::StrDup(SECRETS[0], true);
    g_Scanning = true;
    delete[] plain;
    g_Scanning = false;
    ASSERT_EQ(g_Found.load(), 1);
    g_Found = 0;

    zixi_stream_config config{};
    config.stream_id = ZixiOutHandle::StrDup("cam1", true);
    config.password = ZixiOutHandle::StrDup(SECRETS[0], true);
    config.encryption_key = ZixiOutHandle::StrDup(SECRETS[1], true);
    g_Scanning = true;
    ZixiOutHandle::CleanMemory(config, zixi_stream_config{});
    g_Scanning = false;
    EXPECT_EQ(g_Found.load(), 0);
    EXPECT_EQ(config.password, nullptr);

    // The same on the real path: an open (refused, then accepted) makes and frees its copies.
    TestBroker broker;
    ASSERT_TRUE(broker.Start());
    Qor::ZixiOutputConfig_t output = OutputConfig({CLOSED_PORT, FEEDER_PORT});
    output.m_Password = SECRETS[0];
    output.m_EncryptionMode = Qor::ZIXI_CRYPTO_MODE_AES_256;
    output.m_EncryptionKey = SECRETS[1];
    ZixiOutHandle handle;
    g_Scanning = true;
    EXPECT_EQ(handle.OpenStream(output, 0), Qor::ZIXI_CONNECTION_ERROR_REMOTE_ADDRESS);
    EXPECT_EQ(handle.OpenStream(output, 1), Qor::ZIXI_CONNECTION_ERROR_NONE);
    g_Scanning = false;
    EXPECT_EQ(g_Found.load(), 0);
    EXPECT_TRUE(handle.AdoptOpenedStream());
    handle.CloseStream();
}
} // namespace
