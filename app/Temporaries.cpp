#include "Temporaries.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace temporaries {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

// Names live in slots of segments that are never moved nor freed, so that
// the handler walks them without a lock while other threads add and
// release names: a slot changes only by an atomic exchange, and whoever
// takes a name out of its slot owns it.
constexpr int kSlotsPerSegment = 1024;
struct Segment {
    std::atomic<char*> names[kSlotsPerSegment] = {};
    std::atomic<Segment*> next{nullptr};
};
Segment gFirst;
std::mutex gMutex;  // the free slots and the growth of the segments
std::vector<int> gFreeSlots;
int gSlotCount = 0;

std::atomic<int> gHolds{0};
std::atomic<int> gPending{0};

sigset_t cleanupSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals)
        sigaddset(&set, sig);
    return set;
}

// Under gMutex.
std::atomic<char*>& slotAt(int slot, bool grow)
{
    Segment* segment = &gFirst;
    for (int i = slot / kSlotsPerSegment; i > 0; --i) {
        Segment* next = segment->next.load();
        if (!next && grow) {
            next = new Segment;
            segment->next.store(next);
        }
        segment = next;
    }
    return segment->names[slot % kSlotsPerSegment];
}

// Async-signal-safe from here on.
void removeAll()
{
    for (Segment* segment = &gFirst; segment; segment = segment->next.load())
        for (std::atomic<char*>& slot : segment->names)
            if (char* name = slot.exchange(nullptr))
                unlink(name);
}

[[noreturn]] void endBySignal(int sig)
{
    removeAll();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void onSignal(int sig)
{
    // Noted first: a hold that ends meanwhile then finds it.
    int none = 0;
    gPending.compare_exchange_strong(none, sig);
    if (gHolds.load() > 0)
        return;
    endBySignal(sig);
}

} // namespace

void installSignalCleanup()
{
    for (int sig : kSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onSignal;
        action.sa_mask = cleanupSignals();
        // A held signal lets the interrupted call go on.
        action.sa_flags = SA_RESTART;
        sigaction(sig, &action, nullptr);
    }
}

int add(const QByteArray& name)
{
    char* copy = strdup(name.constData());
    if (!copy)
        throw std::bad_alloc();
    std::lock_guard<std::mutex> lock(gMutex);
    int slot = gSlotCount;
    if (!gFreeSlots.empty()) {
        slot = gFreeSlots.back();
        gFreeSlots.pop_back();
    } else {
        ++gSlotCount;
    }
    slotAt(slot, true).store(copy);
    return slot;
}

void release(int slot)
{
    if (slot < 0)
        return;
    char* name = nullptr;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        name = slotAt(slot, false).exchange(nullptr);
        gFreeSlots.push_back(slot);
    }
    free(name);
}

SignalHold::SignalHold()
{
    const sigset_t set = cleanupSignals();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
    gHolds.fetch_add(1);
}

SignalHold::~SignalHold()
{
    // A signal that came to another thread meanwhile waited for this.
    if (gHolds.fetch_sub(1) == 1) {
        if (const int sig = gPending.exchange(0))
            endBySignal(sig);
    }
    // One that came to this thread is delivered now.
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

} // namespace temporaries
