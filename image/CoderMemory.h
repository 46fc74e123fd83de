#pragma once

#include <cstddef>

// Memory for one LZMA coder's tables (match finder, window, models). Every
// block starts on a 64-byte cache line, and the coder's large blocks each
// at another offset within a page, the n-th at the n-th of eight: tables
// the coder walks in step then never share their offsets in a page (a load
// 4 KiB away from a pending store waits for it as if it were the same
// address) nor their first cache sets. Those offsets are the same in every
// run and every build, wherever malloc would have put the blocks.
class CoderMemory
{
public:
    static constexpr size_t kLine = 64;
    static constexpr size_t kPage = 4096;
    static constexpr size_t kLargeBlock = 64 << 10;
    static constexpr unsigned kOffsets = 8;

    void* alloc(size_t size);
    static void release(void* address);

    // Where the n-th large block starts within its page.
    static constexpr size_t pageOffset(unsigned n) { return (n % kOffsets) * 9 * kLine; }

private:
    unsigned large_ = 0;
};
