// Bytes as they come from a Redis server (RESP), through the hiredis reader as the connection
// reads them, then through the client's reading of XRANGE and XREAD replies. A reply of an
// unexpected shape must end in RedisError, never in a crash or a read outside the reply.
#include "RedisClient.h"

#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace
{
struct ReaderDeleter
{
    void operator()(redisReader* reader) const { redisReaderFree(reader); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<redisReader, ReaderDeleter> reader(redisReaderCreate());
    if (reader)
    {
        RedisClient::BoundReplies(reader.get());
    }
    if (!reader || redisReaderFeed(reader.get(), reinterpret_cast<const char*>(data), size) != REDIS_OK)
    {
        return 0;
    }
    size_t total = 0;
    for (;;)
    {
        void* raw = nullptr;
        if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK || raw == nullptr)
        {
            break;
        }
        std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(raw),
                                                                      &freeReplyObject);
        try
        {
            for (const auto& item : RedisClient::ParseItemsReply(reply.get()))
            {
                total += item.first.size() + (item.second ? item.second->size() : 0);
            }
        }
        catch (const RedisError&)
        {
        }
        try
        {
            for (const auto& stream : RedisClient::ParseStreamsReply(reply.get()))
            {
                for (const auto& item : stream.second)
                {
                    if (item.second)
                    {
                        for (const auto& field : *item.second)
                        {
                            total += field.first.size() + field.second.size();
                        }
                    }
                }
            }
        }
        catch (const RedisError&)
        {
        }
    }
    return total == SIZE_MAX ? 1 : 0;
}
