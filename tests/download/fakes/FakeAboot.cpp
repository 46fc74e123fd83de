// Fake of aboot: a download engine that reports messages through the
// registered callback during each operation (on the calling thread and on a
// helper thread) and, once FAKE_ABOOT_RELEASE exists, after the operation
// from a thread of its own. Built a second time without
// aboot_download_enable_device.

#include "FakeSupport.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using MessageFn = void (*)(const char* message, void* context);

struct Engine
{
    // post holds this lock for the whole callback call, so unregister waits for a callback in
    // progress, and a callback that called register or unregister would deadlock on it.
    std::mutex callbackLock;   // held while calling back: none runs after unregister returns
    MessageFn callback = nullptr;
    void* context = nullptr;
    std::mutex threadsLock;
    // One thread per successful operation, each waiting to send that operation's "after" message;
    // aboot_engine_exit joins them.
    std::vector<std::thread> threads;
    // Set by aboot_engine_exit so waiting threads give up without posting.
    std::atomic<bool> stop{false};
};

Engine& engine()
{
    static Engine* e = new Engine;   // never destroyed: its threads may outlive exit's destructors
    return *e;
}

// Drops the message when no callback is registered.
void post(const std::string& message)
{
    Engine& e = engine();
    std::lock_guard<std::mutex> guard(e.callbackLock);
    if (e.callback)
        e.callback(message.c_str(), e.context);
}

// Polls every 2 ms; the message is posted at most once, and never if stop is set before the
// release file appears. It takes the message by value, so the thread keeps its own copy.
void awaitReleaseThenPost(std::string message)
{
    Engine& e = engine();
    while (!e.stop.load()) {
        if (fakeEnvFileExists("FAKE_ABOOT_RELEASE")) {
            post(message);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int32_t operation(const char* name, const char* argument)
{
    if (!argument)
        fakeFault(std::string(name) + " with a null argument");
    // Logs the argument's bytes in hex without the terminator; a null argument has already aborted
    // the process.
    fakeLog(std::string(name) + " " + fakeHex(argument, std::string(argument).size()));
    // sizeof counts the terminator, hence the - 1: "aboot_download_start" becomes "start".
    const std::string op = name + sizeof("aboot_download_") - 1;
    post(op + ": during");
    // The helper is joined at once, so both the "during" and the "helper" messages arrive before
    // the operation returns.
    std::thread helper([op] { post(op + ": helper"); });
    helper.join();
    // A failing call returns 7 and queues no later message.
    if (fakeShouldFail(name))
        return 7;
    // A byte outside ASCII goes to the script as it is.
    std::string after = op + ": after \xe4";
    Engine& e = engine();
    // Guards the vector against aboot_engine_exit joining and clearing it at the same moment.
    std::lock_guard<std::mutex> guard(e.threadsLock);
    e.threads.emplace_back(awaitReleaseThenPost, after);
    return 0;
}

[[noreturn]] void neverCalled(const char* name)
{
    fakeFault(std::string(name) + " must never be called");
}

// Run when the library is loaded and unloaded, so the log shows each load and unload.
__attribute__((constructor)) void onLoad() { fakeLog("load aboot"); }
__attribute__((destructor)) void onUnload() { fakeLog("unload aboot"); }

} // namespace

FAKE_EXPORT void aboot_engine_init()
{
    fakeLog("aboot_engine_init");
}

FAKE_EXPORT void aboot_engine_exit()
{
    fakeLog("aboot_engine_exit");
    Engine& e = engine();
    std::lock_guard<std::mutex> guard(e.threadsLock);
    // Joining under threadsLock cannot deadlock: the waiting threads take only callbackLock.
    // Waiting threads see stop and return without posting.
    e.stop.store(true);
    for (std::thread& t : e.threads)
        t.join();
    e.threads.clear();
    // Cleared again so the operations that follow can queue new waiting threads.
    e.stop.store(false);
}

FAKE_EXPORT void aboot_engine_register_cb(MessageFn callback, void* context)
{
    fakeLog(std::string("aboot_engine_register_cb") + (context ? " context" : " none"));
    // A null callback aborts, so post never calls one after a successful registration.
    if (!callback)
        fakeFault("aboot_engine_register_cb without a callback");
    Engine& e = engine();
    std::lock_guard<std::mutex> guard(e.callbackLock);
    e.callback = callback;
    e.context = context;
}

FAKE_EXPORT void aboot_engine_unregister_cb()
{
    fakeLog("aboot_engine_unregister_cb");
    Engine& e = engine();
    std::lock_guard<std::mutex> guard(e.callbackLock);
    e.callback = nullptr;
    e.context = nullptr;
}

FAKE_EXPORT int32_t aboot_download_init(const char* argument)
{
    return operation("aboot_download_init", argument);
}

FAKE_EXPORT int32_t aboot_download_start(const char* argument)
{
    return operation("aboot_download_start", argument);
}

#ifndef FAKE_ABOOT_WITHOUT_ENABLE_DEVICE
// Left out of the second build, so that copy of the library has no such symbol.
FAKE_EXPORT int32_t aboot_download_enable_device(const char* argument)
{
    return operation("aboot_download_enable_device", argument);
}
#endif

FAKE_EXPORT void aboot_download_stop()
{
    fakeLog("aboot_download_stop");
}

// Each of these aborts the process when called.
FAKE_EXPORT void aboot_download_config_trainings() { neverCalled("aboot_download_config_trainings"); }
FAKE_EXPORT void aboot_download_get_trainings() { neverCalled("aboot_download_get_trainings"); }
FAKE_EXPORT void aboot_release_list_products() { neverCalled("aboot_release_list_products"); }
FAKE_EXPORT void aboot_release_generate() { neverCalled("aboot_release_generate"); }
