// Stand-in feeder library: one stream handle is one TCP connection to the broker's feeder port.

#include "zixi/feeder.h"

#include "ZixiWire.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{
using namespace ZixiWire;

// SendAll and ReadFrame each start their own deadline, so sending the open frame and awaiting the
// answer may each take this long.
constexpr unsigned ANSWER_TIMEOUT_MS = 5000;

// Link owns the socket, the I/O thread, pings and the write queue. This class adds data frames,
// local counters and the counters the broker reports in FRAME_STATS frames.
class FeederStream : public Link
{
public:
    FeederStream(int fd, const std::string& received)
        : Link(fd, received)
        , m_OpenedAt(NowMs())
        , m_NotReadyInjected(0)
    {
    }

    // Stopping here joins the I/O thread while the members that OnFrame writes still exist. The
    // Stop in Link's destructor runs only after they have been destroyed.
    ~FeederStream() override { Stop(); }

    // Returns ZIXI_ERROR_NOT_READY while injected refusals remain, or while earlier bytes still
    // wait in Link's queue.
    int SendFrame(const char* data, uint32_t length, uint32_t stamp)
    {
        if (length > MAX_DATA)
        {
            return ZIXI_ERROR_FAILED;
        }
        if (!IsUp())
        {
            return ZIXI_ERROR_NOT_CONNECTED;
        }
        // Injected refusals count down first: they stand for a link that cannot take frames.
        uint32_t injected = m_NotReadyInjected.load();
        // A refusal is taken only while the count is above zero, and a failed exchange reloads
        // injected, so concurrent senders each take a different one. After a count of 2, the first
        // two calls see 2 and 1 and are refused; the third sees 0 and sends.
        while (injected > 0 && !m_NotReadyInjected.compare_exchange_weak(injected, injected - 1))
        {
        }
        int result;
        if (injected > 0)
        {
            result = ZIXI_ERROR_NOT_READY;
        }
        else
        {
            // With a limit of 0, Link::Send refuses the frame while any earlier bytes are still
            // queued.
            result = Send(Writer(FRAME_DATA).U32(stamp).Bytes(data, length).Done(), 0);
        }
        // Updated under the lock that GetStats takes, so a snapshot never shows packets without
        // their bytes.
        std::lock_guard<std::mutex> lock(m_StatsLock);
        if (result == ZIXI_ERROR_OK)
        {
            ++m_Packets;
            m_Bytes += length;
        }
        else if (result == ZIXI_ERROR_NOT_READY)
        {
            ++m_NotReady;
        }
        return result;
    }

    // Null pointers are skipped. connected_seconds counts whole seconds since construction, so
    // 2999 ms gives 2.
    void GetStats(zixi_connection_stats* connection, zixi_network_stats* network,
                  zixi_error_correction_stats* errorCorrection)
    {
        std::lock_guard<std::mutex> lock(m_StatsLock);
        if (connection != nullptr)
        {
            connection->status = IsUp() ? ZIXI_CONNECTED : ZIXI_DISCONNECTED;
            connection->connected_seconds = static_cast<uint32_t>((NowMs() - m_OpenedAt) / 1000);
            connection->reconnections = 0;
        }
        if (network != nullptr)
        {
            network->packets = m_Packets;
            network->bytes = m_Bytes;
            network->dropped = m_Broker.m_Dropped;
            network->rtt_ms = GetRttMs();
            network->jitter_ms = GetJitterMs();
            network->not_ready = m_NotReady;
        }
        if (errorCorrection != nullptr)
        {
            errorCorrection->arq_packets = m_Broker.m_Arq;
            errorCorrection->fec_packets = m_Broker.m_Fec;
            errorCorrection->arq_recovered = m_Broker.m_ArqRecovered;
            errorCorrection->fec_recovered = m_Broker.m_FecRecovered;
            errorCorrection->not_recovered = m_Broker.m_NotRecovered;
            errorCorrection->arq_duplicates = m_Broker.m_ArqDuplicates;
            errorCorrection->arq_requests = m_Broker.m_ArqRequests;
        }
    }

protected:
    // Runs on Link's I/O thread for every frame other than ping and pong, and unknown types are
    // ignored. A stats frame shorter than 64 bytes leaves the old counters in place.
    void OnFrame(uint8_t type, Reader& body) override
    {
        if (type == FRAME_STATS)
        {
            Counters_t counters;
            if (body.Counters(counters))
            {
                std::lock_guard<std::mutex> lock(m_StatsLock);
                m_Broker = counters;
            }
        }
        else if (type == FRAME_NOT_READY)
        {
            uint32_t count = 0;
            if (body.U32(count))
            {
                // A new count overwrites any refusals still left. The acknowledgement has no queue
                // limit, so it is never refused itself.
                m_NotReadyInjected = count;
                Send(Writer(FRAME_NOT_READY_ACK).Done(), SIZE_MAX);
            }
        }
    }

    // Loss of the link is seen through IsUp in SendFrame and GetStats.
    void OnDown() override {}

private:
    const uint64_t m_OpenedAt;
    // Atomic because OnFrame sets it on the I/O thread while SendFrame counts it down on the
    // caller's thread.
    std::atomic<uint32_t> m_NotReadyInjected;
    // Guards the local counters and m_Broker.
    std::mutex m_StatsLock;
    uint64_t m_Packets = 0;
    uint64_t m_Bytes = 0;
    uint64_t m_NotReady = 0;
    Counters_t m_Broker;
};

// Stops at length bytes or at the first NUL, so the buffer need not be terminated: "ab", a NUL,
// then "cd" with length 5 gives "ab". A null pointer, or a length of 0 or less, gives an empty
// string.
std::string Text(const char* text, int32_t length)
{
    if (text == nullptr || length <= 0)
    {
        return std::string();
    }
    return std::string(text, strnlen(text, static_cast<size_t>(length)));
}

std::string Text(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}
} // namespace

extern "C" {

// Sets defaults for the tunable fields only and leaves hosts, ports and identities to the caller.
// Both reserved pointers must be null.
int zixi_prepare_configuration(zixi_stream_config* config, void* reserved1, void* reserved2)
{
    if (config == nullptr || reserved1 != nullptr || reserved2 != nullptr)
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    config->max_latency_ms = 1000;
    config->fec_overhead_percent = 0;
    config->max_bitrate = 8000000;
    config->encryption_type = ZIXI_NO_ENCRYPTION;
    if (std::getenv("ZIXI_STANDIN_PREPARED_NICS") != nullptr)
    {
        // The library's own, never freed: a caller that frees it is caught by the allocator.
        static char address[] = "127.0.0.1";
        static zixi_nic prepared[1] = {{address, false, 0}};
        config->local_nics = prepared;
        config->num_local_nics = 1;
    }
    else
    {
        config->local_nics = nullptr;
        config->num_local_nics = 0;
    }
    config->enforce_bonding = false;
    config->connect_timeout_ms = 3000;
    return ZIXI_ERROR_OK;
}

// Only the first host and port are used. A FeederStream is created only when the broker answers
// ZIXI_ERROR_OK; for any other code the socket is closed and that code is returned.
int zixi_open_stream(zixi_stream_config config, void* reserved, void** handle)
{
    if (handle == nullptr || reserved != nullptr || config.num_hosts < 1 || config.hosts == nullptr ||
        config.ports == nullptr || (config.num_local_nics > 0 && config.local_nics == nullptr))
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    if (config.encryption_type > ZIXI_NO_ENCRYPTION)
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    const std::string host = config.host_lengths != nullptr ? Text(config.hosts[0], config.host_lengths[0])
                                                            : Text(config.hosts[0]);
    int error = ZIXI_ERROR_OK;
    const int fd = ConnectTcp(host, config.ports[0], std::string(), config.connect_timeout_ms, error);
    if (fd < 0)
    {
        return error;
    }
    const bool encrypted = config.encryption_type != ZIXI_NO_ENCRYPTION;
    const std::string key = encrypted ? Text(config.encryption_key) : std::string();
    Writer open(FRAME_OPEN);
    // Password and key travel only as Check hashes under separate domains. The password value is 0
    // when the password is empty, and the key value is 0 without encryption. The key hash also
    // covers the encryption type, so one key under two types gives two different values.
    open.Text(Text(config.stream_id, config.stream_id_length))
        .Text(Text(config.sender_id))
        .U64(Check("password", Text(config.password)))
        .U64(encrypted ? Check("key", std::to_string(config.encryption_type) + ":" + key) : 0)
        .U32(config.max_latency_ms)
        .U32(config.fec_overhead_percent)
        .U32(config.max_bitrate)
        .U8(config.enforce_bonding ? 1 : 0)
        .U16(static_cast<uint16_t>(config.num_local_nics));
    for (uint32_t i = 0; i < config.num_local_nics && i < 0xFFFF; ++i)
    {
        open.Text(Text(config.local_nics[i].address)).U8(config.local_nics[i].backup ? 1 : 0).U32(config.local_nics[i].bandwidth_limit);
    }
    // The parser may read past the answer. TakeRest hands those bytes to the stream, so frames
    // sent right after the result are not lost.
    Parser parser;
    uint8_t type = 0;
    std::string body;
    // An answer of another type, or one too short to hold its code, leaves ZIXI_ERROR_FAILED. The
    // broker's own code is passed on unchanged.
    int32_t code = ZIXI_ERROR_FAILED;
    if (!SendAll(fd, open.Done(), ANSWER_TIMEOUT_MS) || !ReadFrame(fd, parser, type, body, ANSWER_TIMEOUT_MS))
    {
        code = ZIXI_ERROR_NETWORK_ERROR;
    }
    else if (type == FRAME_OPEN_RESULT)
    {
        Reader reader(body.data(), body.size());
        if (!reader.I32(code))
        {
            code = ZIXI_ERROR_FAILED;
        }
    }
    if (code != ZIXI_ERROR_OK)
    {
        close(fd);
        return code;
    }
    // The stream now owns the socket. Deleting it, here or in zixi_close_stream, closes the socket
    // through Link::Stop.
    FeederStream* stream = new FeederStream(fd, parser.TakeRest());
    if (!stream->Start())
    {
        // No thread to serve it: the stream is not opened, and the caller opens it again.
        delete stream;
        return ZIXI_ERROR_FAILED;
    }
    *handle = stream;
    return ZIXI_ERROR_OK;
}

int zixi_set_automatic_ips(void* handle)
{
    if (handle == nullptr)
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    // Sent with no queue limit, so this fails only when the link is down.
    return static_cast<FeederStream*>(handle)->Send(Writer(FRAME_AUTO_IPS).Done(), SIZE_MAX);
}

int zixi_send_frame(void* handle, const char* data, uint32_t length, uint32_t timestamp_90khz)
{
    if (handle == nullptr || (data == nullptr && length != 0))
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    return static_cast<FeederStream*>(handle)->SendFrame(data, length, timestamp_90khz);
}

int zixi_get_stats(void* handle, zixi_connection_stats* connection, zixi_network_stats* network,
                   zixi_error_correction_stats* error_correction)
{
    if (handle == nullptr)
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    static_cast<FeederStream*>(handle)->GetStats(connection, network, error_correction);
    return ZIXI_ERROR_OK;
}

int zixi_close_stream(void* handle)
{
    if (handle == nullptr)
    {
        return ZIXI_ERROR_INVALID_PARAMETER;
    }
    // Deleting the stream joins the I/O thread and closes the socket, and the handle must not be
    // used afterwards.
    delete static_cast<FeederStream*>(handle);
    return ZIXI_ERROR_OK;
}
}
