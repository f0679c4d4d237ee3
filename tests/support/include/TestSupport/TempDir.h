#pragma once
// A fresh directory below /tmp for one test, removed with everything in it.

#include "TestSupport/TestProcess.h"

#include <stdlib.h>

#include <string>

namespace TestSupport {

class TempDir {
public:
    // `prefix` names the test's module in the directory's name ("/tmp/<prefix>-XXXXXX").
    explicit TempDir(const std::string& prefix = "qor-test")
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        m_Path = mkdtemp(&pattern[0]) != nullptr ? pattern : "";
    }
    ~TempDir()
    {
        if (!m_Path.empty())
            Run({"rm", "-rf", "--", m_Path});
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

} // namespace TestSupport
