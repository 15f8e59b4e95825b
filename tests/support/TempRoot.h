// Test helper: points VELDRIN_ROOT at a fresh temporary folder for its lifetime, so that every
// folder, named object and state file the code under test makes is the test's own; restores
// the previous value and removes the folder afterwards.
#pragma once

#include "support/EnvironmentGuard.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace TestSupport {

class TempRoot {
public:
    explicit TempRoot(const std::string& label = "root")
        : m_variable("VELDRIN_ROOT", EnvironmentGuard::current("VELDRIN_ROOT"))
    {
        const std::optional<std::string>& old = m_variable.previous();
        const std::filesystem::path base =
            old && !old->empty() ? std::filesystem::path(*old) : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(base);
        std::string templ = (base / (label + "-XXXXXX")).string();
        if (mkdtemp(templ.data()))
            m_path = templ;
        m_variable.set(m_path);
    }
    ~TempRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return m_path; }

private:
    EnvironmentGuard m_variable;
    std::string m_path;
};

}  // namespace TestSupport
