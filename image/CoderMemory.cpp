#include "CoderMemory.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

std::uintptr_t roundUp(std::uintptr_t n, std::uintptr_t to) { return (n + to - 1) & ~(to - 1); }

} // namespace

void* CoderMemory::alloc(size_t size)
{
    if (size == 0)
        return nullptr;
    const bool large = size >= kLargeBlock;
    // Room for the block, the pointer to give back in front of it, and the
    // way to its line or its place in a page.
    const size_t slack = sizeof(void*) + (large ? kPage + pageOffset(kOffsets - 1) : kLine);
    if (size > std::numeric_limits<size_t>::max() - slack)
        return nullptr;
    void* raw = std::malloc(size + slack);
    if (!raw)
        return nullptr;
    const std::uintptr_t first = std::uintptr_t(raw) + sizeof(void*);
    const std::uintptr_t at = large ? roundUp(first, kPage) + pageOffset(large_++) : roundUp(first, kLine);
    void** block = reinterpret_cast<void**>(at);
    block[-1] = raw;
    return block;
}

void CoderMemory::release(void* address)
{
    if (address)
        std::free(static_cast<void**>(address)[-1]);
}
