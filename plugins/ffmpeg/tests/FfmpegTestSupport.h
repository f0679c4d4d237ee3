#ifndef FFMPEG_TEST_SUPPORT_H
#define FFMPEG_TEST_SUPPORT_H

// Real peers for the media plug-in's tests: media made by ffmpeg, a static web server
// (python3 -m http.server), nginx with WebDAV uploads, a GStreamer RTSP server, ffmpeg as an
// RTMP server, all bound to 127.0.0.1 inside the test's own network namespace.

#include "TestSupport/TestNet.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/TestProcess.h"

#include "QorTsPacket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace FfTest
{
inline bool WaitFor(const std::function<bool()>& predicate, int seconds = 15)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string SourceDir()
{
    const char* dir = std::getenv("QOR_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

// A fresh directory below /tmp, removed with everything in it.
class TempDir : public TestSupport::TempDir
{
public:
    TempDir()
        : TestSupport::TempDir("qor-ffmpeg")
    {
    }
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Renamed into place, so a reader never sees half a playlist.
    std::rename(temporary.c_str(), path.c_str());
}

// Test media: `seconds` of a pattern and a tone, H.264 (or H.265) and AAC, one key frame a second.
inline std::vector<std::string> MediaArgs(double seconds, bool hevc = false)
{
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                     "sine=frequency=1000:sample_rate=48000", "-t", std::to_string(seconds)};
    if (hevc)
    {
        args.insert(args.end(), {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=25", "-preset", "ultrafast"});
    }
    else
    {
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0"});
    }
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-ac", "2"});
    return args;
}

// Writes a transport-stream file.
inline bool MakeTs(const std::string& path, double seconds, bool hevc = false)
{
    std::vector<std::string> args = MediaArgs(seconds, hevc);
    args.insert(args.end(), {"-f", "mpegts", path});
    return TestSupport::Run(args) == 0;
}

// Writes an HLS stream (playlist `index.m3u8` and one-second segments) into `dir`, ended.
inline bool MakeHls(const std::string& dir, double seconds, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = MediaArgs(seconds);
    args.insert(args.end(), {"-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_playlist_type", "vod",
                             "-hls_segment_filename", dir + "/seg%03d.ts"});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir + "/index.m3u8");
    return TestSupport::Run(args) == 0;
}

// The segment names a playlist lists, in order.
inline std::vector<std::string> SegmentNames(const std::string& playlistPath)
{
    std::vector<std::string> names;
    std::istringstream in(ReadFile(playlistPath));
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        if (!line.empty() && line[0] != '#')
        {
            names.push_back(line);
        }
    }
    return names;
}

// The 188-byte packets of the files, in order.
inline std::vector<std::string> PacketsOf(const std::vector<std::string>& contents)
{
    std::vector<std::string> packets;
    for (const std::string& bytes : contents)
    {
        for (size_t pos = 0; pos + 188 <= bytes.size(); pos += 188)
        {
            packets.push_back(bytes.substr(pos, 188));
        }
    }
    return packets;
}

inline bool CanConnect(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

// A static web server over a directory.
class HttpServer
{
public:
    // On a free port unless `port` is given (a server started again where clients look for it).
    explicit HttpServer(const std::string& directory, unsigned short port = 0)
        : m_Port(port != 0 ? port : TestSupport::FreePort(SOCK_STREAM))
    {
        m_Process.Start({"/usr/bin/python3", "-m", "http.server", std::to_string(m_Port), "--bind", "127.0.0.1", "--directory",
                         directory});
        m_Ok = WaitFor([this] { return CanConnect(m_Port); });
    }

    bool Ok() const
    {
        return m_Ok;
    }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_Port) + "/" + path;
    }
    unsigned short Port() const
    {
        return m_Port;
    }

private:
    unsigned short m_Port;
    TestSupport::Process m_Process;
    bool m_Ok = false;
};

// nginx serving `root` on 127.0.0.1:port, with WebDAV PUT and DELETE under /.hls/ (the push
// buffer), symbolic links not followed, and an access log of "host method uri status".
class Nginx
{
public:
    Nginx(const std::string& work, const std::string& root, unsigned short port = 8080)
        : m_Work(work)
        , m_Port(port)
    {
        TestSupport::Run({"mkdir", "-p", work + "/tmp", root + "/.hls"});
        std::ostringstream conf;
        conf << "daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\npid " << work << "/nginx.pid;\n"
             << "error_log " << work << "/error.log;\nevents { worker_connections 64; }\n"
             << "http {\n  log_format hosts '$http_host $request_method $uri $status';\n"
             << "  access_log " << work << "/access.log hosts;\n"
             << "  client_body_temp_path " << work << "/tmp;\n  proxy_temp_path " << work << "/tmp;\n"
             << "  fastcgi_temp_path " << work << "/tmp;\n  uwsgi_temp_path " << work << "/tmp;\n"
             << "  scgi_temp_path " << work << "/tmp;\n"
             << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root << ";\n"
             << "    disable_symlinks on;\n"
             << "    location /.hls/ {\n      dav_methods PUT DELETE;\n      create_full_put_path on;\n"
             << "      dav_access user:rw group:rw all:r;\n      client_max_body_size 64m;\n    }\n  }\n}\n";
        WriteFile(work + "/nginx.conf", conf.str());
        m_Process.Start({"nginx", "-e", work + "/error.log", "-p", work, "-c", work + "/nginx.conf"});
        m_Ok = WaitFor([this] { return CanConnect(m_Port); });
    }

    bool Ok() const
    {
        return m_Ok;
    }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_Port) + "/" + path;
    }
    std::string AccessLog() const
    {
        return ReadFile(m_Work + "/access.log");
    }
    std::string ErrorLog() const
    {
        return ReadFile(m_Work + "/error.log");
    }

private:
    std::string m_Work;
    unsigned short m_Port;
    TestSupport::Process m_Process;
    bool m_Ok = false;
};

// Transport-stream packets as they arrive, with the thread they came on.
class PacketLog
{
public:
    void On(const Qor::TsPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Packets.emplace_back(reinterpret_cast<const char*>(packet.GetBytes()), packet.GetSize());
    }
    std::vector<std::string> Packets()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Packets;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Packets.size();
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Packets;
};
// ffmpeg listening as an RTMP server for the stream key "Str3amKey", recording to `out`: it takes
// one publication, and ends when the publisher goes.
class RtmpServer
{
public:
    RtmpServer(unsigned short port, const std::string& out)
    {
        m_Process.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-listen", "1", "-f", "flv", "-i",
                         "rtmp://127.0.0.1:" + std::to_string(port) + "/live/Str3amKey", "-c", "copy", "-f", "flv", out});
    }
    // Waits for the recording to end (the publisher went away).
    bool Finish(int seconds)
    {
        return m_Process.Wait(seconds * 1000) == 0;
    }

private:
    TestSupport::Process m_Process;
};

// The recorded packets' decoding times (ms), per codec name, in the file's order.
inline std::map<std::string, std::vector<int64_t>> RecordedTimes(const std::string& path)
{
    std::map<int, std::string> codecs;
    std::string output;
    TestSupport::Run({"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_name", "-of", "csv=p=0", path},
                     &output);
    std::istringstream streams(output);
    std::string line;
    while (std::getline(streams, line))
    {
        const size_t comma = line.find(',');
        if (comma != std::string::npos)
        {
            codecs[std::atoi(line.c_str())] = line.substr(comma + 1);
        }
    }
    output.clear();
    TestSupport::Run({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,dts_time", "-of", "csv=p=0", path},
                     &output);
    std::map<std::string, std::vector<int64_t>> times;
    std::istringstream packets(output);
    while (std::getline(packets, line))
    {
        const size_t comma = line.find(',');
        if (comma != std::string::npos && codecs.count(std::atoi(line.c_str())) != 0)
        {
            times[codecs[std::atoi(line.c_str())]].push_back(std::llround(std::atof(line.c_str() + comma + 1) * 1000.0));
        }
    }
    return times;
}
} // namespace FfTest

#endif
