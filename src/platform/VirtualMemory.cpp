/*
 * Wraps anonymous memory mappings and reads the page size, the per-process mapping limit and the
 * total memory from the kernel.
 */
#include "platform/VirtualMemory.h"

#include "platform/Errors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace Platform {

namespace {
// Used when max_map_count cannot be opened or holds no positive number.
constexpr size_t kDefaultMappingLimit = 65530;
}  // namespace

void* virtualAlloc(size_t size)
{
    // A zero size is refused with ERROR_INVALID_PARAMETER before mmap is called.
    if (size == 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) {
        setLastErrorFromErrno();
        return nullptr;
    }
    return address;
}

bool virtualFree(void* address, size_t size)
{
    // size must cover the mapping being released; munmap's errno becomes the last OS error.
    if (munmap(address, size) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    return true;
}

size_t pageSize()
{
    long size = sysconf(_SC_PAGESIZE);
    // 4096 is returned when sysconf reports no page size.
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

size_t mappingLimit()
{
    int fd = open("/proc/sys/vm/max_map_count", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kDefaultMappingLimit;
    char text[32];
    ssize_t n = read(fd, text, sizeof(text));
    ::close(fd);
    size_t limit = 0;
    bool digits = false;
    // Only the leading digits count: "65530\n" reads as 65530. A failed read gives a negative n,
    // so the loop does not run and the default is returned.
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        limit = limit * 10 + static_cast<size_t>(text[i] - '0');
        digits = true;
    }
    return digits && limit > 0 ? limit : kDefaultMappingLimit;
}

u64 memorySize()
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        setLastErrorFromErrno();
        return 0;
    }
    // RAM and swap are added together and scaled by mem_unit; a sysinfo failure returns 0 with the
    // last OS error set.
    return (static_cast<u64>(info.totalram) + info.totalswap) * info.mem_unit;
}

}  // namespace Platform
