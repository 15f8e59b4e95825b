// A small program linked with the guarded allocator. The allocator tests start it in a process
// of its own, with the environment switches they want, and read what it prints and how it ends.
#include "platform/VirtualMemory.h"
#include "runtime/allocator/Allocator.h"

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Views any pointer as raw bytes so printHex and layout can read the allocator's header and guard
// words one byte at a time.
const unsigned char* bytesOf(const void* p)
{
    return static_cast<const unsigned char*>(p);
}

// Prints the label and then n bytes as one run of two-digit hex with no separators, so a test can
// match a whole header as a single token.
void printHex(const char* label, const void* p, size_t n)
{
    std::printf("%s ", label);
    for (size_t i = 0; i < n; ++i)
        std::printf("%02x", bytesOf(p)[i]);
    std::printf("\n");
}

// Checks the address only, so a null pointer counts as aligned to every alignment.
bool aligned(const void* p, size_t alignment)
{
    return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

// Keeps the compiler from seeing the out-of-bounds writes the overrun commands make on purpose.
char* launder(char* p)
{
    asm volatile("" : "+r"(p));
    return p;
}

// Prints the allocator's active switches together with the platform's mapping limit and memory
// size, so a test can confirm how the environment configured this process.
int settings()
{
    AllocatorSettings s = allocatorSettings();
    std::printf("fill=%d guards=%d tracker=%d threshold=%zu limit=%zu memory=%llu\n", s.fill, s.guardWords,
                s.tracker, s.largeBlockThreshold, Platform::mappingLimit(),
                static_cast<unsigned long long>(Platform::memorySize()));
    return 0;
}

// The block's prefix, its first byte value (or "mixed"), and the back guard when guards are on.
int layout(size_t n)
{
    // Reads the 16 bytes just before the block, which the probe treats as the allocator's prefix,
    // and, when guards are on, the 4 bytes just past its end.
    char* p = new char[n];
    printHex("prefix", p - 16, 16);
    bool same = true;
    // Starts at index 1 because index 0 is the reference byte; for n of 0 or 1 the loop does not
    // run, and the n > 0 test below sends size 0 to "mixed".
    for (size_t i = 1; i < n; ++i)
        same = same && p[i] == p[0];
    if (n > 0 && same)
        std::printf("fill %02x\n", bytesOf(p)[0]);
    else
        std::printf("fill mixed\n");
    if (allocatorSettings().guardWords)
        printHex("back", p + n, 4);
    std::printf("aligned %d\n", aligned(p, 16));
    delete[] p;
    return 0;
}

int overrunBack(size_t n)
{
    // Writes one byte just past the end, onto the back guard when guards are on; "survived" is
    // printed only if delete[] lets the process go on.
    char* p = launder(new char[n]);
    p[n] = 'x';
    delete[] p;
    std::printf("survived\n");
    return 0;
}

int overrunFront()
{
    char* p = launder(new char[32]);
    // Writes 8 bytes before the block, inside the 16-byte prefix that layout reads.
    p[-8] = 'x';
    delete[] p;
    std::printf("survived\n");
    return 0;
}

int overrunAligned()
{
    // Over-aligned blocks take another path through the allocator, so this checks that a back
    // overrun is still caught on it.
    char* p = launder(static_cast<char*>(operator new(100, std::align_val_t(64))));
    p[100] = 'x';
    operator delete(p, std::align_val_t(64));
    std::printf("survived\n");
    return 0;
}

int zero()
{
    char* a = launder(new char[0]);
    char* b = launder(new char[0]);
    void* c = launder(static_cast<char*>(operator new(0)));
    void* d = launder(static_cast<char*>(operator new(0, std::nothrow)));
    bool nonNull = a && b && c && d;
    // Compares only some pairs; a and c, and b and d, are the cross pairs checked between new[]
    // and operator new.
    bool distinct = a != b && static_cast<void*>(a) != c && c != d && static_cast<void*>(b) != d;
    std::printf("nonnull %d distinct %d aligned %d\n", nonNull, distinct, aligned(a, 16) && aligned(c, 16));
    delete[] a;
    delete[] b;
    operator delete(c);
    operator delete(d);
    return 0;
}

int refuse()
{
    // Asks for 4 GiB, SIZE_MAX and SIZE_MAX - 8; the last two leave no room for a header, and each
    // size is tried once with the throwing form and once with nothrow.
    const size_t sizes[] = {size_t(1) << 32, SIZE_MAX, SIZE_MAX - 8};
    for (size_t size : sizes) {
        try {
            void* p = operator new(size);
            std::printf("granted %zu\n", size);
            operator delete(p);
        } catch (const std::bad_alloc&) {
            std::printf("refused %zu\n", size);
        }
        std::printf("nothrow %s\n", operator new(size, std::nothrow) == nullptr ? "null" : "granted");
    }
    return 0;
}

struct alignas(64) Line {
    char bytes[64];
};

int alignedBlocks()
{
    const size_t threshold = allocatorSettings().largeBlockThreshold;
    const size_t alignments[] = {1, 8, 16, 32, 64, 4096, 65536};
    const size_t sizes[] = {0, 1, 100, threshold};
    int bad = 0;
    for (size_t alignment : alignments) {
        for (size_t size : sizes) {
            // Of the listed alignments only 1 is odd, so the array forms are tried only at
            // alignment 1, with the sizes 0, 1, 100 and the threshold.
            const bool array = alignment % 2 != 0;
            auto* p = static_cast<char*>(array ? operator new[](size, std::align_val_t(alignment))
                                               : operator new(size, std::align_val_t(alignment)));
            // Alignments below 16 are still expected to give 16-byte blocks: alignment 8 is
            // checked against 16.
            if (!aligned(p, alignment < 16 ? 16 : alignment)) {
                std::printf("misaligned %zu %zu\n", alignment, size);
                ++bad;
            }
            std::memset(p, 0x5A, size);
            if (array)
                operator delete[](p, std::align_val_t(alignment));
            else
                operator delete(p, size, std::align_val_t(alignment));
        }
    }
    Line* lines = new Line[3];
    if (!aligned(lines, 64)) {
        std::printf("misaligned array\n");
        ++bad;
    }
    delete[] lines;
    // 48 is not a power of two; the line reports whether the nothrow form returned null or a
    // block.
    auto* odd = operator new(16, std::align_val_t(48), std::nothrow);
    std::printf("odd-alignment %s\n", odd == nullptr ? "null" : "granted");
    std::printf("aligned-blocks %s\n", bad == 0 ? "ok" : "bad");
    return 0;
}

// Blocks just below, at and well above the large-block threshold, every byte used.
int large()
{
    const AllocatorSettings s = allocatorSettings();
    // The 16-byte prefix, plus a 4-byte back guard when guards are on.
    const size_t overhead = s.guardWords ? 20 : 16;
    // With threshold T and 16 bytes overhead, the sizes are T-17, which gives T-1 bytes in all and
    // stays below T, then T-16, which reaches T exactly, then 3T+5.
    const size_t sizes[] = {s.largeBlockThreshold - overhead - 1, s.largeBlockThreshold - overhead,
                            s.largeBlockThreshold * 3 + 5};
    for (size_t size : sizes) {
        char* p = new char[size];
        // Counts a block as large when payload plus overhead reaches the threshold, and only then
        // requires its prefix at p - 16 to start on a page boundary.
        const bool fromSystem = size + overhead >= s.largeBlockThreshold;
        // Reads the first and last bytes before the memset below overwrites them; when fill is off
        // the check passes without reading.
        const bool filled = !s.fill || (p[0] == '\xCC' && p[size - 1] == '\xCC');
        std::memset(p, 0x33, size);
        std::printf("large %zu aligned %d page %d filled %d\n", size, aligned(p, 16),
                    !fromSystem || aligned(p - 16, Platform::pageSize()), filled);
        delete[] p;
    }
    return 0;
}

// Reports a tracked block, the prefix wrapper's result, and ends normally.
int track()
{
    char* p = new char[12345];
    p[0] = 1;
    std::printf("block %p\n", static_cast<void*>(p));
    delete[] p;
    std::printf("set-prefix %d\n", allocatorSetDumpFilePrefix("custom"));
    return 0;
}

// An allocation the system refuses, under an address-space limit.
int outOfMemory()
{
    // Caps the address space at 1 GiB, both soft and hard, so the 3 GiB request below can only
    // fail; a failed setrlimit prints "no-limit" and exits with 2.
    rlimit limit{size_t(1) << 30, size_t(1) << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        std::printf("no-limit\n");
        return 2;
    }
    const size_t size = size_t(3) << 30;
    std::printf("nothrow %s\n", operator new(size, std::nothrow) == nullptr ? "null" : "granted");
    try {
        char* p = launder(new char[size]);
        std::printf("granted\n");
        delete[] p;
    } catch (const std::bad_alloc& e) {
        std::printf("bad_alloc\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const char* command = argv[1];
    const size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    // Unbuffered output makes every line printed before a guard check ends the process reach the
    // reading test.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (std::strcmp(command, "settings") == 0)
        return settings();
    if (std::strcmp(command, "layout") == 0)
        return layout(n);
    if (std::strcmp(command, "overrun-back") == 0)
        return overrunBack(n);
    if (std::strcmp(command, "overrun-front") == 0)
        return overrunFront();
    if (std::strcmp(command, "overrun-aligned") == 0)
        return overrunAligned();
    if (std::strcmp(command, "zero") == 0)
        return zero();
    if (std::strcmp(command, "refuse") == 0)
        return refuse();
    if (std::strcmp(command, "aligned") == 0)
        return alignedBlocks();
    if (std::strcmp(command, "large") == 0)
        return large();
    if (std::strcmp(command, "track") == 0)
        return track();
    if (std::strcmp(command, "oom") == 0)
        return outOfMemory();
    // Both a missing command and an unknown command end with status 2, the same as the no-limit
    // case in outOfMemory.
    return 2;
}
