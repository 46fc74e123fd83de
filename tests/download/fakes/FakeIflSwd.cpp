// Fake of IFL_SWD: makes and frees instance parameter blocks and records
// what the bridge wrote into them when it reads a BLF file or prepares an
// upload.

#include "FakeSupport.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace {

std::mutex& blocksLock()
{
    // Allocated and never freed, so it stays usable during static destruction at exit.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::set<void*>& liveBlocks()
{
    static std::set<void*>* blocks = new std::set<void*>;
    return *blocks;
}

// Block ids start at 1 and grow with each successful allocation.
uint32_t nextBlockId = 0;

// Aborts on a null block or one not in the live set (never made here, or already freed); otherwise
// returns the block's id.
uint32_t checkedBlock(const char* call, void* block)
{
    std::lock_guard<std::mutex> guard(blocksLock());
    if (!block || !liveBlocks().count(block))
        fakeFault(std::string(call) + " with a block that MallocInstanceParams did not make or that was freed");
    return fakeReadU32(block, kFakeBlockIdOffset);
}

std::string hex32(uint32_t value)
{
    char text[16];
    // Eight lowercase hex digits, zero-padded.
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

__attribute__((constructor)) void onLoad() { fakeLog("load IFL_SWD"); }
__attribute__((destructor)) void onUnload() { fakeLog("unload IFL_SWD"); }

} // namespace

FAKE_EXPORT void* MallocInstanceParams()
{
    if (fakeShouldFail("MallocInstanceParams")) {
        fakeLog("MallocInstanceParams none");
        return nullptr;
    }
    // calloc zeroes the block, so the engine word at kFakeBlockEngineOffset starts at 0.
    void* block = std::calloc(1, kFakeBlockSize);
    if (!block)
        fakeFault("out of memory");
    const uint32_t id = ++nextBlockId;
    fakeWriteU32(block, kFakeBlockMagicOffset, kFakeBlockMagic);
    fakeWriteU32(block, kFakeBlockIdOffset, id);
    // Known patterns in the fields the bridge writes, so the log shows what
    // it changed and what it kept.
    fakeWriteU32(block, 32, 0xFFFFFFFF);
    // PrepareUpload logs the words at 48 and 56, so these patterns show which of them the bridge
    // overwrote.
    fakeWriteU32(block, 48, 0x5A5A5A5A);
    fakeWriteU32(block, 56, 0xFFFFFFFF);
    {
        std::lock_guard<std::mutex> guard(blocksLock());
        liveBlocks().insert(block);
    }
    fakeLog("MallocInstanceParams " + std::to_string(id));
    return block;
}

FAKE_EXPORT void FreeInstanceParams(void* block)
{
    const uint32_t id = checkedBlock("FreeInstanceParams", block);
    // Non-zero means InitializeBL ran on this block without a TerminateBL since; freeing it then
    // aborts.
    if (fakeReadU32(block, kFakeBlockEngineOffset) != 0)
        fakeFault("FreeInstanceParams " + std::to_string(id) + " while the boot-loader engine still uses it");
    fakeLog("FreeInstanceParams " + std::to_string(id));
    {
        std::lock_guard<std::mutex> guard(blocksLock());
        liveBlocks().erase(block);
    }
    // The magic is cleared before the memory goes back to the allocator.
    fakeWriteU32(block, kFakeBlockMagicOffset, 0);
    std::free(block);
}

FAKE_EXPORT uint8_t ReadBLF(void* block, const char16_t* path)
{
    const uint32_t id = checkedBlock("ReadBLF", block);
    fakeLog("ReadBLF " + std::to_string(id) + " " + fakeWideHex(path));
    // 1 on success, 0 when ReadBLF is listed in the fail file.
    return fakeShouldFail("ReadBLF") ? 0 : 1;
}

FAKE_EXPORT uint8_t PrepareUpload(void* block, const char16_t* path)
{
    const uint32_t id = checkedBlock("PrepareUpload", block);
    // Word 48 in hex and word 56 in decimal, next to the UTF-16 path.
    fakeLog("PrepareUpload " + std::to_string(id) + " " + hex32(fakeReadU32(block, 48)) + " "
            + std::to_string(fakeReadU32(block, 56)) + " " + fakeWideHex(path));
    return fakeShouldFail("PrepareUpload") ? 0 : 1;
}
