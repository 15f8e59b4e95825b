// Whole pages of memory taken directly from the system, outside the C runtime's heap, and the
// limits that bound how many such regions one process can hold.
//
// Nothing here allocates through operator new: the global allocator uses it for large blocks.
#pragma once

#include "base/Types.h"

#include <cstddef>

namespace Platform {

// Maps size bytes of zeroed, readable and writable memory at an address the system picks (page
// aligned). Null, with the last OS error set, when the system gives none.
void* virtualAlloc(size_t size);

// Releases a region from virtualAlloc; size is the size it was mapped with.
bool virtualFree(void* address, size_t size);

// The system's page size in bytes.
size_t pageSize();

// How many separate mappings one process may hold (vm.max_map_count); the kernel's default,
// 65530, when the limit cannot be read.
size_t mappingLimit();

// Physical memory plus swap in bytes; 0 when unknown.
u64 memorySize();

}  // namespace Platform
