// Helpers shared by the fuzz targets: a private folder for the readers that take a file, and a
// stop that libFuzzer reports as a crash when a property of the round trip does not hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace FuzzSupport {

// One folder per process below the temporary folder; VELDRIN_ROOT points there too, so that
// the registry and every other state file the code under test makes stay inside it.
inline const std::string& folder()
{
    static const std::string path = [] {
        std::string pattern = "/tmp/veldrin-fuzz.XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        setenv("VELDRIN_ROOT", pattern.c_str(), 1);
        return pattern;
    }();
    return path;
}

inline std::string text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// Writes the bytes to a file of that name in the folder and answers its path.
inline std::string writeInput(const std::string& name, const uint8_t* data, size_t size)
{
    const std::string path = folder() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

[[noreturn]] inline void broken(const char* property)
{
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

}  // namespace FuzzSupport
