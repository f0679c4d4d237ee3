/*
 * Starts a private redis-server on a loopback port with its files in a fresh temporary directory,
 * and wraps redis-cli for the tests: RedisAnswers pings a port, RedisCli returns a command's
 * output and ShutdownRedis stops a server by port. RedisServer owns its server through a Process
 * and deletes the directory when destroyed.
 */
#include "TestSupport/TestRedis.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace TestSupport {

RedisServer::RedisServer(unsigned short port) : m_Port(port)
{
    char tmpl[] = "/tmp/qor-redis-XXXXXX";
    // mkdtemp fills in the X characters in place; on failure m_Dir stays empty and the destructor
    // removes nothing.
    if (mkdtemp(tmpl))
        m_Dir = tmpl;
}

RedisServer::~RedisServer()
{
    // The server is killed before its directory is removed.
    Kill();
    if (!m_Dir.empty())
        Run({"rm", "-rf", m_Dir});
}

bool RedisServer::Start()
{
    // Snapshots and the append-only file are switched off.
    m_Process.Start({"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(m_Port), "--save", "",
                     "--appendonly", "no", "--dir", m_Dir, "--logfile", m_Dir + "/redis.log"});
    // Waits up to 200 tries of 25 ms, about 5 s, for the port to answer PONG.
    for (int i = 0; i < 200; ++i) {
        if (RedisAnswers(m_Port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

void RedisServer::Kill() { m_Process.Stop(SIGKILL); }

bool RedisServer::Signal(int signal) { return m_Process.Running() && kill(m_Process.Pid(), signal) == 0; }

void ShutdownRedis(unsigned short port)
{
    Run({"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port), "shutdown", "nosave"});
    // Returns once the port stops answering, or after about 5 s.
    for (int i = 0; i < 200 && RedisAnswers(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

std::string RedisCli(const std::vector<std::string>& args, unsigned short port)
{
    std::vector<std::string> all{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    Run(all, &out);
    return out;
}

bool RedisAnswers(unsigned short port)
{
    std::string out;
    Run({"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port), "ping"}, &out);
    // True only when the output begins with PONG.
    return out.rfind("PONG", 0) == 0;
}

} // namespace TestSupport
