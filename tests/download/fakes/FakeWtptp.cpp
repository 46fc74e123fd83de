// Fake of WtptpDownLoad: InitializeBL starts a boot-loader "engine" that
// reports progress through the callback in the parameter block, during the
// call (on the calling thread and on a helper thread) and afterwards from
// its own thread; TerminateBL stops it.

#include "FakeSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The vendor calls the progress callback with the callee-pops convention.
using ProgressFn = void(__attribute__((stdcall))*)(uint32_t, uint32_t, void*);

// Progress record layout as the bridge reads it.
constexpr size_t kRecordSize = 2924;
constexpr size_t kRecordCode = 8;
constexpr size_t kRecordMessage = 12;
constexpr size_t kRecordMessageUnits = (2916 - kRecordMessage) / 2;
constexpr size_t kRecordValue1 = 2916;
constexpr size_t kRecordValue2 = 2920;
constexpr int kBurst = 300;

struct Engine
{
    std::mutex lock;
    std::thread thread;
    std::atomic<bool> stop{false};
    void* block = nullptr;
};

Engine& engine()
{
    static Engine* e = new Engine;   // never destroyed: its thread may outlive exit's destructors
    return *e;
}

// Calls the callback and checks that it removed its three arguments: a
// callback of the wrong convention leaves the stack 12 bytes off.
__attribute__((noinline)) void callProgress(ProgressFn callback, void* record)
{
    uint32_t before, after;
    asm volatile("movl %%esp, %0" : "=r"(before));
    callback(0x11111111, 0x22222222, record);
    asm volatile("movl %%esp, %0" : "=r"(after));
    if (before != after)
        fakeFault("the progress callback did not remove its arguments (not stdcall)");
}

// A record of exactly the size the bridge may read, so a read past it
// leaves the allocation.
void report(ProgressFn callback, uint32_t code, const std::u16string& message, bool terminated,
            uint32_t value1, uint32_t value2)
{
    uint8_t* record = static_cast<uint8_t*>(std::calloc(1, kRecordSize));
    if (!record)
        fakeFault("out of memory");
    fakeWriteU32(record, kRecordCode, code);
    size_t units = message.size() < kRecordMessageUnits ? message.size() : kRecordMessageUnits;
    std::memcpy(record + kRecordMessage, message.data(), units * 2);
    if (terminated && units == kRecordMessageUnits)
        fakeFault("message too long for the record");
    fakeWriteU32(record, kRecordValue1, value1);
    fakeWriteU32(record, kRecordValue2, value2);
    callProgress(callback, record);
    std::memset(record, 0xEE, kRecordSize);
    std::free(record);
}

void runEngine(ProgressFn callback)
{
    Engine& e = engine();
    const char16_t unpaired[] = {u'b', u'a', u'd', 0xD800, u'x'};
    const std::u16string full(kRecordMessageUnits, u'M');
    if (e.stop.load())
        return;
    report(callback, 3, u"Gr\u00f6\u00dfe \u2713 \U0001F600", true, 30, 31);
    report(callback, 4, std::u16string(unpaired, 5), true, 40, 41);
    // The message fills its field without a terminator; the values behind it
    // read as text "NNOO" if the bridge ran past the field.
    report(callback, 5, full, false, 0x004E004E, 0x004F004F);
    for (int k = 0; k < kBurst && !e.stop.load(); ++k) {
        std::string tick = "tick " + std::to_string(k);
        report(callback, 100 + k, std::u16string(tick.begin(), tick.end()), true, k, 2 * k);
    }
    if (!e.stop.load())
        report(callback, 999, u"done", true, 0, 0);
}

void stopEngine()
{
    Engine& e = engine();
    e.stop.store(true);
    if (e.thread.joinable())
        e.thread.join();
    e.stop.store(false);
    if (e.block) {
        fakeWriteU32(e.block, kFakeBlockEngineOffset, 0);
        e.block = nullptr;
    }
}

__attribute__((constructor)) void onLoad() { fakeLog("load WtptpDownLoad"); }
__attribute__((destructor)) void onUnload() { fakeLog("unload WtptpDownLoad"); }

} // namespace

FAKE_EXPORT uint32_t InitializeBL(void* block)
{
    if (!block || fakeReadU32(block, kFakeBlockMagicOffset) != kFakeBlockMagic)
        fakeFault("InitializeBL with a block that is not a live instance parameter block");
    const uint32_t callbackAddress = fakeReadU32(block, 28);
    const uint32_t callbackArg = fakeReadU32(block, 32);
    char arg[16];
    std::snprintf(arg, sizeof arg, "%08x", callbackArg);
    fakeLog("InitializeBL " + std::to_string(fakeReadU32(block, kFakeBlockIdOffset)) + " "
            + (callbackAddress ? "callback" : "none") + " " + arg);
    if (fakeShouldFail("InitializeBL"))
        return 0;
    if (!callbackAddress)
        fakeFault("InitializeBL without a progress callback");

    ProgressFn callback;
    static_assert(sizeof callback == sizeof callbackAddress, "32-bit build only");
    std::memcpy(&callback, &callbackAddress, sizeof callback);

    std::lock_guard<std::mutex> guard(engine().lock);
    stopEngine();   // an engine started before and never terminated
    engine().block = block;
    fakeWriteU32(block, kFakeBlockEngineOffset, 1);

    report(callback, 1, u"sync", true, 10, 11);
    std::thread helper([callback] { report(callback, 2, u"helper", true, 20, 21); });
    helper.join();
    engine().thread = std::thread(runEngine, callback);
    return 1;
}

FAKE_EXPORT void TerminateBL()
{
    fakeLog("TerminateBL");
    std::lock_guard<std::mutex> guard(engine().lock);
    stopEngine();
}
