// The README's worked examples, read from README.md at run time and run as a reader would run
// them, so that the README cannot drift from what the server does.
//
// The README marks its blocks with HTML comments a reader does not see: "<!-- example: NAME -->"
// opens the blocks of an example (up to "<!-- /example -->", the next marker or the next "## "
// heading), and the blocks of "common" (shell functions, the namespace, the interface records)
// come first in every example. Inside an example:
//  - a ```sh block is run in one shell that lives for the whole example (functions, background
//    jobs and `wait` carry over from block to block, as in a terminal), under `set -e`, so a
//    failing command (a record protoc refuses, a receiver that gets nothing) fails the case;
//  - a ```text block right after a ```sh block is what that block prints: every line of it must
//    be among the lines printed (a run of digits stands for any number, "..." for lines left
//    out); a block that starts no background job is run again until it does or time runs out;
//  - a ```text block after "<!-- server prints -->" holds lines the server prints on its console.
//
// The README's machine is played by namespaces of this test: the test's own network namespace
// (with the redis-server the harness starts on 127.0.0.1) is the gateway's namespace "gw", named
// by `ip netns attach` where the README adds it, and a fresh namespace stands for the machine
// outside it, where every block runs. The server comes from the build tree where the README
// starts scripts/run-server.sh. Namespace names and /tmp are made private to the test.
//
// After its blocks, every transport stream or FLV file the example left in its /tmp must hold
// at least a second of decodable video: a route that carried nothing fails the case.

#include "E2eSupport.h"
#include "ServerTestSupport.h"

#include "QorStreams.h"

#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
using ServerTest::WaitFor;

std::string SourceDir()
{
    return ServerTest::Env("QOR_SOURCE_DIR");
}

std::string BinaryDir()
{
    return ServerTest::Env("QOR_BINARY_DIR");
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        lines.push_back(line);
    }
    return lines;
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
    {
        return "";
    }
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// One fenced block of the README: its info string's language, its text, and for a text block
// whether it holds console lines of the server.
struct Block_t
{
    std::string language;
    std::string text;
    bool serverPrints = false;
    int line = 0; // where it starts in README.md
};

typedef std::map<std::string, std::vector<Block_t>> Examples_t;

// The examples of README.md by name, each with its blocks in order ("common" among them).
Examples_t ParseExamples(const std::string& readme)
{
    Examples_t examples;
    const std::vector<std::string> lines = Lines(readme);
    const std::regex open("^<!-- example: ([a-z0-9-]+) -->$");
    std::string current;
    bool serverPrints = false;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        std::smatch match;
        if (std::regex_match(lines[i], match, open))
        {
            current = match[1];
            examples[current];
            continue;
        }
        if (lines[i] == "<!-- /example -->" || lines[i].compare(0, 3, "## ") == 0)
        {
            current.clear();
            continue;
        }
        if (lines[i] == "<!-- server prints -->")
        {
            serverPrints = true;
            continue;
        }
        if (lines[i].compare(0, 3, "```") != 0)
        {
            continue;
        }
        Block_t block;
        block.language = Trim(lines[i].substr(3));
        block.line = static_cast<int>(i + 1);
        block.serverPrints = serverPrints;
        serverPrints = false;
        for (++i; i < lines.size() && lines[i].compare(0, 3, "```") != 0; ++i)
        {
            block.text += lines[i] + "\n";
        }
        if (!current.empty())
        {
            examples[current].push_back(block);
        }
    }
    return examples;
}

// A line of expected output as a pattern: digits stand for any number.
std::regex LinePattern(const std::string& line)
{
    std::string pattern;
    const std::string special = "\\^$.|?*+()[]{}";
    for (size_t i = 0; i < line.size(); ++i)
    {
        if (isdigit(static_cast<unsigned char>(line[i])))
        {
            while (i + 1 < line.size() && isdigit(static_cast<unsigned char>(line[i + 1])))
            {
                ++i;
            }
            pattern += "[0-9]+";
            continue;
        }
        if (special.find(line[i]) != std::string::npos)
        {
            pattern += '\\';
        }
        pattern += line[i];
    }
    return std::regex(pattern);
}

// The expected lines that `output` lacks ("..." and empty lines expect nothing). With `whole`,
// a line must be a whole line of the output (trimmed); else a part of one.
std::vector<std::string> Missing(const std::string& expected, const std::string& output, bool whole)
{
    std::vector<std::string> got;
    for (const std::string& line : Lines(output))
    {
        got.push_back(Trim(line));
    }
    std::vector<std::string> missing;
    for (const std::string& raw : Lines(expected))
    {
        const std::string line = Trim(raw);
        if (line.empty() || line == "...")
        {
            continue;
        }
        const std::regex pattern = LinePattern(line);
        bool found = false;
        for (const std::string& candidate : got)
        {
            if (whole ? std::regex_match(candidate, pattern) : std::regex_search(candidate, pattern))
            {
                found = true;
                break;
            }
        }
        if (!found)
        {
            missing.push_back(line);
        }
    }
    return missing;
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A shell that lives for one example, in the outside namespace, in a process group of its own
// (so that the background jobs it starts end with it). Blocks are written to its standard input
// as a terminal would take them; each block's output goes to a file of its own.
class ExampleShell
{
public:
    ExampleShell(const std::string& ns, const std::string& dir, const std::vector<std::string>& environment)
        : m_Dir(dir)
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
        {
            return;
        }
        const std::string log = m_Dir + "/.shell.log";
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            env.push_back(*entry);
        }
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (std::string& entry : env)
        {
            envp.push_back(&entry[0]);
        }
        envp.push_back(nullptr);
        const std::vector<std::string> args = {"/usr/sbin/ip", "netns", "exec", ns, "/bin/bash", "--noprofile",
                                               "--norc"};
        std::vector<char*> argv;
        for (const std::string& arg : args)
        {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        const std::string top = SourceDir();
        m_Pid = fork();
        if (m_Pid == 0)
        {
            setpgid(0, 0);
            dup2(pipeFds[0], 0);
            close(pipeFds[0]);
            close(pipeFds[1]);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            if (chdir(top.c_str()) != 0)
            {
                _exit(126);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(pipeFds[0]);
        m_In = pipeFds[1];
        Write("set -e\n");
    }
    ~ExampleShell()
    {
        if (m_In >= 0)
        {
            close(m_In);
        }
        if (m_Pid > 0)
        {
            kill(-m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
    }
    ExampleShell(const ExampleShell&) = delete;
    ExampleShell& operator=(const ExampleShell&) = delete;

    // Runs a block; false (with its output in *output) when the shell ended on it. A `tolerant`
    // block does not end the shell when one of its commands fails.
    bool Run(const std::string& block, bool tolerant, std::string* output, int timeoutMs = 120000)
    {
        const std::string id = std::to_string(++m_Blocks);
        const std::string out = m_Dir + "/.block" + id + ".out";
        const std::string done = m_Dir + "/.block" + id + ".done";
        std::string text;
        if (tolerant)
        {
            text = "set +e\n{\n" + block + "\n} > " + out + " 2>&1\nset -e\n";
        }
        else
        {
            text = "{\n" + block + "\n} > " + out + " 2>&1\n";
        }
        text += ": > " + done + "\n";
        Write(text);
        bool ended = false;
        const bool finished = WaitFor([&] {
            if (access(done.c_str(), F_OK) == 0)
            {
                return true;
            }
            int status = 0;
            if (waitpid(m_Pid, &status, WNOHANG) == m_Pid)
            {
                m_Pid = -1;
                ended = true;
                return true;
            }
            return false;
        }, timeoutMs);
        *output = ReadText(out);
        if (!finished)
        {
            *output += "\n(still running after " + std::to_string(timeoutMs) + " ms)";
        }
        return finished && !ended;
    }

    std::string Log() const
    {
        return ReadText(m_Dir + "/.shell.log");
    }

private:
    void Write(const std::string& text)
    {
        size_t written = 0;
        while (written < text.size())
        {
            const ssize_t n = write(m_In, text.data() + written, text.size() - written);
            if (n <= 0)
            {
                return;
            }
            written += static_cast<size_t>(n);
        }
    }

    std::string m_Dir;
    pid_t m_Pid = -1;
    int m_In = -1;
    int m_Blocks = 0;
};

class ReadmeExamples : public E2e::GatewayTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        Flush();
        char pattern[] = "/tmp/qor-readme-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_Tmp = pattern;
        const std::string tag = std::to_string(getpid());
        m_GwNs = "qrgw" + tag;
        m_OutNs = "qrout" + tag;
        ASSERT_EQ(0, TestSupport::Run({"ip", "netns", "add", m_OutNs}));
        ASSERT_EQ(0, TestSupport::Run({"ip", "netns", "exec", m_OutNs, "ip", "link", "set", "lo", "up"}));
        m_Examples = ParseExamples(ReadText(SourceDir() + "/README.md"));
    }

    void TearDown() override
    {
        m_pShell.reset();
        StopGateway();
        TestSupport::Run({"ip", "netns", "del", m_OutNs});
        TestSupport::Run({"ip", "netns", "del", m_GwNs});
        if (!m_Tmp.empty())
        {
            TestSupport::Run({"rm", "-rf", m_Tmp});
        }
    }

    // A README block with this test's names: the namespaces, /tmp and the build tree.
    std::string Localize(std::string text) const
    {
        text = std::regex_replace(text, std::regex("ip netns add gw\\b"),
                                  "ip netns attach " + m_GwNs + " " + std::to_string(getpid()));
        text = std::regex_replace(text, std::regex("\\bnetns (exec )?gw\\b"), "netns $1" + m_GwNs);
        text = Replace(text, "/tmp/", m_Tmp + "/");
        text = Replace(text, "build/bin/", BinaryDir() + "/bin/");
        return text;
    }

    std::vector<std::string> Environment() const
    {
        return {"NDI_STANDIN_DIR=" + m_Tmp + "/.ndi", "QOR_MEDIA_PATH=" + m_Tmp + "/.media",
                "QOR_OUTPUT_TIMEOUT_US=10000000"};
    }

    long Elapsed() const
    {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - m_Start)
                                     .count());
    }

    static bool StartsJobs(const std::string& block)
    {
        return std::regex_search(block, std::regex("&\\s*(#.*)?$", std::regex::multiline));
    }

    // Runs the common blocks and then the example's, as the comment at the top says.
    void RunExample(const std::string& name)
    {
        ASSERT_EQ(1u, m_Examples.count(name)) << "README.md has no example \"" << name << "\"";
        std::vector<Block_t> blocks = m_Examples["common"];
        const std::vector<Block_t>& own = m_Examples[name];
        blocks.insert(blocks.end(), own.begin(), own.end());
        mkdir((m_Tmp + "/.ndi").c_str(), 0700);
        mkdir((m_Tmp + "/.media").c_str(), 0755);
        m_pShell.reset(new ExampleShell(m_OutNs, m_Tmp, Environment()));

        for (size_t i = 0; i < blocks.size(); ++i)
        {
            const Block_t& block = blocks[i];
            // Where the time goes, for a case that nears its bound.
            std::cerr << "README.md:" << block.line << " at " << Elapsed() << " ms" << std::endl;
            if (block.language == "text")
            {
                if (block.serverPrints)
                {
                    std::vector<std::string> missing;
                    const bool printed = WaitFor([&] {
                        missing = Missing(block.text, m_Gateway.Out() + m_Gateway.Err(), false);
                        return missing.empty();
                    }, 60000);
                    ASSERT_TRUE(printed) << "README.md:" << block.line << ": the server did not print \""
                                         << missing.front() << "\"\n" << m_Gateway.Out() << m_Gateway.Err();
                }
                continue;
            }
            if (block.language != "sh")
            {
                continue;
            }
            const std::string text = Localize(block.text);
            if (text.find("scripts/run-server.sh") != std::string::npos)
            {
                // The server of the build tree, in this namespace, on the harness's redis-server.
                ASSERT_TRUE(m_Gateway.Start({QOR_E2E_SERVER}, Environment()));
                continue;
            }
            const Block_t* expected = nullptr;
            if (i + 1 < blocks.size() && blocks[i + 1].language == "text" && !blocks[i + 1].serverPrints)
            {
                expected = &blocks[i + 1];
            }
            std::string output;
            if (expected == nullptr)
            {
                ASSERT_TRUE(m_pShell->Run(text, false, &output))
                    << "README.md:" << block.line << ": the block failed:\n" << text << "\n--- it printed:\n"
                    << output << "\n--- shell:\n" << m_pShell->Log() << "\n--- server:\n" << m_Gateway.Out();
                continue;
            }
            std::vector<std::string> missing;
            if (StartsJobs(text))
            {
                ASSERT_TRUE(m_pShell->Run(text, false, &output))
                    << "README.md:" << block.line << ": the block failed:\n" << text << "\n--- it printed:\n"
                    << output << "\n--- shell:\n" << m_pShell->Log() << "\n--- server:\n" << m_Gateway.Out();
                missing = Missing(expected->text, output, true);
            }
            else
            {
                WaitFor([&] {
                    m_pShell->Run(text, true, &output);
                    missing = Missing(expected->text, output, true);
                    return missing.empty();
                }, 60000);
            }
            ASSERT_TRUE(missing.empty()) << "README.md:" << expected->line << ": \"" << missing.front()
                                         << "\" is not in what the block printed:\n" << output
                                         << "\n--- server:\n" << m_Gateway.Out();
            ++i;
        }
        ExpectMediaInFiles();
    }

    // Every .ts and .flv file of the example's /tmp holds at least a second of video that decodes.
    void ExpectMediaInFiles()
    {
        DIR* dir = opendir(m_Tmp.c_str());
        ASSERT_NE(nullptr, dir);
        std::vector<std::string> files;
        for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir))
        {
            const std::string name = entry->d_name;
            if (std::regex_search(name, std::regex("\\.(ts|flv)$")))
            {
                files.push_back(m_Tmp + "/" + name);
            }
        }
        closedir(dir);
        for (const std::string& file : files)
        {
            std::string frames;
            TestSupport::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=nb_read_frames", "-of", "csv=p=0", file},
                             &frames);
            EXPECT_GE(std::atoi(frames.c_str()), 25) << file << " holds " << Trim(frames) << " frames of video";
        }
    }

    std::chrono::steady_clock::time_point m_Start = std::chrono::steady_clock::now();
    std::string m_Tmp;
    std::string m_GwNs;
    std::string m_OutNs;
    Examples_t m_Examples;
    std::unique_ptr<ExampleShell> m_pShell;
};

// The examples a case runs; README.md has these and no others.
const char* const EXAMPLES[] = {"srt-udp", "mpegip", "seamless", "rist", "zixi", "hls-pull", "rtsp", "rtmp", "ndi", "ipmx", "srt-ipmx", "failover", "analyser"};

class ReadmeExample : public ReadmeExamples, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(ReadmeExample, Runs)
{
    RunExample(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, ::testing::ValuesIn(EXAMPLES),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return Replace(info.param, "-", "_");
                         });

// Every example of README.md has its case, and the common part is there.
TEST(ReadmeText, EveryExampleHasACase)
{
    const Examples_t examples = ParseExamples(ReadText(SourceDir() + "/README.md"));
    std::set<std::string> named(std::begin(EXAMPLES), std::end(EXAMPLES));
    named.insert("common");
    std::set<std::string> found;
    for (const auto& example : examples)
    {
        found.insert(example.first);
        EXPECT_FALSE(example.second.empty()) << example.first << " has no blocks";
    }
    EXPECT_EQ(named, found);
}

// The README's table of streams is the server's: every stream with an event type, that type,
// and a .proto file that declares it (in its package).
TEST(ReadmeText, TheStreamTableIsTheServers)
{
    const std::string readme = ReadText(SourceDir() + "/README.md");
    const size_t begin = readme.find("<!-- stream table -->");
    const size_t end = readme.find("<!-- /stream table -->");
    ASSERT_NE(std::string::npos, begin);
    ASSERT_NE(std::string::npos, end);
    const std::regex row("^\\| \"(\\w+)\" \\| `([\\w.]+)` \\| `([\\w.-]+)` \\|");
    std::map<std::string, std::pair<std::string, std::string>> table;
    for (const std::string& line : Lines(readme.substr(begin, end - begin)))
    {
        std::smatch match;
        if (std::regex_search(line, match, row))
        {
            EXPECT_EQ(0u, table.count(match[1])) << match[1] << " is listed twice";
            table[match[1]] = {match[2], match[3]};
        }
    }
    std::set<std::string> streams;
    for (const QorWire::StreamInfo& info : QorWire::STREAM_TABLE)
    {
        if (info.eventType == nullptr)
        {
            continue;
        }
        streams.insert(info.name);
        auto found = table.find(info.name);
        ASSERT_NE(table.end(), found) << info.name << " is missing from the README's table";
        EXPECT_EQ(info.eventType, found->second.first) << info.name;
        const std::string proto = ReadText(SourceDir() + "/schema/" + found->second.second);
        std::smatch package;
        std::string prefix;
        if (std::regex_search(proto, package, std::regex("\\npackage (\\w+);")))
        {
            prefix = package[1].str() + ".";
        }
        const std::string type = info.eventType;
        ASSERT_EQ(0u, type.compare(0, prefix.size(), prefix)) << info.name << ": " << found->second.second
                                                              << " is of package " << prefix;
        EXPECT_TRUE(std::regex_search(proto, std::regex("\\nmessage " + type.substr(prefix.size()) + " \\{")))
            << found->second.second << " does not declare " << type;
    }
    EXPECT_EQ(streams.size(), table.size()) << "the README lists a stream the server does not have";
}
} // namespace
