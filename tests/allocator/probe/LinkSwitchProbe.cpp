// Linked the way a program links the allocator (the veldrin_allocator target): prints "guarded"
// when the guarded allocator is part of the program, else "standard".
#include "runtime/allocator/Allocator.h"

#include <cstdio>

// Resolves to null when the allocator's objects were not linked in.
AllocatorSettings allocatorSettings() __attribute__((weak));

int main()
{
    const bool linked = &allocatorSettings != nullptr;
    std::puts(linked && allocatorSettings().guardWords ? "guarded" : "standard");
    return 0;
}
