#pragma once
// An IPMX sender that is not the gateway, written from the RFCs: H.264 in RTP (RFC 6184, single
// NAL unit packets and FU-A), AAC in RTP (RFC 3640, AAC-hbr, one AU a packet), and RTCP sender
// reports (RFC 3550 section 6.4.1: the NTP time of the moment the report is made and the RTP
// time of the media at that same moment) carrying the IPMX information block at the byte
// positions the format gives. Each essence starts at an RTP time of the test's choice and keeps
// its own sequence number and SSRC; media leave paced in real time. The packets travel as IPMX
// over IP does (UDP, RTCP on the port above RTP's) or as IPMX over SRT does (each RTP or RTCP
// packet one SRT message, on four connections told apart by their stream ids "video",
// "video-rtcp", "audio" and "audio-rtcp", here accepted by a listener of the peer's). Also what
// the tests read: the access units of H.264 and ADTS files, the PES packets of a captured
// transport stream, and the order of captured RTP packets.

#include "TestSupport/TestNet.h"

#include <srt/srt.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace IpmxPeer
{
typedef std::vector<unsigned char> Bytes;

inline Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The NAL units of an Annex B byte stream, without their start codes.
inline std::vector<Bytes> NalUnits(const unsigned char* data, size_t size)
{
    std::vector<Bytes> nals;
    size_t at = 0;
    auto startCode = [&](size_t i) { return i + 3 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1; };
    while (at < size && !startCode(at))
    {
        ++at;
    }
    while (at < size)
    {
        const size_t begin = at + 3;
        size_t end = begin;
        while (end < size && !startCode(end))
        {
            ++end;
        }
        size_t last = end;
        while (end < size && last > begin && data[last - 1] == 0)
        {
            --last; // the leading zero of a four-byte start code
        }
        if (last > begin)
        {
            nals.emplace_back(data + begin, data + last);
        }
        at = end;
    }
    return nals;
}

inline bool IsSlice(const Bytes& nal)
{
    const int type = nal.empty() ? 0 : nal[0] & 0x1F;
    return type == 1 || type == 5;
}

// The pictures of an H.264 elementary stream (one slice a picture, as x264 writes by default):
// the NAL units up to and including each slice.
inline std::vector<std::vector<Bytes>> H264Pictures(const Bytes& stream)
{
    std::vector<std::vector<Bytes>> pictures;
    std::vector<Bytes> current;
    for (Bytes& nal : NalUnits(stream.data(), stream.size()))
    {
        const bool slice = IsSlice(nal);
        current.push_back(std::move(nal));
        if (slice)
        {
            pictures.push_back(std::move(current));
            current.clear();
        }
    }
    return pictures;
}

// The raw AAC frames of an ADTS stream (headers taken off).
inline std::vector<Bytes> AdtsFrames(const Bytes& stream)
{
    std::vector<Bytes> frames;
    size_t at = 0;
    while (at + 7 <= stream.size() && stream[at] == 0xFF && (stream[at + 1] & 0xF0) == 0xF0)
    {
        const size_t header = (stream[at + 1] & 0x01) != 0 ? 7 : 9;
        const size_t length = (static_cast<size_t>(stream[at + 3] & 0x03) << 11) |
                              (static_cast<size_t>(stream[at + 4]) << 3) | (stream[at + 5] >> 5);
        if (length < header || at + length > stream.size())
        {
            break;
        }
        frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + header),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return frames;
}

inline void Put16(Bytes& out, size_t at, uint32_t value)
{
    out[at] = static_cast<unsigned char>(value >> 8);
    out[at + 1] = static_cast<unsigned char>(value);
}

inline void Put32(Bytes& out, size_t at, uint32_t value)
{
    Put16(out, at, value >> 16);
    Put16(out, at + 2, value & 0xFFFF);
}

inline uint32_t Get32(const std::string& in, size_t at)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data()) + at;
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The wall clock as a 64-bit NTP time stamp (seconds since 1900, 32.32).
inline uint64_t NtpNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t seconds = static_cast<uint64_t>(now.tv_sec) + 2208988800ULL;
    return (seconds << 32) | ((static_cast<uint64_t>(now.tv_nsec) << 32) / 1000000000ULL);
}

inline int64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// One RTP stream with its RTCP: sequence number, SSRC and the RTP time of the media's start.
struct Essence
{
    const char* m_Group;
    uint16_t m_Port;
    uint8_t m_PayloadType;
    uint32_t m_ClockRate;
    uint32_t m_Start;
    uint32_t m_Ssrc;
    uint16_t m_Sequence;
    uint32_t m_Packets = 0;
    uint32_t m_Octets = 0;
};

// How a peer's packets travel.
class Transport
{
public:
    virtual ~Transport() = default;
    // One RTP (or, with `rtcp`, RTCP) packet of the essence.
    virtual void Send(const Essence& essence, bool rtcp, const Bytes& bytes) = 0;
};

// IPMX over IP: each essence's RTP to its group and port, its RTCP to the port above, from a
// socket opened in `ns` with the address `from`.
class UdpTransport : public Transport
{
public:
    UdpTransport(const std::string& ns, const std::string& from)
    {
        TestSupport::VethPair::RunIn(ns, [&] {
            m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from.c_str(), &local.sin_addr);
            bind(m_Fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
            const unsigned char ttl = 4;
            setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
            in_addr out{};
            inet_pton(AF_INET, from.c_str(), &out);
            setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out));
        });
    }
    ~UdpTransport() override
    {
        close(m_Fd);
    }
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    void Send(const Essence& essence, bool rtcp, const Bytes& bytes) override
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(essence.m_Port + (rtcp ? 1 : 0)));
        inet_pton(AF_INET, essence.m_Group, &to.sin_addr);
        sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

private:
    int m_Fd = -1;
};

// IPMX over SRT: an SRT listener in `ns` on `address`:`port` (live mode, messages up to 1456
// bytes, a latency of LATENCY_MS) that accepts the four connections by their stream ids; sends each packet as one message
// on its stream's connection, and keeps every message each connection receives. An essence
// whose group is AUDIO (any other: video) picks the audio streams. With `groups`, each of the
// four is a socket group of a bonded caller (its members may come over several paths, to any
// address of the listener's), read and written as one connection.
class SrtLink : public Transport
{
public:
    static constexpr const char* STREAM_IDS[4] = {"video", "video-rtcp", "audio", "audio-rtcp"};
    static constexpr int LATENCY_MS = 1000;

    SrtLink(const std::string& ns, const std::string& address, uint16_t port, std::string audioGroup,
            bool groups = false)
        : m_AudioGroup(std::move(audioGroup))
    {
        srt_startup();
        TestSupport::VethPair::RunIn(ns, [&] {
            m_Listener = srt_create_socket();
            const int payload = 1456;
            srt_setsockflag(m_Listener, SRTO_PAYLOADSIZE, &payload, sizeof(payload));
            const int latency = LATENCY_MS;
            srt_setsockflag(m_Listener, SRTO_LATENCY, &latency, sizeof(latency));
            const int groupConnect = groups ? 1 : 0;
            srt_setsockflag(m_Listener, SRTO_GROUPCONNECT, &groupConnect, sizeof(groupConnect));
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &local.sin_addr);
            m_Listening = srt_bind(m_Listener, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != SRT_ERROR &&
                          srt_listen(m_Listener, 4) != SRT_ERROR;
        });
        m_Acceptor = std::thread([this] { Accept(); });
    }
    ~SrtLink() override
    {
        m_Quit.store(true);
        srt_close(m_Listener);
        m_Acceptor.join();
        for (std::thread& reader : m_Readers)
        {
            reader.join();
        }
        for (const auto& connection : m_Connections)
        {
            srt_close(connection.second);
        }
        srt_cleanup();
    }
    SrtLink(const SrtLink&) = delete;
    SrtLink& operator=(const SrtLink&) = delete;

    bool Listening() const
    {
        return m_Listening;
    }
    // The four streams are connected.
    bool AllConnected()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Connections.size() == 4;
    }
    // What a stream received, message by message.
    std::vector<Bytes> Received(const std::string& streamId)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Received[streamId];
    }

    void Send(const Essence& essence, bool rtcp, const Bytes& bytes) override
    {
        const bool audio = m_AudioGroup == essence.m_Group;
        const std::string streamId = STREAM_IDS[(audio ? 2 : 0) + (rtcp ? 1 : 0)];
        SRTSOCKET socket = SRT_INVALID_SOCK;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            const auto found = m_Connections.find(streamId);
            if (found != m_Connections.end())
            {
                socket = found->second;
            }
        }
        if (socket != SRT_INVALID_SOCK)
        {
            srt_sendmsg2(socket, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
        }
    }

private:
    void Accept()
    {
        while (!m_Quit.load() && m_Listening)
        {
            sockaddr_storage peer{};
            int length = sizeof(peer);
            const SRTSOCKET socket = srt_accept(m_Listener, reinterpret_cast<sockaddr*>(&peer), &length);
            if (socket == SRT_INVALID_SOCK)
            {
                return; // the listener was closed
            }
            char streamId[512] = {};
            int idLength = sizeof(streamId) - 1;
            if (srt_getsockflag(socket, SRTO_STREAMID, streamId, &idLength) == SRT_ERROR &&
                (socket & SRTGROUP_MASK) != 0)
            {
                // A group names its stream through its members.
                SRT_SOCKGROUPDATA members[8];
                size_t count = 8;
                if (srt_group_data(socket, members, &count) != SRT_ERROR && count != 0)
                {
                    idLength = sizeof(streamId) - 1;
                    srt_getsockflag(members[0].id, SRTO_STREAMID, streamId, &idLength);
                }
            }
            const int timeout = 100;
            srt_setsockflag(socket, SRTO_RCVTIMEO, &timeout, sizeof(timeout));
            std::lock_guard<std::mutex> lock(m_Mutex);
            const std::string id(streamId, static_cast<size_t>(idLength > 0 ? idLength : 0));
            if (m_Connections.count(id) != 0)
            {
                srt_close(m_Connections[id]);
            }
            m_Connections[id] = socket;
            m_Readers.emplace_back([this, socket, id] { Read(socket, id); });
        }
    }

    void Read(SRTSOCKET socket, const std::string& id)
    {
        std::vector<char> buffer(1500);
        while (!m_Quit.load())
        {
            const int got = srt_recvmsg(socket, buffer.data(), static_cast<int>(buffer.size()));
            if (got > 0)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Received[id].emplace_back(buffer.data(), buffer.data() + got);
            }
            else if ((socket & SRTGROUP_MASK) != 0 ? !TimedOut() : srt_getsockstate(socket) > SRTS_CONNECTED)
            {
                return; // broken or closed
            }
        }
    }

    // The last read of this thread only waited out its timeout (a group has no state of its own
    // to ask).
    static bool TimedOut()
    {
        const int error = srt_getlasterror(nullptr);
        return error == SRT_ETIMEOUT || error == SRT_EASYNCRCV;
    }

    std::string m_AudioGroup;
    SRTSOCKET m_Listener = SRT_INVALID_SOCK;
    bool m_Listening = false;
    std::atomic<bool> m_Quit{false};
    std::mutex m_Mutex;
    std::map<std::string, SRTSOCKET> m_Connections;
    std::map<std::string, std::vector<Bytes>> m_Received;
    std::vector<std::thread> m_Readers;
    std::thread m_Acceptor;
};

// Sends both essences in real time through a transport: picture i at i / 25 s, AAC frame k at
// k x 1024 / 48000 s of the media time, and a sender report per essence before its first packet
// and every 500 ms. With a report jitter, the reports' RTP times lie that far after and before
// the media at their NTP time in turn (both essences' alike), as a sender's whose reports are
// made from packet arrival may. The video's reports may start later than its media.
class Sender
{
public:
    struct Media_t
    {
        std::vector<std::vector<Bytes>> m_Pictures;
        std::vector<Bytes> m_AacFrames;
        uint16_t m_Width;
        uint16_t m_Height;
    };

    Sender(Transport& transport, Essence video, Essence audio, Media_t media)
        : m_Transport(transport)
        , m_Video(video)
        , m_Audio(audio)
        , m_Media(std::move(media))
    {
    }

    ~Sender()
    {
        Wait();
    }

    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Before Start.
    void SetReportJitter(int64_t ns)
    {
        m_ReportJitterNs = ns;
    }
    // No video report before `ns` into the media.
    void SetVideoReportsFrom(int64_t ns)
    {
        m_VideoReportsFromNs = ns;
    }

    void Start()
    {
        m_Thread = std::thread([this] { Run(); });
    }

    // The pictures sent so far.
    size_t PicturesSent() const
    {
        return m_PicturesSent.load();
    }
    // Ends the media after its first `pictures` pictures (and the audio of their time), when
    // they are fewer than it has: a test gives what follows an event as much media as it needs,
    // however late the event came.
    void StopAfter(size_t pictures)
    {
        m_PictureLimit.store(pictures);
    }

    void Wait()
    {
        if (m_Thread.joinable())
        {
            m_Thread.join();
        }
    }

private:
    void SendTo(const Essence& essence, bool rtcp, const Bytes& bytes)
    {
        m_Transport.Send(essence, rtcp, bytes);
    }

    void SendRtp(Essence& essence, bool marker, uint32_t timestamp, const Bytes& payload)
    {
        Bytes packet(12);
        packet[0] = 0x80;
        packet[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | essence.m_PayloadType);
        Put16(packet, 2, essence.m_Sequence++);
        Put32(packet, 4, timestamp);
        Put32(packet, 8, essence.m_Ssrc);
        packet.insert(packet.end(), payload.begin(), payload.end());
        SendTo(essence, false, packet);
        ++essence.m_Packets;
        essence.m_Octets += static_cast<uint32_t>(payload.size());
    }

    // A sender report: the NTP time now and the RTP time of the media at this moment, then the
    // IPMX information block from byte 112 (92 bytes for video, 40 for audio).
    void SendReport(Essence& essence, bool video, int64_t mediaStartNs, int64_t jitterNs)
    {
        const uint64_t ntp = NtpNow();
        const int64_t elapsed = MonotonicNs() - mediaStartNs + jitterNs;
        const uint32_t rtp = essence.m_Start + static_cast<uint32_t>(static_cast<int64_t>(essence.m_ClockRate) *
                                                                         elapsed / 1000000000LL);
        Bytes report(video ? 204 : 152, 0);
        report[0] = 0x80;
        report[1] = 200;
        Put16(report, 2, static_cast<uint32_t>(report.size() / 4 - 1));
        Put32(report, 4, essence.m_Ssrc);
        Put32(report, 8, static_cast<uint32_t>(ntp >> 32));
        Put32(report, 12, static_cast<uint32_t>(ntp));
        Put32(report, 16, rtp);
        Put32(report, 20, essence.m_Packets);
        Put32(report, 24, essence.m_Octets);
        Put16(report, 114, static_cast<uint32_t>(report.size() - 112)); // the block's size
        if (video)
        {
            report[134] = 1; // 4:2:0
            report[135] = 8;
            Put16(report, 184, m_Media.m_Width);
            Put16(report, 186, m_Media.m_Height);
            Put32(report, 188, (25u << 10) | 1u);
        }
        else
        {
            report[113] = 4; // AAC
            Put32(report, 116, 48000);
            report[120] = 16;
            report[121] = 2;
            report[151] = 0x12; // low complexity
        }
        SendTo(essence, true, report);
    }

    void SendPicture(const std::vector<Bytes>& picture, uint32_t timestamp)
    {
        const size_t maxPayload = 1400;
        for (size_t n = 0; n < picture.size(); ++n)
        {
            const Bytes& nal = picture[n];
            const bool last = n + 1 == picture.size();
            if (nal.size() <= maxPayload)
            {
                SendRtp(m_Video, last, timestamp, nal);
                continue;
            }
            // FU-A: the NAL header's F and NRI bits in the indicator, its type in the FU header.
            size_t at = 1;
            while (at < nal.size())
            {
                const size_t take = std::min(maxPayload - 2, nal.size() - at);
                Bytes fragment = {static_cast<unsigned char>((nal[0] & 0xE0) | 28),
                                  static_cast<unsigned char>((at == 1 ? 0x80 : 0) |
                                                             (at + take == nal.size() ? 0x40 : 0) | (nal[0] & 0x1F))};
                fragment.insert(fragment.end(), nal.begin() + static_cast<std::ptrdiff_t>(at),
                                nal.begin() + static_cast<std::ptrdiff_t>(at + take));
                at += take;
                SendRtp(m_Video, last && at == nal.size(), timestamp, fragment);
            }
        }
    }

    void SendAac(const Bytes& frame, uint32_t timestamp)
    {
        // AU-headers-length 16 bits, one AU-header: 13 bits of size, 3 of index (0).
        Bytes payload = {0, 16, static_cast<unsigned char>(frame.size() >> 5),
                         static_cast<unsigned char>((frame.size() & 0x1F) << 3)};
        payload.insert(payload.end(), frame.begin(), frame.end());
        SendRtp(m_Audio, true, timestamp, payload);
    }

    void Run()
    {
        const int64_t start = MonotonicNs() + 100000000LL;
        const int64_t reportPeriod = 500000000LL;
        int64_t nextReport = start;
        size_t picture = 0;
        size_t frame = 0;
        bool reported = false;
        int64_t reports = 0;
        for (;;)
        {
            const size_t limit = m_PictureLimit.load();
            const size_t pictures = std::min(m_Media.m_Pictures.size(), limit);
            // Cut short, the audio ends with the frames that begin in the pictures' time.
            const size_t frames =
                limit < m_Media.m_Pictures.size()
                    ? std::min(m_Media.m_AacFrames.size(), (limit * 48000 + 25 * 1024 - 1) / (25 * 1024))
                    : m_Media.m_AacFrames.size();
            if (picture >= pictures && frame >= frames)
            {
                break;
            }
            const int64_t pictureAt = picture < pictures ? start + static_cast<int64_t>(picture) * 40000000LL
                                                         : INT64_MAX;
            const int64_t frameAt = frame < frames
                                        ? start + static_cast<int64_t>(frame) * 1024 * 1000000000LL / 48000
                                        : INT64_MAX;
            const int64_t next = std::min(std::min(pictureAt, frameAt), nextReport);
            const int64_t wait = next - MonotonicNs();
            if (wait > 0)
            {
                std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
            }
            if (next == nextReport || !reported)
            {
                const int64_t jitter = reports++ % 2 == 0 ? m_ReportJitterNs : -m_ReportJitterNs;
                if (next - start >= m_VideoReportsFromNs)
                {
                    SendReport(m_Video, true, start, jitter);
                }
                SendReport(m_Audio, false, start, jitter);
                reported = true;
                nextReport += reportPeriod;
                continue;
            }
            if (next == pictureAt)
            {
                SendPicture(m_Media.m_Pictures[picture], m_Video.m_Start + static_cast<uint32_t>(picture * 3600));
                m_PicturesSent.store(++picture);
            }
            else
            {
                SendAac(m_Media.m_AacFrames[frame], m_Audio.m_Start + static_cast<uint32_t>(frame * 1024));
                ++frame;
            }
        }
    }

    Transport& m_Transport;
    Essence m_Video;
    Essence m_Audio;
    Media_t m_Media;
    int64_t m_ReportJitterNs = 0;
    int64_t m_VideoReportsFromNs = 0;
    std::atomic<size_t> m_PictureLimit{SIZE_MAX};
    std::atomic<size_t> m_PicturesSent{0};
    std::thread m_Thread;
};

// The media a Sender sends, read from an H.264 elementary stream and an ADTS file (320x180).
inline Sender::Media_t ReadMedia(const std::string& h264, const std::string& adts)
{
    Sender::Media_t media;
    media.m_Pictures = H264Pictures(ReadBytes(h264));
    media.m_AacFrames = AdtsFrames(ReadBytes(adts));
    media.m_Width = 320;
    media.m_Height = 180;
    return media;
}

// Each picture's index in the media, found by its slice (the picture's last NAL unit); as many
// entries as pictures when every picture differs.
inline std::map<Bytes, size_t> PictureIndex(const Sender::Media_t& media)
{
    std::map<Bytes, size_t> index;
    for (size_t i = 0; i < media.m_Pictures.size(); ++i)
    {
        index[media.m_Pictures[i].back()] = i;
    }
    return index;
}

// One PES packet of a transport stream.
struct Pes_t
{
    uint16_t m_Pid = 0;
    uint8_t m_StreamId = 0;
    bool m_HasPts = false;
    uint64_t m_Pts = 0;
    size_t m_At = 0; // where its first TS packet begins in the stream
    Bytes m_Payload;
};

// Reads the PES packets of a transport stream given piece by piece (as its datagrams come), so
// that what came before is not read again. A PES is done when the next one of its PID begins; one
// whose start was not given is left out.
class PesReader
{
public:
    // The PES packets that the next bytes of the stream finish, per PID in order of their start.
    std::vector<Pes_t> Read(const std::string& bytes)
    {
        std::vector<Pes_t> done;
        size_t used = 0;
        if (!m_Partial.empty())
        {
            used = std::min(bytes.size(), TS_SIZE - m_Partial.size());
            m_Partial.append(bytes, 0, used);
            if (m_Partial.size() == TS_SIZE)
            {
                Packet(reinterpret_cast<const unsigned char*>(m_Partial.data()), done);
                m_Partial.clear();
            }
        }
        for (; used + TS_SIZE <= bytes.size(); used += TS_SIZE)
        {
            Packet(reinterpret_cast<const unsigned char*>(bytes.data()) + used, done);
        }
        m_Partial.append(bytes, used, std::string::npos);
        return done;
    }

private:
    static constexpr size_t TS_SIZE = 188;

    void Packet(const unsigned char* p, std::vector<Pes_t>& done)
    {
        const size_t at = m_At;
        m_At += TS_SIZE;
        if (p[0] != 0x47)
        {
            return;
        }
        const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        const bool start = (p[1] & 0x40) != 0;
        const int control = (p[3] >> 4) & 0x03;
        if (pid < 0x20 || pid == 0x1FFF || (control & 0x01) == 0)
        {
            return;
        }
        size_t payload = 4;
        if ((control & 0x02) != 0)
        {
            payload += 1 + static_cast<size_t>(p[4]);
        }
        if (payload >= TS_SIZE)
        {
            return;
        }
        auto it = m_Open.find(pid);
        if (start)
        {
            if (it != m_Open.end())
            {
                Finish(pid, it->second, done);
                m_Open.erase(it);
            }
            // A section (PAT, PMT) starts with its pointer field, a PES with 00 00 01.
            if (p[payload] == 0 && payload + 3 <= TS_SIZE && p[payload + 1] == 0 && p[payload + 2] == 1)
            {
                m_Open[pid] = {at, Bytes(p + payload, p + TS_SIZE)};
            }
        }
        else if (it != m_Open.end())
        {
            it->second.second.insert(it->second.second.end(), p + payload, p + TS_SIZE);
        }
    }

    static void Finish(uint16_t pid, const std::pair<size_t, Bytes>& open, std::vector<Pes_t>& done)
    {
        const Bytes& pes = open.second;
        if (pes.size() < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1)
        {
            return;
        }
        Pes_t out;
        out.m_Pid = pid;
        out.m_StreamId = pes[3];
        out.m_At = open.first;
        const size_t headerEnd = 9 + static_cast<size_t>(pes[8]);
        if ((pes[7] & 0x80) != 0 && pes.size() >= 14)
        {
            out.m_HasPts = true;
            out.m_Pts = (static_cast<uint64_t>(pes[9] & 0x0E) << 29) | (static_cast<uint64_t>(pes[10]) << 22) |
                        (static_cast<uint64_t>(pes[11] & 0xFE) << 14) | (static_cast<uint64_t>(pes[12]) << 7) |
                        (pes[13] >> 1);
        }
        if (headerEnd <= pes.size())
        {
            out.m_Payload.assign(pes.begin() + static_cast<std::ptrdiff_t>(headerEnd), pes.end());
        }
        done.push_back(std::move(out));
    }

    size_t m_At = 0;         // where the next TS packet begins in the stream
    std::string m_Partial;   // the start of a TS packet whose rest is still to come
    std::map<uint16_t, std::pair<size_t, Bytes>> m_Open; // per PID: where it began, its bytes so far
};

// The RTP time of a packet, extended across its wrap from the first one given.
class Unwrapper
{
public:
    int64_t operator()(uint32_t timestamp)
    {
        if (!m_Have)
        {
            m_Have = true;
            m_Last = timestamp;
            m_Value = timestamp;
            return m_Value;
        }
        m_Value += static_cast<int32_t>(timestamp - m_Last);
        m_Last = timestamp;
        return m_Value;
    }

private:
    bool m_Have = false;
    uint32_t m_Last = 0;
    int64_t m_Value = 0;
};

// The order of an essence's captured RTP packets: a packet whose sequence number is not after the
// one before, or whose RTP time does not step as the essence's rule says for that step of the
// sequence number, is an event. Lost: the sequence numbers the capture spans that it does not hold.
struct RtpOrder_t
{
    // An event: the packet (counted from 1), and its steps of sequence number and RTP time.
    struct Step_t
    {
        size_t m_Packet = 0;
        int m_Sequence = 0;
        int32_t m_Ticks = 0;
    };

    size_t m_Packets = 0;
    size_t m_Events = 0;
    size_t m_Lost = 0;
    std::string m_Said; // the first events
    std::vector<Step_t> m_Steps; // every event
};

// `regular(sequenceStep, ticks)`: whether a packet that steps so keeps the essence's rule.
template<class Regular>
RtpOrder_t ReadRtpOrder(const std::vector<std::string>& datagrams, Regular regular)
{
    RtpOrder_t order;
    uint16_t sequence = 0;
    uint32_t time = 0;
    int64_t extended = 0; // the sequence number across its wrap, from the first packet's
    int64_t least = 0;
    int64_t most = 0;
    for (const std::string& datagram : datagrams)
    {
        if (datagram.size() < 12)
        {
            continue;
        }
        const uint16_t nextSequence = static_cast<uint16_t>(Get32(datagram, 0) & 0xFFFF);
        const uint32_t nextTime = Get32(datagram, 4);
        if (order.m_Packets++ != 0)
        {
            const int16_t step = static_cast<int16_t>(nextSequence - sequence);
            const int32_t ticks = static_cast<int32_t>(nextTime - time);
            if (step <= 0 || !regular(step, ticks))
            {
                if (++order.m_Events <= 5)
                {
                    order.m_Said += " packet " + std::to_string(order.m_Packets) + ": sequence " +
                                    std::to_string(step) + ", RTP time " + std::to_string(ticks) + ";";
                }
                order.m_Steps.push_back({order.m_Packets, step, ticks});
            }
            extended += step;
            least = std::min(least, extended);
            most = std::max(most, extended);
        }
        sequence = nextSequence;
        time = nextTime;
    }
    const int64_t spanned = order.m_Packets == 0 ? 0 : most - least + 1;
    order.m_Lost = spanned > static_cast<int64_t>(order.m_Packets) ? static_cast<size_t>(spanned) - order.m_Packets : 0;
    return order;
}

// L16 packets of 6 sample frames each (125 µs at 48 kHz): the RTP time steps 6 frames a packet.
typedef RtpOrder_t L16Order_t;

inline L16Order_t ReadL16Order(const std::vector<std::string>& datagrams)
{
    return ReadRtpOrder(datagrams, [](int sequence, int32_t ticks) { return ticks == 6 * sequence; });
}

// Video of one RTP time a picture, every picture sent: the packets of a picture share its time,
// and the next picture's is one picture duration (`frameTicks`) on.
inline RtpOrder_t ReadVideoOrder(const std::vector<std::string>& datagrams, int32_t frameTicks)
{
    return ReadRtpOrder(datagrams, [frameTicks](int, int32_t ticks) { return ticks == 0 || ticks == frameTicks; });
}

// The signed distance from `from` to `to` on the 33-bit 90 kHz clock.
inline int64_t PtsDistance(uint64_t from, uint64_t to)
{
    const uint64_t modulo = 1ULL << 33;
    int64_t distance = static_cast<int64_t>((to - from) % modulo);
    if (distance >= static_cast<int64_t>(modulo / 2))
    {
        distance -= static_cast<int64_t>(modulo);
    }
    return distance;
}
} // namespace IpmxPeer
