// Packet rates of the network families: the IP input on loopback (datagrams of 7 TS packets
// from a sender thread through recvmmsg, the RTP corrector and delivery to a subscriber), the
// encapsulator (TS packets to UDP or RTP frames with checksums) and the RTP corrector alone.
// CPU time per packet is reported as counters; for the input it is the CPU of every thread but
// the sending one (the receive thread does the work).
#include "QorRtpCorrector.h"
#include "QorTsInputIp.h"
#include "QorTsNetEncapsulator.h"

#include "ZuFunctor.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Reads the given clock and folds it into seconds. For example, tv_sec 2 with tv_nsec 500000000
// gives 2.5. It is used with both the process clock and the calling thread's clock so that the two
// can be subtracted.
double CpuSeconds(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Subscriber that counts delivered TS packets. The receive thread increments the counter while the
// benchmark thread polls it. Relaxed ordering is enough because only the count itself is compared.
struct Counter {
    std::atomic<uint64_t> m_Packets{0};
    void On(const Qor::TsPacket&) { m_Packets.fetch_add(1, std::memory_order_relaxed); }
};

// Builds a 1328-byte RTP datagram: a 12-byte header followed by 7 TS packets of 188 bytes. Byte 0
// is 0x80, which is RTP version 2 with no padding, extension or CSRC. Payload type 33 is MPEG-2
// TS. The sequence number is big-endian, so 0x1234 becomes bytes 0x12 and 0x34. Timestamp, SSRC
// and packet bodies stay zero, and only each 0x47 sync byte is set.
std::vector<unsigned char> RtpDatagram(uint16_t sequence)
{
    std::vector<unsigned char> d(12 + 7 * 188, 0);
    d[0] = 0x80;
    d[1] = 33;
    d[2] = sequence >> 8;
    d[3] = sequence & 0xFF;
    for (int i = 0; i < 7; ++i)
        d[12 + i * 188] = 0x47;
    return d;
}

void BM_IpInputLoopback(benchmark::State& state)
{
    constexpr int BATCH = 64;
    // Binding a probe socket to port 0 makes the kernel pick a free loopback port, which
    // getsockname reads back. The probe is then closed so the input can bind that port. `address`
    // keeps the port for the sender's connect.
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    const uint16_t port = ntohs(address.sin_port);

    Qor::TsInputIpSocket input;
    // 6291456 bytes is 6 MiB of receive buffer, so bursts of 64 datagrams fit while the receive
    // thread catches up.
    input.SetSocketBufferSize(6291456);
    Counter counter;
    // Subscribing before Start ensures no delivered packet goes uncounted.
    input.Subscribe(Zu::MakeFunctor<&Counter::On>(&counter));
    Qor::IpPayloadReceive::IpConfig_t config;
    config.m_IpAddress = Zu::CIpAddress("127.0.0.1");
    config.m_Port = port;
    if (!input.Configure(config)) {
        state.SkipWithError("cannot bind");
        return;
    }
    input.Start();

    // A connected socket lets sendmmsg go out without a destination address in each message
    // header.
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    std::vector<std::vector<unsigned char>> datagrams(BATCH);
    std::vector<mmsghdr> messages(BATCH);
    std::vector<iovec> vectors(BATCH);
    uint16_t sequence = 0;
    uint64_t sent = 0;
    const double processStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double senderStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        // The batch is rebuilt each iteration with consecutive sequence numbers, so the corrector
        // always sees in-order input. The uint16_t wraps from 65535 to 0, just as RTP's 16-bit
        // sequence does.
        for (int i = 0; i < BATCH; ++i) {
            datagrams[i] = RtpDatagram(sequence++);
            vectors[i] = {datagrams[i].data(), datagrams[i].size()};
            // Zeroing the header leaves msg_name null and the control fields empty, as the
            // connected socket needs.
            std::memset(&messages[i], 0, sizeof(mmsghdr));
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int done = 0;
        // sendmmsg may send fewer messages than asked, so the loop resumes from `done`. On an
        // error or zero, it gives up on the rest of the batch.
        while (done < BATCH) {
            const int n = sendmmsg(sender, messages.data() + done, BATCH - done, 0);
            if (n <= 0)
                break;
            done += n;
        }
        // `sent` counts TS packets, not datagrams: 64 × 7 = 448 per iteration.
        sent += BATCH * 7;
        // Wait for delivery so the socket never overflows and every packet is counted.
        for (int spin = 0; counter.m_Packets.load(std::memory_order_relaxed) < sent; ++spin) {
            // This bounds the wait so a lost datagram ends the run with an error instead of
            // hanging.
            if (spin > 2000000) {
                state.SkipWithError("datagrams lost on loopback");
                break;
            }
            std::this_thread::yield();
        }
    }
    // Process CPU minus this thread's CPU leaves the CPU of the other threads. For example, 3.0 s
    // of process CPU with 1.2 s for the sender gives 1.8 s for the input.
    const double inputCpu = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart) -
                            (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - senderStart);
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    // This is guarded against zero packets when the benchmark stops before any iteration
    // completes.
    state.counters["input_cpu_ns_per_ts_packet"] = sent != 0 ? inputCpu * 1e9 / sent : 0;
    close(sender);
    input.Stop();
    input.Unsubscribe(Zu::MakeFunctor<&Counter::On>(&counter));
}
// Real time is used because the work being measured runs on the input's own thread, not the
// benchmark thread.
BENCHMARK(BM_IpInputLoopback)->UseRealTime()->MinTime(2.0);

struct FrameSink {
    uint64_t m_Bytes = 0;
    // Summing the frame lengths gives the frames a consumer, and DoNotOptimize later keeps that
    // sum alive.
    void On(const Qor::EthFrame& frame) { m_Bytes += frame.GetDataLength(); }
};

void BM_Encapsulator(benchmark::State& state)
{
    Qor::TsNetEncapsulator encapsulator;
    FrameSink sink;
    encapsulator.Subscribe(Zu::MakeFunctor<&FrameSink::On>(&sink));
    Qor::EncapConfig_t config;
    config.m_SourceIp = Zu::CIpAddress("10.0.0.1");
    config.m_DestinationIp = Zu::CIpAddress("239.1.1.1");
    config.m_SourcePort = 1000;
    config.m_DestinationPort = 5000;
    // Argument 2 selects RTP framing and any other value selects UDP, so Arg(1) measures UDP.
    config.m_Encapsulation = state.range(0) == 2 ? Qor::IP_ENCAPSULATION_RTP : Qor::IP_ENCAPSULATION_UDP;
    encapsulator.ConfigureEncapsulator(config);
    encapsulator.SetTpPerPacket(7);
    Zu::CSlice<unsigned char> bytes(188);
    std::memset(bytes.GetData(), 0, 188);
    bytes[0] = 0x47;
    // A single zeroed packet with only its 0x47 sync byte set is reused for every call.
    const Qor::TsPacket packet(bytes);
    unsigned long time = 0;
    const double cpuStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        encapsulator.AddPacket(packet, time);
        // The time passed in advances by a fixed step, so each packet carries a later time than
        // the one before.
        time += 2700;
    }
    const double cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    state.SetItemsProcessed(state.iterations());
    // Each iteration adds exactly one TS packet, so thread CPU per iteration is the cost per
    // packet.
    state.counters["cpu_ns_per_ts_packet"] = cpu * 1e9 / static_cast<double>(state.iterations());
    benchmark::DoNotOptimize(sink.m_Bytes);
    encapsulator.Unsubscribe(Zu::MakeFunctor<&FrameSink::On>(&sink));
}
BENCHMARK(BM_Encapsulator)->Arg(1)->Arg(2);

void BM_RtpCorrectorInOrder(benchmark::State& state)
{
    Qor::RtpCorrector corrector;
    // The output vector is reserved once and cleared after every call, so the loop measures the
    // corrector rather than vector growth.
    std::vector<Qor::RtpCorrector::Released_t> out;
    out.reserve(16);
    Zu::CSlice<unsigned char> payload(1316);
    uint16_t sequence = 0;
    for (auto _ : state) {
        corrector.PutPacket(sequence++, payload, 1, false, out);
        out.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpCorrectorInOrder);

} // namespace

BENCHMARK_MAIN();
