#ifndef ZIXI_BROKER_H
#define ZIXI_BROKER_H

// The stand-in broker: feeders push streams to it, clients pull them by stream id.
//
// Three TCP ports on one address (127.0.0.1 unless told otherwise): the feeder port, the client
// port and the control port. One thread serves them all with poll().
//
// A stream exists once a feeder has opened it; the first feeder sets its password and key check
// values, a second feeder of a live stream must match the password (ZIXI_ERROR_AUTHORIZATION_FAILED
// otherwise) and then takes the stream over. A client is answered once the stream has a feeder:
// a wrong password gives ZIXI_ERROR_AUTHORIZATION_FAILED, a stream without a feeder after the
// discovery time ZIXI_ERROR_NOT_FOUND, and a key check that differs from the feeder's is accepted
// and then failed with ZIXI_ERROR_DECRYPTION_FAILED. Frames go to every client of the stream; a
// client that has more than ClientQueueBytes waiting loses frames, counted as dropped.
//
// Control port: one command a line, one answer a line ("OK ..." or "ERR ..."):
//   refuse-open <n> <code>      the next n feeder opens are refused with <code>
//   refuse-connect <n> <code>   the next n client connects are refused with <code>
//   not-ready <stream> <n>      the stream's feeder answers its next n sends with NOT_READY
//                               (answered once the feeder has taken it)
//   drop <stream>               closes the stream's feeder and clients and forgets the stream
//   counters <stream> name=value ...   sets the loss and recovery counters reported to the
//                               stream's peers: dropped not-recovered fec fec-recovered arq
//                               arq-recovered arq-duplicates arq-requests
//   info <stream>               what the broker knows of the stream (never a password or key)
//
// Log lines (standard output) are per connection event, never per frame, and carry no password,
// key or check value.

#include <cstdint>
#include <memory>
#include <string>

namespace ZixiBroker
{
struct Config_t
{
    std::string m_BindAddress = "127.0.0.1";
    uint16_t m_FeederPort = 2088;
    uint16_t m_ClientPort = 2077;
    uint16_t m_ControlPort = 2099;
    unsigned m_DiscoveryTimeoutMs = 2000;
    size_t m_ClientQueueBytes = 8u << 20;
};

class Broker
{
public:
    explicit Broker(const Config_t& config);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Binds the three ports and starts serving; false with `error` set when a port cannot be had.
    bool Start(std::string& error);
    // Closes every connection and the ports. Idempotent.
    void Stop();

private:
    struct Core;
    std::unique_ptr<Core> m_Core;
};

// Parses the program's arguments into a configuration; false with `error` set.
bool ParseArguments(int argc, const char* const* argv, Config_t& config, std::string& error);
} // namespace ZixiBroker

#endif
