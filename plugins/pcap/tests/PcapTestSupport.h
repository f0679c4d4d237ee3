#pragma once
// Helpers of the packet-capture tests: frames that say which one they are, a capture on the far
// end of a veth pair (an AF_PACKET socket opened inside the peer's namespace), recorders for the
// output's subscriptions, and a capture of the lines printed through Zu::MyPrintf.

#include "QorEthFrame.h"
#include "QorNetOutput.h"

#include "TestSupport/PrintCapture.h"
#include "TestSupport/TestNet.h"
#include "TestSupport/TestProcess.h"

#include "ZuPrintf.h"
#include "ZuSlice.h"
#include "ZuTime.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/if_packet.h>
#include <map>
#include <mutex>
#include <sstream>
#include <net/ethernet.h>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace PcapTest
{
using Bytes = std::vector<unsigned char>;

// IEEE 802 local experimental EtherType: nothing else on the link uses it.
constexpr uint16_t TEST_ETHERTYPE = 0x88B5;

// Polls `done` every 5 ms for up to `timeoutMs`.
template<typename F>
bool WaitUntil(F done, int timeoutMs = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A broadcast frame of `size` bytes (at least 18) of the test EtherType; bytes 14-17 hold
// `sequence` and the rest a pattern derived from it.
inline Bytes FrameBytes(uint32_t sequence, size_t size)
{
    Bytes out(size);
    std::memset(out.data(), 0xFF, 6);
    const unsigned char source[6] = {0x02, 0x51, 0x00, 0x00, 0x00, 0x01};
    std::memcpy(out.data() + 6, source, 6);
    out[12] = TEST_ETHERTYPE >> 8;
    out[13] = TEST_ETHERTYPE & 0xFF;
    out[14] = sequence >> 24;
    out[15] = sequence >> 16;
    out[16] = sequence >> 8;
    out[17] = sequence & 0xFF;
    for (size_t i = 18; i < size; ++i)
    {
        out[i] = static_cast<unsigned char>(sequence * 13 + i * 7);
    }
    return out;
}

inline uint32_t SequenceOf(const Bytes& frame)
{
    return frame.size() < 18 ? 0xFFFFFFFF
                             : uint32_t(frame[14]) << 24 | uint32_t(frame[15]) << 16 | uint32_t(frame[16]) << 8 | frame[17];
}

// A frame over a buffer of its own, due at `due` (µs of Zu::Time::GetTicks1M).
inline Qor::EthFrame MakeFrame(const Bytes& bytes, uint64_t due)
{
    Zu::CSlice<unsigned char> buffer(bytes.size());
    std::memcpy(buffer.GetData(), bytes.data(), bytes.size());
    Qor::EthFrame frame(buffer, bytes.size());
    frame.SetTimestamp(due);
    return frame;
}

inline uint64_t Now()
{
    return Zu::Time::GetTicks1M();
}

// Every frame of the test EtherType arriving on one interface of a namespace.
class PeerCapture
{
public:
    PeerCapture(const std::string& ns, const std::string& interfaceName)
    {
        TestSupport::VethPair::RunIn(ns, [&] {
            m_Fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(TEST_ETHERTYPE));
            if (m_Fd < 0)
            {
                return;
            }
            int size = 16 << 20;
            setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
            sockaddr_ll address{};
            address.sll_family = AF_PACKET;
            address.sll_protocol = htons(TEST_ETHERTYPE);
            address.sll_ifindex = static_cast<int>(if_nametoindex(interfaceName.c_str()));
            if (address.sll_ifindex == 0 || bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            {
                close(m_Fd);
                m_Fd = -1;
            }
        });
        if (m_Fd >= 0)
        {
            timeval timeout{0, 20000};
            setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            m_Thread = std::thread([this] { Loop(); });
        }
    }

    ~PeerCapture()
    {
        m_Stop = true;
        if (m_Thread.joinable())
        {
            m_Thread.join();
        }
        if (m_Fd >= 0)
        {
            close(m_Fd);
        }
    }

    bool Ok() const
    {
        return m_Fd >= 0;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Frames.size();
    }

    std::vector<Bytes> Frames()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Frames;
    }

    bool WaitFor(size_t count, int timeoutMs = 20000)
    {
        return WaitUntil([&] { return Count() >= count; }, timeoutMs);
    }

private:
    void Loop()
    {
        std::vector<unsigned char> buffer(65536);
        while (!m_Stop)
        {
            sockaddr_ll from{};
            socklen_t length = sizeof(from);
            const ssize_t n = recvfrom(m_Fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING)
            {
                continue;
            }
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Frames.emplace_back(buffer.begin(), buffer.begin() + n);
        }
    }

    int m_Fd = -1;
    std::atomic<bool> m_Stop{false};
    std::mutex m_Lock;
    std::vector<Bytes> m_Frames;
    std::thread m_Thread;
};

// The configuration states an output announced, in order.
class StateLog
{
public:
    void On(Qor::NetOutputIf::ConfigState_e state)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_States.push_back(static_cast<int>(state));
    }

    std::vector<int> States()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_States;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_States.clear();
    }

private:
    std::mutex m_Lock;
    std::vector<int> m_States;
};

class DropCounter
{
public:
    void On()
    {
        ++m_Count;
    }

    int Count() const
    {
        return m_Count.load();
    }

private:
    std::atomic<int> m_Count{0};
};

using TestSupport::PrintCapture;
// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/qorpcapXXXXXX";
        const char* made = mkdtemp(pattern);
        m_Path = made != nullptr ? made : "";
    }

    ~TempDir()
    {
        std::error_code ignored;
        if (!m_Path.empty())
        {
            std::filesystem::remove_all(m_Path, ignored);
        }
    }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool Ok() const
    {
        return !m_Path.empty();
    }

    std::string File(const std::string& name) const
    {
        return m_Path + "/" + name;
    }

private:
    std::string m_Path;
};

// One packet of a capture made with text2pcap: its time as "seconds.fraction" and its bytes.
struct TextPacket
{
    std::string m_Time;
    Bytes m_Bytes;
};

// Writes `packets` as a classic pcap file through text2pcap: Ethernet, or with `raw` bare IP
// (link type 101). False when text2pcap fails. text2pcap spends over half a second of CPU
// loading its libraries, so a program asks it once per distinct input: a repeat (most tests
// start from the same file) gets a copy of what it wrote the first time.
inline bool Text2Pcap(const std::string& path, const std::vector<TextPacket>& packets, bool raw = false)
{
    static TempDir made;
    static std::map<std::string, std::string> madeFor;
    static std::mutex mutex;

    std::ostringstream text;
    for (const auto& packet : packets)
    {
        text << packet.m_Time << "\n";
        char line[32];
        for (size_t i = 0; i < packet.m_Bytes.size(); ++i)
        {
            if (i % 16 == 0)
            {
                snprintf(line, sizeof(line), "%s%06zx", i == 0 ? "" : "\n", i);
                text << line;
            }
            snprintf(line, sizeof(line), " %02x", packet.m_Bytes[i]);
            text << line;
        }
        text << "\n";
    }
    std::lock_guard<std::mutex> lock(mutex);
    const std::string key = (raw ? "raw\n" : "eth\n") + text.str();
    auto known = madeFor.find(key);
    if (known == madeFor.end())
    {
        if (!made.Ok())
        {
            return false;
        }
        const std::string output = made.File(std::to_string(madeFor.size()) + ".pcap");
        const std::string input = output + ".txt";
        std::ofstream(input) << text.str();
        std::vector<std::string> args = {"text2pcap", "-q", "-F", "pcap", "-t", "%s.%f"};
        if (raw)
        {
            args.insert(args.end(), {"-l", "101"});
        }
        args.insert(args.end(), {input, output});
        if (TestSupport::Run(args) != 0)
        {
            return false;
        }
        known = madeFor.emplace(key, output).first;
    }
    std::error_code error;
    std::filesystem::copy_file(known->second, path, std::filesystem::copy_options::overwrite_existing, error);
    return !error;
}

// A value capinfos prints for one flag (-u duration, -c packets, -d data size), with -M: the
// text after the colon on the line that starts with `label`, up to the first blank.
inline std::string Capinfos(const std::string& path, const std::string& flag, const std::string& label)
{
    std::string output;
    if (TestSupport::Run({"capinfos", "-M", flag, path}, &output) != 0)
    {
        return "";
    }
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.compare(0, label.size(), label) == 0)
        {
            std::istringstream value(line.substr(line.find(':') + 1));
            std::string word;
            value >> word;
            return word;
        }
    }
    return "";
}

// capinfos's capture duration in whole milliseconds (its seconds text read exactly, not as a
// floating-point number); -1 when it printed none.
inline long CapinfosDurationMs(const std::string& path)
{
    const std::string text = Capinfos(path, "-u", "Capture duration:");
    const size_t dot = text.find('.');
    if (text.empty() || dot == std::string::npos)
    {
        return -1;
    }
    const std::string fraction = (text.substr(dot + 1) + "000").substr(0, 3);
    return std::stol(text.substr(0, dot)) * 1000 + std::stol(fraction);
}
} // namespace PcapTest
