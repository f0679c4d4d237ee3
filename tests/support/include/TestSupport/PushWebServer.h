#pragma once
// nginx as the web server of the HLS push buffer, set up as the README's recipe says: running
// as the web server's own user (www-data, dropped to before nginx starts: one process, which the
// test can kill), listening on one address only, serving /.hls/ below the media directory and
// nothing else, taking PUT and DELETE there only (WebDAV making no directory), with a body limit
// for segments, following no link, and with PUT and DELETE behind basic authentication when an
// auth file is given. The work directory is made for www-data; it and the media directory must
// be reachable by www-data (a TempDir is 0700: make it 0711).
#include "TestSupport/TestProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace TestSupport {

struct PushWebServerOptions {
    std::string address = "127.0.0.1";
    unsigned short port = 8080;
    // A basic-auth file ("user:hash" lines) for PUT and DELETE; none when empty.
    std::string authFile;
};

class PushWebServer {
public:
    static constexpr const char* USER = "www-data";
    typedef PushWebServerOptions Options_t;

    PushWebServer(const std::string& work, const std::string& media, const Options_t& options = Options_t())
        : m_Work(work)
        , m_Options(options)
    {
        const struct passwd* user = getpwnam(USER);
        if (user == nullptr)
            return;
        mkdir(work.c_str(), 0755);
        mkdir((work + "/tmp").c_str(), 0700);
        if (chown(work.c_str(), user->pw_uid, user->pw_gid) != 0 ||
            chown((work + "/tmp").c_str(), user->pw_uid, user->pw_gid) != 0)
            return;
        std::ostringstream conf;
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << work << "/nginx.pid;\n"
             << "error_log " << work << "/error.log;\nevents { worker_connections 64; }\n"
             << "http {\n  log_format requests '$http_host $request_method $uri $status';\n"
             << "  access_log " << work << "/access.log requests;\n"
             << "  client_body_temp_path " << work << "/tmp;\n  proxy_temp_path " << work << "/tmp;\n"
             << "  fastcgi_temp_path " << work << "/tmp;\n  uwsgi_temp_path " << work << "/tmp;\n"
             << "  scgi_temp_path " << work << "/tmp;\n"
             << "  server {\n"
             << "    listen " << options.address << ":" << options.port << ";\n"
             << "    root " << media << ";\n"
             << "    disable_symlinks on;\n"
             << "    location / { return 404; }\n"
             << "    location /.hls/ {\n"
             << "      dav_methods PUT DELETE;\n"
             << "      dav_access user:rw group:rw;\n"
             << "      client_max_body_size 64m;\n";
        if (!options.authFile.empty())
            conf << "      limit_except GET HEAD {\n        auth_basic \"HLS push\";\n"
                 << "        auth_basic_user_file " << options.authFile << ";\n      }\n";
        conf << "    }\n  }\n}\n";
        {
            std::ofstream out(work + "/nginx.conf");
            out << conf.str();
        }
        m_Process.Start({"setpriv", "--reuid=" + std::string(USER), "--regid=" + std::string(USER), "--init-groups", "--",
                         "nginx", "-e", work + "/error.log", "-p", work, "-c", work + "/nginx.conf"});
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!(m_Ok = CanConnect()) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    bool Ok() const { return m_Ok; }
    pid_t Pid() const { return m_Process.Pid(); }
    std::string Url(const std::string& path) const
    {
        return "http://" + m_Options.address + ":" + std::to_string(m_Options.port) + "/" + path;
    }
    // "host METHOD uri status" lines.
    std::string AccessLog() const { return Read(m_Work + "/access.log"); }
    std::string ErrorLog() const { return Read(m_Work + "/error.log"); }

private:
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool CanConnect() const
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_Options.port);
        inet_pton(AF_INET, m_Options.address.c_str(), &address.sin_addr);
        const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (fd >= 0)
            close(fd);
        return ok;
    }

    std::string m_Work;
    Options_t m_Options;
    Process m_Process;
    bool m_Ok = false;
};

} // namespace TestSupport
