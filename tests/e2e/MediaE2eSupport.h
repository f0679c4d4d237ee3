#pragma once
// The end-to-end set-up of the media endpoints (HLS, RTSP, RTMP): the gateway run with a media
// directory of the test's own (its push buffer below it), an input link, an output link, and the
// loopback interface as an interface record for the sources that read from this namespace's
// peers (python3 -m http.server, nginx, a GStreamer RTSP server, an ffmpeg RTMP receiver, all on
// 127.0.0.1). What leaves the gateway as MPEG/IP is kept byte for byte by a receiver in the
// output link's namespace.

#include "E2eSupport.h"
#include "FfmpegTestSupport.h"
#include "ServerTestSupport.h"

#include "hls-source-status-event.pb.h"
#include "route-status-event.pb.h"
#include "ts-status-event.pb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace MediaE2e
{
using ServerTest::WaitFor;

const char* const GROUP = "239.20.1.1";
const uint16_t PORT = 6000;

// Every datagram a port of a namespace receives (joined to a group), kept in order.
class TsCapture
{
public:
    TsCapture(const std::string& ns, uint16_t port, const std::string& group, const std::string& interfaceAddress)
    {
        m_Fd = E2e::OpenReceiveSocket(ns, port, group, interfaceAddress);
        m_Thread = std::thread([this] { Run(); });
    }
    ~TsCapture()
    {
        m_Quit.store(true);
        m_Thread.join();
        close(m_Fd);
    }
    TsCapture(const TsCapture&) = delete;
    TsCapture& operator=(const TsCapture&) = delete;

    // The 188-byte packets received so far, in order.
    std::vector<std::string> Packets()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return FfTest::PacketsOf({m_Bytes});
    }
    std::string Bytes()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Bytes;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Bytes.size();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Bytes.clear();
        m_Pids.clear();
    }
    // Packets of the PID received since the last Clear.
    uint64_t PidCount(uint16_t pid)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Pids[pid];
    }

private:
    void Run()
    {
        std::vector<char> buffer(65536);
        while (!m_Quit.load())
        {
            pollfd wait = {m_Fd, POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0)
            {
                continue;
            }
            const ssize_t n = recv(m_Fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
            {
                continue;
            }
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Bytes.append(buffer.data(), static_cast<size_t>(n));
            for (ssize_t offset = 0; offset + 188 <= n; offset += 188)
            {
                const unsigned char* packet = reinterpret_cast<const unsigned char*>(buffer.data()) + offset;
                ++m_Pids[static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2])];
            }
        }
    }

    int m_Fd = -1;
    std::mutex m_Mutex;
    std::string m_Bytes;
    std::map<uint16_t, uint64_t> m_Pids;
    std::atomic<bool> m_Quit{false};
    std::thread m_Thread;
};

using E2e::WholeUnits;

// A live HLS stream from ffmpeg in real time (one-second segments, `listSize` of them in the
// playlist) to `target`: a playlist path, or an http:// URL it PUTs to. Stopped with the object.
class LiveHls
{
public:
    LiveHls(const std::string& target, double seconds, unsigned int listSize)
    {
        std::vector<std::string> args = FfTest::MediaArgs(seconds);
        // Both inputs at their own rate: "-re" before each.
        args.insert(args.begin() + 9, "-re");
        args.insert(args.begin() + 5, "-re");
        args.insert(args.end(), {"-f", "hls", "-hls_time", "1", "-hls_list_size", std::to_string(listSize)});
        if (target.compare(0, 7, "http://") == 0)
        {
            args.insert(args.end(), {"-method", "PUT"});
        }
        else
        {
            args.insert(args.end(), {"-hls_flags", "delete_segments"});
        }
        args.push_back(target);
        m_Process.Start(args);
    }

private:
    TestSupport::Process m_Process;
};

class MediaGatewayTest : public E2e::GatewayTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is not built";
        ASSERT_EQ(0, access((ServerTest::Env("QOR_PLUGIN_DIR") + "/libqor-ffmpeg.so").c_str(), R_OK))
            << "the media plug-in is not built";
        Flush();
        m_Media = m_Work.Path() + "/media";
        ASSERT_EQ(0, mkdir(m_Media.c_str(), 0755));
        // The push buffer's web server runs as its own user: it must reach the media directory.
        ASSERT_EQ(0, chmod(m_Work.Path().c_str(), 0711));
        if (m_WithInputLink)
        {
            m_pIn.reset(new TestSupport::PeerLink("10.91.1", "i"));
            ASSERT_TRUE(m_pIn->Ok());
            WriteInterface("if-in", *m_pIn);
        }
        m_pOut.reset(new TestSupport::PeerLink("10.92.1", "o"));
        ASSERT_TRUE(m_pOut->Ok());
        WriteInterface("if-out", *m_pOut);
        WriteLoopback();
        m_pCapture.reset(new TsCapture(m_pOut->Ns(), PORT, GROUP, m_pOut->RemoteAddress()));
        StartGateway(*m_pOut, {"QOR_MEDIA_PATH=" + m_Media});
        ASSERT_TRUE(WaitFor([&] { return access((m_Media + "/.hls").c_str(), F_OK) == 0; }))
            << "the server makes the push buffer below the media directory it is given";
        WriteMpegIpDestination("dst", "if-out", GROUP, PORT);
    }

    void TearDown() override
    {
        StopGateway();
        m_pCapture.reset();
        m_pOut.reset();
        m_pIn.reset();
    }

    // The loopback interface, for sources whose peers listen on 127.0.0.1.
    void WriteLoopback()
    {
        const std::string proto = "network-interface-status-event.proto";
        ServerTest::XAdd("DeviceNetworkInterfaceStream", "QorProto.DeviceNetworkInterfaceEvent", proto,
                         "id: 'if-lo' payload { addresses { address: '127.0.0.1' prefixLength: 8 } }");
        ServerTest::XAdd("NetworkInterfaceStatusStream", "QorProto.NetworkInterfaceStatusEvent", proto,
                         "id: 'if-lo' payload { name: 'lo' macAddress: '00:00:00:00:00:00' }");
        ServerTest::XAdd("NetworkInterfaceLinkStream", "QorProto.NetworkInterfaceLinkEvent", proto,
                         "id: 'if-lo' payload { status: STATUS_UP }");
    }

    static std::string Quoted(const std::string& text)
    {
        std::string out = "\"";
        for (char c : text)
        {
            if (c == '"' || c == '\\')
            {
                out += '\\';
            }
            out += c;
        }
        return out + "\"";
    }

    // `fields` in protobuf text form after the enabling fields.
    void WriteHlsSource(const std::string& id, const std::string& fields)
    {
        ServerTest::XAdd("HlsSourceStream", "QorProto.HlsSourceEvent", "hls-source-event.proto",
                         "id: " + Quoted(id) + " payload { label: " + Quoted(id) +
                             " active: true routeActive: true groupActive: true networkInterfaceId: 'if-lo' " +
                             fields + " }");
    }

    void WriteRtspSource(const std::string& id, const std::string& fields)
    {
        ServerTest::XAdd("RtspSourceStream", "QorProto.RtspSourceEvent", "rtsp-source-event.proto",
                         "id: " + Quoted(id) + " payload { label: " + Quoted(id) +
                             " active: true routeActive: true groupActive: true " + fields + " }");
    }

    void WriteRtmpDestination(const std::string& id, const std::string& fields)
    {
        ServerTest::XAdd("RtmpDestinationStream", "QorProto.RtmpDestinationEvent", "rtmp-destination-event.proto",
                         "id: " + Quoted(id) + " payload { label: " + Quoted(id) +
                             " active: true routeActive: true groupActive: true " + fields + " }");
    }

    // A route from a primary (and a backup, unless its kind is empty) to one destination; a
    // primary that loses TS sync is left after 500 ms and restored when it is back.
    void WriteRoute(const std::string& id, const std::string& primaryKind, const std::string& primary,
                    const std::string& backupKind, const std::string& backup, const std::string& destinationKind,
                    const std::string& destination)
    {
        const std::string primaryId = "{ type: '" + primaryKind + "' id: " + Quoted(primary) + " }";
        std::string text = "id: '" + id + "' payload { label: 'Route " + id +
                           "' active: true switchOn: SWITCH_CONDITION_TS_SYNC_LOSS "
                           "restoreOn: RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE switchover: 500 sourceIds " +
                           primaryId + " primarySourceId " + primaryId;
        if (!backupKind.empty())
        {
            const std::string backupId = "{ type: '" + backupKind + "' id: " + Quoted(backup) + " }";
            text += " sourceIds " + backupId + " backupSourceId " + backupId;
        }
        text += " destinationIds { type: '" + destinationKind + "' id: " + Quoted(destination) + " } }";
        ServerTest::XAdd("RouteStream", "QorProto.RouteEvent", "route-event.proto", text);
    }

    // The server's log lines, its standard error and the log records on Redis, in one text.
    std::string AllLogs()
    {
        std::string text = m_Gateway.Out() + m_Gateway.Err();
        for (const LogProto::LogEvent& event : Read<LogProto::LogEvent>("QorServerLogStream"))
        {
            text += event.DebugString();
        }
        return text;
    }

    // The input link ("if-in", for MPEG/IP sources fed from its far side) costs a veth pair:
    // made only for the fixtures that set this before SetUp.
    bool m_WithInputLink = false;
    FfTest::TempDir m_Work;
    std::string m_Media;
    std::unique_ptr<TestSupport::PeerLink> m_pIn;
    std::unique_ptr<TestSupport::PeerLink> m_pOut;
    std::unique_ptr<TsCapture> m_pCapture;
};
} // namespace MediaE2e
