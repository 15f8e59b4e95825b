/*
 * Wraps a dlopen handle and maps loader failures onto Windows error numbers set as the last error.
 * open() always releases any held library first, so a failed open leaves the object empty.
 * symbol() resolves names only while a handle is held, and moduleFileName reads the running
 * executable's path from /proc/self/exe.
 */
#include "platform/DynamicLibrary.h"

#include "platform/Errors.h"

#include <dlfcn.h>
#include <unistd.h>

#include <utility>

namespace Platform {

namespace {
// The loader's Windows error numbers: no such module, no such entry point.
constexpr i32 kErrorModNotFound = 126;
constexpr i32 kErrorProcNotFound = 127;
}  // namespace

DynamicLibrary::DynamicLibrary(const char* name)
{
    open(name);
}

DynamicLibrary::~DynamicLibrary()
{
    close();
}

// The source is left null, so its destructor closes nothing.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept
{
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

bool DynamicLibrary::open(const char* name)
{
    close();
    if (name == nullptr || *name == '\0') {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // RTLD_NOW resolves every undefined symbol at load time, so a library with a missing
    // dependency fails here rather than at its first call. RTLD_LOCAL keeps its symbols out of
    // other libraries' lookups, and every failure is reported as 126.
    m_handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        setLastError(kErrorModNotFound);
        return false;
    }
    return true;
}

void DynamicLibrary::close()
{
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

void* DynamicLibrary::symbol(const char* name) const
{
    if (m_handle == nullptr || name == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* address = dlsym(m_handle, name);
    if (address == nullptr)
        setLastError(kErrorProcNotFound);
    return address;
}

size_t moduleFileName(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // readlink writes no terminating NUL and returns at most size bytes. Example: size 16 and a
    // 20-byte path return 16, which the next check refuses.
    ssize_t n = readlink("/proc/self/exe", buffer, size);
    if (n <= 0) {
        setLastErrorFromErrno();
        buffer[0] = '\0';
        return 0;
    }
    if (static_cast<size_t>(n) >= size) {
        // readlink does not say how long the whole path is; a cut path is no path.
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        buffer[0] = '\0';
        return 0;
    }
    buffer[n] = '\0';
    return static_cast<size_t>(n);
}

}  // namespace Platform
