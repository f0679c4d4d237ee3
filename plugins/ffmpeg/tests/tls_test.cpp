// TLS peers are verified: an https server (python3's http.server with ssl) and an rtmps server
// (nginx's stream module terminating TLS in front of ffmpeg listening as an RTMP server), with
// certificates the test makes with openssl: a test CA and a certificate it signs for 127.0.0.1,
// and a self-signed certificate for another name. Only a chain to a trusted authority that names
// the URL's host is accepted; the trusted authorities are the system's, or the CA file that
// QOR_TLS_CA_FILE names. A refused peer is a connection error said once, with its reason.

#include "HlsInputTestSupport.h"

#include "FfTls.h"
#include "FfmpegRtmpOutput.h"

#include "TestSupport/StdoutCapture.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace FfTest;

namespace
{
// The certificates of one test, made in its directory.
class Pki
{
public:
    explicit Pki(const std::string& dir)
        : m_Dir(dir)
    {
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto run = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
            args.insert(args.end(), more.begin(), more.end());
            m_Ok = m_Ok && TestSupport::Run(args) == 0;
        };
        std::vector<std::string> ca = {"openssl", "req", "-x509"};
        ca.insert(ca.end(), ec.begin(), ec.end());
        ca.insert(ca.end(), {"-keyout", Path("ca.key"), "-out", Path("ca.pem"), "-days", "2", "-subj", "/CN=Qor Test CA",
                             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        run(ca, {});
        std::vector<std::string> request = {"openssl", "req"};
        request.insert(request.end(), ec.begin(), ec.end());
        request.insert(request.end(), {"-keyout", Path("host.key"), "-out", Path("host.csr"), "-subj", "/CN=127.0.0.1"});
        run(request, {});
        WriteFile(Path("host.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        run({"openssl", "x509", "-req", "-in", Path("host.csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
             "-CAcreateserial", "-out", Path("host.pem"), "-days", "2", "-extfile", Path("host.ext")},
            {});
        std::vector<std::string> other = {"openssl", "req", "-x509"};
        other.insert(other.end(), ec.begin(), ec.end());
        other.insert(other.end(), {"-keyout", Path("other.key"), "-out", Path("other.pem"), "-days", "2", "-subj",
                                   "/CN=other.example", "-addext", "subjectAltName=DNS:other.example"});
        run(other, {});
    }

    bool Ok() const
    {
        return m_Ok;
    }
    std::string Path(const std::string& name) const
    {
        return m_Dir + "/" + name;
    }

private:
    std::string m_Dir;
    bool m_Ok = true;
};

// The setting, for one scope: QOR_TLS_CA_FILE set to `file`, or unset when it is empty.
class CaSetting
{
public:
    explicit CaSetting(const std::string& file)
    {
        if (file.empty())
        {
            unsetenv(FfTls::CA_FILE_VARIABLE);
        }
        else
        {
            setenv(FfTls::CA_FILE_VARIABLE, file.c_str(), 1);
        }
    }
    ~CaSetting()
    {
        unsetenv(FfTls::CA_FILE_VARIABLE);
    }
    CaSetting(const CaSetting&) = delete;
    CaSetting& operator=(const CaSetting&) = delete;
};

// A static HTTPS server over a directory with a certificate and its key.
class HttpsServer
{
public:
    HttpsServer(const std::string& directory, const std::string& cert, const std::string& key)
        : m_Port(TestSupport::FreePort(SOCK_STREAM))
    {
        m_Process.Start({"/usr/bin/python3", SourceDir() + "/plugins/ffmpeg/tests/https_server.py", std::to_string(m_Port),
                         directory, cert, key});
        m_Ok = WaitFor([this] { return CanConnect(m_Port); });
    }
    bool Ok() const
    {
        return m_Ok;
    }
    std::string Url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(m_Port) + "/" + path;
    }

private:
    unsigned short m_Port;
    TestSupport::Process m_Process;
    bool m_Ok = false;
};

const unsigned char KEY[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const unsigned char IV[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// An AES-128 HLS stream in `dir` whose playlist names its key as `keyUri`; its plain packets.
std::vector<std::string> MakeEncryptedHls(const std::string& dir, const std::string& keyUri)
{
    WriteFile(dir + "/key.bin", std::string(reinterpret_cast<const char*>(KEY), 16));
    WriteFile(dir + "/keyinfo", keyUri + "\n" + dir + "/key.bin\n000102030405060708090a0b0c0d0e0f\n");
    if (!MakeHls(dir, 2, {"-hls_key_info_file", dir + "/keyinfo"}))
    {
        return {};
    }
    std::vector<std::string> plain;
    for (const std::string& name : SegmentNames(dir + "/index.m3u8"))
    {
        plain.push_back(Decrypt(ReadFile(dir + "/" + name), KEY, IV));
    }
    return PacketsOf(plain);
}

// Playlist, segments and key from one https server: read only when its certificate is trusted
// and names 127.0.0.1.
TEST(Tls, HlsReadsOnlyFromAPeerWhoseCertificateIsTrustedForItsName)
{
    TempDir work;
    Pki pki(work.Path());
    ASSERT_TRUE(pki.Ok());
    const std::string media = work.Path() + "/media";
    ASSERT_EQ(mkdir(media.c_str(), 0755), 0);
    const std::vector<std::string> expected = MakeEncryptedHls(media, "key.bin");
    ASSERT_GT(expected.size(), 50u);
    HttpsServer trusted(media, pki.Path("host.pem"), pki.Path("host.key"));
    HttpsServer other(media, pki.Path("other.pem"), pki.Path("other.key"));
    ASSERT_TRUE(trusted.Ok() && other.Ok());

    struct Case_t
    {
        const char* name;
        const HttpsServer* server;
        std::string caFile;
        // Empty: accepted; else what the one failure line says.
        const char* refusal;
    };
    const std::vector<Case_t> cases = {
        {"self-signed for another name", &other, "", "certificate"},
        {"that certificate trusted through the setting: still another name", &other, pki.Path("other.pem"),
         "does not match hostname 127.0.0.1"},
        {"signed by a CA the system does not know", &trusted, "", "certificate"},
        {"a CA file that cannot be read trusts nothing", &trusted, work.Path() + "/missing.pem", "certificate"},
        {"signed by the CA given through the setting: playlist, segments and key", &trusted, pki.Path("ca.pem"), nullptr},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        CaSetting setting(c.caFile);
        TestSupport::StdoutCapture capture;
        Input in;
        Qor::HlsInputConfig_t config = Config(c.server->Url("index.m3u8"));
        config.discoveryTimeout = 1000;
        ASSERT_TRUE(in.input.Configure(config));
        in.input.Start();
        if (c.refusal == nullptr)
        {
            ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_END_OF_READING)) << capture.Text();
            EXPECT_TRUE(in.packets.Packets() == expected) << in.packets.Count() << " of " << expected.size();
            EXPECT_EQ(in.input.GetStatus(false).cryptoMode, Qor::HLS_CRYPTO_MODE_AES_128);
            EXPECT_EQ(capture.Count("cannot be read"), 0u) << capture.Text();
            continue;
        }
        // The connection error of the input (the source's alarm), after its retries, with one
        // line that says why.
        ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_UNABLE_PROCESS_INPUT)) << capture.Text();
        ASSERT_TRUE(WaitFor([&] { return capture.Count("the playlist") != 0; }));
        in.input.Stop();
        EXPECT_EQ(in.packets.Count(), 0u);
        const std::string text = capture.Text();
        EXPECT_EQ(capture.Count("cannot be read"), 1u) << text;
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
        // The media library's own line is part of that one, not repeated on every retry.
        EXPECT_EQ(capture.Count("ffmpeg: "), 0u) << text;
    }
}

// A trusted playlist whose segments or key come from a peer that is not: nothing is read, and
// that is the input's connection error too.
TEST(Tls, SegmentsAndKeysFromAnUntrustedPeerAreAConnectionError)
{
    TempDir work;
    Pki pki(work.Path());
    ASSERT_TRUE(pki.Ok());
    const std::string media = work.Path() + "/media";
    ASSERT_EQ(mkdir(media.c_str(), 0755), 0);
    HttpsServer other(media, pki.Path("other.pem"), pki.Path("other.key"));
    HttpsServer trusted(media, pki.Path("host.pem"), pki.Path("host.key"));
    ASSERT_TRUE(trusted.Ok() && other.Ok());
    // The key named on the untrusted server; the segments as they are.
    ASSERT_FALSE(MakeEncryptedHls(media, other.Url("key.bin")).empty());
    // The same segments named on the untrusted server.
    std::string playlist;
    for (const std::string& name : SegmentNames(media + "/index.m3u8"))
    {
        playlist += "#EXTINF:1.0,\n" + other.Url(name) + "\n";
    }
    WriteFile(media + "/remote.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + playlist + "#EXT-X-ENDLIST\n");

    CaSetting setting(pki.Path("ca.pem"));
    for (const char* name : {"index.m3u8", "remote.m3u8"})
    {
        SCOPED_TRACE(name);
        TestSupport::StdoutCapture capture;
        Input in;
        Qor::HlsInputConfig_t config = Config(trusted.Url(name));
        config.discoveryTimeout = 1000;
        ASSERT_TRUE(in.input.Configure(config));
        in.input.Start();
        ASSERT_TRUE(in.WaitStatus(Qor::HLS_STATUS_UNABLE_PROCESS_INPUT)) << capture.Text();
        in.input.Stop();
        EXPECT_EQ(in.packets.Count(), 0u);
        EXPECT_EQ(capture.Count("cannot be read"), 1u) << capture.Text();
        EXPECT_EQ(capture.Count("certificate"), 1u) << capture.Text();
    }
}

// nginx terminating TLS for an RTMP server behind it.
class RtmpsServer
{
public:
    RtmpsServer(const std::string& work, const std::string& cert, const std::string& key, const std::string& recording)
        : m_Work(work)
        , m_Port(TestSupport::FreePort(SOCK_STREAM))
        , m_RtmpPort(TestSupport::FreePort(SOCK_STREAM))
    {
        std::ostringstream conf;
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << work << "/rtmps.pid;\n"
             << "error_log " << work << "/rtmps-error.log;\n"
             << "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
             << "events { worker_connections 64; }\n"
             << "stream {\n  log_format sessions 'session $ssl_protocol';\n"
             << "  access_log " << work << "/rtmps-sessions.log sessions;\n"
             << "  server {\n    listen 127.0.0.1:" << m_Port << " ssl;\n"
             << "    ssl_certificate " << cert << ";\n    ssl_certificate_key " << key << ";\n"
             << "    proxy_pass 127.0.0.1:" << m_RtmpPort << ";\n  }\n}\n";
        WriteFile(work + "/rtmps.conf", conf.str());
        m_Recorder.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-listen", "1", "-f", "flv", "-i",
                          "rtmp://127.0.0.1:" + std::to_string(m_RtmpPort) + "/live/key", "-c", "copy", "-f", "flv",
                          recording});
        m_Nginx.Start({"nginx", "-e", work + "/rtmps-error.log", "-p", work, "-c", work + "/rtmps.conf"});
        // Only nginx is probed: the RTMP server takes one connection only (the output tries
        // again until it listens).
        m_Ok = WaitFor([this] { return CanConnect(m_Port); });
    }
    bool Ok() const
    {
        return m_Ok;
    }
    std::string Url() const
    {
        return "rtmps://127.0.0.1:" + std::to_string(m_Port) + "/live/key";
    }
    std::string ErrorLog() const
    {
        return ReadFile(m_Work + "/rtmps-error.log");
    }
    // The sessions that ended after a TLS handshake (a probe makes none).
    size_t Sessions() const
    {
        std::istringstream log(ReadFile(m_Work + "/rtmps-sessions.log"));
        size_t count = 0;
        std::string line;
        while (std::getline(log, line))
        {
            count += line.compare(0, 11, "session TLS") == 0 ? 1 : 0;
        }
        return count;
    }
    // Waits for the recording to end (the publisher went away).
    bool Finish(int seconds)
    {
        return m_Recorder.Wait(seconds * 1000) == 0;
    }

private:
    std::string m_Work;
    unsigned short m_Port;
    unsigned short m_RtmpPort;
    TestSupport::Process m_Recorder;
    TestSupport::Process m_Nginx;
    bool m_Ok = false;
};

// rtmps: the output publishes to a server whose certificate the CA given through the setting
// signed for 127.0.0.1, and refuses one self-signed for another name (once said, with why).
TEST(Tls, RtmpsPublishesOnlyToATrustedServer)
{
    TempDir work;
    Pki pki(work.Path());
    ASSERT_TRUE(pki.Ok());
    const std::string source = work.Path() + "/av.ts";
    ASSERT_TRUE(MakeTs(source, 2));
    // The source's units as a route would hand them over: the media library's demultiplexer.
    std::vector<std::pair<bool, Qor::AccessUnit>> units;
    {
        AVFormatContext* context = nullptr;
        ASSERT_GE(avformat_open_input(&context, source.c_str(), nullptr, nullptr), 0);
        ASSERT_GE(avformat_find_stream_info(context, nullptr), 0);
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(context, packet) >= 0)
        {
            const bool video = context->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            units.emplace_back(video, Qor::AccessUnit(Zu::CSlice<unsigned char>::CopyOf(packet->data, static_cast<uint64_t>(packet->size)),
                                                      Qor::Pcr::FromTimestamp(static_cast<uint64_t>(packet->pts)),
                                                      Qor::Pcr::FromTimestamp(static_cast<uint64_t>(packet->dts))));
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        avformat_close_input(&context);
    }
    Qor::VideoCodecInfo_t video;
    video.codec = Qor::VideoCodecInfo_t::CODEC_H264;
    video.picture.width = 160;
    video.picture.height = 120;

    struct Case_t
    {
        const char* name;
        std::string cert;
        std::string key;
        bool accepted;
    };
    const std::vector<Case_t> cases = {
        {"self-signed for another name", pki.Path("other.pem"), pki.Path("other.key"), false},
        {"signed by the CA given through the setting", pki.Path("host.pem"), pki.Path("host.key"), true},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string recording = work.Path() + "/out-" + std::to_string(c.accepted) + ".flv";
        RtmpsServer server(work.Path(), c.cert, c.key, recording);
        ASSERT_TRUE(server.Ok()) << server.ErrorLog();
        CaSetting setting(pki.Path("ca.pem"));
        TestSupport::StdoutCapture capture;
        {
            FfmpegRtmpOutput output;
            Qor::RtmpOutputConfig_t config;
            config.common.url = server.Url();
            ASSERT_TRUE(output.Configure(config));
            output.PutVideoInfo(video);
            for (const auto& unit : units)
            {
                if (unit.first)
                {
                    output.PutVideoAccessUnit(unit.second);
                }
            }
            if (!c.accepted)
            {
                // Refused at every retry (one a second), said once.
                ASSERT_TRUE(WaitFor([&] { return server.Sessions() >= 3; })) << server.ErrorLog();
                EXPECT_EQ(capture.Count("cannot connect"), 1u) << capture.Text();
                EXPECT_EQ(capture.Count("certificate"), 1u) << capture.Text();
                EXPECT_EQ(capture.Count("connected"), 0u) << capture.Text();
                continue;
            }
            ASSERT_TRUE(WaitFor([&] { return capture.Count("connected") == 1; })) << capture.Text();
        }
        // Deleting the output sent what was queued and ended the stream: the server recorded it.
        ASSERT_TRUE(server.Finish(10));
        std::string probe;
        TestSupport::Run({"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=codec_name,nb_read_packets",
                          "-of", "csv=p=0", recording},
                         &probe);
        EXPECT_EQ(probe.compare(0, 5, "h264,"), 0) << probe;
    }
}
} // namespace
