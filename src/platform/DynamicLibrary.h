// A shared library loaded at run time, and the loader's facts about the running program.
//
// DynamicLibrary owns one loaded library and unloads it when it goes away. It works on C strings
// and allocates nothing through operator new, so the global allocator can use it while it sets
// itself up. A failed load or look-up leaves the Windows error the loader would have set as the
// calling thread's last OS error.
#pragma once

#include <cstddef>

namespace Platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    // Loads the library by name from the loader's normal search path; check isLoaded().
    explicit DynamicLibrary(const char* name);
    ~DynamicLibrary();

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads a library, unloading the one held before. False when it cannot be loaded.
    bool open(const char* name);
    // Unloads the library; the addresses taken from it become invalid.
    void close();
    bool isLoaded() const { return m_handle != nullptr; }

    // The address of an exported symbol, or null when the library lacks it.
    void* symbol(const char* name) const;

    // An exported function as a typed pointer, or null.
    template <typename Function>
    Function function(const char* name) const
    {
        return reinterpret_cast<Function>(symbol(name));
    }

private:
    void* m_handle = nullptr;
};

// Writes the running executable's full path, NUL-terminated, into buffer. Returns its length, or
// 0 (with the last OS error set) when it cannot be read or does not fit.
size_t moduleFileName(char* buffer, size_t size);

}  // namespace Platform
