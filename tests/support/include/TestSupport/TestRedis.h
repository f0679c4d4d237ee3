#pragma once
// A private redis-server for tests that stop and restart it. Tests labelled REDIS already
// have one on 127.0.0.1:6379 (started by tests/support/isolate); this class is for tests that
// need to control its life, and for talking to it with redis-cli.
#include "TestSupport/TestProcess.h"
#include <string>
#include <vector>

namespace TestSupport {

class RedisServer {
public:
    explicit RedisServer(unsigned short port = 6379);
    ~RedisServer();
    bool Start();      // starts and waits until it answers PING
    void Kill();       // SIGKILL, as a crash would
    bool Signal(int signal);  // SIGSTOP freezes it (its kernel still accepts connections), SIGCONT thaws it
    unsigned short Port() const { return m_Port; }

private:
    unsigned short m_Port;
    std::string m_Dir;
    Process m_Process;
};

// Stops whatever redis-server listens on 127.0.0.1:port (the one isolate started, say).
void ShutdownRedis(unsigned short port = 6379);
// Runs redis-cli against 127.0.0.1:port with the given arguments; returns its output.
std::string RedisCli(const std::vector<std::string>& args, unsigned short port = 6379);
// True when a redis-server answers PING on 127.0.0.1:port.
bool RedisAnswers(unsigned short port = 6379);

} // namespace TestSupport
