#pragma once
// Standard output into a file while it lives, so a test can look for log lines (Logger and
// MyPrintf lines). A failing test's own messages went into the capture too: they are shown on
// standard error when the capture ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace TestSupport {

class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        char path[] = "/tmp/qor-stdout-XXXXXX";
        m_Fd = mkstemp(path);
        m_Path = path;
        m_Saved = dup(STDOUT_FILENO);
        dup2(m_Fd, STDOUT_FILENO);
    }

    ~StdoutCapture()
    {
        Restore();
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "%s", Text().c_str());
        close(m_Fd);
        unlink(m_Path.c_str());
    }

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // What was written so far.
    std::string Text()
    {
        std::fflush(stdout);
        std::string text;
        char buffer[4096];
        ssize_t got;
        off_t offset = 0;
        while ((got = pread(m_Fd, buffer, sizeof(buffer), offset)) > 0) {
            text.append(buffer, static_cast<size_t>(got));
            offset += got;
        }
        return text;
    }

    // How often `needle` was written so far.
    size_t Count(const std::string& needle)
    {
        const std::string text = Text();
        size_t count = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
            ++count;
        return count;
    }

    // Standard output goes back to where it went before; the text stays readable.
    void Restore()
    {
        if (m_Saved >= 0) {
            std::fflush(stdout);
            dup2(m_Saved, STDOUT_FILENO);
            close(m_Saved);
            m_Saved = -1;
        }
    }

private:
    int m_Fd = -1;
    int m_Saved = -1;
    std::string m_Path;
};

} // namespace TestSupport
