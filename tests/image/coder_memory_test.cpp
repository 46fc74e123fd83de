#include "CoderMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace {

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

} // namespace

// Below the large size a block only needs its line; from it on it also
// takes its place in a page. Each block is filled whole and given back.
TEST(CoderMemory, EveryBlockStartsOnALine)
{
    CoderMemory memory;
    for (size_t size : {size_t(1), size_t(63), size_t(64), size_t(4097), CoderMemory::kLargeBlock - 1,
                        CoderMemory::kLargeBlock, size_t(3) << 20}) {
        SCOPED_TRACE(size);
        void* block = memory.alloc(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(address(block) % CoderMemory::kLine, 0u);
        std::memset(block, 0xA5, size);
        CoderMemory::release(block);
    }
}

// Eight large tables of one coder, held together as the encoder holds its
// window, hash and models: no two start at the same offset in a page, and
// a second coder places its tables as the first did.
TEST(CoderMemory, LargeTablesOfACoderStartApartInTheirPages)
{
    std::vector<std::uintptr_t> firstCoder;
    for (int coder = 0; coder < 2; ++coder) {
        SCOPED_TRACE(coder);
        CoderMemory memory;
        std::vector<void*> blocks;
        std::vector<std::uintptr_t> offsets;
        for (unsigned n = 0; n < CoderMemory::kOffsets; ++n) {
            void* block = memory.alloc(CoderMemory::kLargeBlock + 24 * n);
            ASSERT_NE(block, nullptr);
            offsets.push_back(address(block) % CoderMemory::kPage);
            blocks.push_back(block);
        }
        EXPECT_EQ(std::set<std::uintptr_t>(offsets.begin(), offsets.end()).size(), size_t(CoderMemory::kOffsets));
        if (coder == 0)
            firstCoder = offsets;
        else
            EXPECT_EQ(offsets, firstCoder);
        for (void* block : blocks)
            CoderMemory::release(block);
    }
}

TEST(CoderMemory, NothingAskedOrTooMuchGivesNoBlock)
{
    CoderMemory memory;
    EXPECT_EQ(memory.alloc(0), nullptr);
    EXPECT_EQ(memory.alloc(std::numeric_limits<size_t>::max() - 16), nullptr);
    CoderMemory::release(nullptr);
}
