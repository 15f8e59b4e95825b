#include "runtime/allocator/Allocator.h"

#include "platform/DynamicLibrary.h"
#include "platform/VirtualMemory.h"
#include "runtime/Types.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// Block layout, p being the pointer handed to the caller (aligned to 16, or to the alignment
// asked for):
//
//   base ... p-16           slack bytes kept free to reach a larger alignment (usually none)
//   p-16  u32 shift         bytes from base to the prefix (p-16)
//   p-12  u32 slack         bytes reserved for alignment
//   p-8   u32 front guard   0x01020304 with guard words, else unused
//   p-4   u32 size word     the requested size n
//   p     n bytes           the caller's data
//   p+n   u32 back guard    0x0F0E0D0C, with guard words only (unaligned)
//
// Total = slack + 16 + n (+ 4 with guard words). The free path recomputes it from the prefix and
// the guard setting, so it takes the same malloc-or-mapping choice as the allocation did.

namespace {

constexpr u32 kFrontGuard = 0x01020304;
constexpr u32 kBackGuard = 0x0F0E0D0C;
constexpr u8 kNewFill = 0xCC;
constexpr u8 kFreedFill = 0xDD;
constexpr size_t kPrefixSize = 16;
constexpr size_t kBackGuardSize = 4;
constexpr size_t kDefaultAlignment = 16;
// Larger alignments than this cannot be described by the prefix's 32-bit words.
constexpr size_t kMaxAlignment = size_t(1) << 30;
constexpr u64 kMaxRequest = 0xFFFFFFFFu;

// Blocks of this total size and more come from the system's virtual memory. Each such block is
// one mapping, and Linux caps a process's mappings (vm.max_map_count, 65530 by default): at this
// size alone 65530 live blocks, only 512 MiB, would make every further large block fail. The
// threshold is therefore raised so that the mappings of large blocks cannot pass half the cap
// before their memory exceeds the machine's memory; the other half is left to the libraries,
// thread stacks and the C runtime's own heap.
constexpr size_t kMinLargeBlock = 8192;
// Used when the machine's memory cannot be read.
constexpr size_t kFallbackLargeBlock = size_t(1) << 20;

using ReportAllocFn = int (*)(void*, unsigned);
using ReportDeallocFn = void (*)(void*);
using SetDumpFilePrefixFn = int (*)(const char*);
using DumpReportFn = void (*)();

struct TrackerHooks {
    ReportAllocFn reportAlloc = nullptr;
    ReportDeallocFn reportDealloc = nullptr;
    SetDumpFilePrefixFn setDumpFilePrefix = nullptr;
    DumpReportFn dumpReport = nullptr;
};

enum : int { kNotStarted = 0, kDone = 1 };

// Everything here is constant-initialised, so the first allocation may come at any point of the
// programs' static initialisation.
std::atomic<int> s_state{kNotStarted};
std::mutex s_initLock;
thread_local bool t_initialising = false;

bool s_fill = false;
bool s_guardWords = true;
size_t s_largeBlock = kMinLargeBlock;
TrackerHooks s_hooks;

// The tracker library stays loaded for the rest of the process: blocks are freed, and so
// reported, until the very end. Its owner is built in place and never destroyed.
alignas(Platform::DynamicLibrary) unsigned char s_trackerStorage[sizeof(Platform::DynamicLibrary)];

bool equalsIgnoringCase(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char ca = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 'a' + 'A') : *a;
        char cb = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 'a' + 'A') : *b;
        if (ca != cb)
            return false;
    }
    return *a == *b;
}

// A switch's value: on for "YES", "TRUE" or "1", off for anything else, the default when unset.
bool readSwitch(const char* name, bool defaultValue)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return defaultValue;
    return equalsIgnoringCase(value, "YES") || equalsIgnoringCase(value, "TRUE") || equalsIgnoringCase(value, "1");
}

size_t largeBlockThreshold()
{
    const size_t page = Platform::pageSize();
    const u64 memory = Platform::memorySize();
    const u64 mappings = std::max<u64>(Platform::mappingLimit() / 2, 1);
    u64 threshold = memory == 0 ? kFallbackLargeBlock : (memory + mappings - 1) / mappings;
    threshold = (threshold + page - 1) / page * page;
    return static_cast<size_t>(std::max<u64>(threshold, kMinLargeBlock));
}

void exitReport()
{
    allocatorDumpReport();
}

// The report prefix: the program's full path without its extension. Only a '.' in the file name
// starts an extension; one in a folder name does not.
void dumpFilePrefix(char* buffer, size_t size)
{
    if (Platform::moduleFileName(buffer, size) == 0) {
        buffer[0] = '\0';
        return;
    }
    char* slash = std::strrchr(buffer, '/');
    char* dot = std::strrchr(buffer, '.');
    if (dot != nullptr && (slash == nullptr || dot > slash + 1))
        *dot = '\0';
}

void loadTracker()
{
    auto* library = new (s_trackerStorage) Platform::DynamicLibrary(kAllocationTrackerLibrary);
    if (!library->isLoaded())
        return;
    TrackerHooks hooks;
    hooks.reportAlloc = library->function<ReportAllocFn>("reportAlloc");
    hooks.reportDealloc = library->function<ReportDeallocFn>("reportDealloc");
    hooks.setDumpFilePrefix = library->function<SetDumpFilePrefixFn>("setDumpFilePrefix");
    hooks.dumpReport = library->function<DumpReportFn>("dumpReport");
    if (hooks.reportAlloc == nullptr || hooks.reportDealloc == nullptr || hooks.setDumpFilePrefix == nullptr
        || hooks.dumpReport == nullptr) {
        library->close();
        return;
    }
    s_hooks = hooks;
    char prefix[4096];
    dumpFilePrefix(prefix, sizeof(prefix));
    s_hooks.setDumpFilePrefix(prefix);
}

inline void ensureInitialised()
{
    if (s_state.load(std::memory_order_acquire) != kDone)
        initAllocator();
}

[[noreturn]] void guardDamaged(const char* text)
{
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

inline u32 readWord(const u8* at)
{
    u32 value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

inline void writeWord(u8* at, u32 value)
{
    std::memcpy(at, &value, sizeof(value));
}

inline size_t blockTotal(size_t slack, size_t size)
{
    return slack + kPrefixSize + size + (s_guardWords ? kBackGuardSize : 0);
}

void* allocateBlock(size_t size, size_t alignment)
{
    ensureInitialised();
    alignment = std::max(alignment, kDefaultAlignment);
    if (size > kMaxRequest || alignment > kMaxAlignment || (alignment & (alignment - 1)) != 0) {
        if (s_hooks.dumpReport != nullptr)
            s_hooks.dumpReport();
        return nullptr;
    }
    const size_t slack = alignment > kDefaultAlignment ? alignment - kDefaultAlignment : 0;
    const size_t total = blockTotal(slack, size);
    void* base = total >= s_largeBlock ? Platform::virtualAlloc(total) : std::malloc(total);
    if (base == nullptr) {
        if (s_hooks.dumpReport != nullptr)
            s_hooks.dumpReport();
        return nullptr;
    }
    auto* start = static_cast<u8*>(base);
    // malloc and the system both give at least 16-byte alignment, so the 16-byte prefix keeps
    // the caller's bytes on 16; a larger alignment moves the prefix up within the slack.
    auto userAddress = reinterpret_cast<uintptr_t>(start) + kPrefixSize;
    userAddress = (userAddress + alignment - 1) & ~(uintptr_t(alignment) - 1);
    u8* user = reinterpret_cast<u8*>(userAddress);
    u8* prefix = user - kPrefixSize;
    writeWord(prefix, static_cast<u32>(prefix - start));
    writeWord(prefix + 4, static_cast<u32>(slack));
    writeWord(prefix + 8, s_guardWords ? kFrontGuard : 0);
    writeWord(prefix + 12, static_cast<u32>(size));
    if (s_fill)
        std::memset(user, kNewFill, size);
    if (s_guardWords)
        writeWord(user + size, kBackGuard);
    if (s_hooks.reportAlloc != nullptr)
        s_hooks.reportAlloc(user, static_cast<unsigned>(size));
    return user;
}

}  // namespace

void initAllocator()
{
    if (s_state.load(std::memory_order_acquire) == kDone)
        return;
    // Loading the tracker runs its start-up code, which may allocate: such allocations on this
    // thread go ahead with the settings already fixed and without the tracker.
    if (t_initialising)
        return;
    std::lock_guard<std::mutex> lock(s_initLock);
    if (s_state.load(std::memory_order_relaxed) == kDone)
        return;
    t_initialising = true;
    s_fill = readSwitch("ALLOCFILL", false);
    s_guardWords = readSwitch("ALLOCSIGNATURE", true);
    s_largeBlock = largeBlockThreshold();
    std::atexit(exitReport);
    if (readSwitch("HEAPWARDEN", false))
        loadTracker();
    t_initialising = false;
    s_state.store(kDone, std::memory_order_release);
}

void* guardedAlloc(size_t size)
{
    return allocateBlock(size, kDefaultAlignment);
}

void guardedFree(void* block)
{
    if (block == nullptr)
        return;
    ensureInitialised();
    u8* user = static_cast<u8*>(block);
    u8* prefix = user - kPrefixSize;
    const u32 shift = readWord(prefix);
    const u32 slack = readWord(prefix + 4);
    if (s_guardWords && (readWord(prefix + 8) != kFrontGuard || shift > slack))
        guardDamaged("Buffer overflow(front)");
    const u32 size = readWord(prefix + 12);
    if (s_guardWords && readWord(user + size) != kBackGuard)
        guardDamaged("Buffer overflow(back)");
    if (s_fill)
        std::memset(user, kFreedFill, size);
    if (s_hooks.reportDealloc != nullptr)
        s_hooks.reportDealloc(user);
    u8* base = prefix - shift;
    const size_t total = blockTotal(slack, size);
    if (total >= s_largeBlock)
        Platform::virtualFree(base, total);
    else
        std::free(base);
}

void allocatorDumpReport()
{
    ensureInitialised();
    if (s_hooks.dumpReport != nullptr)
        s_hooks.dumpReport();
}

int allocatorSetDumpFilePrefix(const char* prefix)
{
    ensureInitialised();
    if (s_hooks.setDumpFilePrefix == nullptr)
        return 0;
    return s_hooks.setDumpFilePrefix(prefix);
}

AllocatorSettings allocatorSettings()
{
    ensureInitialised();
    AllocatorSettings settings;
    settings.fill = s_fill;
    settings.guardWords = s_guardWords;
    settings.tracker = s_hooks.dumpReport != nullptr;
    settings.largeBlockThreshold = s_largeBlock;
    return settings;
}

// The replaced global operators. Every form goes through the same block layout, so a block may
// be freed by any delete that matches its new.

namespace {

void* allocateOrThrow(size_t size, size_t alignment)
{
    void* block = allocateBlock(size, alignment);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(size_t size)
{
    return allocateOrThrow(size, kDefaultAlignment);
}

void* operator new[](size_t size)
{
    return allocateOrThrow(size, kDefaultAlignment);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return allocateBlock(size, kDefaultAlignment);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return allocateBlock(size, kDefaultAlignment);
}

void* operator new(size_t size, std::align_val_t alignment)
{
    return allocateOrThrow(size, static_cast<size_t>(alignment));
}

void* operator new[](size_t size, std::align_val_t alignment)
{
    return allocateOrThrow(size, static_cast<size_t>(alignment));
}

void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateBlock(size, static_cast<size_t>(alignment));
}

void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateBlock(size, static_cast<size_t>(alignment));
}

void operator delete(void* block) noexcept
{
    guardedFree(block);
}

void operator delete[](void* block) noexcept
{
    guardedFree(block);
}

void operator delete(void* block, size_t) noexcept
{
    guardedFree(block);
}

void operator delete[](void* block, size_t) noexcept
{
    guardedFree(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    guardedFree(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    guardedFree(block);
}

void operator delete(void* block, std::align_val_t) noexcept
{
    guardedFree(block);
}

void operator delete[](void* block, std::align_val_t) noexcept
{
    guardedFree(block);
}

void operator delete(void* block, size_t, std::align_val_t) noexcept
{
    guardedFree(block);
}

void operator delete[](void* block, size_t, std::align_val_t) noexcept
{
    guardedFree(block);
}

void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    guardedFree(block);
}

void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    guardedFree(block);
}
