// The guarded global allocator of the programs.
//
// Linked into a program, it replaces every form of the global operator new and operator delete.
// Each block carries a 16-byte prefix in front of the caller's bytes (so the caller's bytes stay
// aligned to 16), holding the requested size and, unless switched off, a front guard word; a
// back guard word follows the caller's bytes. Guards are checked when the block is freed, and a
// damaged guard ends the program. New and freed blocks can be filled with fixed bytes, large
// blocks come straight from the system's virtual memory, and an optional tracker library can be
// told about every allocation.
//
// Environment switches, read once at the first allocation ("YES", "TRUE" or "1" in any case turn
// one on, any other value turns it off, absence keeps the default):
//   ALLOCFILL       fill new blocks with 0xCC and freed blocks with 0xDD   (default off)
//   ALLOCSIGNATURE  guard words                                            (default on)
//   HEAPWARDEN      load the tracker library "libheapwarden.so"            (default off)
//
// The tracker, when loaded, must export these C functions and be safe on any thread:
//   int  reportAlloc(void* block, unsigned size)  after every allocation (result ignored)
//   void reportDealloc(void* block)               at every free, before the memory is released
//   int  setDumpFilePrefix(const char* prefix)    once at load: the program's path without extension
//   void dumpReport(void)                         when an allocation fails, and at process exit
// A tracker that lacks any of them is unloaded and not used.
#pragma once

#include <cstddef>

// The file name under which the tracker library is looked for.
inline constexpr const char* kAllocationTrackerLibrary = "libheapwarden.so";

// The settings the allocator runs with.
struct AllocatorSettings {
    bool fill = false;
    bool guardWords = true;
    bool tracker = false;              // the tracker library is loaded
    size_t largeBlockThreshold = 0;    // blocks of this many bytes or more, overhead included,
                                       // are mapped from the system one by one
};

// Decides the settings and loads the tracker; runs once, on the first allocation or the first
// call of the functions below.
void initAllocator();

// A block of size bytes aligned to 16, or null when it cannot be had (the tracker has then been
// asked for its report). A size of 0 gives a block of its own. Sizes above 4 GiB - 1 do not fit
// the block's size word and are refused.
void* guardedAlloc(size_t size);

// Frees a block from guardedAlloc; null does nothing. A damaged guard word is reported on the
// standard error stream as "Buffer overflow(front)" or "Buffer overflow(back)" and the program
// aborts without touching the block.
void guardedFree(void* block);

// Asks the tracker, when loaded, to write its report.
void allocatorDumpReport();

// Passes a report file prefix to the tracker; its result, or 0 without a tracker.
int allocatorSetDumpFilePrefix(const char* prefix);

// The settings in force.
AllocatorSettings allocatorSettings();
