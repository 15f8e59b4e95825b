// Test helper: points VELDRIN_ROOT at a fresh temporary folder for its lifetime, so that every
// folder, named object and state file the code under test makes is the test's own; restores
// the previous value and removes the folder afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace TestSupport {

class TempRoot {
public:
    explicit TempRoot(const std::string& label = "root")
    {
        const char* old = std::getenv("VELDRIN_ROOT");
        m_hadOld = old != nullptr;
        if (old)
            m_old = old;
        const std::filesystem::path base = old && *old ? std::filesystem::path(old) : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(base);
        std::string templ = (base / (label + "-XXXXXX")).string();
        if (mkdtemp(templ.data()))
            m_path = templ;
        setenv("VELDRIN_ROOT", m_path.c_str(), 1);
    }
    ~TempRoot()
    {
        if (m_hadOld)
            setenv("VELDRIN_ROOT", m_old.c_str(), 1);
        else
            unsetenv("VELDRIN_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return m_path; }

private:
    bool m_hadOld = false;
    std::string m_old;
    std::string m_path;
};

}  // namespace TestSupport
