// Test helper: a fresh folder below the suite's temporary folder (inside VELDRIN_ROOT when the
// tests run under scripts/test), removed with everything in it when the helper goes.
#pragma once

#include "platform/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace TestSupport {

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = Platform::tempFolder() + "/io-test.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            m_path = buf.data();
    }
    ~TempFolder()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

    // Writes a file below the folder and answers its full path.
    std::string write(const std::string& name, const std::string& content) const
    {
        std::string p = *this / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::string m_path;
};

}  // namespace TestSupport
